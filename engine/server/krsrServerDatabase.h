// The embedded engine's databases and transaction contexts: a database is one opening of a
// folder by a session, registered with its folder while it lives; a transaction context
// holds the session's current transaction.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/server/krsrServerFolder.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrServerEngine;
class TkrServerSession;

// ---- TkrServerTransContext -----------------------------------------------------------------

class TkrServerTransContext : public TkrAbstractTransContext {
  RTL_CLASS(TkrServerTransContext, TkrAbstractTransContext)
 public:
  TkrServerTransContext(TkrAbstractSession* session, uint32_t timeout)
      : TkrAbstractTransContext(session, timeout) {}

  // Guards the current transaction reference.
  TkrPadlock& Padlock() { return padlock_; }

 private:
  TkrPadlock padlock_;
};

// ---- TkrServerDatabase ---------------------------------------------------------------------

class TkrServerDatabase : public TkrAbstractDatabase {
  RTL_CLASS(TkrServerDatabase, TkrAbstractDatabase)
 public:
  // openMode is the effective one (0 or 2). A null transContext gives the database a
  // context of its own.
  TkrServerDatabase(TkrServerSession* session, TkrAbstractTransContext* transContext,
                    std::string aliasName, TkrServerFolder* folder, uint32_t timeout,
                    TkrOpenMode openMode, TkrShareMode shareMode);
  // The abstract construction, then RegisterInFolder.
  void AfterConstruction() override;
  // The abstract destruction (statements, cursors, the own context), then
  // UnregisterFromFolder.
  void BeforeDestruction() override;
  ~TkrServerDatabase() override;

  TkrServerEngine* ServerEngine() const { return engine_; }
  // Empty when opened by path.
  const std::string& AliasName() const { return aliasName_; }
  TkrServerFolder* Folder() const { return folder_; }
  TkrOpenMode OpenMode() const { return openMode_; }
  TkrShareMode ShareMode() const { return shareMode_; }
  // The block cache's transaction number when the database was made.
  uint64_t LastSeenTransactionNumber() const { return lastSeenTransactionNumber_; }

  // The folder path (with its trailing separator, or the in-memory name); no deadline, no
  // lock.
  int32_t GetPath(std::string& path) override;

  // Joins the newest end of the folder's database list, then has the folder recover the
  // journals left in it (once per folder).
  void RegisterInFolder();
  // Leaves the folder's list. With seoCloseInactiveFolders a folder left without databases
  // that can close is freed. The locks are taken in the layer's order: the engine's folder
  // padlock, then the folder's database padlock; a thread inside the folder's own padlocks
  // (an opener still using the folder) leaves the folder open.
  void UnregisterFromFolder();

 private:
  TkrServerEngine* engine_;
  std::string aliasName_;
  TkrServerFolder* folder_;
  TkrFolderDatabaseLink folderLink_;
  TkrOpenMode openMode_;
  TkrShareMode shareMode_;
  uint64_t lastSeenTransactionNumber_ = 0;
};

}  // namespace kr
