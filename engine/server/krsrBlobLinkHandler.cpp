#include "engine/server/krsrBlobLinkHandler.h"

#include <memory>

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The links the calling thread is following at the moment: a link read that reaches
// another link reads it through a nested call on the same thread.
thread_local int32_t tLinkDepth = 0;

// One more link on the thread's chain for the life of the object.
class TLinkStep {
 public:
  TLinkStep() { ++tLinkDepth; }
  ~TLinkStep() { --tLinkDepth; }
  TLinkStep(const TLinkStep&) = delete;
  TLinkStep& operator=(const TLinkStep&) = delete;
  bool TooDeep() const { return tLinkDepth > krMaxBlobLinkDepth; }
};

}  // namespace

int32_t krRefuseBlobLinkChain(std::string_view tableName, TkrBlobNr blobNr) {
  return krSetThreadError(
      krErrBlobGeneral,
      rtl::Format("The link BLOB chain through table %s, BLOB %d, leads back to itself or is "
                  "longer than %d links",
                  {std::string(tableName), static_cast<int64_t>(blobNr), krMaxBlobLinkDepth}));
}

TkrBlobLinkHandler::TkrBlobLinkHandler(TkrServerDatabase* database)
    : TkrBaseBlobLinkHandler(database), database_(database) {
  cursors_.SetCaseSensitive(false);
  cursors_.SetSorted(true);
  cursors_.SetDuplicates(rtl::TDuplicates::dupError);
}

void TkrBlobLinkHandler::BeforeDestruction() {
  {
    // Inside the write side: a close request of another thread meanwhile declines.
    TkrPortalWriteGuard write(Portal());
    for (int32_t i = cursors_.Count() - 1; i >= 0; --i) {
      auto* cursor = static_cast<TkrServerTableCursor*>(cursors_.Objects(i));
      cursors_.Delete(i);
      Guard([&] { SafeFree(cursor); });
    }
  }
  TkrBaseBlobLinkHandler::BeforeDestruction();
}

TkrBlobLinkHandler::~TkrBlobLinkHandler() {
  delete portal_.load();
}

