// The server's cursors.
#include "engine/server/krsrServerCursor.h"

#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerFolder.h"

namespace kr {

namespace {

int32_t Refuse(int32_t code) {
  return krSetThreadError(code, krErrorCodeText(code));
}

}  // namespace

// ---- TkrServerBaseCursor -------------------------------------------------------------------

TkrServerBaseCursor::TkrServerBaseCursor(TkrServerDatabase* database, uint32_t timeout,
                                         TkrOpenMode openMode)
    : TkrAbstractCursor(database, timeout),
      transContext_(database->ServerTransContext()),
      openMode_(openMode) {
  if (openMode == krOpenReadOnly) MakeReadOnly(krErrReadOnlyTable);
}

TkrServerDatabase* TkrServerBaseCursor::ServerDatabase() const {
  return static_cast<TkrServerDatabase*>(Database());
}

TkrServerTransContext* TkrServerBaseCursor::TransContext() const {
  return transContext_;
}

void TkrServerBaseCursor::MakeReadOnly(int32_t code) {
  readOnly_ = true;
  refusalCode_ = code;
}

TkrServerTransaction* TkrServerBaseCursor::Transaction() const {
  return transContext_ ? transContext_->CurrentTransaction() : nullptr;
}

template <class F>
int32_t TkrServerBaseCursor::Run(F&& work) {
  return krServerOperation(*this, Timeout(), work);
}

template <class F>
int32_t TkrServerBaseCursor::ReadBracket(F&& work) {
  if (const int32_t rc = AcquireTableAccess(false, false)) return rc;
  const int32_t rc = Guard(work);
  ReleaseTableAccess();
  return rc;
}

template <class F>
int32_t TkrServerBaseCursor::WriteFrame(F&& work) {
  if (const int32_t rc = CheckWriteAllowed()) return rc;
  TkrServerTransContext* context = transContext_;
  if (!context) return Refuse(krErrInvalidHandle);
  if (const int32_t rc = context->DoStartTransaction(false, false, true)) return rc;
  int32_t rc = AcquireTableAccess(true, false);
  if (rc == 0) rc = Guard(work);
  if (rc == 0) rc = context->DoCommit();
  if (rc != 0) {
    // The failure's code and text stay the answer.
    int32_t code;
    std::string text;
    krGetThreadError(code, text);
    Guard([&] { return context->DoRollback(); });
    krStoreThreadError(code, std::move(text));
  }
  return rc;
}

int32_t TkrServerBaseCursor::AutoIncGet(uint32_t& value) {
  value = 0;
  return Run([&] { return ReadBracket([&] { value = InternalAutoIncGet(); }); });
}

int32_t TkrServerBaseCursor::StreamGetNames(rtl::TStringList& list) {
  return Run([&] { return InternalStreamGetNames(list); });
}

int32_t TkrServerBaseCursor::StreamWrite(const std::string& name, rtl::TStream& stream) {
  if (readOnly_) return Refuse(refusalCode_);
  return Run([&] { return InternalStreamWrite(name, stream); });
}

int32_t TkrServerBaseCursor::StreamRead(const std::string& name, rtl::TStream& stream) {
  return Run([&] { return InternalStreamRead(name, stream); });
}

int32_t TkrServerBaseCursor::StreamDelete(const std::string& name) {
  if (readOnly_) return Refuse(refusalCode_);
  return Run([&] { return InternalStreamDelete(name); });
}

int32_t TkrServerBaseCursor::ChangePassword(const std::string& newPassword) {
  if (readOnly_) return Refuse(refusalCode_);
  return Run([&] { return InternalChangePassword(newPassword); });
}

int32_t TkrServerBaseCursor::AcquireTableAccess(bool, bool) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::CheckWriteAllowed() {
  TkrServerTransaction* transaction = Transaction();
  if (!transaction) return 0;
  const int32_t status = transaction->Status();
  return status ? Refuse(status) : 0;
}

uint32_t TkrServerBaseCursor::InternalAutoIncGet() {
  return 0;
}

int32_t TkrServerBaseCursor::InternalStreamGetNames(rtl::TStringList& list) {
  list.Clear();
  return krNotSupported();
}

int32_t TkrServerBaseCursor::InternalStreamWrite(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::InternalStreamRead(const std::string&, rtl::TStream&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::InternalStreamDelete(const std::string&) {
  return krNotSupported();
}

int32_t TkrServerBaseCursor::InternalChangePassword(const std::string&) {
  return krNotSupported();
}

// ---- TkrServerTableCursor ------------------------------------------------------------------

TkrServerTableCursor::TkrServerTableCursor(TkrServerDatabase* database, TkrServerBaseTable* table,
                                           uint32_t timeout, TkrOpenMode openMode,
                                           TkrShareMode shareMode)
    : TkrServerBaseCursor(database, timeout, openMode), table_(table), shareMode_(shareMode) {}

void TkrServerTableCursor::AfterConstruction() {
  TkrServerBaseCursor::AfterConstruction();
}

void TkrServerTableCursor::JoinTable() {
  table_->AddCursor(this);
  inTable_ = true;
}

void TkrServerTableCursor::BeforeDestruction() {
  try {
    table_->LockContainer->ReleaseCursorLocks(this);
  } catch (...) {
    HandleCurrentException();
  }
  if (linkEntry_.Link) linkEntry_.Link->DetachCursor(linkEntry_);
  TkrServerBaseCursor::BeforeDestruction();
  DetachFromTable();
}

void TkrServerTableCursor::DetachFromTable() {
  if (!inTable_) return;
  inTable_ = false;
  TkrServerRootTable* root = RootTable();
  root->UseCount.fetch_add(1);
  table_->RemoveCursor(this);
  TkrServerEngine* engine = ServerDatabase()->ServerEngine();
  const bool closeInactive = root->StorageKind == krStorageTemporary ||
                             (engine && engine->HasOption(seoCloseInactiveTables));
  if (root->Destroying() || !closeInactive || !root->CanBeFreed(false, false, 1)) {
    root->UseCount.fetch_sub(1);
    return;
  }
  TkrPadlockGuard guard(root->Folder->TablePadlock);
  root->UseCount.fetch_sub(1);
  if (root->CanBeFreed(false, false, 0)) root->Free();
}

TkrDataDictionary* TkrServerTableCursor::GetDictionary() {
  return RootTable()->Dictionary.get();
}

TkrBaseTableDescriptor* TkrServerTableCursor::GetTableDescriptor() {
  return table_->Descriptor;
}

void TkrServerTableCursor::GetTableName(std::string& name) {
  table_->GetFullName(name);
}

void TkrServerTableCursor::SetCloseRequestEvent(TkrCursorCloseRequestEvent event) {
  TkrPadlockGuard guard(table_->CursorPadlock);
  closeRequest_ = event;
}

void TkrServerTableCursor::RequestClose() {
  table_->AssertCursorPadlock();
  if (closeRequest_ && !Destroying()) closeRequest_.Code(closeRequest_.Data, this);
}

void TkrServerTableCursor::FreeCursor() {
  Free();
}

rtl::TObject* TkrServerTableCursor::LockSession() const {
  return Session();
}

int32_t TkrServerTableCursor::AcquireTableAccess(bool forWrite, bool noWait) {
  return Guard([&]() -> int32_t {
    TkrServerTransaction* transaction = Transaction();
    if (!transaction) {
      if (forWrite) return Refuse(krErrNoTransaction);
      if (shareMode_ != krShareExclusive) {
        RootTable()->Portal.BeginRead();
        ++portalReads_;
      }
      return 0;
    }
    TkrLockFailureReason& reason = LockFailureReason();
    reason.Clear();
    TkrServerTransactionLevelTableLink* link = nullptr;
    const int32_t rc = TkrServerTransactionLevelTableLink::Acquire(transaction, RootTable(),
                                                                   forWrite, noWait, &reason, link);
    if (rc != 0) return reason.Count() > 0 ? krLockErrorReport(rc, reason) : Refuse(rc);
    if (linkEntry_.Link != link) {
      if (linkEntry_.Link) linkEntry_.Link->DetachCursor(linkEntry_);
      link->AttachCursor(linkEntry_);
    }
    return 0;
  });
}

void TkrServerTableCursor::ReleaseTableAccess() {
  if (portalReads_ == 0) return;
  --portalReads_;
  RootTable()->Portal.EndRead();
}

int32_t TkrServerTableCursor::CheckWriteAllowed() {
  TkrServerTransaction* transaction = Transaction();
  if (transaction && transaction->IsSnapshot()) {
    const TkrBaseFile* main = RootTable()->MainFile;
    if (!main || !main->InMemory()) return Refuse(krErrReadOnlyTable);
  }
  return TkrServerBaseCursor::CheckWriteAllowed();
}

uint32_t TkrServerTableCursor::InternalAutoIncGet() {
  return table_->AutoIncEngine ? table_->AutoIncEngine->AutoIncGet(Transaction()) : 0;
}

int32_t TkrServerTableCursor::InternalStreamGetNames(rtl::TStringList& list) {
  list.Clear();
  return ReadBracket(
      [&] { return RootTable()->StreamEngine->StreamGetNames(Transaction(), list); });
}

int32_t TkrServerTableCursor::InternalStreamWrite(const std::string& name, rtl::TStream& stream) {
  return WriteFrame(
      [&] { return RootTable()->StreamEngine->StreamWrite(Transaction(), name, stream); });
}

int32_t TkrServerTableCursor::InternalStreamRead(const std::string& name, rtl::TStream& stream) {
  return ReadBracket(
      [&] { return RootTable()->StreamEngine->StreamRead(Transaction(), name, stream); });
}

int32_t TkrServerTableCursor::InternalStreamDelete(const std::string& name) {
  return WriteFrame([&] { return RootTable()->StreamEngine->StreamDelete(Transaction(), name); });
}

int32_t TkrServerTableCursor::InternalChangePassword(const std::string& newPassword) {
  return WriteFrame([&] { return RootTable()->ChangeFilePasswords(Transaction(), newPassword); });
}

int32_t TkrServerTableCursor::AddIndex(TkrIndexDescriptor*, bool) {
  return krNotSupported();
}

int32_t TkrServerTableCursor::DropIndex(const std::string&, int32_t) {
  return krNotSupported();
}

}  // namespace kr
