/*
 * Checks that the record compression engine turns a fixed-length record into a null bitmap
 * followed by the bytes in use of its non-null fields, and back again. The fixture builds a
 * five-field dictionary, an engine and one record whose fields all start as null. Tests fill
 * fields, compress the record, then compare the image with expected bytes or decompress it and
 * compare the result with the record. Altered images must fail with an error code, and so must
 * engine lookups that cannot succeed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krseRecordCompressionEngineSmart.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

// Fields A Int32, S ShortString 10, N NullString 8, W WideString 4, B Int32.
class SmartCompression : public ::testing::Test {
 protected:
  SmartCompression() : dictionary_(rtl::Create<TkrDataDictionary>()) {
    TkrFieldsDescriptor* fields = dictionary_->FieldsDescriptor();
    fields->AddField("A", "", krtInt32, 0, 0, false);
    fields->AddField("S", "", krtShortString, 10, 0, false);
    fields->AddField("N", "", krtNullString, 8, 0, false);
    fields->AddField("W", "", krtWideString, 4, 0, false);
    fields->AddField("B", "", krtInt32, 0, 0, false);
    fields_ = fields;
    descriptor_ = std::make_unique<TkrBaseRecordCompressionDescriptor>(dictionary_.get());
    engine_ = TkrBaseRecordCompressionEngine::CreateForDescriptor(descriptor_.get());
    // The record length depends on the fields, so they are all added before this. InitRecord then
    // marks each field null.
    record_.assign(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(record_.data());
  }
  // The engine was created from a raw pointer to the descriptor, so it is released first. The
  // dictionary is declared first and therefore destroyed last.
  ~SmartCompression() override {
    engine_.reset();
    descriptor_.reset();
  }
  // Copies raw bytes and clears the null flag. n is not checked against the field length, and
  // bytes after n keep their initial value, which the round trips compare too.
  void Set(int32_t field, const void* bytes, size_t n) {
    uint8_t* p = record_.data() + fields_->Field(field)->fdOffset();
    std::memcpy(p, bytes, n);
    fields_->SetFieldNull(field, record_.data(), false);
  }
  std::vector<uint8_t> Compress() {
    // The buffer starts larger than the record and is then cut to the length Compress returns.
    std::vector<uint8_t> out(record_.size() + 8);
    out.resize(engine_->Compress(record_.data(), out.data()));
    return out;
  }

  rtl::Owned<TkrDataDictionary> dictionary_;
  TkrFieldsDescriptor* fields_;
  std::unique_ptr<TkrBaseRecordCompressionDescriptor> descriptor_;
  rtl::Owned<TkrBaseRecordCompressionEngine> engine_;
  std::vector<uint8_t> record_;
};

TEST_F(SmartCompression, ImageKeepsNonNullFieldsAndCutsStringTails) {
  EXPECT_EQ(engine_->ClassName(), "TkrSmartRecordCompressionEngine");
  const uint8_t a[] = {0x44, 0x33, 0x22, 0x11};
  const uint8_t s[] = {3, 'a', 'b', 'c'};
  const uint8_t n[] = {'x', 'y', 0};
  const uint8_t w[] = {'h', 0, 'i', 0, 0, 0};
  Set(0, a, 4);
  Set(1, s, 4);
  Set(2, n, 3);
  Set(3, w, 6);
  const std::vector<uint8_t> image = Compress();
  // Only B, the fifth field, is null, so bit 4 gives 0x10. The rest is 4 + 4 + 3 + 6 bytes, 18 in
  // all, with both terminators stored.
  const std::vector<uint8_t> expected = {0x10, 0x44, 0x33, 0x22, 0x11, 3,   'a', 'b', 'c',
                                         'x',  'y',  0,    'h',  0,    'i', 0,   0,   0};
  EXPECT_EQ(image, expected);
  // The 0xCC fill shows that Decompress also writes the null field and the cut tails, not just the
  // stored bytes.
  std::vector<uint8_t> back(record_.size(), 0xCC);
  engine_->Decompress(image.data(), static_cast<uint16_t>(image.size()), back.data());
  EXPECT_EQ(back, record_);
}

TEST_F(SmartCompression, AllNullIsTheBitmapAlone) {
  const std::vector<uint8_t> image = Compress();
  // Five null fields set bits 0 to 4, which is 0x1F.
  EXPECT_EQ(image, std::vector<uint8_t>{0x1F});
  std::vector<uint8_t> back(record_.size(), 0xCC);
  engine_->Decompress(image.data(), 1, back.data());
  EXPECT_EQ(back, record_);
}

TEST_F(SmartCompression, StringsWithoutTerminatorAreKeptWhole) {
  const size_t length = static_cast<size_t>(fields_->Field(2)->fdLength());
  const std::string full(length, 'z');
  // Fills the whole field with no zero byte, so nothing can be cut: one bitmap byte plus the full
  // length.
  Set(2, full.data(), length);
  const std::vector<uint8_t> image = Compress();
  EXPECT_EQ(image.size(), 1u + length);
  std::vector<uint8_t> back(record_.size());
  engine_->Decompress(image.data(), static_cast<uint16_t>(image.size()), back.data());
  EXPECT_EQ(back, record_);
}

TEST_F(SmartCompression, DamagedImagesAreRefused) {
  const uint8_t s[] = {3, 'a', 'b', 'c'};
  Set(1, s, 4);
  const uint8_t n[] = {'x', 0};
  Set(2, n, 2);
  const std::vector<uint8_t> good = Compress();  // 0x19, 3 a b c, x 0
  std::vector<uint8_t> back(record_.size());
  struct TCase {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<TCase> cases = {
      {"empty", {}},
      {"cut in a string", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte", good},
      {"short string too long", good},
  };
  cases[2].image.push_back(0);
  // Index 1 is the length byte of S, and only five bytes follow it in the seven-byte image.
  cases[3].image[1] = static_cast<uint8_t>(fields_->Field(1)->fdLength());
  for (const TCase& c : cases)
    EXPECT_EQ(CodeOf([&] {
                engine_->Decompress(c.image.data(), static_cast<uint16_t>(c.image.size()),
                                    back.data());
              }),
              8962)
        << c.what;
}

TEST(RecordCompressionRegistry, NullEngineAndUnknownNames) {
  auto null = TkrBaseRecordCompressionEngine::CreateForDescriptor(nullptr);
  EXPECT_EQ(null->ClassName(), "TkrNullRecordCompressionEngine");
  uint8_t buffer[4] = {};
  EXPECT_EQ(null->Compress(buffer, buffer), 0);
  EXPECT_EQ(CodeOf([&] { null->Decompress(buffer, 4, buffer); }), 12289);
  TkrBaseRecordCompressionDescriptor descriptor(nullptr);
  descriptor.SetCompressionEngineName("Zip");
  try {
    TkrBaseRecordCompressionEngine::ValidateCompressionDescriptor(&descriptor);
    // Reached only if validation accepts the unknown name.
    FAIL();
  } catch (const EkrBaseRecordCompressionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_NE(std::string(e.what()).find("Unknown RecordCompression engine: \"Zip\""),
              std::string::npos);
  }
  // With a known name the lookup gets past the name check, so the failure comes from the null
  // dictionary.
  descriptor.SetCompressionEngineName("Smart");
  EXPECT_EQ(CodeOf([&] { TkrBaseRecordCompressionEngine::CreateForDescriptor(&descriptor); }),
            10004);  // belongs to no table
}

}  // namespace
