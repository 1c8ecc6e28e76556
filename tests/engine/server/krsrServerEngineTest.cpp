/*
 * Drives a server engine through its life in one process: defaults, activation, sessions,
 * stopping, statistics, settings and its binary stream form. Most cases own a fresh engine through
 * a smart pointer or take a running one from TStartedEngine, then check return codes, exception
 * texts and what the engine holds afterwards. Two kinds of refusal recur: a call made in the wrong
 * state throws, while a refused login comes back as an error code. The journal engine class is one
 * global value for the process, so the cases that load or store it hold a JournalClassRestorer
 * from their first line. Deactivation must leave no buffer manager behind, and several cases check
 * this after changing state.
 */
#include "engine/server/krsrServerEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/krllStreams.h"
#include "engine/server/krsrAliasHandler.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrSqlEngineBase.h"
#include "engine/storage/krseJournalEngine.h"
#include "platform/os/Files.h"
#include "platform/os/Threads.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace kr;
using namespace krtest;

// Both texts are searched for as substrings, since the state exception's message may hold more
// around them.
const char kMustBeInactive[] = "This component must be inactive when performing this operation.";
const char kMustBeStarted[] = "This component must be started when performing this operation.";

// An SQL engine that records the calls the server engine makes.
class TTestSqlEngine : public TkrBaseSqlEngine {
  KR_COMPONENT_CLASS(TTestSqlEngine, TkrBaseSqlEngine)
 public:
  explicit TTestSqlEngine(rtl::TComponent* owner) : TkrBaseSqlEngine(owner) {}
  // Borrowed from the test, which has to keep the vector alive as long as this engine can be
  // stopped; null means calls go unrecorded.
  std::vector<std::string>* journal = nullptr;
  void ReleaseStatementLog() override {
    if (journal) journal->push_back("release statement log");
  }
  // Hands out no statement: the out parameter is cleared and a nonzero code returned, so a caller
  // cannot take the result for success.
  int32_t StatementAlloc(TkrServerDatabase*, TkrAbstractStatement*& statement, uint32_t) override {
    statement = nullptr;
    return 12289;
  }
};

// Puts the process-wide journal engine class back after a test that loads another.
class JournalClassRestorer {
 public:
  // The constructor reads the global at once, so the object must be declared before the first load
  // or store that changes it. The destructor also runs when a failed ASSERT leaves the test early,
  // which keeps later tests on the class they expect.
  JournalClassRestorer() : saved_(gkrJournalEngineClass.load()) {}
  ~JournalClassRestorer() { gkrJournalEngineClass.store(saved_); }

 private:
  TkrJournalEngineClass saved_;
};

