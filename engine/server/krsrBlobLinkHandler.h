// The database's BLOB link handler: a link BLOB of one table names a BLOB of another table
// of the same database, and the BLOB engine asks this handler to read the target. The
// handler keeps one read-only shared cursor per target table open for the database and
// closes it when the target table's owner asks its cursors to close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/storage/krsrBlobHandlerBase.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrServerDatabase;
class TkrServerBaseCursor;
class TkrServerTableCursor;

class TkrBlobLinkHandler : public TkrBaseBlobLinkHandler {
  RTL_CLASS(TkrBlobLinkHandler, TkrBaseBlobLinkHandler)
 public:
  explicit TkrBlobLinkHandler(TkrServerDatabase* database);
  // Frees every cached cursor; a failure freeing one is handled and the rest still go.
  void BeforeDestruction() override;
  ~TkrBlobLinkHandler() override;

  int32_t LinkedBlobRead(std::string_view tableName, uint32_t offset, TkrBlobNr targetBlobNr,
                         uint32_t length, rtl::TStream& stream) override;
  int32_t LinkedBlobLength(std::string_view tableName, uint32_t& length,
                           TkrBlobNr targetBlobNr) override;

  // The cached cursor on the table, opened (read-only, shared, with the password; empty:
  // the session's passwords) and cached when there is none. A failed open answers its code
  // and caches nothing. The calling thread must not be inside the portal's read side
  // unless it also holds the write side: the portal lets no reader become the writer.
  int32_t GetCursor(std::string_view tableName, const std::string& password,
                    TkrServerTableCursor*& cursor);
  // The cursor's table asks its cursors to close: the cursor leaves the list and is freed.
  // Called with the table's cursor padlock held.
  void CursorCloseRequested(TkrServerBaseCursor* cursor);

  // How many cursors are cached.
  int32_t CachedCursorCount();

 private:
  // Runs work on the table's cursor inside the portal's read side.
  template <class F>
  int32_t WithCursor(std::string_view tableName, F&& work);
  TkrReadWritePortal& Portal();
  // The cached cursor of the name, or null (portal entered).
  TkrServerTableCursor* Find(std::string_view tableName) const;

  TkrServerDatabase* database_;
  // Made by the first thread that needs it; a thread that loses the race drops its own.
  std::atomic<TkrReadWritePortal*> portal_{nullptr};
  // Table name -> open cursor; sorted, without regard to letter case, no duplicates.
  // Read inside the portal's read side, changed inside its write side.
  rtl::TStringList cursors_;
};

}  // namespace kr
