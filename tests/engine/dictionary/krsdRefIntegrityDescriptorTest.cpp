/*
 * Exercises the references a data dictionary keeps to other tables: their round trip through the
 * dictionary stream, the refusal of unknown class names while reading, the renumbering of field
 * sources, and their checks, comparisons and dependencies. Each test starts with a fresh
 * dictionary of seven integer fields, F0 to F6, so at first field number n is the field named
 * "Fn". The reference descriptor hangs on that dictionary and is looked up through it rather than
 * held by the fixture. Expected errors go through FailureOf, whose result carries the code, class
 * name and message to compare.
 */
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/krllComponents.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::Load;
using dicttest::NewDictionary;
using dicttest::Save;

class RefIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dictionary = NewDictionary();
    // Seven fields make numbers 1 and 5, used by the references, valid, and leave a field on
    // either side of 5 for the renumbering test.
    for (const char* name : {"F0", "F1", "F2", "F3", "F4", "F5", "F6"})
      dictionary->FieldsDescriptor()->AddField(name, "", krtInt32, 0, 0, false);
  }

  // A reference to the table Orders by fields 1 and 5, and a self-reference.
  TkrRefIntegrityDescriptor* AddReferences(bool password, bool skipIfNull) {
    // The descriptor comes into being on the first call; later calls return the same object, while
    // krFindRefIntegrityDescriptor gives null until then.
    TkrRefIntegrityDescriptor* ri = krGetRefIntegrityDescriptor(dictionary.get());
    TkrReferenceDescriptor* toOrders = ri->AddReference();
    auto* target = static_cast<TkrTableTargetCursorDescriptor*>(toOrders->TargetCursor());
    target->SetTableName("Orders");
    // Password and skip flag are optional because either can stop the dictionary from being saved
    // in the older stream format.
    if (password) target->SetPassword("pw");
    toOrders->SetTargetIndex("ByCustomer");
    static_cast<TkrFieldSourceDescriptor*>(toOrders->AddSource())->SetFieldNumber(1);
    auto* second = static_cast<TkrFieldSourceDescriptor*>(toOrders->AddSource());
    second->SetFieldNumber(5);
    second->SetSkipOnNull(skipIfNull);
    toOrders->AddAction(TkrCascadeDeleteActionDescriptor::StaticClassInfo());
    toOrders->AddAction(TkrBlockModifyActionDescriptor::StaticClassInfo());
    // This becomes Reference(1). Its target class is named explicitly, since the default is the
    // table target used by toOrders above.
    TkrReferenceDescriptor* self =
        ri->AddReference(nullptr, TkrCloneTargetCursorDescriptor::StaticClassInfo());
    static_cast<TkrFieldSourceDescriptor*>(self->AddSource())->SetFieldNumber(0);
    self->AddAction(TkrTargetRequiredActionDescriptor::StaticClassInfo());
    return ri;
  }
  // Call this only after AddReferences: the lookup result is used without a null check, and both
  // casts rely on the order in which that method adds things.
  TkrFieldSourceDescriptor* SecondSource() {
    return static_cast<TkrFieldSourceDescriptor*>(
        krFindRefIntegrityDescriptor(dictionary.get())->Reference(0)->Source(1));
  }

  rtl::Owned<TkrDataDictionary> dictionary;
};

TEST_F(RefIntegrityTest, ReferencesTravelInTheDictionaryStream) {
  EXPECT_EQ(krFindRefIntegrityDescriptor(dictionary.get()), nullptr);
  TkrRefIntegrityDescriptor* ri = AddReferences(true, true);
  EXPECT_EQ(krGetRefIntegrityDescriptor(dictionary.get()), ri);
  EXPECT_EQ(ri->Name(), "RefIntegrity");
  ASSERT_NO_THROW(dictionary->Validate(false));

  // The current version and the lowest version-2 one must both keep every setting, so the same
  // checks run for each; SCOPED_TRACE tells which one failed.
  for (int32_t version : {krEngineVersion, krMinVersion2Dictionary}) {
    SCOPED_TRACE(version);
    rtl::Owned<TkrDataDictionary> copy = NewDictionary();
    Load(*copy, Save(*dictionary, version));
    TkrRefIntegrityDescriptor* read = krFindRefIntegrityDescriptor(copy.get());
    ASSERT_NE(read, nullptr);
    // IsEqual compares across two dictionaries. The single checks below then show where a
    // difference lies.
    EXPECT_TRUE(read->IsEqual(ri));
    ASSERT_EQ(read->ReferenceCount(), 2);
    TkrReferenceDescriptor* r = read->Reference(0);
    auto* target = dynamic_cast<TkrTableTargetCursorDescriptor*>(r->TargetCursor());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->Password(), "pw");
    EXPECT_EQ(r->TargetIndex(), "ByCustomer");
    ASSERT_EQ(r->SourceTotal(), 2);
    EXPECT_TRUE(r->Source(1)->SkipIfNull());
    // The stream carries a field number; resolving it to "F5" shows that the source is bound to
    // the fields of the copy.
    EXPECT_EQ(static_cast<TkrFieldSourceDescriptor*>(r->Source(1))->FieldDescriptor()->fdName(),
              "F5");
    ASSERT_EQ(r->ActionTotal(), 2);
    EXPECT_EQ(r->Action(1)->ClassName(), "TkrBlockModifyActionDescriptor");
    EXPECT_EQ(read->Reference(1)->TargetCursor()->ClassName(), "TkrCloneTargetCursorDescriptor");
  }

  // A reader older than the version-2 dictionary holds neither passwords nor SkipIfNull.
  EXPECT_EQ(FailureOf([&] { Save(*dictionary, 19999); }).code, krErrIncompatibleVersion);
  // With the flag gone the password alone must still block version 19999. Only after it is cleared
  // as well does the save succeed.
  SecondSource()->SetSkipOnNull(false);
  EXPECT_EQ(FailureOf([&] { Save(*dictionary, 19999); }).code, krErrIncompatibleVersion);
  static_cast<TkrTableTargetCursorDescriptor*>(ri->Reference(0)->TargetCursor())->SetPassword("");
  rtl::Owned<TkrDataDictionary> old = NewDictionary();
  Load(*old, Save(*dictionary, 19999));
  ASSERT_NE(krFindRefIntegrityDescriptor(old.get()), nullptr);
  EXPECT_TRUE(krFindRefIntegrityDescriptor(old.get())->IsEqual(ri));
}

