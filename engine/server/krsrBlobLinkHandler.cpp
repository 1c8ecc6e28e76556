#include "engine/server/krsrBlobLinkHandler.h"

#include <memory>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"

namespace kr {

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
  return WithCursor(tableName, [&](TkrServerTableCursor& cursor) {
    return cursor.InternalBlobRead(-1, static_cast<int64_t>(targetBlobNr), offset, length, stream,
                                   false);
  });
}

int32_t TkrBlobLinkHandler::LinkedBlobLength(std::string_view tableName, uint32_t& length,
                                             TkrBlobNr targetBlobNr) {
  length = 0;
  return WithCursor(tableName, [&](TkrServerTableCursor& cursor) {
    return cursor.InternalBlobGetLength(-1, static_cast<int64_t>(targetBlobNr), length, false);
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