// Passes the size explicitly because the stream holds zero bytes, at which a plain C string would
// end.
std::string StreamBytes(rtl::TMemoryStream& stream) {
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

TEST(ServerEngineTest, ANewEngineHasItsDefaultsAndNamesItsAliasHandler) {
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  EXPECT_EQ(engine->TableExtension(), "kr1");
  EXPECT_EQ(engine->MaxRAM(), -1);
  EXPECT_EQ(engine->TempStoreSize(), -1);
  EXPECT_TRUE(engine->Options().Empty());
  EXPECT_EQ(engine->BufferManager(), nullptr);
  ASSERT_NE(engine->AliasHandler(), nullptr);
  EXPECT_STREQ(engine->AliasHandler()->ClassName().c_str(), "TkrSimpleAliasHandler");
  EXPECT_EQ(engine->AliasHandler()->DisplayName(), "Aliases");
  EXPECT_EQ(engine->AliasHandler()->Name(), "");
  // The handler's name is derived from the engine's: "Engine1" gives "Engine1_AliasHandler", and
  // an empty engine name gives an empty one instead of a bare "_AliasHandler".
  engine->SetName("Engine1");
  EXPECT_EQ(engine->AliasHandler()->Name(), "Engine1_AliasHandler");
  engine->SetName("");
  EXPECT_EQ(engine->AliasHandler()->Name(), "");
  rtl::TGUID a, b;
  engine->GetServerGuid(a);
  auto other = rtl::MakeOwned<TkrServerEngine>(nullptr);
  other->GetServerGuid(b);
  // The GUID must be nonzero and differ between two engines living in the same process.
  EXPECT_NE(a, rtl::TGUID{});
  EXPECT_NE(a, b);
  EXPECT_NE(TkrRegisterableComponent::FindRegisteredClass("TkrServerEngine"), nullptr);
}

// The configuration a server uses by default sizes the cache from the physical memory and
// gives it a temporary storage, so that modified blocks can leave memory.
TEST(ServerEngineTest, ActivationSizesTheCacheAndTheTemporaryStorage) {
  TTempFolder temp;
  os::MEMORYSTATUSEX memory;
  ASSERT_TRUE(os::GlobalMemoryStatusEx(memory));
  // Shifting right by 21 divides the bytes by 2 MiB, which gives half the physical memory in
  // megabytes: 8 GiB becomes 4096.
  const int64_t half = static_cast<int64_t>(memory.ullTotalPhys >> 21);
  uint64_t freeBytes = 0;
  ASSERT_TRUE(os::GetDiskFreeSpaceEx(temp.Path(), &freeBytes, nullptr, nullptr));
  // 3145728 is 3 MiB, so the quotient is a third of the free space in megabytes. With less than 3
  // MiB free it is 0, and the cases that expect a temporary storage could not hold.
  ASSERT_GT(freeBytes / 3145728, 0u) << "the test needs a few megabytes of free disk";
  // Sizes are in megabytes. The tempStorage column depends on tempStoreSize alone: 0 switches the
  // storage off, while -1 and a positive size both give one.
  struct Case {
    int32_t maxRAM, tempStoreSize;
    int64_t cache;  // -1: half the physical memory
    bool tempStorage;
  } cases[] = {
      {-1, -1, -1, true},  // the defaults
      {0, -1, -1, true},   // 0 behaves as -1
      {32, 0, 32, false},  // no temporary storage
      {32, 8, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxRAM) + "/" + std::to_string(c.tempStoreSize));
    auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
    // The spaces around the path are deliberate: the buffer manager must receive it trimmed, as
    // the comparison with the bare path below shows.
    engine->SetTempStorePath("  " + temp.Path() + " ");
    engine->SetMaxRAM(c.maxRAM);
    engine->SetTempStoreSize(c.tempStoreSize);
    // AutoMaxRAM is asked before activation, so the cache size can be worked out without a buffer
    // manager.
    EXPECT_EQ(engine->AutoMaxRAM(), c.cache < 0 ? half : c.cache);
    engine->SetActive(true);
    ASSERT_NE(engine->BufferManager(), nullptr);
    EXPECT_EQ(engine->BufferManager()->TempStoragePath, temp.Path());
    EXPECT_EQ(engine->BufferManager()->TempStorageActive(), c.tempStorage);
    engine->SetActive(false);
    EXPECT_EQ(engine->BufferManager(), nullptr);
  }
  // Sized from the free space: at most ten times the cache and a third of the free bytes.
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  // With a cache of 4 the upper limit is 40. On a disk with 30 MiB free the other limit, 30 / 3 =
  // 10, is the lower one, so both are checked.
  const int32_t automatic = engine->AutoTempStoreSize(temp.Path(), 4);
  EXPECT_GT(automatic, 0);
  EXPECT_LE(automatic, 40);
  EXPECT_LE(static_cast<uint64_t>(automatic), freeBytes / 3145728);
  // A folder that does not exist yields 0, the same value that means no temporary storage, and no
  // exception.
  EXPECT_EQ(engine->AutoTempStoreSize(temp.Path() + "missing/deeper/", 4), 0);
  // An explicit size is returned as it stands; neither the cache size nor the free space alters
  // it.
  engine->SetTempStoreSize(7);
  EXPECT_EQ(engine->AutoTempStoreSize(temp.Path(), 4), 7);
}

