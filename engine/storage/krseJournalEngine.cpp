#include "engine/storage/krseJournalEngine.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "engine/storage/krsdJournalLayout.h"
#include "engine/storage/krsrFileHandling.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

std::atomic<TkrJournalRecoveryCallback> gkrJournalRecoveryCallback{nullptr};
std::atomic<TkrJournalEngineClass> gkrJournalEngineClass{nullptr};

namespace {

constexpr const char* kUnit = "krseJournalEngine";

// What a table's header tells, and a file's first bytes when there is no header yet.
constexpr uint32_t kHeaderProbeSize = 4096;

[[noreturn]] void RaiseNotJournal(std::string_view fileName) {
  throw Ekr1xJournalEngineException(
      krErrCannotOpenFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
      {fileName});
}

[[noreturn]] void RaiseCorrupt(std::string_view journal, uint64_t offset, std::string_view what,
                               rtl::ArrayOfConst args = {}) {
  throw Ekr1xJournalEngineException(
      krErrCannotOpenFile, "Journal \"%s\" is corrupt at offset %d: %s",
      {journal, static_cast<int64_t>(offset), rtl::Format(what, args)});
}

[[noreturn]] void RaiseShort(std::string_view journal, uint32_t count) {
  throw Ekr1xJournalEngineException(
      krErrReadFailure, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
      {journal, count});
}

std::string FolderOf(std::string_view fileName) {
  std::string folder = os::ExtractFileDir(fileName);
  return folder.empty() ? std::string(".") : folder;
}

void RaiseFileManagement(const char* what, const std::string& name) {
  krOSErrorExceptionFmt(EkrFileManagementException::StaticClassInfo(), krErrDeleteFile,
                        "%s (\"%s\")", {what, name})
      ->Raise();
}

// Deletes the file and syncs its folder, so the deletion survives a power loss; failures
// are raised.
void DeleteDurably(const std::string& fileName) {
  if (!os::DeleteFile(fileName)) RaiseFileManagement("DeleteFile", fileName);
  if (!os::SyncDirectory(FolderOf(fileName)))
    krOSErrorExceptionFmt(Ekr1xJournalEngineException::StaticClassInfo(), krErrOSError,
                          "SyncDirectory (\"%s\")", {FolderOf(fileName)})
        ->Raise();
}

// The journals of a folder in the order of their transaction numbers (other names after
// them, by name).
std::vector<std::string> JournalNames(const std::string& folder) {
  struct TEntry {
    bool numbered;
    uint64_t number;
    std::string name;
  };
  std::vector<TEntry> entries;
  os::WIN32_FIND_DATA data;
  const os::HANDLE search =
      os::FindFirstFile(folder + "*." + std::string(krJournalExtension), data);
  if (search != os::INVALID_HANDLE_VALUE) {
    do {
      if (data.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::string& name = data.cFileName;
      const std::string stem = name.substr(0, name.size() - krJournalExtension.size() - 1);
      uint64_t number = 0;
      const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
      entries.push_back(TEntry{
          ec == std::errc() && end == stem.data() + stem.size() && !stem.empty(), number, name});
    } while (os::FindNextFile(search, data));
    os::FindClose(search);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    if (a.numbered != b.numbered) return a.numbered;
    return a.numbered ? a.number < b.number : a.name < b.name;
  });
  std::vector<std::string> names;
  for (const TEntry& e : entries) names.push_back(folder + e.name);
  return names;
}

void ShowException() {
  if (rtl::TApplicationHandleException handler = rtl::ApplicationHandleException())
    handler(nullptr);
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// What the first bytes of a journal file say.
enum class THeaderState { Complete, Incomplete, Foreign };

// A journal whose header is complete is applied; one whose header is not yet complete, or
// never reached the disk (shorter than a header, or zeros where it belongs), is
// discarded; anything else is not a journal.
THeaderState HeaderState(const uint8_t* header, uint32_t read) {
  const uint32_t tagBytes = std::min<uint32_t>(read, 4);
  if (AllZero(header, read)) return THeaderState::Incomplete;
  if (std::memcmp(header, krTagJournalHeader, tagBytes) != 0) return THeaderState::Foreign;
  if (read <= krjhComplete || header[krjhComplete] == 0) return THeaderState::Incomplete;
  if (read < krjhSize || header[krjhComplete] != krjhCompleteFlag) return THeaderState::Foreign;
  return THeaderState::Complete;
}

// ---- Checking a journal before it is applied -------------------------------------------

// A table file a journal writes, open for writing.
struct TJournalTable {
  rtl::Owned<TkrBaseFile> file;
  TkrHeaderSignature signature = 0;
  uint8_t sizeCode = 0;
  // Whole blocks in the file when recovery began, and the after images beyond them.
  uint64_t blocks = 0;
  std::set<uint32_t> addedBlocks;
};

// A record that passed its checks.
struct TJournalRecord {
  uint64_t offset;  // of the record in the journal
  uint32_t blockNumber;
  uint8_t sizeCode;
  bool beforeImage;
  TJournalTable* table;
};

class TJournalCheck {
 public:
  TJournalCheck(TkrBaseFile& journal, std::string folder)
      : journal_(journal), folder_(std::move(folder)) {}

  // Reads and checks every record; the tables they name are left open for writing.
  void Run() {
    const uint64_t size = journal_.GetSize();
    for (uint64_t at = krjhSize; at < size;) {
      if (size - at < krjbSize) RaiseShort(journal_.FileName, krjbSize);
      uint8_t record[krjbSize];
      journal_.ReadExactAt(krjbSize, record, at);
      const uint8_t sizeCode = record[krjbSizeCode];
      const uint8_t flag = record[krjbImageFlag];
      const uint8_t nameLength = record[krjbFileName];
      if (!rtl::HasTag(record, krTagJournalRecord))
        RaiseCorrupt(journal_.FileName, at, "no record");
      if (sizeCode > krMaxFileBlockSizeCode)
        RaiseCorrupt(journal_.FileName, at, "block size code %d", {sizeCode});
      if (flag != krjbBeforeImage && flag != krjbAfterImage)
        RaiseCorrupt(journal_.FileName, at, "image flag %d", {flag});
      if (!AllZero(record + krjbReserved, 2))
        RaiseCorrupt(journal_.FileName, at, "reserved bytes set");
      if (nameLength == 0) RaiseCorrupt(journal_.FileName, at, "no file name");
      const uint32_t imageSize = krBlockSizeOfCode(sizeCode);
      if (size - at - krjbSize < imageSize) RaiseShort(journal_.FileName, imageSize);
      const std::string_view name(reinterpret_cast<const char*>(record + krjbFileName + 1),
                                  nameLength);
      TJournalTable& table = Table(name, at);
      if (table.sizeCode != sizeCode)
        RaiseCorrupt(journal_.FileName, at, "block size code %d for \"%s\" of block size code %d",
                     {sizeCode, table.file->FileName, table.sizeCode});
      const TJournalRecord r{at, rtl::GetU32(record + krjbBlockNumber), sizeCode,
                             flag == krjbBeforeImage, &table};
      if (!r.beforeImage && r.blockNumber >= table.blocks) table.addedBlocks.insert(r.blockNumber);
      records_.push_back(r);
      at += krjbSize + imageSize;
    }
    std::vector<uint8_t> image(krMaxBlockSize);
    for (const TJournalRecord& r : records_) {
      const TJournalTable& table = *r.table;
      // A before image restores a block the table has; an after image may add blocks,
      // no more than the journal itself brings.
      const uint64_t limit = r.beforeImage ? table.blocks : table.blocks + table.addedBlocks.size();
      if (r.blockNumber >= limit)
        RaiseCorrupt(journal_.FileName, r.offset, "block %d beyond the end of \"%s\" (%d blocks)",
                     {r.blockNumber, table.file->FileName, static_cast<int64_t>(table.blocks)});
      if (r.blockNumber == 0) {
        journal_.ReadExactAt(krBlockSizeOfCode(r.sizeCode), image.data(), r.offset + krjbSize);
        CheckHeaderImage(image.data(), table, r.offset);
      }
    }
  }

  const std::vector<TJournalRecord>& Records() const { return records_; }
  std::map<std::string, TJournalTable>& Tables() { return tables_; }

 private:
  // The table the stored name stands for: the file of that name in the journal's folder.
  TJournalTable& Table(std::string_view storedName, uint64_t at) {
    const std::string name = os::ExtractFileName(storedName);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
      RaiseCorrupt(journal_.FileName, at, "file name \"%s\"", {storedName});
    // Every record of a table names it alike: its file is found on the disk once.
    if (const auto known = paths_.find(name); known != paths_.end())
      return tables_.at(known->second);
    const std::string path = os::ResolveFileNameCase(folder_ + name);
    auto found = tables_.find(path);
    if (found != tables_.end()) {
      paths_.emplace(name, path);
      return found->second;
    }
    if (!os::FileExists(path))
      RaiseCorrupt(journal_.FileName, at, "no table \"%s\" in the journal's folder", {name});
    TJournalTable table;
    table.file = TkrBaseFile::CreateForPath(path, false, nullptr);
    table.file->Open(2, 0, false, false);
    if (table.file->AccessMode == 0)
      RaiseCorrupt(journal_.FileName, at, "table \"%s\" is read-only", {path});
    std::vector<uint8_t> header(krMaxBlockSize, 0);
    const uint32_t read = table.file->ReadAt(kHeaderProbeSize, header.data(), 0);
    if (read < 4) RaiseNotTable(path, at);
    table.signature = krReadHeaderSignature(header.data());
    table.sizeCode = HeaderSizeCode(header.data(), path, at);
    table.blocks = table.file->GetSize() >> krBlockShiftOfCode(table.sizeCode);
    paths_.emplace(name, path);
    return tables_.emplace(path, std::move(table)).first->second;
  }

  [[noreturn]] void RaiseNotTable(const std::string& path, uint64_t at) {
    RaiseCorrupt(journal_.FileName, at, "\"%s\" is not a table file", {path});
  }

  // The block size code of a header, read by its registered format; a header of no
  // registered format, or one its format refuses, is no table's.
  uint8_t HeaderSizeCode(uint8_t* header, const std::string& path, uint64_t at) {
    rtl::Owned<TkrBaseFile> probe = TkrBaseFile::CreateForPath(path, false, nullptr);
    try {
      TkrBaseFileHeaderAccessFactory::CreateForSignature(0, header, *probe);
    } catch (const rtl::Exception&) {
      RaiseNotTable(path, at);
    }
    if (probe->BlockSizeCode > krMaxFileBlockSizeCode) RaiseNotTable(path, at);
    return probe->BlockSizeCode;
  }

  // An image of block 0 must be a header of the table's own format and block size.
  void CheckHeaderImage(uint8_t* image, const TJournalTable& table, uint64_t at) {
    if (krReadHeaderSignature(image) != table.signature ||
        HeaderSizeCode(image, table.file->FileName, at) != table.sizeCode)
      RaiseCorrupt(journal_.FileName, at, "the header image is not one of \"%s\"",
                   {table.file->FileName});
  }

  TkrBaseFile& journal_;
  std::string folder_;
  std::map<std::string, TJournalTable> tables_;
  // Stored file names already found, to their paths.
  std::map<std::string, std::string> paths_;
  std::vector<TJournalRecord> records_;
};

}  // namespace

std::string krJournalFileName(std::string_view folder, uint64_t transactionNumber) {
  return krPathJoin(folder,
                    rtl::UIntToStr(transactionNumber) + "." + std::string(krJournalExtension));
}

// ---- Tkr1xJournalEngine
// ---------------------------------------------------------------------------

Tkr1xJournalEngine::Tkr1xJournalEngine(std::string_view fileName)
    : TkrBaseJournalEngine(fileName) {}

Tkr1xJournalEngine::~Tkr1xJournalEngine() {
  try {
    CloseFile();
  } catch (...) {
  }
  if (!abandoned_ && !FileName.empty() && os::FileExists(FileName)) {
    if (os::DeleteFile(FileName)) os::SyncDirectory(FolderOf(FileName));
  }
}

TkrJournalKind Tkr1xJournalEngine::Kind() const {
  return static_cast<TkrJournalEngineClass>(ClassType())->JournalKind();
}

void Tkr1xJournalEngine::CloseFile() {
  // Records not written belong to a journal that was never completed.
  pending_.clear();
  if (!JournalBlockFile) return;
  rtl::Owned<TkrBaseFile> file = std::move(JournalBlockFile);
  if (file->IsOpen()) file->Close();
}

void Tkr1xJournalEngine::WritePending() {
  if (pending_.empty()) return;
  JournalBlockFile->WriteExactAt(static_cast<uint32_t>(pending_.size()), pending_.data(),
                                 pendingPosition_);
  pending_.clear();
}

void Tkr1xJournalEngine::FlushFile() {
  // With nothing queued this is the file's flush to the disk.
  JournalBlockFile->WriteDirtyBlocks(true, nullptr);
}

void Tkr1xJournalEngine::BeginJournal() {
  RTL_ASSERT(kUnit, !JournalBlockFile || !JournalBlockFile->IsOpen());
  abandoned_ = false;
  JournalBlockFile = TkrBaseFile::CreateForPath(FileName, false, nullptr);
  // Creating the file syncs its folder: the journal's name is on the disk before any
  // table block can be written, so recovery finds the journal of a torn commit.
  JournalBlockFile->Open(2, 0, false, true);
  writePosition_ = krjhSize;
  WriteJournalHeader(false);
}

void Tkr1xJournalEngine::WriteJournalHeader(bool complete) {
  RTL_ASSERT(kUnit, JournalBlockFile && JournalBlockFile->IsOpen());
  // The records are on the disk before the flag that says the journal is complete, so a
  // complete journal never holds an image that was lost.
  WritePending();
  if (complete) FlushFile();
  uint8_t header[krjhSize] = {};
  rtl::PutTag(header, krTagJournalHeader);
  header[krjhComplete] = complete ? krjhCompleteFlag : 0;
  rtl::PutU32(header + krjhKind, Kind());
  JournalBlockFile->WriteExactAt(krjhSize, header, 0);
  // The complete flag is on the disk before any table block is written: a torn table is
  // always repaired. An incomplete journal is discarded unapplied, so its header needs
  // no sync of its own.
  if (complete) FlushFile();
}

void Tkr1xJournalEngine::WriteJournalRecord(TkrReadOnlyBlock* block,
                                            TkrBaseTransaction* transaction, uint8_t blockSizeCode,
                                            bool beforeImage) {
  TkrBufferManager* bm = transaction->BufferManager;
  const uint8_t* image = beforeImage ? bm->CommittedImage(block) : bm->TransactionImage(block);
  if (!image) return;
  TkrBaseFile& table = *block->File;
  if (table.FileName.size() > 255)
    throw Ekr1xJournalEngineException(krErrCannotOpenFile,
                                      "The name of file \"%s\" is too long to be journaled",
                                      {table.FileName});
  uint8_t record[krjbSize] = {};
  rtl::PutTag(record, krTagJournalRecord);
  rtl::PutU32(record + krjbBlockNumber, block->BlockNumber);
  record[krjbSizeCode] = blockSizeCode;
  record[krjbImageFlag] = beforeImage ? krjbBeforeImage : krjbAfterImage;
  record[krjbFileName] = static_cast<uint8_t>(table.FileName.size());
  std::memcpy(record + krjbFileName + 1, table.FileName.data(), table.FileName.size());
  const uint32_t size = krBlockSizeOfCode(blockSizeCode);
  std::vector<uint8_t> encrypted;
  if (table.EncryptionEngine && block->BlockNumber != 0) {
    encrypted.resize(size);
    table.EncryptionEngine->EncryptBlock(
        image, encrypted.data(), size,
        uint64_t{block->BlockNumber} << krBlockShiftOfCode(blockSizeCode));
    image = encrypted.data();
  }
  if (pending_.empty()) {
    pending_.reserve(kRecordWriteSize + krjbSize + krMaxBlockSize);
    pendingPosition_ = writePosition_;
  }
  pending_.insert(pending_.end(), record, record + krjbSize);
  pending_.insert(pending_.end(), image, image + size);
  writePosition_ += krjbSize + size;
  if (pending_.size() >= kRecordWriteSize) WritePending();
}

void Tkr1xJournalEngine::JournalBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block) {
  RTL_ASSERT(kUnit, JournalBlockFile && JournalBlockFile->IsOpen());
  const TkrJournalKind kind = Kind();
  const uint8_t sizeCode = block->File->BlockSizeCode;
  if (kind == krjkBeforeAndAfterImages || kind == krjkBeforeImagesOnly)
    WriteJournalRecord(block, transaction, sizeCode, true);
  if (kind == krjkBeforeAndAfterImages || kind == krjkAfterImagesOnly)
    WriteJournalRecord(block, transaction, sizeCode, false);
}

