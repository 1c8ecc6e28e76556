// The database's BLOB link handler: a link BLOB of one table names a BLOB of another table
// of the same database, and the BLOB engine asks this handler to read the target. The
// handler keeps one read-only shared cursor per target table open for the database and
// closes it when the target table's owner asks its cursors to close.
//
// A link may name a link again. A damaged table may hold a chain that leads back to
// itself: a read follows at most krMaxBlobLinkDepth links and answers 11896 past that, and
// a cursor refuses to make a link whose chain would lead back to it (see BlobLinkTo).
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

// How many links one read follows before it gives up on the chain. Each link read nests a
// whole cursor read on the thread's stack; a link to a link is rare (copies link to the
// BLOB a link names), so a few are plenty.
constexpr int32_t krMaxBlobLinkDepth = 4;
// Answers 11896 for a chain of links that leads back to itself or runs longer than a
// read follows, with a text naming where the chain went wrong.
int32_t krRefuseBlobLinkChain(std::string_view tableName, TkrBlobNr blobNr);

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
  // Whether the table's BLOB is a link, and the table and BLOB it names. A table that
  // cannot be opened answers its code; a BLOB that cannot be read is no link.
  int32_t LinkedBlobGetLink(std::string_view tableName, TkrBlobNr blobNr, bool& isLink,
                            std::string& targetTable, TkrBlobNr& targetBlobNr);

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
