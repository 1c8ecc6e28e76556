// The result tests run on the engine: every script of the development set (../shared/slt)
// through the server database's direct execution, with the counts printed per file and per
// family. SLT_FOLDER runs the scripts of another folder; SLT_FILES (a part of the path) picks
// scripts; SLT_SECONDS bounds the time of the whole run (150 s unless given, 25 s in the short
// form of a sanitizer's build; 0 for none), shared among the scripts, and what a script does
// not reach in its share is read and counted as not run; SLT_REPORT names a file that gets the
// report with every failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "engine/foundation/krllExceptions.h"
#include "tests/TestMain.h"
#include "tests/engine/sql/krsqlSqlRunTestSupport.h"
#include "tests/engine/sql/slt/SltReader.h"
#include "tests/engine/sql/slt/SltRunner.h"
#include "tests/engine/sql/slt/SltTranslate.h"

namespace {

using namespace kr;

// The engine as the scripts' executor: each script gets a database of its own.
class SltRunTest : public sqltest::TSqlEngineFixture, public slt::TExecutor {
 protected:
  void StartScript() override {
    if (database) database->Free();
    database = nullptr;
    folders.push_back(std::make_unique<krtest::TTempFolder>());
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(session->DatabaseOpen(db, "Path", folders.back()->Path(), nullptr, krOpenReadWrite,
                                    krShareShared, 0),
              0);
    database = static_cast<TkrServerDatabase*>(db);
    MakeIntTable(std::string(slt::kOneRowTable), {"x"}, {{"1"}});
    // Only one script's folder is kept.
    if (folders.size() > 1) folders.erase(folders.begin());
  }

  slt::TOutcome Execute(const std::string& text) override {
    slt::TOutcome outcome;
    rtl::TMemoryStream errors, reply;
    TkrAbstractCursor* cursor = nullptr;
    TkrSqlParamList params;
    uint8_t stage = 0;
    int32_t code = database->SqlExecDirect(60000, 0, rtl::AnsiToWide(text), &errors, params,
                                           nullptr, cursor, 0, &reply, nullptr, stage);
    outcome.Ok = code == 0;
    if (!outcome.Ok) {
      const auto* bytes = static_cast<const char*>(reply.Memory());
      if (reply.Size() > 4) outcome.Message.assign(bytes + 4, bytes + reply.Size());
      outcome.Message.append(static_cast<const char*>(errors.Memory()),
                             static_cast<size_t>(errors.Size()));
      // The shown text, without the tags that carry the exception's details.
      std::unique_ptr<rtl::TStringList> details;
      int32_t osError = 0;
      outcome.Message = krExtractExtraInfo(outcome.Message, details, osError);
      if (outcome.Message.empty()) outcome.Message = "error " + std::to_string(code);
    }
    if (cursor) {
      outcome.HasRows = true;
      ReadRows(cursor, outcome);
      cursor->Free();
    }
    return outcome;
  }

  static slt::TValue ValueOf(const rtl::Variant& v) {
    if (v.IsNull() || v.IsEmpty()) return slt::TValue::Null();
    if (rtl::VarIsOrdinal(v))  // Booleans as 0 and 1
      return slt::TValue::Of(v.VarType() == rtl::varBoolean ? std::int64_t{v.AsBoolean()}
                                                            : v.AsInt64());
    if (rtl::VarIsFloat(v) || rtl::VarIsFMTBcd(v)) return slt::TValue::Of(v.AsDouble());
    return slt::TValue::Of(v.AsString());
  }

