// The repair run with the program's table copy over folders in the states users bring it:
// tables that cannot be opened, files that are not tables, damaged records, letter case,
// copies left by earlier runs, a table that needs an engine the program lacks, a folder the
// run cannot write, an empty folder. For every case the records are counted: each record
// of a table is in the rebuilt table, or logged as failed, or in a table left in place
// untouched; the failures logged are exactly the records missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/Utility/teskLog.h"
#include "app/repair/RepairTable_run.h"
#include "app/repair/lxKRutils.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "tests/app/repair/RepairDamage.h"
#include "tests/app/repair/RepairFixture.h"

namespace {

using namespace repairtest;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

// Records of "Everything" and "Plain" in the fixture folder ("NoId" has a tenth). The
// damage of single records over large tables is the table copy's own case table; here the
// folder's cases need only enough records for several blocks.
constexpr int32_t kRecords = 2000;
// Records of the table with an SQL check.
constexpr int kCheckedRecords = 200;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A check statement that passes every record: the table with an SQL check is filled while
// it is installed, and repaired without it.
class TPassingCheck : public TkrBaseSqlCheckStatement {
  RTL_CLASS_META(TPassingCheck, TkrBaseSqlCheckStatement, MetaClass)
 public:
  using TkrBaseSqlCheckStatement::TkrBaseSqlCheckStatement;
  bool Evaluate() override { return true; }
};

// Installs a check statement class for a scope, then puts back the one installed before.
struct TInstalledCheck {
  explicit TInstalledCheck(TkrSqlCheckStatementClass cls)
      : saved(gkrSqlCheckStatementClass.exchange(cls)) {}
  ~TInstalledCheck() { gkrSqlCheckStatementClass.store(saved); }
  TInstalledCheck(const TInstalledCheck&) = delete;
  TInstalledCheck& operator=(const TInstalledCheck&) = delete;
  TkrSqlCheckStatementClass saved;
};

class RepairFolderCasesTest : public ::testing::Test {
 protected:
  // The fixture folder is made once; each case works on a copy of its files.
  static void SetUpTestSuite() {
    made_ = new TTempDir;
    krtools::MakeRepairFixture(made_->Path(), kRecords);
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(made_->Path()))
      fs::copy_file(e.path(), data.File(e.path().filename().string()));
    log.SetFileName(logDir.File("repair.log"));
    log.ShowDate = false;
    log.MaxLines = 2147483647;
    log.SetActive(true);
  }
  void TearDown() override {
    ::chmod(data.Path().c_str(), 0755);
    c.Deactivate();
  }

