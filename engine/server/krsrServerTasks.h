// Asynchronous server tasks: the task thread with its start handshake, and the record count
// of a cursor that must walk its records.
#pragma once

#include <cstdint>

#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"

namespace kr {

class TkrServerDatabase;
class TkrServerTableCursor;

// How long a request waits for its task's thread to begin the work.
inline constexpr uint32_t krTaskStartWait = 2000;

// The thread of one task. The thread marks the task running before its creator is released
// and clears the mark on every path once the run has ended, so that freeing the task waits
// exactly as long as the run lasts (and not at all when the thread never started).
class TkrServerTaskThread {
 public:
  // Starts the task's thread; returns once the task's ThreadInit has run there. An exception
  // of ThreadInit, or the system's refusal of a thread, is raised here and the task does
  // not run.
  static void Start(TkrServerTaskInfo& task);
};

// Copies every named stream of source's root table into target's, but the dictionary
// ("DICT") and the mark of unfinished index rebuilds: the target has a dictionary of its own
// and indexes built from its records. Answers the first failing code, 0 when every stream
// was copied; keepGoing copies the others after a failure (exceptions included).
int32_t krCopyTaskStreams(TkrServerTableCursor& source, TkrServerTableCursor& target,
                          bool keepGoing);

// The start handshake of a request that prepared a task. A task prepared with a non-zero
// code is freed (exceptions while freeing ignored) and the code answered. With code 0 the
// task's thread is started and the caller waits up to krTaskStartWait ms for the task's
// start event. An exception in the handshake frees the task and becomes the requester's
// answer. task is nil afterwards unless 0 is answered.
int32_t krStartServerTask(TkrAbstractServerObject& requester, int32_t code,
                          TkrServerTaskInfo*& task);

// The table a nested table mapper writes, below the task's new root table: with an empty
// target name or one beginning with "." the nested table at path below root followed by
// ":" and that name ("." for an empty one), else root's nested table of that name. path is
// the mapper's place below the root (":Lines", ":Lines:Notes").
std::string krTaskNestedTargetName(const std::string& root, const std::string& path,
                                   const std::string& targetName);

// Lets the cache write the modified blocks of a task's new table on disk before its commit
// (the table goes when the task fails): every file of it is marked; answers whether it was
// (a table in memory is not).
bool krMarkTaskWorkFiles(TkrServerRootTable& table);

// A database's task request after its argument checks: prepare (TkrServerTaskInfo*& task ->
// code) runs as the database's operation (its deadline, under the session's activity lock),
// then the start handshake. taskInfo is the started task, nil unless 0 is answered.
template <class Prepare>
int32_t krRequestServerTask(TkrServerDatabase& database, TkrAbstractTaskInfo*& taskInfo,
                            Prepare&& prepare) {
  TkrServerTaskInfo* task = nullptr;
  int32_t rc = krServerOperation(database, database.Timeout(), [&] { return prepare(task); });
  rc = krStartServerTask(database, rc, task);
  taskInfo = task;
  return rc;
}

// Counts the records a cursor sees by walking a clone of it (same index, range and
// filters) that lives in a task database of its own, on a thread of its own and without
// the session's activity lock: the client's calls on the session go on meanwhile. While it
// lives the cursor points to it.
class TkrServerGetRecCountTaskInfo : public TkrServerTaskInfo {
  RTL_CLASS(TkrServerGetRecCountTaskInfo, TkrServerTaskInfo)
 public:
  // The cursor must not point to another record-count task.
  TkrServerGetRecCountTaskInfo(uint8_t scope, uint32_t total, TkrServerTableCursor* cursor);
  // Takes the clone to walk and its task database over (once made, so that a failure to
  // make the task leaves them with the caller to free).
  void TakeWalk(TkrServerDatabase* walkDatabase, TkrServerTableCursor* clone) noexcept;
  // Waits for the run, frees what the run left, then unlinks the task from its cursor.
  void BeforeDestruction() override;
  // Walks the clone, then frees it and its database; the running flag is the thread's.
  void Run() override;
  // The cursor no longer points to the task (its run has ended); the task forgets it.
  void DetachCursor();

  TkrServerDatabase* Database() const { return database_; }

 private:
  void FreeWalk();

  TkrServerDatabase* database_;
  TkrServerTableCursor* cursor_;
  TkrServerDatabase* walkDatabase_ = nullptr;
  TkrServerTableCursor* clone_ = nullptr;
  uint32_t total_;
  uint8_t scope_;
};

}  // namespace kr