  void ReadRows(TkrAbstractCursor* cursor, slt::TOutcome& outcome) {
    TkrSimpleLockGuard lock(*session->ActivityLock());
    auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
    if (!server) {
      outcome.Ok = false;
      outcome.Message = "a cursor that is not the server's";
      return;
    }
    rtl::Owned<TkrSqlTableProxy> table(
        TkrSqlTableProxy::Create(nullptr, "", "result", server, Proxy()));
    table->SetKeepCursor(true);
    std::vector<int32_t> visible;
    for (int32_t i = 0; i < table->FieldCount(); ++i)
      if (!table->GetField(i)->IsHidden()) visible.push_back(i);
    outcome.Columns = visible.size();
    for (bool more = table->First(); more; more = table->Next()) {
      std::vector<slt::TValue> row;
      for (int32_t i : visible) {
        rtl::Variant v;
        table->GetField(i)->GetValue(nullptr, v);
        row.push_back(ValueOf(v));
      }
      outcome.Rows.push_back(std::move(row));
    }
  }

  void TearDown() override {
    sqltest::TSqlEngineFixture::TearDown();
    database = nullptr;
    folders.clear();
  }

  std::vector<std::unique_ptr<krtest::TTempFolder>> folders;
};

// The runner's executor reads what the engine computes: a script that needs only the
// one-row table passes, and one that breaks is counted with its reason.
TEST_F(SltRunTest, RunsScriptsOnTheEngine) {
  slt::TFileResult r = slt::RunScript(*this,
                                      "query II nosort\nSELECT 1 + 2, - - 4\n----\n3\n4\n\n"
                                      "query T nosort\nSELECT 'a' || 'b'\n----\nab\n\n"
                                      "query R nosort\nSELECT 7 / 2.0\n----\n3.500\n\n"
                                      "query I nosort\nSELECT - NULL\n----\nNULL\n\n"
                                      "statement error\nSELECT * FROM nothing_here\n\n"
                                      "query I nosort\nSELECT x FROM nothing_here\n----\n1\n");
  EXPECT_EQ(r.Counts.Run, 6);
  EXPECT_EQ(r.Counts.Passed, 5) << slt::Report({r}, 10);
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Line, 25);
  EXPECT_FALSE(r.Failures[0].Reason.empty());
}

// The development set: every record is read and run, the counts printed. What the engine
// does not build yet fails with its reason; the test asserts that every script reads whole.
TEST_F(SltRunTest, DevelopmentSet) {
  const char* otherFolder = std::getenv("SLT_FOLDER");
  std::string folder = otherFolder ? std::string(otherFolder) : slt::CorpusFolder();
  if (folder.empty()) GTEST_SKIP() << "the development set (../shared/slt) is not here";
  const char* pick = std::getenv("SLT_FILES");
  const char* seconds = std::getenv("SLT_SECONDS");
  const double budget = seconds ? std::atof(seconds) : testmain::ShortForm() ? 25 : 150;
  std::vector<std::string> paths;
  for (const std::string& path : slt::CorpusFiles(folder))
    if (!pick || path.find(pick) != std::string::npos) paths.push_back(path);
  std::vector<slt::TFileResult> results;
  using TClock = std::chrono::steady_clock;
  const auto start = TClock::now();
  const auto end =
      start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(budget));
  for (const std::string& path : paths) {
    bool ok = false;
    std::string text = slt::ReadFile(path, ok);
    ASSERT_TRUE(ok) << path;
    // What is left of the time, shared among the scripts still to run.
    auto deadline = TClock::time_point::max();
    if (budget > 0)
      deadline =
          TClock::now() + (end - TClock::now()) / std::int64_t(paths.size() - results.size());
    slt::TFileResult r = slt::RunScript(*this, text, deadline);
    r.Path = path.substr(folder.size() + 1);
    r.Family = slt::FamilyOf(folder, path);
    EXPECT_TRUE(r.Error.empty()) << r.Path << ": " << r.Error;
    results.push_back(std::move(r));
  }
  std::cout << slt::Report(results, 3) << "("
            << std::chrono::duration<double>(TClock::now() - start).count() << " s)\n";
  if (const char* file = std::getenv("SLT_REPORT"))
    std::ofstream(file) << slt::Report(results, std::size_t(-1));
}

}  // namespace
