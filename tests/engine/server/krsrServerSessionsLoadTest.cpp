// Sessions on threads of their own work on one folder at once, as a server's clients do:
// writers move amounts between accounts (each move also recorded in a history table) and
// open and close accounts, in transactions of which some are rolled back; snapshot readers
// and reading transactions check that what they see is whole; readers outside transactions
// read records and their BLOBs while all of this goes on. The content is checked throughout
// and at the end: no update lost, no record seen that was never committed, every index
// holding exactly the table's records, the money conserved.
//
// The writers run a fixed number of transactions; with KR_LOAD_SECONDS set they run for
// that many seconds instead (for runs by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

// Fields of "Accounts": ID (unique index "ByID"), Name ("ByName"), Balance ("ByBalance",
// changed by every move), Version (one more with every change), Check (a function of the
// others: a record read whole matches it) and Data, a BLOB whose content follows from the
// ID and the version.
enum : int32_t { kAccId, kAccName, kAccBalance, kAccVersion, kAccCheck, kAccData };
// Fields of "History": ID (unique index "ByID"), From, To, Amount.
enum : int32_t { kMoveId, kMoveFrom, kMoveTo, kMoveAmount };

constexpr int32_t kAccounts = 10;
constexpr int32_t kOpeningBalance = 1000;
// Waits for links and locks; generous, since a loaded machine under the sanitizers is slow.
constexpr uint32_t kWait = 60000;

void AddKey(TkrBaseIndicesDescriptor* indices, const char* name, uint8_t duplicates, int32_t field,
            TkrKeyFieldDescriptorClass keyClass = nullptr) {
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex(name, 0, duplicates, "")->KeyDescriptor())
      ->AddKeyField(field, keyClass);
}

rtl::Owned<TkrServerDataDict> AccountsDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Balance", "", krtInt32, 0, 0, false);
  fields->AddField("Version", "", krtInt32, 0, 0, false);
  fields->AddField("Check", "", krtInt32, 0, 0, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  // Variable records and BLOBs both live in heaps.
  static_cast<TkrHeapRecordDescriptor*>(
      dictionary->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()))
      ->SetRecordEngineName("Variable");
  dictionary->AddBlobDescriptor();
  TkrBaseIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  AddKey(indices, "ByID", 0, kAccId);
  AddKey(indices, "ByName", 2, kAccName, TkrTextKeyFieldDescriptor::StaticClassInfo());
  AddKey(indices, "ByBalance", 2, kAccBalance);
  return dictionary;
}

rtl::Owned<TkrServerDataDict> HistoryDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("From", "", krtInt32, 0, 0, false);
  fields->AddField("To", "", krtInt32, 0, 0, false);
  fields->AddField("Amount", "", krtInt32, 0, 0, false);
  dictionary->AddRecordDescriptor();
  AddKey(dictionary->EnsureIndicesDescriptor(), "ByID", 0, kMoveId);
  return dictionary;
}

int32_t CheckOf(int32_t id, int32_t balance, int32_t version) {
  return static_cast<int32_t>(static_cast<uint32_t>(id) * 7919u +
                              static_cast<uint32_t>(balance) * 31u +
                              static_cast<uint32_t>(version));
}

std::string NameOf(int32_t id) {
  return "Account " + std::to_string(id);
}

// The BLOB of an account at a version: from a few bytes to more than a block.
std::string ContentOf(int32_t id, int32_t version) {
  const size_t filler = static_cast<size_t>((version * 677 + id * 101) % 5000);
  return "account " + std::to_string(id) + " version " + std::to_string(version) + ";" +
         std::string(filler, static_cast<char>('a' + (id + version) % 26));
}

struct TAccount {
  int32_t id = 0;
  std::string name;
  int32_t balance = 0;
  int32_t version = 0;
  int32_t check = 0;
  int64_t blob = 0;

  bool Whole() const {
    return check == CheckOf(id, balance, version) && name == NameOf(id) && blob != 0;
  }
  bool operator<(const TAccount& other) const { return id < other.id; }
  bool operator==(const TAccount& other) const {
    return id == other.id && balance == other.balance && version == other.version;
  }
};

struct TMove {
  int32_t id = 0, from = 0, to = 0, amount = 0;
};

class SessionsLoadTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    ASSERT_EQ(db->TableCreate(false, "Accounts", "", AccountsDictionary().get(), 0, false), 0)
        << LastErrorText();
    ASSERT_EQ(db->TableCreate(false, "History", "", HistoryDictionary().get(), 0, false), 0)
        << LastErrorText();
    TkrAbstractCursor* accounts = OpenTable(db, "Accounts");
    ASSERT_NE(accounts, nullptr);
    ASSERT_EQ(db->TransactionStart(false, false), 0);
    for (int32_t id = 1; id <= kAccounts; ++id)
      ASSERT_EQ(InsertAccount(accounts, id, kOpeningBalance), 0) << LastErrorText();
    ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
    accounts->Free();
  }

  static TkrAbstractCursor* OpenTable(TkrAbstractDatabase* in, const char* name) {
    TkrAbstractCursor* cursor = nullptr;
    if (in->TableOpen(cursor, name, "", 2, 1, kWait, false) != 0) return nullptr;
    return cursor;
  }

  static int32_t GetInt(TkrAbstractCursor* cursor, const uint8_t* record, int32_t field) {
    int32_t value = 0;
    bool isNull = false;
    Fields(cursor).GetFieldData(field, record, isNull, &value);
    return isNull ? 0 : value;
  }
  static void SetInt(TkrAbstractCursor* cursor, uint8_t* record, int32_t field, int32_t value) {
    Fields(cursor).SetFieldData(field, record, &value);
  }

  static TAccount AsAccount(TkrAbstractCursor* cursor, const uint8_t* record) {
    TAccount a;
    a.id = GetInt(cursor, record, kAccId);
    uint8_t text[21] = {};
    bool isNull = false;
    Fields(cursor).GetFieldData(kAccName, record, isNull, text);
    if (!isNull) a.name.assign(reinterpret_cast<const char*>(text + 1), text[0]);
    a.balance = GetInt(cursor, record, kAccBalance);
    a.version = GetInt(cursor, record, kAccVersion);
    a.check = GetInt(cursor, record, kAccCheck);
    const auto* blob = static_cast<const uint8_t*>(Fields(cursor).GetFieldPtr(kAccData, record));
    a.blob = blob && !Fields(cursor).IsFieldNull(kAccData, record) ? rtl::GetI64(blob) : 0;
    return a;
  }

  // A new BLOB holding the account's content at the version; 0 and the code when it fails.
  static int32_t WriteContent(TkrAbstractCursor* cursor, int32_t id, int32_t version,
                              int64_t& blobNr) {
    blobNr = 0;
    if (const int32_t rc = cursor->BlobCreate(kAccData, blobNr)) return rc;
    const std::string content = ContentOf(id, version);
    return cursor->BlobWrite(kAccData, 0, blobNr, static_cast<uint32_t>(content.size()),
                             content.data());
  }

  // Fills the record with the account's fields and its new BLOB.
  static int32_t SetAccount(TkrAbstractCursor* cursor, uint8_t* record, int32_t id, int32_t balance,
                            int32_t version) {
    int64_t blobNr = 0;
    if (const int32_t rc = WriteContent(cursor, id, version, blobNr)) return rc;
    SetInt(cursor, record, kAccId, id);
    const std::string name = NameOf(id);
    uint8_t text[21] = {static_cast<uint8_t>(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    Fields(cursor).SetFieldData(kAccName, record, text);
    SetInt(cursor, record, kAccBalance, balance);
    SetInt(cursor, record, kAccVersion, version);
    SetInt(cursor, record, kAccCheck, CheckOf(id, balance, version));
    Fields(cursor).SetFieldData(kAccData, record, &blobNr);
    return 0;
  }

  static int32_t InsertAccount(TkrAbstractCursor* cursor, int32_t id, int32_t balance) {
    std::vector<uint8_t> record = NewRecord(cursor);
    if (const int32_t rc = SetAccount(cursor, record.data(), id, balance, 1)) return rc;
    return cursor->RecordInsert(0, record.data());
  }

  // Positions the cursor (on "ByID") on the record with the ID and reads it.
  static int32_t FindById(TkrAbstractCursor* cursor, int32_t id, std::vector<uint8_t>& record) {
    std::vector<uint8_t> key = NewRecord(cursor);
    SetInt(cursor, key.data(), kAccId, id);
    record = NewRecord(cursor);
    return cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true);
  }

  // Every record in the order of the index ("" with -1: the table's own order).
  static int32_t Scan(TkrAbstractCursor* cursor, const std::string& index,
                      std::vector<std::vector<uint8_t>>& records) {
    records.clear();
    if (const int32_t rc = cursor->SwitchToIndex(index, -1, false)) return rc;
    if (const int32_t rc = cursor->SetToBegin()) return rc;
    std::vector<uint8_t> record = NewRecord(cursor);
    int32_t rc;
    while ((rc = cursor->RecordGetNext(0, record.data())) == 0) records.push_back(record);
    return rc == krErrEof ? 0 : rc;
  }

  // What a reader in a transaction of its own sees of both tables, checked as a whole:
  // every account read whole in every index, with its BLOB; the balances and versions of
  // the accounts follow from the history; the money is all there. Empty when it holds,
  // else what failed; code is set when the engine answered an error instead.
  static std::string CheckWhole(TkrAbstractCursor* accounts, TkrAbstractCursor* history,
                                int32_t& code) {
    code = 0;
    std::vector<std::vector<uint8_t>> records;
    std::vector<TAccount> byIndex[4];
    const char* indices[4] = {"ByID", "ByName", "ByBalance", ""};
    for (int i = 0; i < 4; ++i) {
      if ((code = Scan(accounts, indices[i], records)) != 0) return "scan";
      for (const std::vector<uint8_t>& record : records)
        byIndex[i].push_back(AsAccount(accounts, record.data()));
      std::sort(byIndex[i].begin(), byIndex[i].end());
    }
    for (const TAccount& a : byIndex[0])
      if (!a.Whole()) return "account " + std::to_string(a.id) + " not whole";
    for (int i = 1; i < 4; ++i)
      if (byIndex[i] != byIndex[0])
        return std::string("index ") + (*indices[i] ? indices[i] : "(none)") +
               " does not hold the records of ByID";
    uint32_t count = 0;
    if ((code = accounts->GetRecordCountEx(4, count, false)) != 0) return "count";
    if (count != byIndex[0].size()) return "record count " + std::to_string(count);
    for (const TAccount& a : byIndex[0]) {
      rtl::TMemoryStream stream;
      if ((code = accounts->BlobRead(kAccData, 0, a.blob, 0xFFFFFFFF, stream, false)) != 0)
        return "BLOB of " + std::to_string(a.id);
      const std::string content(static_cast<const char*>(stream.Memory()),
                                static_cast<size_t>(stream.Size()));
      if (content != ContentOf(a.id, a.version))
        return "BLOB of account " + std::to_string(a.id) + " is not its version's";
    }
    // The history explains every balance and version.
    if ((code = Scan(history, "ByID", records)) != 0) return "history scan";
    std::map<int32_t, std::pair<int32_t, int32_t>> expected;  // ID -> balance, version
    for (int32_t id = 1; id <= kAccounts; ++id) expected[id] = {kOpeningBalance, 1};
    for (const std::vector<uint8_t>& record : records) {
      const int32_t from = GetInt(history, record.data(), kMoveFrom);
      const int32_t to = GetInt(history, record.data(), kMoveTo);
      const int32_t amount = GetInt(history, record.data(), kMoveAmount);
      expected[from].first -= amount;
      ++expected[from].second;
      expected[to].first += amount;
      ++expected[to].second;
    }
    int64_t total = 0;
    for (const TAccount& a : byIndex[0]) {
      total += a.balance;
      if (a.id > kAccounts) {
        if (a.balance != 0 || a.version != 1)
          return "opened account " + std::to_string(a.id) + " was changed";
        continue;
      }
      const auto [balance, version] = expected[a.id];
      if (a.balance != balance || a.version != version)
        return "account " + std::to_string(a.id) + " does not follow from the history";
    }
    if (total != int64_t{kAccounts} * kOpeningBalance) return "money lost or made";
    for (int32_t id = 1; id <= kAccounts; ++id)
      if (!std::binary_search(byIndex[0].begin(), byIndex[0].end(), TAccount{id}))
        return "account " + std::to_string(id) + " missing";
    return "";
  }
};