TEST(ServerEngineTest, PropertiesChangeOnlyWhileInactive) {
  TStartedEngine s;
  TkrServerEngine& engine = *s.engine;
  // The values it has are accepted while active.
  engine.SetMaxRAM(16);
  engine.SetTableExtension("kr1");
  engine.SetSqlEngine(nullptr);
  // Each entry differs from the value in force, because setting an equal value returns quietly, as
  // the three calls above show.
  const std::vector<std::function<void()>> changes = {
      [&] { engine.SetMaxRAM(17); },
      [&] { engine.SetTempStoreSize(5); },
      [&] { engine.SetTempStorePath("/elsewhere/"); },
      [&] { engine.SetTableExtension("kr2"); },
  };
  for (const auto& change : changes) {
    try {
      // Reaching the line after this call means the setter did not throw, and that is recorded as
      // a failure. The loop then goes on, so one run reports each setter that let a change
      // through.
      change();
      ADD_FAILURE() << "an active engine took a change";
    } catch (const EkrStateComponentException& e) {
      EXPECT_NE(std::string(e.Message()).find(kMustBeInactive), std::string::npos) << e.Message();
    }
  }
  // Options and the server name are set directly.
  engine.SetServerName("Main");
  engine.SetOptions({seoReadOnly});
  EXPECT_TRUE(engine.HasOption(seoReadOnly));
  // The extension can be set from here on; the same setter threw while the engine was active.
  engine.SetActive(false);
  engine.SetTableExtension("$dat");
  EXPECT_EQ(engine.TableExtension(), "$dat");
  // The identifier check's texts; \xFE stands where the code's own text goes.
  const std::string p = "<[!\xFEOrg\xFE!>";
  // Each value breaks a different rule of the identifier check. The third has 129 characters, one
  // more than the 128 allowed, so it pins the exact limit.
  const struct {
    std::string value, text;
  } bads[] = {
      {"", p + " Empty string is not allowed."},
      {" kr", p + " Leading/trailing spaces are not allowed."},
      {std::string(129, 'k'), p + " Maximum length of 128 characters has been exceeded."},
      {"k/r", p + " \"/\" is not a valid character."},
  };
  for (const auto& bad : bads) {
    SCOPED_TRACE(bad.value);
    try {
      engine.SetTableExtension(bad.value);
      ADD_FAILURE() << "accepted";
    } catch (const EkrServerEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), 10042);
      EXPECT_EQ(e.RawMessage(), bad.text);
      // rfind with position 0 compares at the start of the string only, so the resource text has
      // to come first and the identifier check's detail may follow it.
      EXPECT_EQ(e.ErrorString().rfind("Invalid file extension.", 0), 0u) << e.ErrorString();
    }
  }
  // The four refused values left the extension set before them in place.
  EXPECT_EQ(engine.TableExtension(), "$dat");
}

TEST(ServerEngineTest, SessionsOpenOnlyOnAStartedEngine) {
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  TkrAbstractSession* session = nullptr;
  try {
    // The wrong state is reported by an exception and not by the return value, so the result is
    // not looked at here.
    engine->SessionOpen(session, "u", "", "c", 0);
    ADD_FAILURE() << "a session opened on an inactive engine";
  } catch (const EkrStateComponentException& e) {
    EXPECT_NE(std::string(e.Message()).find(kMustBeStarted), std::string::npos);
  }
  EXPECT_EQ(session, nullptr);

  TStartedEngine s;
  // The last two arguments are the timeout and the client version; they are read back below as
  // 1000 and 20000.
  ASSERT_EQ(s.engine->SessionOpenEx(session, "u", "p", "c", 1000, 20000), 0);
  ASSERT_NE(session, nullptr);
  EXPECT_STREQ(session->ClassName().c_str(), "TkrServerSession");
  EXPECT_EQ(session->GetClientVersion(), 20000);
  EXPECT_EQ(session->Timeout(), 1000u);
  EXPECT_EQ(session->UserName(), "u");
  EXPECT_FALSE(session->Authenticated());
  // The test frees the session itself, so that the counts of zero at the end are not upset by this
  // one.
  session->Free();

  // A secure engine refuses every session opened on it directly, and keeps none.
  s.engine->SetOptions({seoIsSecure});
  // On the first pass the variable still holds the address of the freed session, so finding null
  // proves that the refusal clears the out parameter. The second pass shows that an earlier
  // refusal does not change the answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.engine->SessionOpen(session, "u", "p", "c", 0), 10036);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(LastErrorText(), "Unknown user name or password.");
  }
  EXPECT_EQ(s.engine->SessionCount(), 0);
  EXPECT_EQ(s.engine->LiveCount(TkrLiveCount::Sessions), 0);
}

