// The server's cursors: the base every server cursor derives from, and the table cursor
// over one open table (root or nested). What is here: the calling frame, the table-access
// bracket through which a cursor reads outside a transaction or links its table into the
// transaction of its context, the write frame of the operations that change the table in
// an implicit transaction of their own, the table's named streams, its password and its
// auto-increment value. Records, keys, ranges, filters, BLOBs and locks come later; their
// operations answer 12289 until then.
//
// A cursor belongs to its session's thread: its fields need no lock of their own. The
// table's cursor list is guarded by the table's cursor padlock, the close-request event
// too.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krsrTableLockContainer.h"
#include "engine/storage/krsrTypes.h"

namespace kr {

class TkrServerDatabase;
class TkrServerTransContext;
class TkrServerBaseCursor;

// The table asks the owner of a cursor to close it.
struct TkrCursorCloseRequestEvent {
  void* Data = nullptr;
  void (*Code)(void* data, TkrServerBaseCursor* cursor) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
};

// ---- TkrServerBaseCursor -------------------------------------------------------------------

class TkrServerBaseCursor : public TkrAbstractCursor {
  RTL_CLASS(TkrServerBaseCursor, TkrAbstractCursor)
 public:
  // openMode 0 makes the cursor read-only (refusal 10763).
  TkrServerBaseCursor(TkrServerDatabase* database, uint32_t timeout, TkrOpenMode openMode);

  TkrServerDatabase* ServerDatabase() const;
  // The database's transaction context (the cursor reads its current transaction).
  TkrServerTransContext* TransContext() const;
  TkrOpenMode OpenMode() const { return openMode_; }
  bool ReadOnly() const { return readOnly_; }
  // What the write operations of a read-only cursor answer.
  int32_t RefusalCode() const { return refusalCode_; }
  // Read-only from now on, refusing with code.
  void MakeReadOnly(int32_t code);
  TkrLockFailureReason& LockFailureReason() { return lockFailureReason_; }

  // ---- Public operations ----

  int32_t AutoIncGet(uint32_t& value) override;
  int32_t StreamGetNames(rtl::TStringList& list) override;
  // Refused read-only.
  int32_t StreamWrite(const std::string& name, rtl::TStream& stream) override;
  int32_t StreamRead(const std::string& name, rtl::TStream& stream) override;
  // Refused read-only.
  int32_t StreamDelete(const std::string& name) override;
  // Refused read-only.
  int32_t ChangePassword(const std::string& newPassword) override;

  // ---- New virtual operations ----

  virtual void SetCloseRequestEvent(TkrCursorCloseRequestEvent event) { closeRequest_ = event; }
  // Access to the table for reading or writing (see the table cursor); a code.
  virtual int32_t AcquireTableAccess(bool forWrite, bool noWait);
  virtual void ReleaseTableAccess() {}
  // The current transaction's status (15443, 10255), 0 without one.
  virtual int32_t CheckWriteAllowed();
  // The table's auto-increment value in the cursor's transaction; 0 without an engine.
  virtual uint32_t InternalAutoIncGet();
  virtual int32_t InternalStreamGetNames(rtl::TStringList& list);
  virtual int32_t InternalStreamWrite(const std::string& name, rtl::TStream& stream);
  virtual int32_t InternalStreamRead(const std::string& name, rtl::TStream& stream);
  virtual int32_t InternalStreamDelete(const std::string& name);
  virtual int32_t InternalChangePassword(const std::string& newPassword);

 protected:
  // The frame of a public operation: the deadline from the cursor's timeout, the activity
  // lock (its refusals raised), the work with its exceptions turned into codes.
  template <class F>
  int32_t Run(F&& work);
  // Runs work between AcquireTableAccess(false, false) and ReleaseTableAccess.
  template <class F>
  int32_t ReadBracket(F&& work);
  // Runs work in an implicit transaction of its own (a nested level inside a user
  // transaction) with write access to the table; committed on success, rolled back on
  // failure.
  template <class F>
  int32_t WriteFrame(F&& work);
  // The current transaction of the context; null when none.
  TkrServerTransaction* Transaction() const;

