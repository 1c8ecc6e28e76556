// Writing and reading batch-append streams: the layout, the refusal of streams that point
// outside themselves, and of contents too large for the stream's fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsdBatchAppendLayout.h"
#include "engine/server/krsrBatchAppendReader.h"
#include "engine/server/krsrBatchAppendWriter.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/ByteCoding.h"
#include "tests/engine/server/krsrBatchStreamBuilder.h"

namespace krtest {
namespace {

using namespace kr;

// The example of docs/formats/batch-append.md.
const std::vector<uint8_t> kExample = {
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,                          // header
    0x17, 0x00, 0x00, 0x00,                                                  // entry 0: L
    0x01, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ID, Notes
    0x00, 0x00, 0x00, 0x00,                                                  // null bitmap
    0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c',                                 // block
    0x10, 0x00, 0x00, 0x00,                                                  // entry 1: L
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ID, Notes
    0x02, 0x00, 0x00, 0x00,                                                  // null bitmap
};

class BatchAppendReaderTest : public ::testing::Test {
 protected:
  BatchAppendReaderTest() {
    dictionary = rtl::MakeOwned<TkrServerDataDict>();
    fields = dictionary->FieldsDescriptor();
    fields->AddField("ID", "", krtInt32, 0, 0, false);
    fields->AddField("Notes", "", krtBlob, 0, 0, false);
    fields->GetBlobFields(&blobFields);
  }

  // A record with the ID set and the note null.
  std::vector<uint8_t> Record(int32_t id) const {
    std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(record.data());
    fields->SetFieldData(0, record.data(), &id);
    return record;
  }

  // The reader's answer for the whole stream, and the thread's text for it.
  int32_t CheckAll(std::vector<uint8_t>& bytes, std::string& text) {
    krSetThreadError(0, "");
    TkrBatchAppendReader reader(bytes.data(), bytes.size(), *fields, blobFields);
    int32_t code = reader.ReadHeader();
    if (code == 0) code = reader.CheckAll();
    int32_t threadCode = 0;
    krGetThreadError(threadCode, text);
    EXPECT_EQ(threadCode, code);
    return code;
  }