TEST(ServerEngineTest, TheEngineStartsStopsAndStartsAgain) {
  TStartedEngine s;
  TkrServerEngine& engine = *s.engine;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // TStartedEngine delivers a running engine, so the first round must not depend on a new
    // activation; later rounds start from the inactive state the previous one ended in.
    if (round > 0) engine.SetActive(true);
    ASSERT_EQ(engine.State(), TkrStateComponentState::Started);
    TkrServerSession* a = s.OpenSession();
    TkrServerSession* b = s.OpenSession();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->PasswordAdd("secret"), 0);
    EXPECT_EQ(engine.SessionCount(), 2);
    // Read before stopping, because a and b point to freed sessions afterwards. The number can
    // still be looked up, and must then be answered with 9990.
    const uint32_t handle = a->Handle();
    // Stopping frees the sessions that are left; deactivating frees the cache.
    engine.ChangeState(TkrStateComponentState::Stopped);
    EXPECT_EQ(engine.SessionCount(), 0);
    TkrAbstractSession* gone = nullptr;
    EXPECT_EQ(TkrAbstractSession::ValidateSessionHandle(handle, gone), 9990);
    // Stopped is not yet inactive: the sessions are gone but the cache is still there until
    // SetActive(false).
    EXPECT_NE(engine.BufferManager(), nullptr);
    rtl::TStringList values;
    engine.GetStatisticValues(values);
    // Positions 6 and 7 rely on the fixed order of the statistic names, which the statistics test
    // below pins.
    EXPECT_EQ(values[6], "0");  // Folders
    EXPECT_EQ(values[7], "0");  // Tables
    engine.SetActive(false);
    EXPECT_EQ(engine.BufferManager(), nullptr);
  }
}

TEST(ServerEngineTest, StatisticsFollowTheCacheWhileActive) {
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  rtl::TStringList names, values;
  engine->GetStatisticNames(names);
  engine->GetStatisticValues(values);
  const std::vector<std::string> first = {
      "Uptime",  "Sessions",   "Databases", "Transaction Contexts",
      "Cursors", "Statements", "Folders",   "Tables"};
  // Strictly greater, since the cache's own names follow the eight engine names. As an ASSERT it
  // also protects the indexing in the loop.
  ASSERT_GT(names.Count(), static_cast<int>(first.size()));
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(names[static_cast<int>(i)], first[i]);
  ASSERT_EQ(values.Count(), names.Count());
  // Inactive: the cache's zero values.
  EXPECT_EQ(values[values.Count() - 1], "0 kbyte");
  TStartedEngine s;
  rtl::TStringList activeNames, activeValues;
  s.engine->GetStatisticNames(activeNames);
  s.engine->GetStatisticValues(activeValues);
  // Names and their number must be the same whether or not the engine is active, because a reader
  // pairs names and values by index. The active values vary from run to run, so just their count
  // is compared.
  EXPECT_EQ(activeNames.Text(), names.Text());
  EXPECT_EQ(activeValues.Count(), activeNames.Count());
}

TEST(ServerEngineTest, FreeingTheSqlEngineDeactivatesTheServerEngine) {
  std::vector<std::string> journal;
  TTempFolder temp;
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine->SetTempStorePath(temp.Path());
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  // Created without an owner, so the test is responsible for freeing it, which it does below while
  // the server engine is active.
  auto* sql = rtl::Create<TTestSqlEngine>(nullptr);
  sql->journal = &journal;
  engine->SetSqlEngine(sql);
  EXPECT_TRUE(engine->DependsOn(sql));
  engine->SetActive(true);
  // The state model brings the SQL engine along.
  EXPECT_EQ(sql->State(), TkrStateComponentState::Started);
  EXPECT_EQ(engine->State(), TkrStateComponentState::Started);
  // Stopping releases the statement log first.
  engine->ChangeState(TkrStateComponentState::Stopped);
  // Comparing the whole vector also proves that one stop releases the log exactly once.
  EXPECT_EQ(journal, std::vector<std::string>{"release statement log"});
  engine->SetActive(true);
  // Freeing a component the engine depends on must take the engine down and clear its pointer;
  // otherwise the next use of the SQL engine would reach freed memory.
  sql->Free();
  EXPECT_EQ(engine->SqlEngine(), nullptr);
  EXPECT_EQ(engine->State(), TkrStateComponentState::Inactive);

  // So does freeing the alias handler, and the engine forgets it.
  engine->SetActive(true);
  engine->AliasHandler()->Free();
  EXPECT_EQ(engine->AliasHandler(), nullptr);
  EXPECT_EQ(engine->State(), TkrStateComponentState::Inactive);
}

