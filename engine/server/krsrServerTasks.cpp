#include "engine/server/krsrServerTasks.h"

#include <algorithm>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/vendor/krllInitThread.h"

namespace kr {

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
        try {
          subject->Run();
        } catch (...) {
        }
        krTimeoutNestLeave();
        // Whatever the run did, a caller waiting on the start must not wait for nothing.
        subject->StartEvent().SetEvent();
        subject->SetThreadRunning(false);
      });
}

int32_t krStartServerTask(TkrAbstractServerObject& requester, int32_t code,
                          TkrServerTaskInfo*& task) {
  if (!task) return code;
  if (code != 0) {
    try {
      TkrAbstractServerObject::SafeFree(std::exchange(task, nullptr));
    } catch (...) {
    }
    return code;
  }
  const int32_t rc = requester.Guard([&] {
    TkrServerTaskThread::Start(*task);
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

void TkrServerGetRecCountTaskInfo::BeforeDestruction() {
  TkrServerTaskInfo::BeforeDestruction();
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
}

void TkrServerGetRecCountTaskInfo::DetachCursor() {
  RTL_ASSERT(kUnit, !ThreadRunning());
  if (cursor_ && cursor_->RecordCountTask() == this) cursor_->SetRecordCountTask(nullptr);
  cursor_ = nullptr;
}

void TkrServerGetRecCountTaskInfo::Run() {
  uint32_t count = 0;
  int32_t code = 0;
  TkrSimpleLock* lock = cursor_->ActivityLock();
  bool inside = false;
  try {
    if (lock) {
      lock->Lock();
      inside = true;
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  StartEvent().SetEvent();
  if (code == 0) {
    krTimeoutStart(0, false);
    const uint32_t step = std::max<uint32_t>(1, total_ / 100);
    code = Guard([&] { return cursor_->WalkRecordCount(scope_, step, *this, count); });
  }
  UpdateProgress(count, count, code);
  MarkFinished();
  if (inside) {
    try {
      lock->Unlock();
    } catch (...) {
    }
  }
}

}  // namespace kr