void Tkr1xJournalEngine::EndJournal() {
  WriteJournalHeader(true);
}

void Tkr1xJournalEngine::Finish() {
  CloseFile();
  // The deletion is on the disk before the commit is reported: a complete journal that
  // came back after a power loss would undo the committed transaction (before images) or
  // write its images over later commits (after images).
  if (os::FileExists(FileName)) DeleteDurably(FileName);
  abandoned_ = true;  // nothing left to delete
}

void Tkr1xJournalEngine::Abandon() {
  abandoned_ = true;
  try {
    CloseFile();
  } catch (...) {
  }
}

void Tkr1xJournalEngine::ApplyJournal(TkrBaseFile& journalBlockFile, bool afterImages) {
  TJournalCheck check(journalBlockFile,
                      os::IncludeTrailingPathDelimiter(FolderOf(journalBlockFile.FileName)));
  check.Run();
  std::vector<uint8_t> image(krMaxBlockSize);
  for (const TJournalRecord& r : check.Records()) {
    if (r.beforeImage == afterImages) continue;
    const uint32_t size = krBlockSizeOfCode(r.sizeCode);
    journalBlockFile.ReadExactAt(size, image.data(), r.offset + krjbSize);
    r.table->file->WriteExactAt(size, image.data(),
                                uint64_t{r.blockNumber} << krBlockShiftOfCode(r.sizeCode));
  }
  // The images are on the disk before the journal that holds them is deleted.
  for (auto& [name, table] : check.Tables()) {
    table.file->WriteDirtyBlocks(true, nullptr);
    table.file->Close();
  }
}

