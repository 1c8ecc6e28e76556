// The dataset's BLOB streams over a real engine: server BLOBs read and written in chunks,
// sought and cut; the refusals; memos through code pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/client/BatchBlobSupport.h"

namespace {

using namespace kr;
using cltest::NotesFixture;
using cltest::RaisedDatabaseError;

class BlobStreamTest : public NotesFixture {
 protected:
  // A stored note (through a batch of one).
  void StoreNote(int32_t id, const std::string& data) {
    table->BeginBatchAppend(65536);
    AppendNote(id, data);
    table->EndBatchAppend();
  }
  vcl::TBlobField* Blob(const char* name) {
    return static_cast<vcl::TBlobField*>(table->FieldByName(name));
  }
  std::unique_ptr<rtl::TStream> Open(const char* name, vcl::TBlobStreamMode mode) {
    return table->CreateBlobStream(table->FieldByName(name), mode);
  }
  // The field's bytes as stored (no transliteration).
  std::string Raw(const char* name) {
    vcl::TField* field = table->FieldByName(name);
    const bool transliterate = field->Transliterate();
    field->SetTransliterate(false);
    std::unique_ptr<rtl::TStream> stream = Open(name, vcl::bmRead);
    std::string bytes(static_cast<size_t>(stream->Size()), '\0');
    stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.reset();
    field->SetTransliterate(transliterate);
    return bytes;
  }
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Writing more than a chunk, seeking from each origin, reading back across the chunks,
// cutting at the position and sizing; opening for writing empties the BLOB.
TEST_F(BlobStreamTest, ServerBlobsAreWrittenReadSoughtAndCut) {
  const std::string content = Pattern(1048576 + 10);
  table->Insert();
  {
    std::unique_ptr<rtl::TStream> stream = Open("Data", vcl::bmWrite);
    ASSERT_EQ(stream->ClassName(), "TkrBlobStream");
    stream->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(stream->Size(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(stream->Seek(-10, rtl::soEnd), 1048576);
    char tail[16] = {};
    EXPECT_EQ(stream->Read(tail, 16), 10);
    EXPECT_EQ(std::string(tail, 10), content.substr(1048576));
    EXPECT_EQ(stream->Seek(-5, rtl::soCurrent), 1048581);
    stream->SetPosition(0);
    std::string back(content.size(), '\0');
    stream->ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, content);

    stream->SetPosition(100);
    static_cast<TkrBaseBlobStream*>(stream.get())->Truncate();
    EXPECT_EQ(stream->Size(), 100);
    stream->SetSize(50);
    EXPECT_EQ(stream->Size(), 50);
  }
  EXPECT_TRUE(Blob("Data")->Modified());
  EXPECT_EQ(Blob("Data")->AsString(), content.substr(0, 50));
  {
    std::unique_ptr<rtl::TStream> reader = Open("Data", vcl::bmRead);
    EXPECT_EQ(RaisedDatabaseError([&] { reader->SetSize(10); }).code, krErrReadOnlyField);
    EXPECT_EQ(reader->Write("x", 1), 0);
  }
  Open("Data", vcl::bmWrite).reset();
  EXPECT_EQ(Blob("Data")->BlobSize(), 0);
  table->Cancel();  // frees the BLOB the insert made
  EXPECT_FALSE(Blob("Data")->Modified());
}

// AsString and AsVariant take a BLOB whole, also where it ends at or beyond a read chunk:
// the bytes Size and ReadBuffer give. ReadWhole reads only a stream still at its start.
TEST_F(BlobStreamTest, WholeBlobsReadAsTheirStreamsDo) {
  const size_t chunk = TkrBlobStream::kChunkSize;
  const std::vector<size_t> sizes = {1, 1000, chunk - 1, chunk, chunk + 1, 2 * chunk + 3};
  for (size_t i = 0; i < sizes.size(); ++i)
    AppendNote(static_cast<int32_t>(i + 1), Pattern(sizes[i]));
  AppendNote(100);  // no BLOB
  for (table->First(); !table->Eof(); table->Next()) {
    const int32_t id = table->FieldByName("ID")->AsInteger();
    if (id == 100) {
      EXPECT_EQ(Blob("Data")->AsString(), "");
      EXPECT_TRUE(Blob("Data")->AsVariant().IsNull());
      continue;
    }
    const size_t size = sizes.at(static_cast<size_t>(id - 1));
    SCOPED_TRACE(size);
    const std::string expected = Pattern(size);
    EXPECT_EQ(Blob("Data")->AsString(), expected);
    EXPECT_EQ(Raw("Data"), expected);
    const rtl::TBytes bytes = rtl::VarByteArrayToBytes(Blob("Data")->AsVariant());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }

  table->First();
  if (table->FieldByName("ID")->AsInteger() == 100) table->Next();
  const std::string expected = Pattern(sizes.at(table->FieldByName("ID")->AsInteger() - 1));
  std::unique_ptr<rtl::TStream> opened = Open("Data", vcl::bmRead);
  auto* stream = static_cast<TkrBlobStream*>(opened.get());
  std::string bytes = "kept";
  stream->SetPosition(1);
  EXPECT_FALSE(stream->ReadWhole(bytes));
  EXPECT_EQ(bytes, "kept");
  stream->SetPosition(0);
  ASSERT_TRUE(stream->ReadWhole(bytes));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(stream->Position(), static_cast<int64_t>(expected.size()));
}

TEST_F(BlobStreamTest, WhatTheDatasetRefuses) {
  StoreNote(1, "one");
  table->First();
  EXPECT_EQ(RaisedDatabaseError([&] { table->CreateBlobStream(nullptr, vcl::bmRead); }).code,
            krErrInvalidParameter);
  EXPECT_EQ(RaisedDatabaseError([&] { Open("Count", vcl::bmRead); }).code, krErrNotABlob);
  EXPECT_NE(
      RaisedDatabaseError([&] { Open("Data", vcl::bmWrite); }).message.find(krSBlobNotEditing),
      std::string::npos);
  Blob("Data")->SetReadOnly(true);
  EXPECT_NE(
      RaisedDatabaseError([&] { Open("Data", vcl::bmReadWrite); }).message.find(krSBlobReadOnly),
      std::string::npos);
  Blob("Data")->SetReadOnly(false);

  // While a stream is open the dataset neither moves nor edits; freed, it does.
  std::unique_ptr<rtl::TStream> open = Open("Data", vcl::bmRead);
  EXPECT_NE(RaisedDatabaseError([&] { table->Next(); }).message.find(krSBlobStreamsOpen),
            std::string::npos);
  open.reset();
  table->Next();
  EXPECT_TRUE(table->Eof());
  // A field without BLOB cuts to 0 and nothing else.
  EXPECT_EQ(table->TruncateBlob(nullptr, table->FieldByName("Memo"), 0), 0);
}

// A block read carries the BLOBs: streams read them from the block, and refuse to write.
TEST_F(BlobStreamTest, BlockReadsServeTheirBlobs) {
  auto content = [](int32_t id) {
    return id == 3 ? std::string() : Pattern(static_cast<size_t>(id) * 300);
  };
  for (int32_t id = 1; id <= 5; ++id) StoreNote(id, content(id));
  table = rtl::MakeOwned<cltest::TNotesTable>(nullptr);
  table->SetDatabase(database.get());
  table->SetTableName("Notes");
  table->SetBlockReadSize(2000);  // a few records per block
  table->Open();
  ASSERT_EQ(table->State(), vcl::dsBlockRead);
  int seen = 0;
  for (; !table->Eof(); table->Next()) {
    const int32_t id = table->FieldByName("ID")->AsInteger();
    std::unique_ptr<rtl::TStream> stream = Open("Data", vcl::bmRead);
    EXPECT_EQ(stream->ClassName(), "TkrBlockModeBlobStream");
    EXPECT_EQ(stream->Size(), static_cast<int64_t>(content(id).size()));
    EXPECT_EQ(stream->Seek(-2, rtl::soEnd), std::max<int64_t>(stream->Size() - 2, -2));
    stream.reset();
    EXPECT_EQ(Blob("Data")->AsString(), content(id)) << id;
    EXPECT_EQ(RaisedDatabaseError([&] { Open("Data", vcl::bmWrite); }).code, krErrReadOnlyField);
    ++seen;
  }
  EXPECT_EQ(seen, 5);
}

// Memo text in the program's code page (1252) stored in the field's form: code page 850 for
// "Oem", UTF-16 for "Wide", unchanged for "Memo"; both through the field and through a
// plain stream of the memo.
TEST_F(BlobStreamTest, MemosRoundTripThroughTheirCodePages) {
  const std::string ansi =
      "Gr\xFC\xDF"
      "e";  // "Grüße" in code page 1252
  const std::string oem =
      "Gr\x81\xE1"
      "e";  // the same in code page 850
  const rtl::WideString cyrillic = u"\u041F\u0440\u0438\u0432\u0435\u0442";
  table->BeginBatchAppend(65536);
  table->Append();
  table->SetInt(cltest::nfID, 1);
  table->FieldByName("Memo")->SetAsString(ansi);
  table->FieldByName("Oem")->SetAsString(ansi);
  table->FieldByName("Wide")->SetAsWideString(cyrillic + u" " + rtl::AnsiToWide(ansi));
  table->Post();
  table->EndBatchAppend();

  table->First();
  EXPECT_EQ(Raw("Memo"), ansi);
  EXPECT_EQ(Raw("Oem"), oem);
  EXPECT_EQ(table->FieldByName("Oem")->AsString(), ansi);
  EXPECT_EQ(table->FieldByName("Oem")->AsWideString(), rtl::AnsiToWide(ansi));
  vcl::TField* wide = table->FieldByName("Wide");
  EXPECT_EQ(wide->ClassName(), "TkrMemoField");
  const rtl::WideString wideText = cyrillic + u" " + rtl::AnsiToWide(ansi);
  EXPECT_EQ(wide->AsWideString(), wideText);
  const rtl::Variant value = wide->AsVariant();
  EXPECT_EQ(value.VarType(), rtl::varOleStr);
  EXPECT_EQ(rtl::VarToWideStr(value), wideText);
  EXPECT_EQ(wide->AsString(), rtl::WideToAnsi(wideText));  // the Cyrillic has no 1252 form
  EXPECT_EQ(Raw("Wide").size(), wideText.size() * 2);
  EXPECT_EQ(Raw("Wide").substr(0, 2), "\x1F\x04");

  // A plain stream of the memo converts when it is freed; an empty text empties the BLOB.
  table->Insert();
  rtl::TStringStream text(ansi);
  Blob("Oem")->LoadFromStream(text);
  EXPECT_EQ(Raw("Oem"), oem);
  EXPECT_EQ(table->FieldByName("Oem")->AsString(), ansi);
  table->FieldByName("Oem")->SetAsString("");
  EXPECT_EQ(Blob("Oem")->BlobSize(), 0);
  {
    std::unique_ptr<rtl::TStream> memo = Open("Oem", vcl::bmWrite);
    EXPECT_EQ(memo->ClassName(), "TkrMemoBlobStream");
  }
  EXPECT_EQ(Raw("Oem"), "");
  table->Cancel();
}

}  // namespace