TkrReadWritePortal& TkrBlobLinkHandler::Portal() {
  TkrReadWritePortal* portal = portal_.load(std::memory_order_acquire);
  if (portal) return *portal;
  auto made = std::make_unique<TkrReadWritePortal>();
  if (portal_.compare_exchange_strong(portal, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *portal;  // another thread installed its portal first
}

TkrServerTableCursor* TkrBlobLinkHandler::Find(std::string_view tableName) const {
  int index = 0;
  if (!cursors_.Find(tableName, index)) return nullptr;
  return static_cast<TkrServerTableCursor*>(cursors_.Objects(index));
}

int32_t TkrBlobLinkHandler::CachedCursorCount() {
  TkrPortalReadGuard read(Portal());
  return cursors_.Count();
}

template <class F>
int32_t TkrBlobLinkHandler::WithCursor(std::string_view tableName, F&& work) {
  TkrReadWritePortal& portal = Portal();
  if (portal.ReadingThread() && !portal.WritingThread()) {
    // The thread reads through a cached cursor already (the target of a link is a link
    // again) and cannot take the write side to cache another: it reads through a cursor
    // of its own for this once, unless the cursor is cached.
    {
      TkrPortalReadGuard read(portal);
      if (TkrServerTableCursor* cursor = Find(tableName)) return work(*cursor);
    }
    TkrServerTableCursor* cursor = nullptr;
    if (const int32_t rc =
            database_->DoTableOpen(cursor, std::string(tableName), "", 0, krOpenReadOnly,
                                   krShareShared, false, database_->Timeout()))
      return rc;
    const int32_t rc = Guard([&] { return work(*cursor); });
    const int32_t freed = Guard([&] { SafeFree(cursor); });
    return rc != 0 ? rc : freed;
  }
  // The read side is left before GetCursor may take the write side, and the cursor is
  // looked up again inside the read side: it may have been closed in between.
  for (;;) {
    {
      TkrPortalReadGuard read(portal);
      if (TkrServerTableCursor* cursor = Find(tableName)) return work(*cursor);
    }
    TkrServerTableCursor* cursor = nullptr;
    if (const int32_t rc = GetCursor(tableName, "", cursor)) return rc;
  }
}

int32_t TkrBlobLinkHandler::LinkedBlobRead(std::string_view tableName, uint32_t offset,
                                           TkrBlobNr targetBlobNr, uint32_t length,
                                           rtl::TStream& stream) {
  const TLinkStep step;
  if (step.TooDeep()) return krRefuseBlobLinkChain(tableName, targetBlobNr);
  return WithCursor(tableName, [&](TkrServerTableCursor& cursor) {
    return cursor.InternalBlobRead(-1, static_cast<int64_t>(targetBlobNr), offset, length, stream,
                                   false);
  });
}

int32_t TkrBlobLinkHandler::LinkedBlobLength(std::string_view tableName, uint32_t& length,
                                             TkrBlobNr targetBlobNr) {
  length = 0;
  const TLinkStep step;
  if (step.TooDeep()) return krRefuseBlobLinkChain(tableName, targetBlobNr);
  return WithCursor(tableName, [&](TkrServerTableCursor& cursor) {
    return cursor.InternalBlobGetLength(-1, static_cast<int64_t>(targetBlobNr), length, false);
  });
}

int32_t TkrBlobLinkHandler::LinkedBlobGetLink(std::string_view tableName, TkrBlobNr blobNr,
                                              bool& isLink, std::string& targetTable,
                                              TkrBlobNr& targetBlobNr) {
  isLink = false;
  targetTable.clear();
  targetBlobNr = 0;
  return WithCursor(tableName, [&](TkrServerTableCursor& cursor) {
    int64_t target = 0;
    std::string table;
    // A BLOB that cannot be read (freed, or not a BLOB at all) names nothing.
    const int32_t rc = Guard(
        [&] { isLink = cursor.GetBlobLinkInfo(-1, static_cast<int64_t>(blobNr), table, target); });
    if (rc != 0 || !isLink) {
      isLink = false;
      return 0;
    }
    targetTable = std::move(table);
    targetBlobNr = static_cast<TkrBlobNr>(target);
    return 0;
  });
}

int32_t TkrBlobLinkHandler::GetCursor(std::string_view tableName, const std::string& password,
                                      TkrServerTableCursor*& cursor) {
  cursor = nullptr;
  TkrReadWritePortal& portal = Portal();
  {
    TkrPortalReadGuard read(portal);
    if ((cursor = Find(tableName))) return 0;
  }
  TkrPortalWriteGuard write(portal);
  if ((cursor = Find(tableName))) return 0;
  TkrServerTableCursor* made = nullptr;
  if (const int32_t rc =
          database_->DoTableOpen(made, std::string(tableName), password, 0, krOpenReadOnly,
                                 krShareShared, false, database_->Timeout()))
    return rc;
  const int32_t rc = Guard([&] {
    made->SetCloseRequestEvent({this, [](void* data, TkrServerBaseCursor* closing) {
                                  static_cast<TkrBlobLinkHandler*>(data)->CursorCloseRequested(
                                      closing);
                                }});
    cursors_.AddObject(std::string(tableName), made);
  });
  if (rc != 0) {
    Guard([&] { SafeFree(made); });
    return rc;
  }
  cursor = made;
  return 0;
}

void TkrBlobLinkHandler::CursorCloseRequested(TkrServerBaseCursor* cursor) {
  TkrReadWritePortal& portal = Portal();
  // The table asks with its cursor padlock (and often the folder's table padlock) held,
  // while GetCursor opens tables inside the write side: waiting for the write side here
  // could wait for ever. When it is not free at once the cursor stays open, and the table
  // sees it was not closed.
  if (portal.ReadingThread() && !portal.WritingThread()) return;
  if (!portal.TryBeginWrite(0)) return;
  const int index = cursors_.IndexOfObject(cursor);
  if (index >= 0) {
    cursors_.Delete(index);
    Guard([&] { SafeFree(cursor); });
  }
  portal.EndWrite();
}

}  // namespace kr
