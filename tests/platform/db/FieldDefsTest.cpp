/*
 * Checks the definitions that describe a dataset and how fields are bound to them. The first part
 * looks up indexes by field list in a prepared set of five. The second part reads field
 * definitions without opening, binds default and persistent fields on opening, and shows which
 * changes need a closed dataset. The last test reads and writes several fields through one list of
 * names.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/db/DbTestSupport.h"

namespace {

using namespace vcl;
using dbtest::DbErrorOf;
using dbtest::MemTableFixture;
using dbtest::TMemDataSet;

// ---- Index definitions ------------------------------------------------------------------

struct IndexDefsFixture : MemTableFixture {
  // The definitions are made for the table, whose name then leads their error texts. The set mixes
  // options so that each rule of the lookup has an index that would break it.
  void SetUp() override {
    MemTableFixture::SetUp();
    defs = std::make_unique<TIndexDefs>(table);
    defs->Add("ByName", "Name", {ixCaseInsensitive});
    defs->Add("ByNameDesc", "Name;ID", {ixDescending});
    defs->Add("ByIdName", "ID;Name", {ixPrimary, ixUnique});
    // Stands before ByCode and matches "Code" exactly, so a lookup that took expression indexes
    // into account would pick it.
    defs->Add("ByExpr", "Code", {ixExpression});
    defs->Add("ByCode", "Code;ID", {});
  }
  std::unique_ptr<TIndexDefs> defs;
};

TEST_F(IndexDefsFixture, FindIndexForFields) {
  // With caseInsensitive false no demand is made, so "Name" finds ByName although that index
  // ignores case. With true the index must have the option, so "ID" finds nothing.
  struct Case {
    const char* fields;
    bool caseInsensitive;
    const char* index;  // "" when none fits
  };
  const Case cases[] = {
      {"Name", false, "ByName"},
      {"name", false, "ByName"},       // names compared without regard to case
      {"ID;Name", false, "ByIdName"},  // exact list
      {"ID", false, "ByIdName"},       // leading field of a longer list
      {"Code", false, "ByCode"},       // expression indexes never answer
      {"Name;ID", false, ""},          // only a descending index has it
      {"I", false, ""},                // a partial name is not a field
      {"Name", true, "ByName"},
      {"ID", true, ""},  // needs a case-insensitive index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Answers null when no index fits, which the next line turns into empty text;
    // FindIndexForFields raises an error in that case.
    TIndexDef* def = defs->GetIndexForFields(c.fields, c.caseInsensitive);
    EXPECT_EQ(def ? def->Name() : "", c.index);
  }
  EXPECT_EQ(defs->FindIndexForFields("ID;Name")->Name(), "ByIdName");
  EXPECT_EQ(DbErrorOf([&] { defs->FindIndexForFields("Name;ID"); }),
            "Table1: No index for fields 'Name;ID'");
}

TEST_F(IndexDefsFixture, NamesAndLookups) {
  EXPECT_EQ(defs->Count(), 5);
  EXPECT_EQ(defs->Find("BYCODE")->Fields(), "Code;ID");
  EXPECT_EQ(DbErrorOf([&] { defs->Find("Nope"); }), "Table1: Index 'Nope' not found");
  // Adding and renaming both refuse a taken name without regard to case, but each has its own
  // text.
  EXPECT_EQ(DbErrorOf([&] { defs->Add("byname", "X", {}); }),
            "Table1: Duplicate index name 'byname'");
  EXPECT_EQ(DbErrorOf([&] { defs->Items(1)->SetName("BYNAME"); }),
            "Table1: Duplicate name 'BYNAME' in TIndexDefs");
  defs->Items(0)->SetName("BYNAME");  // its own name in another case
  TIndexDefs copy(table);
  // The copy goes into a collection of its own, where the name is not yet taken, and brings the
  // options along.
  copy.AddIndexDef()->Assign(defs->Items(2));
  EXPECT_EQ(copy[0]->Name(), "ByIdName");
  EXPECT_TRUE(copy[0]->Options().Contains(ixPrimary));
}

// ---- Field definitions and binding ------------------------------------------------------

TEST_F(MemTableFixture, FieldDefsReadWithoutOpening) {
  EXPECT_FALSE(table->FieldDefs()->Updated());
  // Fills the definitions while the dataset stays closed, and no record buffers remain handed out
  // afterwards.
  table->FieldDefs()->Update();
  EXPECT_FALSE(table->Active());
  ASSERT_EQ(table->FieldDefs()->Count(), 2);
  TFieldDef* name = table->FieldDefs()->Find("name");
  EXPECT_EQ(name->DataType(), ftString);
  EXPECT_EQ(name->Size(), 10);
  // Field numbers count from 1 in the order of the definitions, so the second one has 2.
  EXPECT_EQ(name->FieldNo(), 2);
  EXPECT_TRUE(table->FieldDefs()->Find("ID")->Required());
  EXPECT_EQ(DbErrorOf([&] { table->FieldDefs()->Find("X"); }), "Table1: Field 'X' not found");
  EXPECT_EQ(DbErrorOf([&] { table->FieldDefs()->Add("", ftInteger); }),
            "Table1: Field name missing");
  EXPECT_EQ(table->BuffersOut(), 0);
}

TEST_F(MemTableFixture, HiddenDefinitionsGetNoDefaultField) {
  table->SetFieldList({{"ID", ftInteger}, {"Secret", ftInteger, 0, false, false, {faHiddenCol}}});
  table->Open();
  EXPECT_EQ(table->FieldCount(), 1);
  EXPECT_EQ(table->FindField("Secret"), nullptr);
  // Default fields are made on opening, so the hidden column appears only after a close, the new
  // setting and another open.
  table->Close();
  table->FieldDefs()->SetHiddenFields(true);
  table->Open();
  EXPECT_EQ(table->FieldCount(), 2);
}

TEST(FieldBinding, PersistentFieldsMustMatchTheirDefinitions) {
  // A persistent field of class cls and the error that opening must give; empty text means that
  // the open succeeds.
  struct Case {
    const char* what;
    TFieldClass cls;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"unknown field", TIntegerField::StaticClassInfo(), "Nope", "T: Field 'Nope' not found"},
      {"wrong type", TStringField::StaticClassInfo(), "ID",
       "T: Type mismatch for field 'ID', expecting: String actual: Integer"},
      {"auto-increment over integer", TAutoIncField::StaticClassInfo(), "ID", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemDataSet* table = rtl::Create<TMemDataSet>(nullptr);
    table->SetName("T");
    table->SetFieldList({{"ID", ftInteger}});
    auto* field = static_cast<TField*>(c.cls->CreateInstance(table));
    field->SetFieldName(c.name);
    // Attached before opening, the field is checked against the definition of its name instead of
    // being made from it.
    field->SetDataSet(table);
    EXPECT_EQ(DbErrorOf([&] { table->Open(); }), c.text);
    EXPECT_EQ(table->Active(), *c.text == 0);
    // The table owns the field, so freeing the table takes the field with it.
    table->Free();
  }
}

TEST_F(MemTableFixture, FieldListChangesNeedAClosedDataSet) {
  // Makes fields from the two definitions while the dataset is closed.
  table->MakePersistentFields();
  EXPECT_EQ(table->FieldCount(), 2);
  TIntegerField* extra = rtl::Create<TIntegerField>(table);
  // Field names are compared without regard to case, so "id" collides with "ID".
  extra->SetFieldName("id");
  EXPECT_EQ(DbErrorOf([&] { extra->SetDataSet(table); }), "Table1: Duplicate field name 'id'");
  extra->SetFieldName("Extra");
  extra->SetFieldKind(fkCalculated);
  table->Open();
  // The name is free by now, so being open is what stops the field from joining.
  EXPECT_EQ(DbErrorOf([&] { extra->SetDataSet(table); }),
            "Table1: Cannot perform this operation on an open dataset");
  EXPECT_EQ(DbErrorOf([&] { table->FieldByName("ID")->SetSize(3); }),
            "Table1: Cannot perform this operation on an open dataset");
  // Freeing a persistent field closes its dataset and leaves the list.
  table->FieldByName("Name")->Free();
  EXPECT_FALSE(table->Active());
  // ID is what remains; the extra field was refused both times and never joined the list.
  EXPECT_EQ(table->FieldCount(), 1);
  extra->Free();
}

TEST_F(MemTableFixture, FieldValuesOfSeveralFields) {
  OpenWithRows(2);
  // Several names give an array in the order of the list, while a single name, as further down,
  // gives the plain value.
  rtl::Variant values = table->FieldValues("ID;Name");
  ASSERT_TRUE(values.IsArray());
  EXPECT_EQ(rtl::VarArrayGet(values, 0).AsInteger(), 1);
  EXPECT_EQ(rtl::VarArrayGet(values, 1).AsString(), "N1");
  table->Edit();
  // Values go to the names by position, and blanks around the names are ignored.
  table->SetFieldValues(" ID ; Name", rtl::VarArrayOf({rtl::Variant(7), rtl::Variant("Seven")}));
  table->Post();
  EXPECT_EQ(table->FieldValues("Name").AsString(), "Seven");
  EXPECT_EQ(table->FieldValues("id").AsInteger(), 7);
  EXPECT_EQ(DbErrorOf([&] { table->GetFieldList("ID;Nope"); }), "Table1: Field 'Nope' not found");
}

}  // namespace
