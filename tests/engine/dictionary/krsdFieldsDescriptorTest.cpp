/*
 * Exercises the fields descriptor of a data dictionary: where fields land in a record, how null
 * marks are kept, how names, types and sizes are checked, and how deletions reach subscribers.
 * Tests take a descriptor from a new dictionary, add fields and then read offsets or work on a raw
 * byte buffer sized by the descriptor. Expected failures go through a helper that captures the
 * error's code and message, so both are pinned exactly. Stored layout values and validation are
 * separate steps: setters can leave a descriptor inconsistent, and the dictionary's validation
 * reports it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

// Fields are packed without alignment gaps: 1 byte for the boolean, 4 for the integer and 11 for
// the ten-character string, giving offsets 0, 1 and 5 and 16 data bytes. The null map follows as
// one 4-byte word, hence a record of 20.
TEST(FieldsDescriptor, RecordLayout) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("Flag", "", krtBoolean, 0, 0, false);
  fields->AddField("Count", "", krtInt32, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 10, 0, false);
  EXPECT_EQ(fields->Field(0)->fdOffset(), 0);
  EXPECT_EQ(fields->Field(1)->fdOffset(), 1);
  EXPECT_EQ(fields->Field(2)->fdOffset(), 5);
  EXPECT_EQ(fields->Field(2)->fdNumber(), 2);
  EXPECT_EQ(fields->DataLength(), 16);
  EXPECT_EQ(fields->GetNullMapOffset(), 16);
  EXPECT_EQ(fields->GetRecordLength(), 20);

  // InitRecord: every value zero and every field null.
  std::vector<uint8_t> record(20, 0xAB);
  // The buffer starts as 0xAB so that a byte InitRecord fails to write shows up in the checks
  // below.
  fields->InitRecord(record.data());
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 16), std::vector<uint8_t>(16, 0));
  // One bit per field, lowest bit first: three null fields give binary 111.
  EXPECT_EQ(record[16], 0x07);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fields->IsFieldNull(i, record.data()));
  // Clearing the null mark touches only bit 1 of the map, 0x07 to 0x05; the data byte at offset 1
  // stays zero.
  fields->SetFieldNull(1, record.data(), false);
  EXPECT_FALSE(fields->IsFieldNull(1, record.data()));
  EXPECT_EQ(record[1], 0);
  EXPECT_EQ(record[16], 0x05);
  // Without a record, a field reads as null instead of failing.
  EXPECT_TRUE(fields->IsFieldNull(0, nullptr));
  // Valid indices are 0 to 2, so 3 is the first one past the end.
  const auto bad = FailureOf([&] { fields->IsFieldNull(3, record.data()); });
  EXPECT_EQ(bad.code, 9999);
  EXPECT_EQ(bad.message, "Index out of bounds: 3");

  // Deleting the middle field closes the gap.
  fields->DeleteField(1);
  // The string moves from offset 5 to 1 and from number 2 to 1. The data is now 1 + 11 = 12 bytes,
  // and with the 4-byte map the record is 16.
  EXPECT_EQ(fields->Field(1)->fdOffset(), 1);
  EXPECT_EQ(fields->Field(1)->fdNumber(), 1);
  EXPECT_EQ(fields->DataLength(), 12);
  EXPECT_EQ(fields->GetRecordLength(), 16);
}

// The map starts on a 4-byte boundary, so 33 data bytes are padded to 36. It grows in whole 32-bit
// words, and the 33rd field needs a second one: 36 + 8 = 44.
TEST(FieldsDescriptor, ThirtyThreeFieldsTakeTwoBitmapWords) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  for (int i = 0; i < 33; ++i)
    fields->AddField("F" + std::to_string(i), "", krtBoolean, 0, 0, false);
  EXPECT_EQ(fields->GetNullMapOffset(), 36);
  EXPECT_EQ(fields->GetRecordLength(), 44);
  std::vector<uint8_t> record(44);
  fields->InitRecord(record.data());
  fields->SetFieldNull(32, record.data(), false);
  uint32_t second = 0;
  // Field 32 is the first in the second word, which sits at 36 + 4 = 40. It is copied out with
  // memcpy because a byte buffer should not be read through a uint32_t pointer.
  std::memcpy(&second, record.data() + 40, 4);
  EXPECT_EQ(second, 0u);  // bit 0 of the second little-endian word
  fields->SetFieldNull(32, record.data(), true);
  std::memcpy(&second, record.data() + 40, 4);
  EXPECT_EQ(second, 1u);
}

// A fresh record: every data byte zero, the Null mark of each field set and no other bit of
// the map, whether the fields end on a byte's edge or inside one.
TEST(FieldsDescriptor, InitRecordMarksExactlyTheFields) {
  for (const int count : {1, 7, 8, 9, 16, 17, 33}) {
    SCOPED_TRACE(count);
    auto d = NewDictionary();
    TkrFieldsDescriptor* fields = d->FieldsDescriptor();
    for (int i = 0; i < count; ++i)
      fields->AddField("F" + std::to_string(i), "", krtBoolean, 0, 0, false);
    const auto length = static_cast<size_t>(fields->GetRecordLength());
    const auto map = static_cast<size_t>(fields->GetNullMapOffset());
    std::vector<uint8_t> record(length, 0xAB);
    fields->InitRecord(record.data());
    for (size_t i = 0; i < map; ++i) EXPECT_EQ(record[i], 0) << "data byte " << i;
    // Walks the whole map, padding bits included. With 33 fields the map has 64 bits, of which 0
    // to 32 must be set and 33 to 63 clear.
    for (size_t bit = 0; bit < (length - map) * 8; ++bit)
      EXPECT_EQ((record[map + bit / 8] >> (bit % 8)) & 1, bit < size_t(count) ? 1 : 0)
          << "bit " << bit;
  }
}

// Each row gives the requested units, decimals and required flag, then the values they are
// corrected to and the resulting length. Examples: a short string of 300 is cut to 255 units and
// takes 256 bytes; a BCD of 3 units with 3 decimals is widened to 4; a wide string of 50 takes (50
// + 1) * 2 = 102 bytes.
TEST(FieldsDescriptor, CalcTypeLayout) {
  struct Case {
    TkrFieldType type;
    int32_t units, decimals;
    bool required;
    int32_t wantUnits, wantDecimals;
    bool wantRequired;
    int32_t wantLength;
  };
  const Case cases[] = {
      {krtBoolean, 5, 5, true, 0, 0, true, 1},
      {krtInt8, 7, 2, false, 3, 0, false, 1},
      {krtInt32, 0, 0, false, 10, 0, false, 4},
      {krtInt64, 12, 0, false, 12, 0, false, 8},
      {krtAutoInc, 3, 1, true, 10, 0, false, 4},
      {krtRecRev, 0, 0, true, 10, 0, false, 4},
      {krtCurrency, 0, 9, false, 20, 4, false, 8},
      {krtBCD, 3, 3, false, 4, 3, false, 8},
      {krtFmtBCD, 10, 12, false, 13, 12, false, 9},
      {krtFmtBCD, 70, 2, false, 64, 2, false, 34},
      {krtShortString, 300, 5, false, 255, 255, false, 256},
      {krtShortString, 10, 0, false, 10, 0, false, 11},
      {krtNullString, 10, 3, false, 10, 10, false, 11},
      {krtWideString, 50, 0, false, 50, 0, false, 102},
      {krtByteArray, 7, 2, false, 7, 0, false, 7},
      {krtExtended, 3, 2, false, 3, 2, false, 10},
      {krtBlobWideMemo, 9, 9, false, 0, 0, false, 8},
      {krtGuid, 1, 1, false, 0, 0, false, 16},
      // Lengths stay within 32 bits.
      {krtWideString, 2000000000, 0, false, 2000000000, 0, false, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(krFieldTypeName(c.type) + " " + std::to_string(c.units));
    // CalcTypeLayout rewrites its arguments in place, so it works on copies of the constant row.
    // The length starts at -1, a value no row expects, so a call that left it unset would fail.
    int32_t units = c.units, decimals = c.decimals, length = -1;
    bool required = c.required;
    TkrFieldDescriptor::CalcTypeLayout(c.type, units, decimals, required, length);
    EXPECT_EQ(units, c.wantUnits);
    EXPECT_EQ(decimals, c.wantDecimals);
    EXPECT_EQ(required, c.wantRequired);
    EXPECT_EQ(length, c.wantLength);
  }
}

TEST(FieldsDescriptor, NamesAndRecordSize) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("Name", "", krtInt32, 0, 0, false);
  TkrFieldDescriptor* other = fields->AddField("Other", "", krtInt32, 0, 0, false);
  // Names are compared without regard to case, so "NAME" collides with "Name".
  const auto dup = FailureOf([&] { fields->AddField("NAME", "", krtInt32, 0, 0, false); });
  EXPECT_EQ(dup.code, 10009);
  EXPECT_EQ(dup.message, "Duplicated field name: NAME");
  EXPECT_EQ(dup.className, "EkrFieldsDescriptorException");
  EXPECT_EQ(FailureOf([&] { fields->AddField("", "", krtInt32, 0, 0, false); }).code, 10038);
  // A double quote inside a name is refused with the same code as an empty name.
  EXPECT_EQ(FailureOf([&] { fields->AddField("a\"b", "", krtInt32, 0, 0, false); }).code, 10038);
  EXPECT_EQ(FailureOf([&] { other->SetName("name"); }).code, 10009);
  // A field does not collide with itself, so changing only the case of its own name is allowed.
  other->SetName("OTHER");
  EXPECT_EQ(fields->FieldIndexByName("other"), 1);
  // A layout beyond 32 bits is refused before anything changes.
  fields->AddField("Big", "", krtByteArray, 0x40000000, 0, false);
  // One field of 0x40000000 bytes still fits beside the two integers. A second would bring the
  // data to 0x80000000 + 8, past INT32_MAX.
  EXPECT_EQ(
      FailureOf([&] { fields->AddField("Bigger", "", krtByteArray, 0x40000000, 0, false); }).code,
      10003);
  EXPECT_EQ(fields->FieldCount(), 3);
  // Without a dictionary there is no version to lay out by.
  rtl::Owned<TkrFieldsDescriptor> loose(rtl::Create<TkrFieldsDescriptor>(nullptr));
  EXPECT_EQ(FailureOf([&] { loose->AddField("A", "", krtInt32, 0, 0, false); }).code, 8712);
}

TEST(FieldsDescriptor, FieldAccessAndVariants) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("Count", "", krtInt32, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 10, 0, false);
  std::vector<uint8_t> record(static_cast<size_t>(fields->GetRecordLength()));
  fields->InitRecord(record.data());

  // Setting a value by name also clears the null mark that InitRecord set.
  fields->SetFieldValueByName(record.data(), "name", rtl::Variant("abc"));
  uint16_t type = 0, units = 0;
  bool isNull = true;
  const void* data = nullptr;
  const IkrFieldsSource& source = *fields;
  ASSERT_TRUE(source.GetFieldInfo(1, "", record.data(), type, units, isNull, data));
  EXPECT_EQ(type, krtShortString);
  // Units here is the length of the stored text, 3, not the declared maximum of 10, and data
  // points at the characters themselves.
  EXPECT_EQ(units, 3);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
  EXPECT_FALSE(source.GetFieldInfo(2, "", record.data(), type, units, isNull, data));

  rtl::Variant v;
  fields->GetFieldValue(record.data(), 1, v);
  EXPECT_EQ(rtl::VarToStr(v), "abc");
  fields->GetFieldValue(record.data(), 0, v);
  // Count has not been assigned since InitRecord, so it comes back as a null variant, not as zero.
  EXPECT_TRUE(v.IsNull());

  const int32_t value = 1234;
  fields->SetFieldData(0, record.data(), &value);
  int32_t back = 0;
  fields->GetFieldData(0, record.data(), isNull, &back);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(back, 1234);
  TkrFieldType fieldType;
  uint16_t length = 0;
  EXPECT_TRUE(fields->GetFieldInfo(0, record.data(), fieldType, length, data));
  EXPECT_EQ(length, 4);
  // A null source pointer makes the field null, after which GetFieldPtr yields no address.
  fields->SetFieldData(0, record.data(), nullptr);
  EXPECT_TRUE(fields->IsFieldNull(0, record.data()));
  EXPECT_EQ(fields->GetFieldPtr(0, record.data()), nullptr);

  // A value that does not convert leaves the field zero and not null.
  fields->SetFieldValue(record.data(), 0, rtl::Variant(77));
  // The field holds 77 beforehand, so the zero found afterwards must come from the failed
  // conversion itself.
  EXPECT_THROW(fields->SetFieldValue(record.data(), 0, rtl::Variant("not a number")),
               rtl::Exception);
  EXPECT_FALSE(fields->IsFieldNull(0, record.data()));
  // Count lies at offset 0; reading the raw bytes shows what is stored, independent of the
  // accessors.
  std::memcpy(&back, record.data(), 4);
  EXPECT_EQ(back, 0);
  fields->SetFieldValue(record.data(), 0, rtl::Null());
  EXPECT_TRUE(fields->IsFieldNull(0, record.data()));
}

// Each case starts from a dictionary that passes validation, spoils one thing and expects the
// first complaint. The setters store their value without recomputing the rest, which is what makes
// these mismatches possible: B with 20 units should take 21 bytes but keeps its length of 11.
TEST(FieldsDescriptor, CheckValidMessages) {
  struct Case {
    const char* what;
    void (*spoil)(TkrFieldsDescriptor&);
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"units", [](TkrFieldsDescriptor& f) { f.Field(0)->SetUnits(11); }, 10003,
       "fdUnits is wrong for field 0 (A). Expected 10 found 11."},
      {"type changed", [](TkrFieldsDescriptor& f) { f.Field(0)->SetFieldType(krtInt16); }, 10003,
       "fdUnits is wrong for field 0 (A). Expected 5 found 10."},
      {"decimals", [](TkrFieldsDescriptor& f) { f.Field(0)->SetDecPl(2); }, 10003,
       "fdDecPl is wrong for field 0 (A). Expected 0 found 2."},
      {"required",
       [](TkrFieldsDescriptor& f) {
         // AddField would force required to false for an autoinc field, so the flag has to be set
         // afterwards. Int32 and autoinc share 10 units, 0 decimals and 4 bytes, so the required
         // check is the one that trips.
         f.Field(0)->SetFieldType(krtAutoInc);
         f.Field(0)->SetRequired(true);
       },
       10003, "fdRequired is wrong for field 0 (A). Expected False found True."},
      {"length", [](TkrFieldsDescriptor& f) { f.Field(1)->SetUnits(20); }, 10003,
       "fdLength is wrong for field 1 (B). Expected 21 found 11."},
      {"second autoinc",
       [](TkrFieldsDescriptor& f) {
         f.AddField("C", "", krtAutoInc, 0, 0, false);
         f.AddField("D", "", krtAutoInc, 0, 0, false);
       },
       15501, "Duplicated autoinc field"},
      {"second recrev",
       [](TkrFieldsDescriptor& f) {
         f.AddField("C", "", krtRecRev, 0, 0, false);
         f.AddField("D", "", krtRecRev, 0, 0, false);
       },
       15506, "Duplicated RecRev field"},
      {"no units", [](TkrFieldsDescriptor& f) { f.AddField("C", "", krtByteArray, 0, 0, false); },
       10001, "Units must be > 0"},
      {"no fields", [](TkrFieldsDescriptor& f) { f.Clear(false); }, 10003,
       "FieldsDescriptor requires a minimum of one field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewDictionary();
    TkrFieldsDescriptor* fields = d->FieldsDescriptor();
    fields->AddField("A", "", krtInt32, 0, 0, false);
    fields->AddField("B", "", krtShortString, 10, 0, false);
    d->Validate(false);
    c.spoil(*fields);
    const auto failure = FailureOf([&] { d->Validate(false); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST(FieldsDescriptor, SpecialFieldsBringTheirDescriptors) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  TkrFieldDescriptor* id = fields->AddField("ID", "", krtAutoInc, 0, 0, true);
  EXPECT_FALSE(id->fdRequired());
  fields->AddField("Picture", "", krtBlobGraphic, 0, 0, false);
  // Adding the fields does not create the matching descriptors; validation does, which is why both
  // are still absent here.
  EXPECT_EQ(d->AutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->BlobDescriptor(), nullptr);
  d->Validate(false);
  ASSERT_NE(d->AutoIncDescriptor(), nullptr);
  ASSERT_NE(d->BlobDescriptor(), nullptr);
  EXPECT_EQ(d->BlobDescriptor()->ClassName(), "TkrHeapBlobDescriptor");
  int32_t at = -1;
  EXPECT_TRUE(fields->FindAutoIncField(at));
  EXPECT_EQ(at, 0);
  EXPECT_FALSE(fields->FindRecRevField(at));
  std::vector<int32_t> blobs;
  EXPECT_TRUE(fields->GetBlobFields(&blobs));
  EXPECT_EQ(blobs, std::vector<int32_t>{1});
  // The list is optional: with nullptr the call only answers whether there are blob fields.
  EXPECT_TRUE(fields->GetBlobFields(nullptr));
}

// Compatibility does not need equal names or types: a 32-bit word matches an autoinc, and a plain
// blob matches a memo blob. Turning the blob into an integer breaks it, and two descriptors
// without fields do not match either.
TEST(FieldsDescriptor, LayoutCompatibility) {
  auto a = NewDictionary();
  auto b = NewDictionary();
  a->FieldsDescriptor()->AddField("X", "", krtWord32, 0, 0, false);
  a->FieldsDescriptor()->AddField("Y", "", krtBlob, 0, 0, false);
  b->FieldsDescriptor()->AddField("P", "", krtAutoInc, 0, 0, false);
  b->FieldsDescriptor()->AddField("Q", "", krtBlobMemo, 0, 0, false);
  // The leftover 9 shows that the list is replaced, not appended to.
  std::vector<int32_t> blobs{9};
  EXPECT_TRUE(a->FieldsDescriptor()->IsLayoutCompatible(b->FieldsDescriptor(), &blobs));
  EXPECT_EQ(blobs, std::vector<int32_t>{1});
  b->FieldsDescriptor()->Field(1)->SetFieldType(krtInt64);
  EXPECT_FALSE(a->FieldsDescriptor()->IsLayoutCompatible(b->FieldsDescriptor(), nullptr));
  auto empty1 = NewDictionary();
  auto empty2 = NewDictionary();
  EXPECT_FALSE(empty1->FieldsDescriptor()->IsLayoutCompatible(empty2->FieldsDescriptor(), nullptr));
}

// Counts the field renumbering it is told about.
class TkrFieldProbe : public TkrDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrFieldProbe, TkrDictionaryItem)
 public:
  explicit TkrFieldProbe(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {
    // Subscribes on construction, so notifications arrive from the moment the probe exists.
    FieldNumberNotifyAdd();
  }
  std::vector<std::string> calls;
  // Records each call as text, for example "before 0 -1"; a new number of -1 stands for a field
  // being deleted.
  void FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override {
    calls.push_back((before ? "before " : "after ") + std::to_string(oldNumber) + " " +
                    std::to_string(newNumber));
  }
};

TEST(FieldsDescriptor, DeletingFieldsAndTheirSubscribers) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("A", "", krtInt32, 0, 0, false);
  fields->AddField("Name", "", krtShortString, 10, 0, false);
  fields->AddField("C", "", krtInt32, 0, 0, false);
  auto* key = static_cast<TkrCompKeyDescriptor*>(
      d->IndicesDescriptor()->AddIndex("ByName", 0, 2, "")->KeyDescriptor());
  TkrKeyFieldDescriptor* keyField = key->AddKeyField(1);
  // Created after the key field on purpose: subscribers are told in order, and a probe ahead of it
  // would also log the refused deletion.
  TkrFieldProbe* probe = rtl::Create<TkrFieldProbe>(d->CustomDescsDescriptor());

  // The key field objects during the before-notification, so nothing has been removed yet: the
  // count stays 3 and the data 4 + 11 + 4 = 19 bytes.
  const auto refused = FailureOf([&] { fields->DeleteField(1); });
  EXPECT_EQ(refused.code, 15502);
  EXPECT_EQ(refused.message, "Cannot remove field Name because it is still referenced by an index");
  EXPECT_EQ(fields->FieldCount(), 3);
  EXPECT_EQ(fields->DataLength(), 19);

  fields->DeleteField(0);
  // Removing field 0 shifts Name from 1 to 0, and the key field follows it, so the index still
  // refers to the same field.
  EXPECT_EQ(keyField->FieldNumber(), 0);
  EXPECT_EQ(keyField->GetField()->fdName(), "Name");
  // The last field: no after-notification.
  fields->DeleteField(1);
  // The refused deletion stopped at the key field, which subscribed first.
  EXPECT_EQ(probe->calls, (std::vector<std::string>{"before 0 -1", "after 0 -1", "before 1 -1"}));
  // A freed notifier leaves no dangling subscription behind.
  probe->Free();
  // The subscription left is that of the key field.
  EXPECT_EQ(fields->SubscriberCount(), 1);
}

}  // namespace