TEST(ServerEngineTest, SettingsDefineLoadAndSaveTheEngineValues) {
  JournalClassRestorer restore;
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  TkrSettingList defined;
  engine->DefineSettings(defined);
  std::vector<std::string> names;
  for (const TkrBaseSetting& s : defined) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Active", "EventLogEnabled", "ServerName", "MaxRam",
                                             "TempStoreSize", "TempStorePath", "JournalEngineClass",
                                             "Options"}));
  EXPECT_EQ(defined[2].DefaultValue, "KarviDB");
  EXPECT_EQ(defined[3].Minimum, -1);
  EXPECT_EQ(defined[3].Maximum, 65536);
  EXPECT_EQ(defined[4].Minimum, -1);
  // The temporary storage size has a lower bound but no upper one, unlike the memory setting with
  // its 65536.
  EXPECT_FALSE(defined[4].Maximum.has_value());
  EXPECT_EQ(defined[7].Kind, TkrSettingKind::Set);
  // The definition lists the option names without the "seo" prefix that the stored values below
  // carry.
  EXPECT_EQ(defined[7].AllowedNames,
            "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure");

  TSettingsMap settings;
  // Three options are counted and the second is unknown. It is skipped without an error and
  // reading goes on, so the set ends up with the first and the third.
  settings.values = {{"ServerName", "Srv"},
                     {"MaxRAM", "128"},
                     {"TempStorePath", "/var/tmp/"},
                     {"TempStoreSize", "0"},
                     {"JournalEngineClass", "Tkr1xCommitJournalEngine"},
                     {"OptionsCount", "3"},
                     {"Options1", "seoReadOnly"},
                     {"Options2", "seoNoSuchOption"},
                     {"Options3", "seoInMemOnly"}};
  engine->LoadSettings(settings);
  EXPECT_EQ(engine->ServerName(), "Srv");
  EXPECT_EQ(engine->MaxRAM(), 128);
  EXPECT_EQ(engine->TempStorePath(), "/var/tmp/");
  EXPECT_EQ(engine->TempStoreSize(), 0);
  EXPECT_EQ(gkrJournalEngineClass.load(), Tkr1xCommitJournalEngine::StaticClassInfo());
  EXPECT_EQ(engine->Options(), (TkrServerEngineOptions{seoReadOnly, seoInMemOnly}));

  // A name that is no journal engine class changes nothing.
  settings.values["JournalEngineClass"] = "TkrServerEngine";
  engine->LoadSettings(settings);
  EXPECT_EQ(gkrJournalEngineClass.load(), Tkr1xCommitJournalEngine::StaticClassInfo());

  // Saving after the set shrank leaves no stale option behind.
  engine->SetOptions({seoIsSecure});
  // The map still holds three options from the earlier load and the set now has one. Options1 is
  // overwritten, and 2 and 3 must read as empty, or a later load with a larger count could bring
  // them back.
  engine->SaveSettings(settings);
  EXPECT_EQ(settings.values["OptionsCount"], "1");
  EXPECT_EQ(settings.values["Options1"], "seoIsSecure");
  EXPECT_EQ(settings.values["Options2"], "");
  EXPECT_EQ(settings.values["Options3"], "");
  EXPECT_EQ(settings.values["MaxRAM"], "128");
  EXPECT_EQ(settings.values["JournalEngineClass"], "Tkr1xCommitJournalEngine");
  // Uses count because indexing the map would itself add the key. The setting is defined as
  // "MaxRam" but loaded and saved as "MaxRAM", and saving must not write a second spelling.
  EXPECT_EQ(settings.values.count("MaxRam"), 0u);

  auto copy = rtl::MakeOwned<TkrServerEngine>(nullptr);
  copy->LoadSettings(settings);
  EXPECT_EQ(copy->Options(), TkrServerEngineOptions{seoIsSecure});

  // A damaged count of three billion numbered options reads (and empties, on saving) no
  // more values than the settings hold, instead of making one for every number.
  TSettingsMap damaged;
  // Three billion does not fit a signed 32-bit integer but does fit an unsigned one, so the count
  // can arrive as a huge positive number. Only Options1 exists behind it.
  damaged.values = {{"OptionsCount", "3000000000"}, {"Options1", "seoReadOnly"}};
  copy->LoadSettings(damaged);
  EXPECT_EQ(copy->Options(), TkrServerEngineOptions{seoReadOnly});
  copy->SaveSettings(damaged);
  EXPECT_EQ(damaged.values["OptionsCount"], "1");
  EXPECT_EQ(damaged.values["Options1"], "seoReadOnly");
  // A generous bound: the engine's other settings are saved into this map too, so its exact size
  // is not the point.
  EXPECT_LT(damaged.values.size(), 32u);
  // The damaged map had no ServerName when it was loaded, so the name from the earlier load stays.
  EXPECT_EQ(copy->ServerName(), "Srv");
}