  rtl::Owned<TkrServerDataDict> dictionary;
  TkrFieldsDescriptor* fields = nullptr;
  std::vector<int32_t> blobFields;
};

// Pins docs/formats/batch-append.md: the header, the entries and the BLOB blocks of the
// page's example, as a client writes them and as the reader takes them apart.
TEST_F(BatchAppendReaderTest, ExampleOfTheFormatPage) {
  ASSERT_EQ(fields->GetRecordLength(), 16);
  TBatchStreamBuilder builder(*fields);
  builder.Add(Record(1).data(), {{1, "abc"}});
  builder.Add(Record(2).data());
  EXPECT_EQ(builder.Bytes(), kExample);

  std::vector<uint8_t> bytes = kExample;
  TkrBatchAppendReader reader(bytes.data(), bytes.size(), *fields, blobFields);
  ASSERT_EQ(reader.ReadHeader(), 0);
  EXPECT_EQ(reader.Count(), 2);
  ASSERT_EQ(reader.CheckAll(), 0);
  int32_t code = -1;
  ASSERT_TRUE(reader.Next(code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(reader.Index(), 0);
  EXPECT_EQ(reader.Image(), bytes.data() + 12);
  const uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(reader.Blob(1, blob, length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob), length), "abc");
  ASSERT_TRUE(reader.Next(code));
  EXPECT_EQ(reader.Image(), bytes.data() + 39);
  EXPECT_TRUE(fields->IsFieldNull(1, reader.Image()));
  EXPECT_FALSE(reader.Next(code));
  EXPECT_EQ(code, 0);
}

TEST_F(BatchAppendReaderTest, CountOfZeroOrBelowHoldsNoEntryAndTrailingBytesAreNotRead) {
  for (const int32_t count : {0, -1, INT32_MIN}) {
    std::vector<uint8_t> bytes = kExample;
    rtl::PutI32(bytes.data() + krbaCount, count);
    TkrBatchAppendReader reader(bytes.data(), bytes.size(), *fields, blobFields);
    ASSERT_EQ(reader.ReadHeader(), 0);
    EXPECT_EQ(reader.Count(), 0);
    int32_t code = 0;
    EXPECT_FALSE(reader.Next(code));
  }
  // One entry announced: the second is never looked at, even when it is garbage.
  std::vector<uint8_t> bytes = kExample;
  rtl::PutI32(bytes.data() + krbaCount, 1);
  rtl::PutU32(bytes.data() + 35, 0xFFFFFFFF);
  std::string text;
  EXPECT_EQ(CheckAll(bytes, text), 0);
}

TEST_F(BatchAppendReaderTest, OnlyTheLowHalfOfABlobOffsetCounts) {
  std::vector<uint8_t> bytes = kExample;
  rtl::PutU32(bytes.data() + 20, 0xDEADBEEF);
  std::string text;
  EXPECT_EQ(CheckAll(bytes, text), 0);
}

// Every count, length and offset is checked against the stream before it is used; a bad
// one answers 15498 with a text naming the entry.
TEST_F(BatchAppendReaderTest, StreamsPointingOutsideThemselvesAreRefused) {
  struct Case {
    const char* what;
    size_t offset;  // where the 32-bit value goes (SIZE_MAX: cut the stream instead)
    uint32_t value;
    const char* expected;  // a part of the text
  };
  const Case cases[] = {
      {"header cut short", SIZE_MAX, 7, "7 bytes hold no header"},
      {"more entries announced than held", 4, 3, "entry 2: the length word at 55"},
      {"count far beyond the stream", 4, 0x7FFFFFFF, "entry 2:"},
      {"entry shorter than a record", 8, 15, "entry 0: its length 15 is shorter"},
      {"entry past the stream's end", 35, 17, "entry 1: its 17 bytes at 39 run past"},
      {"entry length wraps", 8, 0xFFFFFFFF, "entry 0: its 4294967295 bytes"},
      {"BLOB offset inside the image", 16, 20, "entry 0: the BLOB of field 1 at 20 lies outside"},
      {"BLOB offset before the entry", 16, 4, "lies outside"},
      {"BLOB offset in the next entry", 16, 40, "lies outside"},
      {"BLOB offset past the stream", 16, 0x7FFFFFF0, "lies outside"},
      {"BLOB length word cut by the entry's end", 16, 32, "lies outside"},
      {"BLOB bytes past the entry's end", 28, 4, "entry 0: the 4 bytes of the BLOB of field 1"},
      {"BLOB length wraps", 28, 0xFFFFFFFD, "run past the entry's end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = kExample;
    if (c.offset == SIZE_MAX)
      bytes.resize(c.value);
    else
      rtl::PutU32(bytes.data() + c.offset, c.value);
    std::string text;
    EXPECT_EQ(CheckAll(bytes, text), krErrIncompatibleStream);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST_F(BatchAppendReaderTest, AnEmptyBlobBlockIsValid) {
  TBatchStreamBuilder builder(*fields);
  builder.AddWithEmptyBlock(Record(7).data(), 1);
  std::string text;
  EXPECT_EQ(CheckAll(builder.Bytes(), text), 0);
}

// The client's writer: an empty BLOB gets no block and leaves the field null; the reader
// takes each entry back as written.
TEST_F(BatchAppendReaderTest, WriterLeavesEmptyBlobsNullAndTheReaderReadsItsEntries) {
  TkrMemoryStream stream;
  std::vector<uint8_t> image = Record(4);
  fields->SetFieldData(1, image.data(), "\x05\0\0\0\0\0\0\0");  // a stale value
  const TkrBatchAppendBlob empty[] = {{1, "", 0}};
  krBatchAppendEntry(stream, *fields, image.data(), empty);
  const std::string big(70000, 'q');
  const TkrBatchAppendBlob full[] = {{1, big.data(), big.size()}};
  krBatchAppendEntry(stream, *fields, Record(5).data(), full);
  EXPECT_EQ(krBatchAppendCount(stream), 2);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(stream.Size(), 8 + 4 + 16 + 4 + 16 + 4 + 70000);

  auto* bytes = static_cast<uint8_t*>(stream.Memory());
  TkrBatchAppendReader reader(bytes, static_cast<uint64_t>(stream.Size()), *fields, blobFields);
  ASSERT_EQ(reader.ReadHeader(), 0);
  int32_t code = 0;
  ASSERT_TRUE(reader.Next(code));
  EXPECT_TRUE(fields->IsFieldNull(1, reader.Image()));
  ASSERT_TRUE(reader.Next(code)) << code;
  const uint8_t* blob = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(reader.Blob(1, blob, length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob), length), big);
  EXPECT_FALSE(reader.Next(code));
  EXPECT_EQ(code, 0);
}

// Nothing is cut to fit a 32-bit field of the stream: the writer raises and leaves the
// stream as it was. (No bytes are touched: the sizes are refused before anything is copied.)
TEST_F(BatchAppendReaderTest, WriterRefusesWhatTheStreamsFieldsCannotHold) {
  struct Case {
    const char* what;
    std::vector<TkrBatchAppendBlob> blobs;
    int32_t code;
  };
  static const char kByte = 'z';
  const Case cases[] = {
      {"a BLOB beyond a block's length word", {{1, &kByte, 0x100000000ull}}, krErrBlobTooLarge},
      {"an entry beyond its length word",
       {{1, &kByte, 0x80000000ull}, {1, &kByte, 0x80000000ull}},
       krErrRecordTooLarge},
      {"a field that is not a BLOB", {{0, &kByte, 1}}, krErrInvalidParameter},
      {"a field that does not exist", {{2, &kByte, 1}}, krErrInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TkrMemoryStream stream;
    krBatchAppendEntry(stream, *fields, Record(1).data(), {});
    const int64_t size = stream.Size();
    try {
      krBatchAppendEntry(stream, *fields, Record(2).data(), c.blobs);
      ADD_FAILURE() << "no error";
    } catch (const EkrBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << e.Message();
    }
    EXPECT_EQ(stream.Size(), size);
    EXPECT_EQ(krBatchAppendCount(stream), 1);
  }
}

TEST_F(BatchAppendReaderTest, EntryTagNamesTheIndex) {
  EXPECT_EQ(krBatchEntryInfo(3), krAddExtraInfo("BatchEntry", "3"));
}

}  // namespace
}  // namespace krtest
