#include "engine/storage/krseJournalEngine.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "engine/storage/krsrFileHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

std::atomic<TkrJournalRecoveryCallback> gkrJournalRecoveryCallback{nullptr};
std::atomic<TkrJournalEngineClass> gkrJournalEngineClass{nullptr};

namespace {

constexpr const char* kUnit = "krseJournalEngine";
constexpr int32_t kErrFolderMissing = 10018;
constexpr int32_t kErrNotKarviFile = 9992;
constexpr int32_t kErrFileRead = 9217;
constexpr uint8_t kComplete = 255;
constexpr uint8_t kBeforeImage = 255;
constexpr uint8_t kAfterImage = 0;
constexpr size_t kNameOffset = 12;

void PutDWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetDWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

[[noreturn]] void RaiseNotJournal(std::string_view fileName) {
  throw Ekr1xJournalEngineException(
      kErrNotKarviFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
      {fileName});
}

std::string FolderOf(std::string_view fileName) {
  std::string folder = os::ExtractFileDir(fileName);
  return folder.empty() ? std::string(".") : folder;
}

// Deletes the file and makes that durable; failures are raised.
void DeleteDurably(const std::string& fileName) {
  if (!os::DeleteFile(fileName))
    krOSErrorExceptionFmt(EkrFileManagementException::StaticClassInfo(), krErrDeleteFile,
                          "DeleteFile (\"%s\")", {fileName})
        ->Raise();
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
  if (!JournalBlockFile) return;
  rtl::Owned<TkrBaseFile> file = std::move(JournalBlockFile);
  if (file->IsOpen()) file->Close();
}

void Tkr1xJournalEngine::FlushFile() {
  // With nothing queued this is the file's flush to the disk.
  JournalBlockFile->WriteDirtyBlocks(true, nullptr);
}

void Tkr1xJournalEngine::BeginJournal() {
  RTL_ASSERT(kUnit, !JournalBlockFile || !JournalBlockFile->IsOpen());
  abandoned_ = false;
  JournalBlockFile = TkrBaseFile::CreateForPath(FileName, false, nullptr);
  // Created with its folder synced; the writes are made durable at the header writes.
  JournalBlockFile->Open(2, 0, false, true);
  writePosition_ = krJournalHeaderSize;
  WriteJournalHeader(false);
}

void Tkr1xJournalEngine::WriteJournalHeader(bool complete) {
  RTL_ASSERT(kUnit, JournalBlockFile && JournalBlockFile->IsOpen());
  // The records are on the disk before the flag that says the journal is complete.
  if (complete) FlushFile();
  uint8_t header[krJournalHeaderSize] = {'K', 'R', 'J', 'H'};
  header[4] = complete ? kComplete : 0;
  PutDWord(header + 8, Kind());
  JournalBlockFile->WriteExactAt(krJournalHeaderSize, header, 0);
  FlushFile();
}

void Tkr1xJournalEngine::WriteJournalRecord(TkrReadOnlyBlock* block,
                                            TkrBaseTransaction* transaction, uint8_t blockSizeCode,
                                            bool beforeImage) {
  TkrBufferManager* bm = transaction->BufferManager;
  const uint8_t* image = beforeImage ? bm->CommittedImage(block) : bm->TransactionImage(block);
  if (!image) return;
  TkrBaseFile& table = *block->File;
  if (table.FileName.size() > 255)
    throw Ekr1xJournalEngineException(
        kErrNotKarviFile, "The name of file \"%s\" is too long to be journaled", {table.FileName});
  uint8_t record[krJournalRecordSize] = {'K', 'R', 'J', 'R'};
  PutDWord(record + 4, block->BlockNumber);
  record[8] = blockSizeCode;
  record[9] = beforeImage ? kBeforeImage : kAfterImage;
  record[kNameOffset] = static_cast<uint8_t>(table.FileName.size());
  std::memcpy(record + kNameOffset + 1, table.FileName.data(), table.FileName.size());
  const uint32_t size = krBlockSizeOfCode(blockSizeCode);
  std::vector<uint8_t> encrypted;
  if (table.EncryptionEngine && block->BlockNumber != 0) {
    encrypted.resize(size);
    table.EncryptionEngine->EncryptBlock(
        image, encrypted.data(), size,
        uint64_t{block->BlockNumber} << krBlockShiftOfCode(blockSizeCode));
    image = encrypted.data();
  }
  JournalBlockFile->WriteExactAt(krJournalRecordSize, record, writePosition_);
  JournalBlockFile->WriteExactAt(size, image, writePosition_ + krJournalRecordSize);
  writePosition_ += krJournalRecordSize + size;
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
  std::vector<uint8_t> image(krMaxBlockSize);
  rtl::Owned<TkrBaseFile> table;
  for (;;) {
    uint8_t record[krJournalRecordSize];
    const uint32_t read = journalBlockFile.Read(krJournalRecordSize, record);
    if (read == 0) break;
    if (read != krJournalRecordSize)
      throw Ekr1xJournalEngineException(
          kErrFileRead, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
          {journalBlockFile.FileName, krJournalRecordSize});
    const uint8_t sizeCode = record[8];
    const uint8_t flag = record[9];
    const uint8_t nameLength = record[kNameOffset];
    if (std::memcmp(record, "KRJR", 4) != 0 || sizeCode > krMaxFileBlockSizeCode ||
        (flag != kBeforeImage && flag != kAfterImage) || nameLength == 0)
      RaiseNotJournal(journalBlockFile.FileName);
    const uint32_t size = krBlockSizeOfCode(sizeCode);
    journalBlockFile.ReadExact(size, image.data());
    if ((flag == kAfterImage) != afterImages) continue;
    const std::string name(reinterpret_cast<const char*>(record + kNameOffset + 1), nameLength);
    if (!table || table->FileName != name) {
      if (table) table->Close();
      table.reset();
      table = TkrBaseFile::CreateForPath(name, false, nullptr);
      table->FileName = name;
      table->Open(2, 0, true, false);
    }
    const uint64_t position = uint64_t{GetDWord(record + 4)} << krBlockShiftOfCode(sizeCode);
    table->WriteExactAt(size, image.data(), position);
  }
  if (table) table->Close();
}

void Tkr1xJournalEngine::RecoverJournals(const TkrJournalEngineClassInfo* self,
                                         std::string_view folder, void* context) {
  const std::string dir = os::IncludeTrailingPathDelimiter(folder);
  if (!os::DirectoryExists(dir)) throw Ekr1xJournalEngineException(kErrFolderMissing);
  const TkrJournalRecoveryCallback callback = gkrJournalRecoveryCallback.load();
  for (const std::string& journalName : JournalNames(dir)) {
    bool applyFailed = false;
    try {
      rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(journalName, false, nullptr);
      file->Open(0, 0, false, false);
      uint8_t header[krJournalHeaderSize] = {};
      const uint32_t read = file->Read(krJournalHeaderSize, header);
      // A journal cut short before its header was written was never complete.
      const bool complete = read == krJournalHeaderSize && header[4] == kComplete;
      if (read == krJournalHeaderSize && std::memcmp(header, "KRJH", 4) != 0)
        RaiseNotJournal(journalName);
      if (read != 0 && read < krJournalHeaderSize && std::memcmp(header, "KRJH", read) != 0)
        RaiseNotJournal(journalName);
      if (complete) {
        const uint32_t stored = GetDWord(header + 8);
        bool forward;
        if (stored == krjkAfterImagesOnly)
          forward = true;
        else if (stored == krjkBeforeImagesOnly)
          forward = false;
        else if (stored != krjkBeforeAndAfterImages)
          RaiseNotJournal(journalName);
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
      } else if (callback) {
        callback(krjrIncompleteDiscarded, context, dir, "", journalName);
      }
      file->Close();
      file.reset();
      DeleteDurably(journalName);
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