  // The IDs of a table as a set (the fixture's "ID" is unique); its record count when the
  // table has no "ID" is given as IDs 1..n.
  std::multiset<int32_t> Records(TRepairComponents& components, const std::string& table) {
    const std::vector<int32_t> ids = components.Ids(table);
    if (table == "NoId") {
      std::multiset<int32_t> counted;
      for (size_t i = 1; i <= ids.size(); ++i) counted.insert(static_cast<int32_t>(i));
      return counted;
    }
    return {ids.begin(), ids.end()};
  }
  // What each table holds before the run (read before any damage is done).
  void Snapshot() {
    for (const std::string& table : c.Tables())
      if (table[0] != '$') before[table] = Records(c, table);
    c.Deactivate();
  }
  // Runs the repair with the program's copy.
  bool Run() {
    qx::TRepairTableCopy copier;
    run = std::make_unique<qx::TRepairRun>(*c.engine, *c.session, *c.database, copier, view, &log);
    backup = qx::CreatePreRepairFolder(data.Path(), rtl::EncodeDateTime(2026, 12, 13, 9, 0, 0, 0));
    run->SetBackupFolder(backup);
    const bool finished = run->Execute();
    return finished;
  }
  int64_t FailedLogged(const std::string& table) {
    const std::string text = log.LinesText();
    const std::string needle = table + " : FAILED record";
    int64_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
  bool Logged(const std::string& part) { return log.LinesText().find(part) != std::string::npos; }
  // The accounting of a table that was rebuilt: no record twice, none that was not there,
  // and the failures logged are exactly the records missing. Answers the records kept.
  int64_t CheckRebuilt(const std::string& table) {
    SCOPED_TRACE(table);
    const std::multiset<int32_t>& was = before.at(table);
    const std::multiset<int32_t> now = Records(c, table);
    if (table != "NoId") {
      EXPECT_EQ(std::set<int32_t>(now.begin(), now.end()).size(), now.size()) << "a record twice";
      for (int32_t id : now) EXPECT_TRUE(was.count(id)) << "record " << id << " was not there";
    }
    EXPECT_LE(now.size(), was.size());
    EXPECT_EQ(FailedLogged(table), static_cast<int64_t>(was.size() - now.size()));
    return static_cast<int64_t>(now.size());
  }

  static TTempDir* made_;
  TTempDir data;
  TTempDir logDir;
  TRepairComponents c{data.Path()};
  qx::TteskLog log;
  TRecordingView view;
  std::unique_ptr<qx::TRepairRun> run;
  std::string backup;
  std::map<std::string, std::multiset<int32_t>> before;
};

TTempDir* RepairFolderCasesTest::made_ = nullptr;

// A table the engine cannot open is not touched: its file keeps every byte, its row and the
// log say it was not repaired, and the other tables are rebuilt whole.
TEST_F(RepairFolderCasesTest, TablesThatCannotBeOpenedAreLeftUntouched) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
  } cases[] = {
      {"indices block",
       [](const std::string& p) { repairdamage::Damage(p, repairdamage::TDamage::IndicesBlock); }},
      {"dictionary block",
       [](const std::string& p) {
         repairdamage::TTableFile file(p);
         const std::vector<uint32_t> blocks = file.BlocksTagged(kr::krTagStreamBlock);
         ASSERT_FALSE(blocks.empty());
         for (uint32_t b : blocks) file.Zero(b);
         file.Save();
       }},
      {"file header",
       [](const std::string& p) { repairdamage::Damage(p, repairdamage::TDamage::FileHeader); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    fs::remove_all(data.Path());
    fs::create_directories(data.Path());
    log.SetActive(false);
    fs::remove_all(logDir.Path());
    fs::create_directories(logDir.Path());
    before.clear();
    view = TRecordingView{};
    SetUp();
    Snapshot();
    const std::string everything = data.File("Everything.kr1");
    k.damage(everything);
    const std::string damaged = FileBytes(everything);
    // And a file of the table extension that is not a table.
    { std::ofstream(data.File("Junk.kr1"), std::ios::binary) << std::string(9000, '\x17'); }

    ASSERT_TRUE(Run());
    EXPECT_EQ(run->TablesNotRepaired(), (Names{"Everything", "Junk"}));
    EXPECT_TRUE(FileBytes(everything) == damaged);
    EXPECT_TRUE(FileBytes(data.File("Junk.kr1")) == std::string(9000, '\x17'));
    EXPECT_EQ(view.notRepaired.size(), 2u);
    EXPECT_TRUE(Logged("Everything : not repaired, the table is left as it was: "));
    EXPECT_TRUE(Logged("Tables not repaired: Everything, Junk"));
    EXPECT_EQ(CheckRebuilt("Plain"), kRecords);
    EXPECT_EQ(CheckRebuilt("NoId"), kRecords / 10 + 1);
    EXPECT_EQ(Entries(backup), (Names{"original_NoId.kr1", "original_Plain.kr1"}));
    c.Deactivate();
  }
}

// A damaged data block costs only its own records, in a table walked by "I_ID" and in one
// without it; the failures logged are exactly the records missing.
TEST_F(RepairFolderCasesTest, ADamagedDataBlockCostsOnlyItsRecords) {
  Snapshot();
  repairdamage::Damage(data.File("Plain.kr1"), repairdamage::TDamage::ZeroDataBlock);
  repairdamage::Damage(data.File("NoId.kr1"), repairdamage::TDamage::ZeroDataBlock);
  ASSERT_TRUE(Run());
  EXPECT_TRUE(run->TablesNotRepaired().empty()) << log.LinesText();
  const int64_t plain = CheckRebuilt("Plain");
  EXPECT_LT(plain, kRecords);
  EXPECT_GE(plain, kRecords - 400);  // a block holds a few hundred of these records
  EXPECT_LT(CheckRebuilt("NoId"), kRecords / 10 + 1);
  EXPECT_EQ(CheckRebuilt("Everything"), kRecords);
}

// Letter case: "Original_Plain" is a copy an earlier run left beside "Plain", whatever its
// case; a stale "original_Everything" holds an older, smaller state of "Everything". Both
// go untouched into the backup; "Plain" and "Everything" are rebuilt from their own
// records. An "original_X" with no "X" beside it stays where it is.
TEST_F(RepairFolderCasesTest, CopiesLeftByEarlierRunsNeverReplaceATable) {
  c.Activate();
  {
    TStandInCopier old;
    for (int32_t id = 7; id <= kRecords; ++id) old.failIds.insert(id);
    ASSERT_TRUE(StandInCopy(c, old, "Plain", "Original_Plain"));
    ASSERT_TRUE(StandInCopy(c, old, "Everything", "original_Everything"));
  }
  c.database->RenameTable("NoId", "original_Lonely", "");
  c.Deactivate();
  Snapshot();
  const std::string lonely = FileBytes(data.File("original_Lonely.kr1"));
  ASSERT_TRUE(Run());
  EXPECT_EQ(c.Tables(), (Names{"Everything", "original_Lonely", "Plain"}));
  EXPECT_EQ(CheckRebuilt("Plain"), kRecords);
  EXPECT_EQ(CheckRebuilt("Everything"), kRecords);
  c.Deactivate();
  EXPECT_TRUE(FileBytes(data.File("original_Lonely.kr1")) == lonely);
  EXPECT_EQ(Entries(backup + "/EarlierRun"),
            (Names{"Original_Plain.kr1", "original_Everything.kr1"}));
  // The old copies are whole in the backup.
  TTempDir check;
  for (const char* f : {"Original_Plain.kr1", "original_Everything.kr1"})
    fs::copy_file(backup + "/EarlierRun/" + f, check.File(f));
  TRepairComponents other(check.Path());
  EXPECT_EQ(other.Ids("Original_Plain").size(), 6u);
  EXPECT_EQ(other.Ids("original_Everything").size(), 6u);
  other.Deactivate();
}

// A table whose dictionary carries an SQL check cannot be rebuilt by a program without the
// SQL layer's check statement: it is left in place with its records, not emptied.
TEST_F(RepairFolderCasesTest, ATableNeedingAnEngineTheProgramLacksIsLeftInPlace) {
  c.Activate();
  {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    krCheck(c.database->ServerDatabase()->TableGetDictionary("Plain", "", dictionary.get()));
    auto* check = static_cast<TkrSqlCheckValidationDescriptor*>(
        dictionary->FieldsDescriptor()->AddValidations()->AddValidation(
            "Positive", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
    check->SetExpression(u"ID > 0");
    TInstalledCheck passing(TPassingCheck::StaticClassInfo());
    krCheck(
        c.database->ServerDatabase()->TableCreate(true, "Checked", "", dictionary.get(), 0, false));
    // Records of Plain, stored while the check can run (each its own durable commit).
    TkrAbstractCursor* source = nullptr;
    TkrAbstractCursor* target = nullptr;
    krCheck(c.database->ServerDatabase()->TableOpen(source, "Plain", "", 0, 1, 0, false));
    krCheck(c.database->ServerDatabase()->TableOpen(target, "Checked", "", 2, 1, 0, false));
    std::vector<uint8_t> record(
        static_cast<size_t>(source->GetFieldsDescriptor()->GetRecordLength()));
    source->SetToBegin();
    for (int n = 0; n < kCheckedRecords && source->RecordGetNext(0, record.data()) == 0; ++n)
      krCheck(target->RecordInsert(0, record.data()));
    target->Free();
    source->Free();
  }
  c.Deactivate();
  Snapshot();
  ASSERT_EQ(before.at("Checked").size(), static_cast<size_t>(kCheckedRecords));
  const std::string checked = FileBytes(data.File("Checked.kr1"));
  TInstalledCheck none(nullptr);
  ASSERT_TRUE(Run());
  EXPECT_EQ(run->TablesNotRepaired(), (Names{"Checked"}));
  EXPECT_TRUE(Logged("Checked : not repaired, the table is left as it was: "));
  EXPECT_EQ(Records(c, "Checked"), before.at("Checked"));
  EXPECT_EQ(FailedLogged("Checked"), 0);
  c.Deactivate();
  EXPECT_TRUE(FileBytes(data.File("Checked.kr1")) == checked);
  EXPECT_EQ(CheckRebuilt("Plain"), kRecords);
}

// A table with an SQL check and an index with an SQL filter is rebuilt through the SQL layer:
// the records that break the check are logged one by one and left out, the others are
// kept, and the filtered index of the new table holds exactly the records its condition
// accepts.
TEST_F(RepairFolderCasesTest, ATableWithSqlChecksIsRebuiltWithoutTheRecordsBreakingThem) {
  constexpr int32_t kChecked = 10000;
  const std::set<int32_t> breaking{17, 1234, 9999};
  ASSERT_NE(gkrSqlCheckStatementClass.load(), nullptr) << "the SQL layer installs its check";
  c.Activate();
  {
    auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
    krCheck(c.database->ServerDatabase()->TableGetDictionary("Plain", "", dictionary.get()));
    auto* check = static_cast<TkrSqlCheckValidationDescriptor*>(
        dictionary->FieldsDescriptor()->AddValidations()->AddValidation(
            "NotListed", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
    check->SetExpression(u"ID <> 17 AND ID <> 1234 AND ID <> 9999");
    TkrIndexDescriptor* upper = dictionary->EnsureIndicesDescriptor()->AddIndex("Upper", 0, 1, "");
    static_cast<TkrCompKeyDescriptor*>(upper->KeyDescriptor())->AddKeyField(0);
    static_cast<TkrCompKeyDescriptor*>(upper->KeyDescriptor())
        ->SetFilter(rtl::Create<TkrSqlFilterDescriptor>(u"ID > 5000 OR ID = 17"));
    // Filled while a check that passes everything stands in, so that the breaking records
    // are stored too; one transaction.
    TInstalledCheck passing(TPassingCheck::StaticClassInfo());
    auto* db = c.database->ServerDatabase();
    krCheck(db->TableCreate(true, "Checked", "", dictionary.get(), 0, false));
    TkrAbstractCursor* source = nullptr;
    TkrAbstractCursor* target = nullptr;
    krCheck(db->TableOpen(source, "Plain", "", 0, 1, 0, false));
    krCheck(db->TableOpen(target, "Checked", "", 2, 1, 0, false));
    const TkrFieldsDescriptor& fields = *source->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    krCheck(db->TransactionStart(false, false));
    for (int32_t id = 1; id <= kChecked;) {
      source->SetToBegin();
      while (id <= kChecked && source->RecordGetNext(0, record.data()) == 0) {
        fields.SetFieldData(0, record.data(), &id);
        krCheck(target->RecordInsert(0, record.data()));
        ++id;
      }
    }
    krCheck(db->TransactionCommit());
    target->Free();
    source->Free();
  }
  c.Deactivate();
  Snapshot();
  ASSERT_EQ(before.at("Checked").size(), static_cast<size_t>(kChecked));
  ASSERT_TRUE(Run());
  EXPECT_TRUE(run->TablesNotRepaired().empty()) << log.LinesText();
  EXPECT_EQ(CheckRebuilt("Checked"), kChecked - 3);
  for (const int32_t id : breaking) {
    EXPECT_FALSE(Records(c, "Checked").count(id)) << id;
    EXPECT_TRUE(Logged("Checked : FAILED record (just after : " + std::to_string(id - 1) + ")"))
        << id;
  }
  // The filtered index agrees with a scan of the table.
  std::vector<int32_t> expected;
  for (const int32_t id : c.Ids("Checked"))
    if (id > 5000) expected.push_back(id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(c.Ids("Checked", "Upper"), expected);
  c.Deactivate();
}

// A folder the run cannot write: nothing is changed, every table is logged as not
// repaired. (Running as root, permissions do not stop writes: the run's state file is
// then kept from being written by a folder in its way.)
TEST_F(RepairFolderCasesTest, AFolderTheRunCannotWriteIsLeftAsItWas) {
  Snapshot();
  backup = qx::CreatePreRepairFolder(data.Path(), rtl::EncodeDateTime(2026, 12, 13, 9, 0, 0, 0));
  fs::create_directories(data.File(std::string(qx::kRunStateFileName) + ".new") + "/x");
  std::map<std::string, std::string> files;
  for (const std::string& f : Entries(data.Path()))
    if (os::ExtractFileExt(f) == ".kr1") files[f] = FileBytes(data.File(f));
  ::chmod(data.Path().c_str(), 0555);
  qx::TRepairTableCopy copier;
  run = std::make_unique<qx::TRepairRun>(*c.engine, *c.session, *c.database, copier, view, &log);
  run->SetBackupFolder(backup);
  ASSERT_TRUE(run->Execute());
  ::chmod(data.Path().c_str(), 0755);
  EXPECT_TRUE(run->CompletedTables().empty());
  // Each table is refused on its own, or the engine could not even list them.
  EXPECT_TRUE(run->TablesNotRepaired() == (Names{"Everything", "NoId", "Plain"}) ||
              Logged("cannot be listed"))
      << log.LinesText();
  for (const auto& [f, bytes] : files) EXPECT_TRUE(FileBytes(data.File(f)) == bytes) << f;
  EXPECT_TRUE(Entries(backup).empty());
}

// An empty or missing data folder: the run ends at once and says no table was found.
TEST_F(RepairFolderCasesTest, AnEmptyFolderSaysNoTableWasFound) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    c.Deactivate();
    fs::remove_all(data.Path());
    if (!missing) fs::create_directories(data.Path());
    qx::TRepairTableCopy copier;
    run = std::make_unique<qx::TRepairRun>(*c.engine, *c.session, *c.database, copier, view, &log);
    run->SetBackupFolder(data.Path());
    EXPECT_TRUE(run->Execute());
    EXPECT_EQ(run->TablesFound(), 0u);
    EXPECT_TRUE(view.started.empty());
    EXPECT_TRUE(
        Logged("No table to repair was found in " + os::ExcludeTrailingPathDelimiter(data.Path())))
        << log.LinesText();
  }
}

}  // namespace
