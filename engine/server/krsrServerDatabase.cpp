#include "engine/server/krsrServerDatabase.h"

#include <utility>

#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"

namespace kr {

TkrServerDatabase::TkrServerDatabase(TkrServerSession* session,
                                     TkrAbstractTransContext* transContext, std::string aliasName,
                                     TkrServerFolder* folder, uint32_t timeout,
                                     TkrOpenMode openMode, TkrShareMode shareMode)
    : TkrAbstractDatabase(session, transContext, timeout),
      engine_(session->ServerEngine()),
      aliasName_(std::move(aliasName)),
      folder_(folder),
      openMode_(openMode),
      shareMode_(shareMode) {
  if (TkrBufferManager* cache = engine_ ? engine_->BufferManager() : nullptr)
    lastSeenTransactionNumber_ = cache->LastTransactionNumber();
}

void TkrServerDatabase::AfterConstruction() {
  TkrAbstractDatabase::AfterConstruction();
  RegisterInFolder();
}

void TkrServerDatabase::BeforeDestruction() {
  TkrAbstractDatabase::BeforeDestruction();
  UnregisterFromFolder();
}

TkrServerDatabase::~TkrServerDatabase() {
  // What BeforeDestruction did not reach.
  if (folder_ && folderLink_.Linked) folder_->UnlinkDatabase(folderLink_);
}

int32_t TkrServerDatabase::GetPath(std::string& path) {
  path = folder_->Path;
  return 0;
}

void TkrServerDatabase::RegisterInFolder() {
  folder_->LinkDatabase(folderLink_, this);
  folder_->RecoverJournals(&aliasName_);
}

void TkrServerDatabase::UnregisterFromFolder() {
  TkrServerFolder* folder = folder_;
  if (!folder || !folderLink_.Linked) return;
  TkrPadlock& folders = folder->Engine->FolderPadlock();
  const auto insideFolder = [folder] {
    return folder->DatabasePadlock.LockedByCurrentThread() ||
           folder->TablePadlock.LockedByCurrentThread();
  };
  const bool closeInactive = engine_ && engine_->HasOption(seoCloseInactiveFolders) &&
                             (folders.LockedByCurrentThread() || !insideFolder());
  if (!closeInactive) {
    folder->UnlinkDatabase(folderLink_);
    return;
  }
  // The engine's folder padlock first: no other thread can free the folder meanwhile, and
  // no opener can hold the folder's database padlock while waiting for it.
  TkrPadlockGuard guard(folders);
  folder->UnlinkDatabase(folderLink_);
  if (insideFolder()) return;
  if (folder->CanClose(false, false)) folder->Free();
}

}  // namespace kr
