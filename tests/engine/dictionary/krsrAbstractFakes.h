// Small implementations of the abstract session, database, transaction context, cursor,
// statement and task, each following the rules of the abstract interface (the operation
// frame, extender notifications), shared by the tests of the abstract interface.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "tests/engine/dictionary/krsrTestFixtures.h"

namespace krtest {

using namespace kr;

// Builds a whole object tree in memory: an engine creates sessions, a session creates transaction
// contexts and databases, and a database creates cursors and statements. Many calls run their body
// inside Operation, and those that announce an action put the state change inside NotifyAround, so
// an extender can refuse it before anything moves. One Journal pointer travels from parent to
// child at creation; destructors and a few actions append a line to it, which lets a test compare
// the order of events. The journal must outlive the objects holding it, because their destructors
// still write to it.
class TFakeSession;

// A transaction context whose whole transaction state is a counter; no data is written or undone.
class TFakeTransContext : public TkrAbstractTransContext {
  RTL_CLASS(TFakeTransContext, TkrAbstractTransContext)
 public:
  TFakeTransContext(TkrAbstractSession* session, uint32_t timeout, Journal* journal)
      : TkrAbstractTransContext(session, timeout), journal_(journal) {}
  ~TFakeTransContext() override {
    if (journal_) journal_->push_back("context freed");
  }

  // Depth of nested transactions, 0 when none is open: two starts and one commit leave 1.
  int32_t level = 0;

  // The increment is the action NotifyAround carries out, so an extender's refusal leaves level as
  // it was.
  int32_t TransactionStart(bool failSafe, bool snapshot) override {
    return Operation([&] {
      return NotifyAround(eaTransactionStart, {failSafe, snapshot}, [&] { ++level; });
    });
  }
  // The level test comes before the notification, so a commit without a transaction is refused
  // without telling the extenders, and level cannot fall below zero.
  int32_t TransactionCommit() override {
    return Operation([&] {
      if (level == 0) return krErrNoTransaction;
      return NotifyAround(eaTransactionCommit, {}, [&] { --level; });
    });
  }
  // out is zeroed before the operation begins, so the caller reads 0 whenever the call is refused.
  int32_t TransactionGetLevel(int32_t& out) override {
    out = 0;
    return Operation([&] {
      if (level == 0) return krErrNoTransaction;
      out = level;
      return 0;
    });
  }
  // Drops all levels at once, without the operation frame. The journal line appears only if a
  // transaction was open, which tells a real rollback from an idle call.
  void RollbackAll() override {
    if (level > 0 && journal_) journal_->push_back("rollback all");
    level = 0;
  }

 private:
  // Not owned. Null means that nothing is recorded.
  Journal* journal_;
};

// A cursor over one in-memory record layout; BLOBs live in a map by number.
class TFakeCursor : public TkrAbstractCursor {
  RTL_CLASS(TFakeCursor, TkrAbstractCursor)
 public:
  TFakeCursor(TkrAbstractDatabase* database, uint32_t timeout, Journal* journal)
      : TkrAbstractCursor(database, timeout),
        journal_(journal),
        dictionary_(rtl::Create<TkrDataDictionary>()) {}
  ~TFakeCursor() override {
    if (journal_) journal_->push_back("cursor freed");
  }

  // One dictionary serves as both dictionary and table descriptor, so a change made through either
  // is seen through the other. The cursor owns it.
  TkrDataDictionary* GetDictionary() override { return dictionary_.get(); }
  TkrBaseTableDescriptor* GetTableDescriptor() override { return dictionary_.get(); }
  void GetTableName(std::string& name) override { name = "T"; }

  // Filled by the test. A number that is not in the map makes at() throw inside the operation.
  std::map<int64_t, std::string> blobs;
  // A nonzero value makes BlobGetLength fail with this code; BlobRead does not look at it.
  int32_t failBlobCode = 0;
  // Trace of the calls with their arguments: a copy with BLOB mode 2, blocks of 100 and validation
  // adds "copy 2 100 validate".
  std::vector<std::string> calls;

