// Rebuilding one index of a table from its records, as an asynchronous server task.
//
// The index is emptied and every record's key inserted again. A large table is committed
// in steps: whenever the running transaction level holds more modified blocks than a third
// of the block cache (at most 256 MB) the keys so far are committed and a new transaction
// goes on. The emptying is committed with the first such step, so a rebuild that fails
// after it cannot bring the old keys back. To keep such an index from being used as if it
// were whole, the rebuild names it in the table's stream "$INDEXREBUILD" in the same
// transaction that empties it and takes the name out again only in the transaction that
// stores its last key: a cursor refuses to switch to an index named there (8965) until a
// rebuild of it succeeds. A rebuild that fails before its first step commit rolls back as a
// whole and leaves the index (and the stream) as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/krsrServerSession.h"

namespace kr {

class TkrBaseIndexEngine;
class TkrBaseTransaction;
class TkrServerBaseTable;
class TkrServerDatabase;
class TkrServerTableCursor;

// The stream of a root table that names the indexes (of the table and of its nested tables)
// whose rebuild did not finish.
inline constexpr const char* krIndexRebuildStream = "$INDEXREBUILD";

// Whether the index of the table (a root or a nested table) is named in its root table's
// rebuild stream, read for the transaction (null: as committed).
bool krIndexRebuildUnfinished(TkrServerBaseTable& table, TkrBaseTransaction* transaction,
                              const std::string& indexName);
// Names the index in the rebuild stream, or takes it out (the stream goes with its last
// name), in the transaction.
void krSetIndexRebuildUnfinished(TkrServerBaseTable& table, TkrBaseTransaction* transaction,
                                 const std::string& indexName, bool unfinished);

// The rebuild of an index over a cursor the caller owns; the caller may run it on a thread
// of its own (Run) and read its status. The cursor must be open for writing; the task
// starts, commits and rolls back its transactions through the public transaction
// operations of the cursor's database.
class TkrBaseServerRebuildIndexTaskInfo : public TkrServerTaskInfo {
  RTL_CLASS(TkrBaseServerRebuildIndexTaskInfo, TkrServerTaskInfo)
 public:
  // Total is the table's record count as committed. indexID must be an index of the table.
  TkrBaseServerRebuildIndexTaskInfo(TkrServerTableCursor* cursor, int32_t indexID);

  void Run() override;

  TkrServerDatabase* Database() const { return database_; }
  TkrServerTableCursor* Cursor() const { return cursor_; }
  int32_t IndexID() const { return indexID_; }
  // The modified blocks a transaction level may collect before the rebuild commits it.
  uint32_t BlockLimit() const { return blockLimit_; }

 protected:
  // After the run: what the task owns goes (nothing here).
  virtual void ReleaseObjects() {}
  // The outer transaction of the rebuild: here the public operations of the database, which
  // enter the session's activity lock for their duration.
  virtual int32_t StartTransaction();
  virtual int32_t CommitTransaction();
  virtual int32_t RollbackTransaction();

  TkrServerDatabase* database_;
  TkrServerTableCursor* cursor_;

 private:
  // The walk over the table's records; 0 at its end.
  int32_t WalkRecords();
  // One record's key into the index, built in key; true stops the walk (code_ is then set).
  bool RecordStep(const uint8_t* record, int64_t refNr, void* key);
  // Commits the keys so far and goes on in a new transaction.
  int32_t CommitStep();

  int32_t indexID_;
  int32_t code_ = 0;
  uint32_t read_ = 0;
  uint32_t committed_ = 0;
  bool transactionActive_ = false;
  uint32_t blockLimit_ = 0;
  TkrBaseIndexEngine* indexEngine_ = nullptr;
};

// The rebuild task of the database's TableRebuildIndex: it owns its cursor and the second
// database the cursor belongs to, and frees both when its run ends (or when it goes without
// having run).
//
// Its database and transaction context are its own, so it works through their internal
// operations and takes no session lock (as the recovery does): a client working on the
// session meanwhile is not refused, and the session's close never runs on the task's thread.
class TkrServerRebuildIndexTaskInfo : public TkrBaseServerRebuildIndexTaskInfo {
  RTL_CLASS(TkrServerRebuildIndexTaskInfo, TkrBaseServerRebuildIndexTaskInfo)
 public:
  using TkrBaseServerRebuildIndexTaskInfo::TkrBaseServerRebuildIndexTaskInfo;
  void BeforeDestruction() override;

 protected:
  void ReleaseObjects() override;
  int32_t StartTransaction() override;
  int32_t CommitTransaction() override;
  int32_t RollbackTransaction() override;
};

}  // namespace kr
