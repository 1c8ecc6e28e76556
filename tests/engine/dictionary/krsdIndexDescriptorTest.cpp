/*
 * Checks index descriptors inside a dictionary: key and bookmark lengths, the numbering of indices
 * and of the default one, and the errors raised for bad definitions. A new dictionary already
 * holds the reference index as number 0, so indices added by a test start at 1 unless the
 * descriptor is removed first. Errors appear at two moments: some calls refuse bad arguments at
 * once, while faults in keys and the number of indices surface in Validate. FailureOf captures the
 * exception so that its code, message and class name can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdDataDictionary.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

// The cast is unchecked, so the index must have a composite key or one derived from it. Index 0
// does not qualify, as its key is the record reference.
TkrCompKeyDescriptor* KeyOf(TkrIndexDescriptor* index) {
  return static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
}

TEST(IndexDescriptors, KeyLengths) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  fields->AddField("N", "", krtInt32, 0, 0, true);
  fields->AddField("S", "", krtShortString, 20, 0, true);
  fields->AddField("W", "", krtWideString, 50, 0, false);
  fields->AddField("T", "", krtShortString, 50, 0, false);
  fields->AddField("B", "", krtByteArray, 40, 0, false);
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();

  TkrIndexDescriptor* comp = indices->AddIndex("Comp", 0, 0, "");
  KeyOf(comp)->AddKeyField(0);
  KeyOf(comp)->AddKeyField(1);
  // Int32 takes 4 bytes and ShortString(20) takes 21. The last byte is counted once for the whole
  // key, not per field, and is absent from the NoNull key below, which gives 25.
  EXPECT_EQ(comp->KeyDescriptor()->GetKeyLength(), 4 + 21 + 1);
  TkrIndexDescriptor* noNull =
      indices->AddIndex("NoNull", 0, 0, "", TkrNoNullCompKeyDescriptor::StaticClassInfo());
  KeyOf(noNull)->AddKeyField(0);
  KeyOf(noNull)->AddKeyField(1);
  EXPECT_EQ(noNull->KeyDescriptor()->GetKeyLength(), 25);
  EXPECT_EQ(indices->Index(0)->KeyDescriptor()->GetKeyLength(), 8);
  // A bookmark is 24 bytes plus the key length of the index: 26 for "Comp" here, and 8 for the
  // reference index in the next check.
  EXPECT_EQ(d->GetBookmarkSize(1), 24 + 26);
  EXPECT_EQ(d->GetBookmarkSize(0), 32);
  // Indices 0 to 2 exist, so 3 is the first number out of range.
  EXPECT_EQ(FailureOf([&] { d->GetBookmarkSize(3); }).message, "Index out of bounds: 3");

  struct Case {
    int32_t field, chars, bytes, length;
  };
  // Each expected length follows from the field type: 10 wide characters give 10 * 2 + 2 = 22, all
  // 50 give 102, and 10 short characters give 10 + 1 = 11. For the byte array, 60 requested bytes
  // are held to the 40 of the field.
  const Case cases[] = {
      {2, 10, 0, 22},                   // WideString(50) keeps 10 characters
      {2, 60, 0, 102},                  // more characters than the field: the whole field
      {3, 10, 16, 16},                  // BytesInKey lengthens a short text key
      {3, 10, 0, 11},  {4, 0, 16, 16},  // a shorter byte array
      {4, 0, 60, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field * 1000 + c.chars);
    // The key fields pile up on "Comp", which is why the sum after the loop contains all of the
    // case lengths.
    TkrKeyFieldDescriptor* k = KeyOf(comp)->AddKeyField(c.field);
    k->SetCharsInKey(c.chars);
    k->SetBytesInKey(c.bytes);
    EXPECT_EQ(k->GetKeyFieldLength(), c.length);
  }
  // Changing a key field changes the key length.
  EXPECT_EQ(comp->KeyDescriptor()->GetKeyLength(), 26 + 22 + 102 + 16 + 11 + 16 + 40);
}

TEST(IndexDescriptors, DefaultIndexFollowsRenumbering) {
  auto d = NewDictionary();
  // The built-in index goes too, so the new descriptor starts empty and the numbers below begin at
  // 0.
  d->RemoveIndicesDescriptor();
  TkrMainIndicesDescriptor* fresh = d->AddIndicesDescriptor();
  EXPECT_EQ(fresh->DefaultIndex(), -1);
  fresh->AddIndex("A", 0, 2, "");
  // The first index added to an empty descriptor becomes the default without being asked for.
  EXPECT_EQ(fresh->DefaultIndex(), 0);
  fresh->AddIndex("B", 0, 2, "");
  fresh->AddIndex("C", 0, 2, "");
  fresh->SetDefaultIndex(2);
  // "C" is the default at number 2. Removing "A", found despite the lower case, moves "C" to 1,
  // and the default must follow the index rather than keep the number.
  fresh->RemoveIndexByName("a");
  EXPECT_EQ(fresh->DefaultIndex(), 1);
  EXPECT_EQ(fresh->Index(1)->Number(), 1);
  // This removes the default index itself, and the default falls back to 0, which is now "B".
  fresh->RemoveIndex(1);
  EXPECT_EQ(fresh->DefaultIndex(), 0);
  fresh->RemoveIndex(0);
  EXPECT_EQ(fresh->DefaultIndex(), -1);
  fresh->AddIndex("D", 0, 2, "");
  // A negative number raises no error and the default reads 0, whereas a number equal to the index
  // count is refused below.
  fresh->SetDefaultIndex(-5);
  EXPECT_EQ(fresh->DefaultIndex(), 0);
  const auto beyond = FailureOf([&] { fresh->SetDefaultIndex(1); });
  EXPECT_EQ(beyond.code, 9999);
  EXPECT_EQ(beyond.message, "Invalid default index number: 1");
}

TEST(IndexDescriptors, AddIndexChecks) {
  auto d = NewDictionary();
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  EXPECT_EQ(FailureOf([&] { indices->AddIndex("", 0, 0, ""); }).code, 10022);
  // The name differs from that of the built-in index in case alone, and that is enough to collide.
  const auto dup = FailureOf([&] { indices->AddIndex("sequential access index", 0, 0, ""); });
  EXPECT_EQ(dup.code, 10027);
  EXPECT_EQ(dup.message, "Duplicated index name: sequential access index");
  EXPECT_EQ(dup.className, "EkrMainIndicesDescriptorException");
  const auto file = FailureOf([&] { indices->AddIndex("X", 3, 0, ""); });
  EXPECT_EQ(file.code, 9999);
  EXPECT_EQ(file.message, "Invalid file number: 3");
  // The refused calls must leave nothing behind, so the built-in index is still the only one.
  EXPECT_EQ(indices->IndexCount(), 1);
  // The flag maps to duplicates mode 2 when true and 0 when false; mode 1 has to be set through
  // AddIndex or SetDuplicates.
  EXPECT_EQ(indices->AddIndexAllowDups("Y", 0, true, "")->Duplicates(), 2);
  EXPECT_EQ(indices->AddIndexAllowDups("Z", 0, false, "")->Duplicates(), 0);
}

TEST(IndexDescriptors, CheckValidOfKeysAndIndices) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->FieldsDescriptor()->AddField("B", "", krtInt32, 0, 0, true);
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  // An index without key fields can be added, and so can a key field with an unknown number;
  // Validate is what finds both.
  TkrIndexDescriptor* empty = indices->AddIndex("Empty", 0, 0, "");
  auto noKeyFields = FailureOf([&] { d->Validate(false); });
  EXPECT_EQ(noKeyFields.code, 10004);
  EXPECT_EQ(noKeyFields.message, "Composite key requires a minimum of one field");
  KeyOf(empty)->AddKeyField(7);
  EXPECT_EQ(FailureOf([&] { d->Validate(false); }).message, "Invalid field number: 7");
  // The broken index has to go first, or Validate would go on failing because of it.
  indices->RemoveIndex(1);

  TkrIndexDescriptor* noNull =
      indices->AddIndex("NoNull", 0, 0, "", TkrNoNullCompKeyDescriptor::StaticClassInfo());
  // Field 1 is required and field 0 is not, so the message must name "A", the second field of the
  // key.
  KeyOf(noNull)->AddKeyField(1);
  KeyOf(noNull)->AddKeyField(0);
  EXPECT_EQ(FailureOf([&] { d->Validate(false); }).message,
            "Field \"A\" is not marked as required");
  d->FieldsDescriptor()->Field(0)->SetRequired(true);
  // Validate reports by throwing, so a plain call is the check that the definition is now
  // accepted.
  d->Validate(false);

  // Mode 1 over required fields: the key holds no null, so the index is unique.
  TkrIndexDescriptor* modeOne = indices->AddIndex("ModeOne", 0, 1, "");
  KeyOf(modeOne)->AddKeyField(0);
  EXPECT_FALSE(modeOne->KeyDescriptor()->KeyCanBeNull());
  // With nbBottom, nullability depends on the field: once it is no longer required, the key can be
  // null. With nbFilterNull the key cannot be null even though the field can.
  KeyOf(modeOne)->GetKeyField(0)->SetNullBehaviour(nbBottom);
  d->FieldsDescriptor()->Field(0)->SetRequired(false);
  EXPECT_TRUE(modeOne->KeyDescriptor()->KeyCanBeNull());
  KeyOf(modeOne)->GetKeyField(0)->SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(modeOne->KeyDescriptor()->KeyCanBeNull());
  EXPECT_FALSE(indices->Index(0)->KeyDescriptor()->KeyCanBeNull());
}

TEST(IndexDescriptors, AtMost256Indices) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  // Counting starts at 1 because the built-in index is the first; 255 more make exactly 256, which
  // still validates.
  for (int i = 1; i < 256; ++i)
    KeyOf(indices->AddIndex("I" + std::to_string(i), 0, 2, ""))->AddKeyField(0);
  d->Validate(false);
  // AddIndex accepts the 257th index, and Validate then refuses the table.
  KeyOf(indices->AddIndex("I256", 0, 2, ""))->AddKeyField(0);
  const auto tooMany = FailureOf([&] { d->Validate(false); });
  EXPECT_EQ(tooMany.code, 9487);
  EXPECT_EQ(tooMany.message, "Too many indexes on table.");
}

TEST(IndexDescriptors, AddIndexFromCopiesAndUndoesOnFailure) {
  auto d = NewDictionary();
  d->FieldsDescriptor()->AddField("A", "", krtInt32, 0, 0, false);
  d->FieldsDescriptor()->AddField("B", "", krtShortString, 10, 0, false);
  // The source is built outside any dictionary and owned by the test, so AddIndexFrom has to copy
  // it rather than take it over.
  rtl::Owned<TkrIndexDescriptor> source(
      TkrIndexDescriptor::CreateNumbered(0, TkrCompKeyDescriptor::StaticClassInfo(), 0, "ByB"));
  source->SetIndexEngineName("Other");
  source->SetDuplicates(1);
  source->GetExtraStrings().Add("k=v");
  source->SetConstraintName("PK");
  // The key fields are added as 1, then 0, so the order in the copy can be told apart from the
  // field order: its first key field must resolve to "B".
  KeyOf(source.get())->AddKeyField(1, TkrTextKeyFieldDescriptor::StaticClassInfo());
  KeyOf(source.get())->AddKeyField(0);

  TkrMainIndicesDescriptor* indices = d->IndicesDescriptor();
  TkrIndexDescriptor* copy = indices->AddIndexFrom(source.get());
  EXPECT_EQ(source->ID(), copy->ID());
  // The copy is numbered by its place in this dictionary, after the built-in index.
  EXPECT_EQ(copy->Number(), 1);
  EXPECT_TRUE(copy->IsEqual(source.get()));
  EXPECT_EQ(copy->IndexEngineName(), "Other");
  EXPECT_EQ(d->FindConstraint("PK"), copy);
  // The copy's key fields keep the IDs this dictionary gave them.
  EXPECT_NE(KeyOf(copy)->GetKeyField(0)->ID(), 0);
  EXPECT_EQ(KeyOf(copy)->GetKeyField(0)->GetField()->fdName(), "B");

  // A second copy cannot take the same constraint name: nothing is left behind.
  rtl::Owned<TkrIndexDescriptor> second(
      TkrIndexDescriptor::CreateNumbered(0, TkrCompKeyDescriptor::StaticClassInfo(), 0, "Again"));
  second->SetConstraintName("PK");
  EXPECT_EQ(FailureOf([&] { indices->AddIndexFrom(second.get()); }).code, 10009);
  // The failure comes from the constraint name, yet the index must not stay half added: its count
  // and its name lookup are as before the call.
  EXPECT_EQ(indices->IndexCount(), 2);
  EXPECT_EQ(indices->IndexNumberByName("Again"), -1);
}

TEST(IndexDescriptors, FilesInUseCannotBeRemoved) {
  auto d = NewDictionary();
  d->FilesDescriptor()->AddFile("idx", 0, "");
  // File number 1 is the file added just above, since a new dictionary already has file 0.
  d->IndicesDescriptor()->AddIndex("OnSecond", 1, 2, "");
  const auto refused = FailureOf([&] { d->FilesDescriptor()->Clear(true); });
  EXPECT_EQ(refused.code, 15502);
  EXPECT_EQ(refused.message, "Cannot remove file 1 because it is still referenced by an index");
  // Clear must refuse before removing any file, so both are still there.
  EXPECT_EQ(d->FilesDescriptor()->FileCount(), 2);
}

}  // namespace