TEST_F(RefIntegrityTest, UnknownClassesAndVersionsInTheStream) {
  AddReferences(false, false);
  const std::string bytes = Save(*dictionary, krEngineVersion);
  // Each call patches its own copy of the bytes, so the cases don't affect one another. Old and
  // new names have equal length, which keeps the size of the stream and the position of everything
  // behind the name unchanged.
  auto patched = [&](const std::string& from, const std::string& to) {
    std::string s = bytes;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* from;
    const char* to;
    const char* family;
  };
  const Case cases[] = {
      {"TkrCloneTargetCursorDescriptor", "TkrXloneTargetCursorDescriptor",
       "TargetCursorDescriptor"},
      {"TkrFieldSourceDescriptor", "TkrXieldSourceDescriptor", "SourceDescriptor"},
      {"TkrCascadeDeleteActionDescriptor", "TkrXascadeDeleteActionDescriptor", "ActionDescriptor"},
      {"TkrReferenceDescriptor", "TkrXeferenceDescriptor", "ReferenceDescriptor"},
  };
  for (const Case& c : cases) {
    rtl::Owned<TkrDataDictionary> copy = NewDictionary();
    const dicttest::Failure f = FailureOf([&] { Load(*copy, patched(c.from, c.to)); });
    EXPECT_EQ(f.code, krErrUnsupportedClass) << c.from;
    // The message names the family the reader expected at that point and the class it found, for
    // example "SourceDescriptor class is not supported: TkrXieldSourceDescriptor".
    EXPECT_EQ(f.message, std::string(c.family) + " class is not supported: " + c.to);
  }
}

TEST_F(RefIntegrityTest, FieldSourcesFollowTheirField) {
  auto* source = static_cast<TkrFieldSourceDescriptor*>(
      krGetRefIntegrityDescriptor(dictionary.get())->AddReference()->AddSource());
  source->SetFieldNumber(5);
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  EXPECT_EQ(source->FieldNumber(), 5);

  struct Case {
    int32_t oldNumber, newNumber, expected;
  };
  // The source stands at 5 each time. Removing 2 (new number -1) pulls it down to 4; inserting at
  // 5 (old number -1) pushes it to 6; moving 5 to 1 takes it along to 1; moving 6 to 2 puts a
  // field in front of it, giving 6; moving 1 to 6 takes one away from the front, giving 4.
  const Case cases[] = {{2, -1, 4}, {-1, 5, 6}, {5, 1, 1}, {6, 2, 6}, {1, 6, 4}};
  for (const Case& c : cases) {
    // The previous case moved the source, so it goes back to 5 before the next notification.
    source->SetFieldNumber(5);
    fields->FieldNumberNotify(false, c.oldNumber, c.newNumber);
    EXPECT_EQ(source->FieldNumber(), c.expected) << c.oldNumber << " -> " << c.newNumber;
  }

  // A real removal in front of it, and the refused removal of its own field.
  source->SetFieldNumber(5);
  // Here the notification comes from the fields descriptor itself: F5 moves from 5 to 4 and the
  // source still resolves to it.
  fields->DeleteField(2);
  EXPECT_EQ(source->FieldNumber(), 4);
  EXPECT_EQ(source->FieldDescriptor()->fdName(), "F5");
  const dicttest::Failure f = FailureOf([&] { fields->DeleteField(4); });
  EXPECT_EQ(f.code, krErrObjectInUse);
  EXPECT_EQ(f.message, "Cannot remove field F5 because it is still referenced by an index");
  // Seven fields less F2 leave six; the refused removal took nothing away.
  EXPECT_EQ(fields->FieldCount(), 6);
}