void Tkr1xJournalEngine::RecoverJournals(const TkrJournalEngineClassInfo* self,
                                         std::string_view folder, void* context) {
  const std::string dir = os::IncludeTrailingPathDelimiter(folder);
  if (!os::DirectoryExists(dir)) throw Ekr1xJournalEngineException(krErrFolderMissing);
  const TkrJournalRecoveryCallback callback = gkrJournalRecoveryCallback.load();
  for (const std::string& journalName : JournalNames(dir)) {
    bool applyFailed = false;
    try {
      rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(journalName, false, nullptr);
      file->Open(0, 0, false, false);
      uint8_t header[krjhSize] = {};
      const uint32_t read = file->ReadAt(krjhSize, header, 0);
      const THeaderState state = HeaderState(header, read);
      if (state == THeaderState::Foreign) RaiseNotJournal(journalName);
      if (state == THeaderState::Complete) {
        const uint32_t stored = rtl::GetU32(header + krjhKind);
        if (!AllZero(header + krjhReserved, 3) || stored > krjkBeforeImagesOnly)
          RaiseNotJournal(journalName);
        bool forward;
        if (stored == krjkAfterImagesOnly)
          forward = true;
        else if (stored == krjkBeforeImagesOnly)
          forward = false;
        else if (self->JournalKind() == krjkAfterImagesOnly)
          forward = true;
        else if (self->JournalKind() == krjkBeforeImagesOnly)
          forward = false;
        else
          forward = callback ? callback(krjrAskDirection, context, dir, "", journalName) : true;
        rtl::Owned<TkrBaseJournalEngine> engine = self->Create(journalName);
        try {
          static_cast<Tkr1xJournalEngine&>(*engine).ApplyJournal(*file, forward);
        } catch (...) {
          engine->Abandon();
          applyFailed = true;
          if (!callback) {
            ShowException();
            throw;
          }
          std::string message;
          try {
            throw;
          } catch (const std::exception& e) {
            message = e.what();
          } catch (...) {
          }
          callback(krjrApplyFailed, context, dir, message, journalName);
          ShowException();
          throw rtl::EAbort("Operation aborted");
        }
        engine->Abandon();
        file->Close();
        file.reset();
        DeleteDurably(journalName);
      } else {
        if (callback) callback(krjrIncompleteDiscarded, context, dir, "", journalName);
        file->Close();
        file.reset();
        // No sync: should the journal come back after a power loss, it is still
        // incomplete and is discarded again.
        if (!os::DeleteFile(journalName)) RaiseFileManagement("DeleteFile", journalName);
      }
    } catch (const rtl::EAbort&) {
      throw;
    } catch (...) {
      if (applyFailed || !callback) throw;
      std::string message;
      try {
        throw;
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      callback(krjrOtherError, context, dir, message, journalName);
    }
  }
}

// ---- Unit
// ------------------------------------------------------------------------------------------

void krseJournalEngine_Initialize() {
  rtl::RegisterClass(Tkr1xJournalEngine::StaticClassInfo());
  rtl::RegisterClass(Tkr1xCommitJournalEngine::StaticClassInfo());
  rtl::RegisterClass(Tkr1xRollbackJournalEngine::StaticClassInfo());
  TkrJournalEngineClass expected = nullptr;
  gkrJournalEngineClass.compare_exchange_strong(expected,
                                                Tkr1xRollbackJournalEngine::StaticClassInfo());
}

void krseJournalEngine_Finalize() {
  for (TkrJournalEngineClass cls :
       {static_cast<TkrJournalEngineClass>(Tkr1xJournalEngine::StaticClassInfo()),
        static_cast<TkrJournalEngineClass>(Tkr1xCommitJournalEngine::StaticClassInfo()),
        static_cast<TkrJournalEngineClass>(Tkr1xRollbackJournalEngine::StaticClassInfo())}) {
    TkrJournalEngineClass expected = cls;
    gkrJournalEngineClass.compare_exchange_strong(expected, nullptr);
    rtl::UnRegisterClass(cls);
  }
}

}  // namespace kr
