#include "engine/storage/krsrIndexEngineBase.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krsrIndexEngineBase";
}

TkrBaseIndexHeaderAccess::TkrBaseIndexHeaderAccess(TkrBaseTransaction* transaction,
                                                   TkrBaseIndexEngine* indexEngine, bool forWrite,
                                                   bool indexForWrite, int32_t fieldCount,
                                                   int32_t partialLength)
    : Transaction(transaction),
      ForWrite(forWrite),
      IndexForWrite(indexForWrite),
      OwnerID(indexEngine && indexEngine->BlockAccess ? indexEngine->BlockAccess->BlockOwnerID : 0),
      IndexEngine(indexEngine),
      FieldCount(fieldCount),
      PartialLength(partialLength) {}

TkrBaseFileHeaderAccess* TkrBaseIndexHeaderAccess::FileHeaderAccess() {
  if (!FileHeaderAccess_) {
    if (!IndexEngine || !IndexEngine->BlockAccess)
      rtl::AssertFailed(kUnit, "index header access without block access", __LINE__);
    FileHeaderAccess_.reset(IndexEngine->BlockAccess->HeaderAccess(Transaction, ForWrite));
  }
  return FileHeaderAccess_.get();
}

uint8_t* TkrBaseIndexHeaderAccess::AllocateBlock(TkrBlockReleaser& releaser) {
  return FileHeaderAccess()->AllocateBlock(Transaction, OwnerID, releaser);
}

void TkrBaseIndexHeaderAccess::FreeBlock(uint8_t* block) {
  FileHeaderAccess()->FreeBlock(Transaction, block);
}

TkrBaseIndexPath::TkrBaseIndexPath(TkrBaseIndexEngine* indexEngine) : IndexEngine(indexEngine) {
  if (IndexEngine) Key = IndexEngine->KeyEngine->KeyAlloc();
}

TkrBaseIndexPath::~TkrBaseIndexPath() {
  if (IndexEngine && Key) IndexEngine->KeyEngine->KeyFree(Key);
}

void TkrBaseIndexPath::Assign(const TkrBaseIndexPath& source) {
  if (source.IndexEngine != IndexEngine)
    rtl::AssertFailed(kUnit, "path of another index assigned", __LINE__);
  RefNr = source.RefNr;
  Position = source.Position;
  KeyIsValid = source.KeyIsValid;
  if (KeyIsValid && Key) IndexEngine->KeyEngine->KeyCopy(source.Key, Key);
  Deleted = source.Deleted;
}

void TkrBaseIndexPath::Clear() {
  RefNr = 0;
  KeyIsValid = false;
  Position = ippUnknown;
  Deleted = false;
}

int32_t TkrBaseIndexPath::PositionError() const {
  if (Deleted) return krErrRecordDeleted;
  switch (Position) {
    case ippBof:
      return krErrBof;
    case ippOnKey:
      return 0;
    case ippEof:
      return krErrEof;
    default:
      return krErrNoCurrentRecord;
  }
}

TkrBaseIndexEngine::TkrBaseIndexEngine(TkrBaseKeyEngine* keyEngine, TkrBlockAccess* blockAccess,
                                       int32_t indexNumber, std::string_view indexName,
                                       uint8_t duplicatesMode, bool isRefKey)
    : KeyEngine(keyEngine),
      BlockAccess(blockAccess),
      IndexNumber(indexNumber),
      IndexName(indexName),
      AllowDups(duplicatesMode != 0),
      DupsOnlyWithNull(duplicatesMode == 1),
      IsRefKey(isRefKey) {
  if (duplicatesMode == 1 && !keyEngine->KeyDescriptor()->KeyCanBeNull()) {
    AllowDups = false;
    DupsOnlyWithNull = false;
  }
}

}  // namespace kr
