/*
 * Tests the default values and validations that can be attached to fields in a dictionary. Default
 * values are followed through changes of the field's type and size, and against the field types
 * each class accepts; validations through the rules of their lists and what dictionary validation
 * adds to them. Some errors show up as soon as a descriptor is added, others only in Validate, and
 * the tests pin down which is which.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;

TEST(DefaultValues, ConstantFollowsTheFieldLayout) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  TkrFieldDescriptor* field = fields->AddField("Name", "", krtShortString, 10, 0, false);
  auto* def = static_cast<TkrConstDefaultValueDescriptor*>(field->AddDefaultValue());
  EXPECT_TRUE(def->UseOnInsert());
  EXPECT_FALSE(def->UseOnModify());
  EXPECT_EQ(def->AppliedBy(), krApplyServer | krApplyClient);
  // A short string takes one length byte plus its units: 10 + 1 = 11 here, and 20 + 1 = 21 after
  // the field is widened.
  EXPECT_EQ(def->ValueBytes().size(), 11u);
  def->SetDefaultValue(rtl::Variant("hello"));

  // Widened: the value is converted into the new layout.
  field->SetUnits(20);
  // The new size counts only once the layout is recalculated; the default value is then read in
  // the new form.
  fields->RecalcLayout();
  rtl::Variant v;
  def->GetDefaultValue(v);
  EXPECT_EQ(rtl::VarToStr(v), "hello");
  EXPECT_EQ(def->StoredUnits(), 20);
  EXPECT_EQ(def->ValueBytes().size(), 21u);

  // Into a number: the text does not convert; the default becomes zero.
  field->SetFieldType(krtInt32);
  field->SetUnits(0);
  fields->RecalcLayout();
  // The failed conversion is reported once, by the first read. It leaves a zero of the new type
  // behind, so the second read succeeds.
  const auto failure = FailureOf([&] { def->GetDefaultValue(v); });
  EXPECT_EQ(failure.code, 10002);
  EXPECT_EQ(failure.className, "EkrConstDefaultValueDescriptorException");
  def->GetDefaultValue(v);
  EXPECT_EQ(rtl::VarToStr(v), "0");
  EXPECT_EQ(def->StoredType(), krtInt32);
}

TEST(DefaultValues, FieldTypesEachClassAccepts) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  TkrFieldDescriptor* number = fields->AddField("N", "", krtInt32, 0, 0, false);
  TkrFieldDescriptor* blob = fields->AddField("B", "", krtBlob, 0, 0, false);
  TkrFieldDescriptor* date = fields->AddField("D", "", krtDate, 0, 0, false);

  // For a number this class is accepted when it is added and refused by Validate; for a BLOB,
  // further down, adding it already fails.
  number->AddDefaultValue(TkrCurrentUserDefaultValueDescriptor::StaticClassInfo());
  const auto checked = FailureOf([&] { d->Validate(false); });
  EXPECT_EQ(checked.code, 10001);
  EXPECT_EQ(
      checked.message,
      "\"TkrCurrentUserDefaultValueDescriptor\" is not supported for field type \"krtInt32\"");
  // Without this, the later Validate calls would still fail because of this field.
  number->RemoveDefaultValue();

  const auto created = FailureOf(
      [&] { blob->AddDefaultValue(TkrCurrentUserDefaultValueDescriptor::StaticClassInfo()); });
  EXPECT_EQ(created.code, 10001);
  EXPECT_EQ(created.message,
            "\"TkrCurrentUserDefaultValueDescriptor\" is not supported for field type \"krtBlob\"");
  EXPECT_EQ(blob->fdDefaultValue(), nullptr);
  // A refused descriptor must not stay behind as a child of the field, not even half built.
  EXPECT_EQ(blob->Children().size(), 0u);

  date->AddDefaultValue(TkrEmptyDefaultValueDescriptor::StaticClassInfo());
  EXPECT_EQ(FailureOf([&] { d->Validate(false); }).code, 10001);
  // A field has one default value, so this takes the place of the empty one that Validate has just
  // refused.
  date->AddDefaultValue(TkrCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
  d->Validate(false);

  // The legacy layout knows only the default settings.
  date->fdDefaultValue()->SetUseOnModify(true);
  // UseOnModify is off by default. Once it is on, the old format has no way to hold it and the
  // save fails instead of dropping the setting.
  EXPECT_EQ(FailureOf([&] { dicttest::Save(*d, 19000); }).code, 12039);
}

TEST(Validations, ListsAndTheirClasses) {
  auto d = NewDictionary();
  TkrFieldsDescriptor* fields = d->FieldsDescriptor();
  TkrFieldDescriptor* field = fields->AddField("N", "", krtInt32, 0, 0, false);
  TkrFieldsValidationsDescriptor* record = fields->AddValidations();

  // The list of the whole record takes only validations for records; a minimum and maximum belongs
  // to a single field.
  const auto wrongClass = FailureOf(
      [&] { record->AddValidation("Range", TkrMinMaxValidationDescriptor::StaticClassInfo()); });
  EXPECT_EQ(wrongClass.code, 9986);
  EXPECT_EQ(wrongClass.message,
            "TkrFieldsValidationsDescriptor.AddValidation: aClass must be of type "
            "TkrBaseFieldsValidationDescriptor but is of type TkrMinMaxValidationDescriptor");
  TkrFieldValidationsDescriptor* own = field->AddValidations();
  auto* sql = static_cast<TkrSqlCheckValidationDescriptor*>(
      own->AddValidation("Check1", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
  // Names within a list are compared without regard to case, so "CHECK1" collides with "Check1".
  const auto dup = FailureOf([&] { own->AddValidation("CHECK1"); });
  EXPECT_EQ(dup.code, 10009);
  EXPECT_EQ(dup.message, "Duplicated validation descriptor name: CHECK1");
  EXPECT_EQ(FailureOf([&] { own->AddValidation(""); }).code, 10068);

  // An SQL check runs on the server only.
  sql->SetAppliedBy(krApplyServer | krApplyClient);
  EXPECT_EQ(sql->GetAppliedBy(), krApplyServer);
  sql->SetAppliedBy(krApplyClient);
  // The client flag is masked out on reading. With only that flag set nothing remains, and the
  // check runs nowhere.
  EXPECT_EQ(sql->GetAppliedBy(), 0);

  // Min/max on a field gains the key field that compares its bounds.
  auto* range = static_cast<TkrMinMaxValidationDescriptor*>(
      own->AddValidation("Range", TkrMinMaxValidationDescriptor::StaticClassInfo()));
  // Four bytes for an Int32 field, lowest byte first: the value 16.
  range->SetMax(rtl::TBytes{0x10, 0, 0, 0});
  d->Validate(false);
  ASSERT_NE(range->KeyField(), nullptr);
  // The key field refers to its owner through a special number rather than the field's position,
  // and GetField still leads back to the field itself.
  EXPECT_EQ(range->KeyField()->FieldNumber(), krOwningFieldNumber);
  EXPECT_EQ(range->KeyField()->GetField(), field);
  EXPECT_EQ(range->KeyField()->GetKeyFieldLength(), 4);
  // "Range" was second in the list, so removing "Check1" moves it from index 1 to 0.
  own->RemoveValidation(0);
  EXPECT_EQ(own->IndexOfValidation("range"), 0);
}

}  // namespace