  TkrCursorCloseRequestEvent closeRequest_;

 private:
  TkrServerTransContext* transContext_;
  TkrOpenMode openMode_;
  bool readOnly_ = false;
  int32_t refusalCode_ = 0;
  TkrLockFailureReason lockFailureReason_;
};

// ---- TkrServerTableCursor ------------------------------------------------------------------

class TkrServerTableCursor : public TkrServerBaseCursor,
                             public TkrTableCursorEntry,
                             public IkrLockCursor {
  RTL_CLASS(TkrServerTableCursor, TkrServerBaseCursor)
 public:
  TkrServerTableCursor(TkrServerDatabase* database, TkrServerBaseTable* table, uint32_t timeout,
                       TkrOpenMode openMode, TkrShareMode shareMode);
  // Joins the table's cursor list.
  void AfterConstruction() override;
  // Joins the table's cursor list; the opener calls it under the table's cursor padlock once
  // the share rules let the cursor in.
  void JoinTable();
  // Drops the cursor's locks, leaves its transaction link, then detaches from the table: a
  // table of kind 3, or any table when the engine closes inactive tables, goes with its
  // last cursor.
  void BeforeDestruction() override;

  TkrServerBaseTable* Table() const { return table_; }
  TkrServerRootTable* RootTable() const { return table_->RootTable; }
  TkrShareMode ShareMode() const { return shareMode_; }
  // The link through which the cursor works in the current transaction; null when none.
  TkrServerTransactionLevelTableLink* TransactionLink() const { return linkEntry_.Link; }

  TkrDataDictionary* GetDictionary() override;
  TkrBaseTableDescriptor* GetTableDescriptor() override;
  void GetTableName(std::string& name) override;
  void SetCloseRequestEvent(TkrCursorCloseRequestEvent event) override;

  // Without a transaction: 10257 for writing; reading enters the root table's read/write
  // portal unless the cursor is exclusive. With one: the transaction's link on the table,
  // shared for reading, exclusive for writing (an upgrade where needed); a link not
  // granted within the deadline (at once with noWait) gives 10249 with the conflict
  // reported, 10254 for a conflict within the session.
  int32_t AcquireTableAccess(bool forWrite, bool noWait) override;
  // Leaves the read portal when AcquireTableAccess entered it.
  void ReleaseTableAccess() override;
  // Inside a snapshot transaction 10763, but for a memory-only table.
  int32_t CheckWriteAllowed() override;
  uint32_t InternalAutoIncGet() override;
  int32_t InternalStreamGetNames(rtl::TStringList& list) override;
  int32_t InternalStreamWrite(const std::string& name, rtl::TStream& stream) override;
  int32_t InternalStreamRead(const std::string& name, rtl::TStream& stream) override;
  int32_t InternalStreamDelete(const std::string& name) override;
  int32_t InternalChangePassword(const std::string& newPassword) override;
  // Indices: not yet offered (12289).
  virtual int32_t AddIndex(TkrIndexDescriptor* indexDescriptor, bool asDefault);
  virtual int32_t DropIndex(const std::string& indexName, int32_t indexNumber);

  // ---- TkrTableCursorEntry ----

  uint8_t CursorShareMode() const override { return shareMode_; }
  uint8_t CursorOpenMode() const override { return OpenMode(); }
  void RequestClose() override;
  void FreeCursor() override;

  // ---- IkrLockCursor ----

  rtl::TObject* LockSession() const override;

 private:
  void DetachFromTable();

  TkrServerBaseTable* table_;
  TkrShareMode shareMode_;
  TkrTableLinkCursor linkEntry_;
  // Read entries into the root table's portal made by AcquireTableAccess.
  int32_t portalReads_ = 0;
  bool inTable_ = false;
};

}  // namespace kr