  int32_t BlobGetLength(int32_t, uint32_t& length, int64_t blobNr, bool) override {
    length = 0;
    return Operation([&] {
      if (failBlobCode) return krSetThreadError(failBlobCode, "no such BLOB");
      length = static_cast<uint32_t>(blobs.at(blobNr).size());
      return 0;
    });
  }
  // offset + length must stay within the BLOB. With "abcdef", offset 2 and length 3 write "cde".
  int32_t BlobRead(int32_t, uint32_t offset, int64_t blobNr, uint32_t length, rtl::TStream& stream,
                   bool) override {
    return Operation([&] {
      const std::string& b = blobs.at(blobNr);
      stream.WriteBuffer(b.data() + offset, length);
      return 0;
    });
  }
  int32_t GetRecordCountEx(uint8_t scope, uint32_t& count, bool flag) override {
    calls.push_back("count " + std::to_string(scope) + (flag ? " flag" : ""));
    count = 7;
    return 0;
  }
  int32_t RecordsCopyEx(TkrAbstractCursor*, uint8_t blobMode, uint32_t commitBlockCount,
                        bool applyValidations) override {
    calls.push_back("copy " + std::to_string(blobMode) + " " + std::to_string(commitBlockCount) +
                    (applyValidations ? " validate" : ""));
    return 0;
  }
  // The trace line is the notified action, so "insert" shows up only if no extender refused it.
  int32_t RecordInsert(uint8_t lockType, void* buffer) override {
    return Operation([&] {
      int64_t refNr = 0;
      return NotifyAround(eaRecordInsert, {static_cast<int32_t>(lockType), buffer, refNr},
                          [&] { calls.push_back("insert"); });
    });
  }
  // Keeps an engine of every filter added, or answers failFilterAdd.
  std::vector<rtl::Owned<TkrBaseFilterEngine>> filters;
  int32_t failFilterAdd = 0;
  // Recorded before the failure test, so refused descriptors are listed too.
  std::vector<std::string> filterClasses;
  // The handle is made from the engine object, not from its slot in filters, so it stays good when
  // the vector grows. The cursor keeps owning the engine.
  int32_t FilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter) override {
    filter = nullptr;
    return Operation([&] {
      filterClasses.push_back(descriptor->ClassName());
      if (failFilterAdd) return failFilterAdd;
      filters.emplace_back(TkrBaseFilterEngine::CreateForDescriptor(descriptor, this));
      filters.back()->SetActive(true);
      filter = krFilterHandleOf(filters.back().get());
      return 0;
    });
  }
  // Key filters take the same path and end up in the same lists as ordinary ones.
  int32_t KeyFilterAdd(TkrBaseFilterDescriptor* descriptor, TkrFilterHandle& filter) override {
    return FilterAdd(descriptor, filter);
  }
  // Runs hook inside an operation of the cursor.
  std::function<int32_t()> hook;
  // The hook runs while this thread holds the session, so a test can throw, terminate the session
  // or call in from another thread at that point. Without a hook the answer is 0.
  int32_t SetToBegin() override {
    return Operation([&] { return hook ? hook() : 0; });
  }

 private:
  Journal* journal_;
  rtl::Owned<TkrDataDictionary> dictionary_;
};

// Adds only the journal line at its end to the abstract statement.
class TFakeStatement : public TkrAbstractStatement {
  RTL_CLASS(TFakeStatement, TkrAbstractStatement)
 public:
  TFakeStatement(TkrAbstractDatabase* database, uint32_t timeout, Journal* journal)
      : TkrAbstractStatement(database, timeout), journal_(journal) {}
  ~TFakeStatement() override {
    if (journal_) journal_->push_back("statement freed");
  }

 private:
  Journal* journal_;
};

// Holds no tables: any name that passes the check opens a fresh cursor. path_ also labels this
// database's journal line.
class TFakeDatabase : public TkrAbstractDatabase {
  RTL_CLASS(TFakeDatabase, TkrAbstractDatabase)
 public:
  TFakeDatabase(TkrAbstractSession* session, TkrAbstractTransContext* context, uint32_t timeout,
                Journal* journal, std::string path)
      : TkrAbstractDatabase(session, context, timeout), journal_(journal), path_(std::move(path)) {}
  ~TFakeDatabase() override {
    if (journal_) journal_->push_back("database freed " + path_);
  }

  int32_t TableOpen(TkrAbstractCursor*& cursor, const std::string& tableName, const std::string&,
                    TkrOpenMode, TkrShareMode, uint32_t timeout, bool allowReserved) override {
    cursor = nullptr;
    return Operation([&] {
      // With true as second argument an empty name counts as a missing table, not as a malformed
      // name.
      const int32_t rc = krCheckTableNamePath(tableName, true, allowReserved);
      if (rc != 0) return rc;
      cursor = rtl::Create<TFakeCursor>(this, timeout, journal_);
      return 0;
    });
  }
  int32_t StatementAlloc(TkrAbstractStatement*& statement, uint32_t timeout) override {
    statement = nullptr;
    // The body returns nothing; the frame answers 0 for such a body unless it throws.
    return Operation([&] { statement = rtl::Create<TFakeStatement>(this, timeout, journal_); });
  }
  int32_t GetPath(std::string& path) override {
    path.clear();
    return Operation([&] { path = path_; });
  }

