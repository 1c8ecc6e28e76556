/*
 * Runs server tasks on threads of their own and holds the helpers those tasks use on their tables.
 * A requester hands a prepared task to krStartServerTask, which starts the thread and waits a
 * bounded time for the task's start event; the thread sets that event again after the run in case
 * the task did not. The record count shows the whole path: it walks a clone of the cursor, frees
 * the clone and its database, then reports the count. Cursor and count task point to each other,
 * so that link is cut before either goes.
 */
#include "engine/server/krsrServerTasks.h"

#include <algorithm>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTaskRebuildIndex.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vendor/krllInitThread.h"

namespace kr {

std::string krTaskNestedTargetName(const std::string& root, const std::string& path,
                                   const std::string& targetName) {
  // With root "Orders" and path ":Lines", an empty target gives "Orders:Lines:.", ".Old" gives
  // "Orders:Lines:.Old" and "Copy" gives "Orders:Copy".
  const std::string name = targetName.empty() ? std::string(".") : targetName;
  return name.front() == '.' ? root + path + ":" + name : root + ":" + name;
}

bool krMarkTaskWorkFiles(TkrServerRootTable& table) {
  if (!table.MainFile || (table.MainFile->Flags & (krFileFlagInMemory | 0x02)) != 0) return false;
  for (const rtl::Owned<TkrBaseFile>& file : table.Files)
    if (file) file->Flags |= krFileFlagNoFlushQueue;
  return true;
}

int32_t krCopyTaskStreams(TkrServerTableCursor& source, TkrServerTableCursor& target,
                          bool keepGoing) {
  rtl::TStringList names;
  if (const int32_t rc = source.InternalStreamGetNames(names)) return rc;
  int32_t first = 0;
  rtl::TMemoryStream stream;
  for (int i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    if (rtl::SameText(name, "DICT") || rtl::SameText(name, krIndexRebuildStream)) continue;
    int32_t rc = 0;
    try {
      stream.Clear();
      rc = source.InternalStreamRead(name, stream);
      if (rc == 0) {
        stream.SetPosition(0);
        rc = target.InternalStreamWrite(name, stream);
      }
    } catch (...) {
      if (!keepGoing) throw;
      rc = krErrNoErrorCode;
    }
    // With keepGoing and the codes 0, 7, 0, 9 the answer is 7: a later failure does not replace
    // the first.
    if (rc != 0 && first == 0) first = rc;
    if (rc != 0 && !keepGoing) return rc;
  }
  return first;
}

namespace {
constexpr const char* kUnit = "krsrServerTasks";
}  // namespace

// ---- TkrServerTaskThread -------------------------------------------------------------------

void TkrServerTaskThread::Start(TkrServerTaskInfo& task) {
  TkrServerTaskInfo* subject = &task;
  TkrInitThread::Start(
      [subject] {
        subject->ThreadInit();
        // Marked before the creator is released: whoever frees the task from now on waits
        // for the run.
        subject->SetThreadRunning(true);
      },
      [subject] {
        // The task's thread has no deadline of its own; its operations nest inside the run.
        krTimeoutStart(0, false);
        krTimeoutNestEnter();
        // An exception that left the run here would skip the lines below, and whoever frees the
        // task would wait on a running mark that nobody clears.
        try {
          subject->Run();
        } catch (...) {
        }
        krTimeoutNestLeave();
        // Whatever the run did, a caller waiting on the start must not wait for nothing.
        subject->StartEvent().SetEvent();
        // This is the last use of the task: once the mark is cleared a waiting owner may free it,
        // so the event has to be set before.
        subject->SetThreadRunning(false);
      });
}

int32_t krStartServerTask(TkrAbstractServerObject& requester, int32_t code,
                          TkrServerTaskInfo*& task) {
  if (!task) return code;
  if (code != 0) {
    try {
      // The caller's pointer is emptied before the free, so it is null even when the free throws.
      TkrAbstractServerObject::SafeFree(std::exchange(task, nullptr));
    } catch (...) {
    }
    return code;
  }
  const int32_t rc = requester.Guard([&] {
    TkrServerTaskThread::Start(*task);
    // The result of the wait is not looked at: a task that needs longer than the limit to begin
    // keeps running, and the answer is still 0.
    task->StartEvent().WaitFor(krTaskStartWait);
  });
  if (rc != 0) {
    try {
      TkrAbstractServerObject::SafeFree(std::exchange(task, nullptr));
    } catch (...) {
    }
  }
  return rc;
}

// ---- TkrServerGetRecCountTaskInfo ----------------------------------------------------------

TkrServerGetRecCountTaskInfo::TkrServerGetRecCountTaskInfo(uint8_t scope, uint32_t total,
                                                           TkrServerTableCursor* cursor)
    : TkrServerTaskInfo(cursor->Session(), total, NormalPriority),
      database_(cursor->ServerDatabase()),
      cursor_(cursor),
      total_(total),
      scope_(scope) {
  RTL_ASSERT(kUnit, cursor->RecordCountTask() == nullptr);
  cursor->SetRecordCountTask(this);
}

void TkrServerGetRecCountTaskInfo::TakeWalk(TkrServerDatabase* walkDatabase,
                                            TkrServerTableCursor* clone) noexcept {
  walkDatabase_ = walkDatabase;
  clone_ = clone;
}

void TkrServerGetRecCountTaskInfo::BeforeDestruction() {
  TkrServerTaskInfo::BeforeDestruction();
  FreeWalk();
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
}

void TkrServerGetRecCountTaskInfo::FreeWalk() {
  // Both members are emptied before the first free, so the second call, from BeforeDestruction
  // after Run, finds nothing left. The clone goes before the database it lives in.
  for (TkrAbstractServerObject* object :
       {static_cast<TkrAbstractServerObject*>(std::exchange(clone_, nullptr)),
        static_cast<TkrAbstractServerObject*>(std::exchange(walkDatabase_, nullptr))}) {
    if (!object) continue;
    try {
      TkrAbstractServerObject::SafeFree(object);
    } catch (...) {
      HandleCurrentException();
    }
  }
}

void TkrServerGetRecCountTaskInfo::DetachCursor() {
  RTL_ASSERT(kUnit, !ThreadRunning());
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
  cursor_ = nullptr;
}

void TkrServerGetRecCountTaskInfo::Run() {
  uint32_t count = 0;
  StartEvent().SetEvent();
  // A total of 5000 gives a step of 50; below 100 the division gives 0 and the step becomes 1.
  const uint32_t step = std::max<uint32_t>(1, total_ / 100);
  int32_t code = clone_ ? Guard([&] { return clone_->WalkRecordCount(scope_, step, *this, count); })
                        : krErrInvalidHandle;
  // The clone and its database go before the run ends: nothing of the walk keeps the table.
  FreeWalk();
  UpdateProgress(count, count, code);
  MarkFinished();
}

}  // namespace kr