// Pins docs/formats/component-streams.md (the server engine).
TEST(ServerEngineTest, StreamFormGoldenBytesAndRoundTrip) {
  JournalClassRestorer restore;
  // The stream contains the name of the current global journal class, so the class is fixed first
  // to make the bytes predictable.
  gkrJournalEngineClass.store(Tkr1xRollbackJournalEngine::StaticClassInfo());
  auto engine = rtl::MakeOwned<TkrServerEngine>(nullptr);
  engine->SetName("E");
  engine->SetServerName("Srv");
  engine->SetMaxRAM(64);
  engine->SetTempStorePath("/t");
  // Given in the opposite order to the one in the golden bytes, which shows that options are
  // written in the set's order and not in the order they were listed.
  engine->SetOptions({seoIsSecure, seoReadOnly});
  rtl::TMemoryStream stream;
  {
    TkrWriter writer(stream);
    engine->SaveToWriter(writer);
  }
  using namespace std::string_literals;
  // The "E" stands in a literal of its own because it is a hex digit and would otherwise be read
  // as part of the escape before it. The s suffix keeps the final zero byte, which a conversion
  // from a C string would drop.
  const std::string golden =
      "\x02\x01\x06\x01"
      "E"                 // the component: version, name
      "\x02\x01\x08\x08"  // the state component: version, event log, active
      "\x02\x01"          // the engine: version
      "\x06\x03Srv"       // server name
      "\x02\x40"          // MaxRAM 64
      "\x02\xFF"          // TempStoreSize -1
      "\x06\x02/t"        // TempStorePath
      "\x06\x1ATkr1xRollbackJournalEngine"
      "\x01\x06\x0BseoReadOnly\x06\x0BseoIsSecure\x00"s;
  // Checks the constant itself before it is compared, so a slip in the escapes shows up as a wrong
  // length.
  ASSERT_EQ(golden.size(), 80u);
  EXPECT_EQ(StreamBytes(stream), golden);

  // Set to the other class before loading, so that finding the rollback class afterwards proves
  // the stream changed it.
  gkrJournalEngineClass.store(Tkr1xCommitJournalEngine::StaticClassInfo());
  auto copy = rtl::MakeOwned<TkrServerEngine>(nullptr);
  copy->SetName("E");
  stream.SetPosition(0);
  {
    TkrReader reader(stream);
    copy->LoadFromReader(reader);
  }
  EXPECT_EQ(copy->ServerName(), "Srv");
  EXPECT_EQ(copy->MaxRAM(), 64);
  EXPECT_EQ(copy->TempStoreSize(), -1);
  EXPECT_EQ(copy->TempStorePath(), "/t");
  EXPECT_EQ(copy->Options(), (TkrServerEngineOptions{seoReadOnly, seoIsSecure}));
  EXPECT_EQ(gkrJournalEngineClass.load(), Tkr1xRollbackJournalEngine::StaticClassInfo());

  // Another version of the engine's part, and an unregistered journal class, are refused.
  struct Bad {
    size_t at;
    std::string bytes;
    const char* what;
  } bads[] = {
      {9, "\x02\x02", "version"},
      {24, "\x06\x1ATkr1xMissingxJournalEngine", "class"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.what);
    std::string bytes = golden;
    bytes.replace(b.at, b.bytes.size(), b.bytes);
    rtl::TMemoryStream bad;
    bad.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    bad.SetPosition(0);
    TkrReader reader(bad);
    try {
      copy->LoadFromReader(reader);
      ADD_FAILURE() << "a bad stream loaded";
    } catch (const EkrComponentException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498);
      EXPECT_NE(e.Message().find("Incompatible stream"), std::string::npos) << e.Message();
    } catch (const rtl::EClassNotFound& e) {
      // Permits this exception for the unknown class alone; a wrong version has to arrive as the
      // component exception with code 15498.
      EXPECT_STREQ(b.what, "class");
    }
  }
}

}  // namespace
