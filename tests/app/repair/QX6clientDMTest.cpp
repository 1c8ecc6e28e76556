// The client data module: what the repair program makes of it at start-up (its database
// and tables, none opened), and the rule a patron record gets before it is posted.
#include <gtest/gtest.h>

#include "app/Utility/lxClock.h"
#include "app/Utility/lxUtils.h"
#include "app/product/QX6vars.h"
#include "app/product/qxSvrInfo.h"
#include "app/repair/QX6client_DM.h"
#include "platform/db/Fields.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;

// Creates the module with no owner and checks only how its parts are wired, so no engine is
// started and no folder or table file is needed.
TEST(ClientDataModuleTest, MadeWithItsTablesOnTheDatabaseAndNoneOpened) {
  rtl::Owned<qx::TDM> dm(rtl::Create<qx::TDM>(nullptr));
  EXPECT_EQ(dm->DB_database->AliasName(), "QX6data");
  EXPECT_EQ(dm->DB_database->Session(), dm->DB_Session);
  EXPECT_FALSE(dm->DB_database->GetActive());
  struct Row {
    kr::TkrTable* table;
    const char* name;
    const char* tableName;
    const char* index;
  };
  // Two components share the table "patron" but differ in index: tblPatronID goes by "I_ID",
  // tblPatronBC by "I_Barcode". Swapping them would still name a valid table, so the index is
  // checked along with the table name.
  const Row rows[] = {{dm->tblPatronID, "tblPatronID", "patron", "I_ID"},
                      {dm->tblPatronBC, "tblPatronBC", "patron", "I_Barcode"},
                      {dm->tblResourceCC, "tblResourceCC", "resource", "I_COPYCODE"},
                      {dm->tblOrder, "tblOrder", "order", ""},
                      {dm->tblDept, "tblDept", "department", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.table->Name(), r.name);
    EXPECT_EQ(r.table->TableName(), r.tableName);
    EXPECT_EQ(r.table->IndexName(), r.index);
    EXPECT_EQ(r.table->GetDatabase(), dm->DB_database);
    EXPECT_FALSE(r.table->Active());
  }
  // An event converts to true once a handler is assigned, so these lines check the wiring without
  // firing anything.
  EXPECT_TRUE(dm->tblPatronDBG->BeforePost);
  EXPECT_TRUE(dm->tblResourceIDz->AfterPost);
  EXPECT_FALSE(dm->tblHistory->BeforePost);
  dm->CloseTables();  // nothing open: nothing happens
}

// The patron rule on a posted record: stamped, empty group "$None", levels below 1 are 0,
// out-of-range limits from the server information, a birth date out of range cleared.
TEST(ClientDataModuleTest, APatronRecordIsNormalisedBeforeItIsPosted) {
  // The folder is declared before the components, so it is destroyed after them, and the engine is
  // gone before its files are removed.
  TTempDir data;
  TRepairComponents c{data.Path()};
  c.Activate();
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("_modified", "", krtDateTime, 0, 0, false);
  fields->AddField("group", "", krtShortString, 20, 0, false);
  fields->AddField("level", "", krtInt32, 0, 0, false);
  fields->AddField("MaxRes", "", krtInt32, 0, 0, false);
  fields->AddField("MaxDays", "", krtInt32, 0, 0, false);
  fields->AddField("dob", "", krtDate, 0, 0, false);
  dictionary->AddRecordDescriptor();
  c.database->CreateTable(true, "patron", "", dictionary.get(), 0);

  // The module only lends its handler here. The handler is bound to a separate table on the
  // temporary database, and the module is declared first so that it outlives the table calling it.
  rtl::Owned<qx::TDM> dm(rtl::Create<qx::TDM>(nullptr));
  auto table = rtl::MakeOwned<kr::TkrTable>(nullptr);
  table->SetDatabase(c.database.get());
  table->SetTableName("patron");
  table->BeforePost = rtl::Bind<&qx::TDM::tblPatronDBGBeforePost>(dm.get());
  table->Open();

  struct Case {
    const char* group;
    int32_t level, maxRes, maxDays;
    rtl::TDateTime dob;
    const char* wantGroup;
    int32_t wantLevel, wantMaxRes, wantMaxDays;
    bool dobKept;
  };
  // The replacement limits are read at run time, so the expectations follow the server information
  // instead of fixed numbers.
  const int32_t res = qx::SvrInfo()->MaxRes("patron"), days = qx::SvrInfo()->MaxDays("patron");
  const rtl::TDateTime born = rtl::EncodeDate(1990, 5, 1);
  // The rows sit on the edges: MaxDays 750 is kept but 751 and -2 are replaced; MaxRes -1 is kept
  // but -2 is replaced. A group of two blanks counts as empty, and level -4 becomes 0 while 3
  // stays.
  const Case cases[] = {
      {"  ", 0, -1, 750, born, "$None", 0, -1, 750, true},
      {"Staff", 3, -2, 751, qx::MinDate, "Staff", 3, res, days, false},
      {"Kids", -4, 5, -2, qx::FarDueDate(), "Kids", 0, 5, days, false},
  };
  for (const Case& k : cases) {
    table->Append();
    table->FieldByName("group")->SetAsString(k.group);
    table->FieldByName("level")->SetAsInteger(k.level);
    table->FieldByName("MaxRes")->SetAsInteger(k.maxRes);
    table->FieldByName("MaxDays")->SetAsInteger(k.maxDays);
    table->FieldByName("dob")->SetAsDateTime(k.dob);
    // Post fires BeforePost, so the values read back below are those the handler left in the
    // record.
    table->Post();
    SCOPED_TRACE(k.group);
    EXPECT_EQ(table->FieldByName("group")->AsString(), k.wantGroup);
    EXPECT_EQ(table->FieldByName("level")->AsInteger(), k.wantLevel);
    EXPECT_EQ(table->FieldByName("MaxRes")->AsInteger(), k.wantMaxRes);
    EXPECT_EQ(table->FieldByName("MaxDays")->AsInteger(), k.wantMaxDays);
    EXPECT_EQ(table->FieldByName("dob")->IsNull(), !k.dobKept);
    // The test never sets this field, so a value here can only come from posting.
    EXPECT_FALSE(table->FieldByName("_modified")->IsNull());
  }
  // The table is closed before the database, session and engine beneath it are deactivated.
  table->Close();
  c.Deactivate();
}

}  // namespace