// A session on a thread of its own: its database and both tables.
struct TWorker {
  TkrAbstractSession* session = nullptr;
  TkrAbstractDatabase* db = nullptr;
  TkrAbstractCursor* accounts = nullptr;
  TkrAbstractCursor* history = nullptr;

  bool Open(TStartedEngine& s, const std::string& path) {
    krTimeoutStart(0, true);
    session = s.OpenSession(kWait);
    if (!session || session->DatabaseOpen(db, "Path", path, nullptr, 2, 1, kWait) != 0)
      return false;
    if (db->TableOpen(accounts, "Accounts", "", 2, 1, kWait, false) != 0 ||
        db->TableOpen(history, "History", "", 2, 1, kWait, false) != 0)
      return false;
    return accounts->SwitchToIndex("ByID", -1, false) == 0 &&
           history->SwitchToIndex("ByID", -1, false) == 0;
  }
  ~TWorker() {
    if (session) session->Free();
  }
};

// Codes after which a writer rolls back and tries again.
bool Retried(int32_t code) {
  return code == krErrDeadlockDetected || code == krErrLockTimeout || code == krErrRecordLocked ||
         code == krErrTimeout;
}

TEST_F(SessionsLoadTest, SessionsOnThreadsKeepTheContentWholeConcurrentThreadTest) {
  constexpr int kWriters = 3;
  constexpr int kSnapshotReaders = 2;
  constexpr int kTransactionsPerWriter = 24;
  const char* seconds = std::getenv("KR_LOAD_SECONDS");
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 0);
  const std::string path = data.Path();

  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(failuresLock);
    if (failures.size() < 20) failures.push_back(what);
  };
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> committedMoves{0}, rolledBack{0}, retries{0};
  std::atomic<int> snapshotChecks{0}, transactionChecks{0}, plainReads{0};
  std::vector<std::set<int32_t>> openedAccounts(kWriters);

  auto writer = [&](int w) {
    TWorker me;
    if (!me.Open(s, path)) {
      fail("writer " + std::to_string(w) + " open: " + LastErrorText());
      --writersLeft;
      return;
    }
    uint32_t random = 12345u + static_cast<uint32_t>(w) * 7777u;
    auto next = [&](uint32_t bound) {
      random = random * 1103515245u + 12345u;
      return (random >> 8) % bound;
    };
    int32_t nextOpened = 1000 * (w + 1);
    int32_t nextMove = 100000 * (w + 1);
    for (int n = 0; seconds ? std::chrono::steady_clock::now() < until : n < kTransactionsPerWriter;
         ++n) {
      const bool rollBack = n % 5 == 4;
      const bool openOrClose = n % 4 == 3;
      const int32_t from = static_cast<int32_t>(next(kAccounts)) + 1;
      const int32_t to = (from + static_cast<int32_t>(next(kAccounts - 1))) % kAccounts + 1;
      const int32_t amount = static_cast<int32_t>(next(50)) + 1;
      std::set<int32_t>& opened = openedAccounts[w];
      int32_t closing = 0;
      if (openOrClose && !opened.empty() && next(2) == 0) closing = *opened.begin();
      for (int attempt = 0;; ++attempt) {
        std::string step = "start";
        int32_t rc = me.db->TransactionStart(false, false);
        std::vector<uint8_t> record;
        if (rc == 0 && openOrClose) {
          if (closing) {
            step = "close";
            rc = FindById(me.accounts, closing, record);
            if (rc == 0) rc = me.accounts->RecordDelete(nullptr);
          } else {
            step = "open";
            rc = InsertAccount(me.accounts, nextOpened, 0);
          }
        } else if (rc == 0) {
          // The move: both accounts change, and the history records it.
          for (const auto& [id, delta] : {std::pair{from, -amount}, std::pair{to, amount}}) {
            step = "read " + std::to_string(id);
            if ((rc = FindById(me.accounts, id, record)) != 0) break;
            const TAccount old = AsAccount(me.accounts, record.data());
            if (!old.Whole()) fail("writer read account " + std::to_string(id) + " not whole");
            step = "new BLOB of " + std::to_string(id);
            if ((rc = SetAccount(me.accounts, record.data(), id, old.balance + delta,
                                 old.version + 1)) != 0)
              break;
            // The old BLOB is given up before the record lets it go, as clients do.
            step = "old BLOB of " + std::to_string(id);
            if ((rc = me.accounts->BlobDelete(kAccData, old.blob)) != 0) break;
            step = "modify " + std::to_string(id);
            if ((rc = me.accounts->RecordModify(record.data(), true)) != 0) break;
          }
          if (rc == 0) {
            step = "history";
            std::vector<uint8_t> move = NewRecord(me.history);
            SetInt(me.history, move.data(), kMoveId, nextMove);
            SetInt(me.history, move.data(), kMoveFrom, from);
            SetInt(me.history, move.data(), kMoveTo, to);
            SetInt(me.history, move.data(), kMoveAmount, amount);
            rc = me.history->RecordInsert(0, move.data());
          }
        }
        if (rc == 0 && rollBack) {
          if (me.db->TransactionRollback() == 0)
            ++rolledBack;
          else
            fail("writer " + std::to_string(w) + " rollback: " + LastErrorText());
          break;
        }
        if (rc == 0) {
          step = "commit";
          rc = me.db->TransactionCommit();
        }
        if (rc == 0) {
          if (!openOrClose) {
            ++committedMoves;
            ++nextMove;
          } else if (closing) {
            opened.erase(closing);
          } else {
            opened.insert(nextOpened++);
          }
          break;
        }
        const std::string text = LastErrorText();
        me.db->TransactionRollback();
        if (!Retried(rc) || attempt == 200) {
          fail("writer " + std::to_string(w) + " " + step + ": " + std::to_string(rc) + " " + text);
          break;
        }
        ++retries;
        // The other writer of a deadlock goes on once this one has left.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + next(8)));
      }
    }
    --writersLeft;
  };

  // Readers in transactions of their own: a snapshot sees both tables as one commit left
  // them; a reading transaction's shared links hold the writers off while it reads (it may
  // time out waiting for them).
  auto transactionReader = [&](bool snapshot, std::atomic<int>& checks) {
    const std::string what = snapshot ? "snapshot reader" : "reading transaction";
    TWorker me;
    if (!me.Open(s, path)) {
      fail(what + " open: " + LastErrorText());
      return;
    }
    for (int done = 0; writersLeft.load() > 0 || done < 2; ++done) {
      if (me.db->TransactionStart(false, snapshot) != 0) {
        fail(what + " start: " + LastErrorText());
        return;
      }
      int32_t code = 0;
      const std::string bad = CheckWhole(me.accounts, me.history, code);
      const std::string text = LastErrorText();
      if (me.db->TransactionRollback() != 0) fail(what + " rollback: " + LastErrorText());
      if (!bad.empty() && (snapshot || !Retried(code)))
        fail(what + ": " + bad + " " + std::to_string(code) + " " + text);
      ++checks;
    }
  };

  // A reader outside transactions: each record it meets is whole, and its BLOB is read (a
  // commit between the two reads may free the BLOB: that read may fail).
  auto plainReader = [&] {
    TWorker me;
    if (!me.Open(s, path)) {
      fail("plain reader open: " + LastErrorText());
      return;
    }
    while (writersLeft.load() > 0) {
      if (me.accounts->SetToBegin() != 0) {
        fail("plain reader: " + LastErrorText());
        return;
      }
      std::vector<uint8_t> record = NewRecord(me.accounts);
      int32_t rc;
      while ((rc = me.accounts->RecordGetNext(0, record.data())) == 0) {
        const TAccount a = AsAccount(me.accounts, record.data());
        if (!a.Whole()) fail("plain reader: account " + std::to_string(a.id) + " not whole");
        rtl::TMemoryStream stream;
        me.accounts->BlobRead(kAccData, 0, a.blob, 0xFFFFFFFF, stream, false);
        ++plainReads;
      }
      if (rc != krErrEof && !Retried(rc))
        fail("plain reader scan: " + std::to_string(rc) + " " + LastErrorText());
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < kSnapshotReaders; ++r)
    threads.emplace_back(transactionReader, true, std::ref(snapshotChecks));
  threads.emplace_back(transactionReader, false, std::ref(transactionChecks));
  threads.emplace_back(plainReader);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(committedMoves.load(), 0);
  EXPECT_GT(snapshotChecks.load(), 0);
  // After everything: the whole content once more, the opened accounts that were never
  // closed and nothing else.
  TWorker last;
  ASSERT_TRUE(last.Open(s, path));
  ASSERT_EQ(last.db->TransactionStart(false, true), 0);
  int32_t code = 0;
  EXPECT_EQ(CheckWhole(last.accounts, last.history, code), "") << code << " " << LastErrorText();
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(Scan(last.history, "ByID", records), 0);
  EXPECT_EQ(records.size(), static_cast<size_t>(committedMoves.load()));
  ASSERT_EQ(Scan(last.accounts, "ByID", records), 0);
  std::set<int32_t> ids, expected;
  for (const std::vector<uint8_t>& record : records)
    ids.insert(GetInt(last.accounts, record.data(), kAccId));
  for (int32_t id = 1; id <= kAccounts; ++id) expected.insert(id);
  for (const std::set<int32_t>& opened : openedAccounts)
    expected.insert(opened.begin(), opened.end());
  EXPECT_EQ(ids, expected);
  ASSERT_EQ(last.db->TransactionRollback(), 0);
  RecordProperty("CommittedMoves", committedMoves.load());
  RecordProperty("RolledBack", rolledBack.load());
  RecordProperty("Retries", retries.load());
  RecordProperty("SnapshotChecks", snapshotChecks.load());
  RecordProperty("TransactionChecks", transactionChecks.load());
  RecordProperty("PlainReads", plainReads.load());
}

}  // namespace
}  // namespace krtest