 private:
  Journal* journal_;
  std::string path_;
};

// No work runs behind this task; its state is the public status field.
class TFakeTask : public TkrAbstractTaskInfo {
  RTL_CLASS(TFakeTask, TkrAbstractTaskInfo)
 public:
  TFakeTask(TkrAbstractSession* session, Journal* journal)
      : TkrAbstractTaskInfo(session), journal_(journal) {}
  ~TFakeTask() override {
    if (journal_) journal_->push_back("task freed");
  }

  TkrTaskStatus status;

  int32_t GetStatus(bool& finished, TkrTaskStatus& out) override {
    return Guard([&] {
      out = status;
      finished = status.Finished;
    });
  }
  // Ends the task on the spot. A second cancel finds Finished set, so it adds no journal line and
  // keeps the first ErrorCode.
  int32_t Cancel() override {
    if (status.Finished) return 0;
    if (journal_) journal_->push_back("task cancel");
    status.ErrorCode = krErrTaskAborted;
    status.Finished = true;
    return 0;
  }

 private:
  Journal* journal_;
};

class TFakeSession : public TkrAbstractSession {
  RTL_CLASS(TFakeSession, TkrAbstractSession)
 public:
  // The base gets a fixed password, whatever the caller gave the engine.
  TFakeSession(TkrBaseServerEngine* engine, uint32_t timeout, std::string user, std::string client,
               Journal* journal)
      : TkrAbstractSession(engine, timeout, std::move(user), "secret", std::move(client)),
        journal_(journal) {}
  ~TFakeSession() override {
    if (journal_) journal_->push_back("session freed");
  }

  std::map<std::string, std::string> aliases;
  // A nonzero value also fails DatabaseOpen when no context is passed, since the new database then
  // asks this session for one.
  int32_t failContextCreate = 0;

  int32_t TransContextCreate(TkrAbstractTransContext*& context, uint32_t timeout) override {
    context = nullptr;
    return Operation([&] {
      if (failContextCreate) return failContextCreate;
      context = rtl::Create<TFakeTransContext>(this, timeout, journal_);
      return 0;
    });
  }
  int32_t DatabaseOpen(TkrAbstractDatabase*& database, const std::string& kind,
                       const std::string& aliasOrPath, TkrAbstractTransContext* context,
                       TkrOpenMode, TkrShareMode, uint32_t timeout) override {
    database = nullptr;
    return Operation([&]() -> int32_t {
      std::string path;
      if (kind == "Name") {
        // With true an empty alias gives the same 10014 as an alias that is not in the map.
        const int32_t rc = krCheckAliasName(aliasOrPath, true);
        if (rc != 0) return rc;
        auto it = aliases.find(aliasOrPath);
        if (it == aliases.end()) return 10014;
        path = it->second;
      } else if (kind == "Path") {
        path = aliasOrPath;
      } else {
        return krNotSupported();
      }
      // If creation throws, the assignment never happens and database stays null.
      database = rtl::Create<TFakeDatabase>(this, context, timeout, journal_, path);
      return 0;
    });
  }
  // Names that fail the alias check are skipped. The filling is the notified action, so extenders
  // see the filled list in the call after it.
  int32_t AliasGetList(TkrAliasList& list) override {
    list.Items.clear();
    return Operation([&] {
      return NotifyAround(eaAliasGetList, {static_cast<rtl::TObject*>(&list)}, [&] {
        for (const auto& [name, path] : aliases)
          if (krCheckAliasName(name, false) == 0) list.Items.push_back({name, path});
      });
    });
  }

 private:
  Journal* journal_;
};

class TFakeEngine : public TTestEngine {
  KR_COMPONENT_CLASS(TFakeEngine, TTestEngine)
 public:
  explicit TFakeEngine(rtl::TComponent* owner) : TTestEngine(owner) {}
  // Set this before opening a session, which copies the pointer when it is created.
  Journal* journal = nullptr;

  int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string& userName,
                        const std::string&, const std::string& clientName, uint32_t timeout,
                        int32_t) override {
    session = nullptr;
    return krGuard(
        [&] { session = rtl::Create<TFakeSession>(this, timeout, userName, clientName, journal); });
  }
};

}  // namespace krtest