TEST_F(RefIntegrityTest, ChecksComparisonsAndDependencies) {
  // The second table gets a field, a record descriptor and an index over that field, so the
  // references below have a real table and index to depend on.
  TkrNestedTableDescriptor* other = dictionary->TablesDescriptor()->AddTable("Other");
  other->FieldsDescriptor()->AddField("X", "", krtInt32, 0, 0, false);
  other->AddRecordDescriptor();
  TkrIndexDescriptor* byX = other->EnsureIndicesDescriptor()->AddIndex("ByX", 0, 2, "");
  static_cast<TkrCompKeyDescriptor*>(byX->KeyDescriptor())->AddKeyField(0);
  TkrRefIntegrityDescriptor* ri = krGetRefIntegrityDescriptor(dictionary.get());

  TkrReferenceDescriptor* relative =
      ri->AddReference(nullptr, TkrRelativeTargetCursorDescriptor::StaticClassInfo());
  auto* path = static_cast<TkrRelativeTargetCursorDescriptor*>(relative->TargetCursor());
  path->SetTableName("Other");
  // The index is called "ByX"; the lower-case spelling must still be recognised as a dependency on
  // it.
  relative->SetTargetIndex("byx");
  std::string name;
  path->GetTargetTableName(name);
  EXPECT_EQ(name, "Other");
  EXPECT_TRUE(path->DependsOn(other));
  EXPECT_FALSE(path->DependsOn(dictionary.get()));
  EXPECT_TRUE(relative->DependsOn(byX));
  relative->SetTargetIndex("ByY");
  EXPECT_FALSE(relative->DependsOn(byX));
  EXPECT_NO_THROW(path->CheckValid());
  // A relative target accepts any name when it is set and reports a bad one only in CheckValid,
  // unlike the table target further down.
  path->SetTableName("Missing");
  EXPECT_EQ(FailureOf([&] { path->CheckValid(); }).code, krErrTableDoesNotExist);
  path->SetTableName("Other:Bad*");
  EXPECT_EQ(FailureOf([&] { path->CheckValid(); }).code, krErrInvalidTableName);
  // Back to a good name, because ri->CheckValid() below could otherwise fail for this reference
  // instead of for the field source.
  path->SetTableName("Other");

  // A table target checks its name at once and compares it without regard to case.
  TkrReferenceDescriptor* byName = ri->AddReference();
  auto* table = static_cast<TkrTableTargetCursorDescriptor*>(byName->TargetCursor());
  const dicttest::Failure bad = FailureOf([&] { table->SetTableName("A:B*"); });
  EXPECT_EQ(bad.code, krErrInvalidTableName);
  EXPECT_EQ(bad.className, "EkrTableTargetCursorDescriptorException");
  // An empty name is reported as a table that does not exist, not as a malformed name.
  EXPECT_EQ(FailureOf([&] { table->SetTableName(""); }).code, krErrTableDoesNotExist);
  table->SetTableName("OTHER");
  EXPECT_TRUE(table->DependsOn(other));
  rtl::Owned<TkrDataDictionary> copy = NewDictionary();
  copy->Assign(dictionary.get());
  // Reference(1) in the copy corresponds to byName, since the relative reference was added first.
  // "other" against "OTHER" must not make the two descriptors differ.
  static_cast<TkrTableTargetCursorDescriptor*>(
      krFindRefIntegrityDescriptor(copy.get())->Reference(1)->TargetCursor())
      ->SetTableName("other");
  EXPECT_TRUE(krFindRefIntegrityDescriptor(copy.get())->IsEqual(ri));

  // A source must name a field of the table.
  TkrFieldSourceDescriptor* source = static_cast<TkrFieldSourceDescriptor*>(byName->AddSource());
  // A new source has field number -1 until it is set, and that fails the check.
  const dicttest::Failure unset = FailureOf([&] { source->CheckValid(); });
  EXPECT_EQ(unset.code, krErrInvalidDescriptor);
  EXPECT_EQ(unset.message, "Invalid field number: -1");
  // Numbers run from 0 to 6 here, so 7 is the first one past the end. The error must also come up
  // through the check of the whole descriptor.
  source->SetFieldNumber(7);
  EXPECT_EQ(FailureOf([&] { ri->CheckValid(); }).code, krErrInvalidDescriptor);

  // With two references, index 5 is out of range and removes nothing; index 0 then removes the
  // relative one, which leaves one.
  ri->DeleteReference(5);
  ri->DeleteReference(0);
  EXPECT_EQ(ri->ReferenceCount(), 1);
}

}  // namespace
