#include "engine/storage/krseJournalEngine.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "engine/storage/krsdHeaderLayout.h"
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
  // Its blocks but the header are stored enciphered.
  bool encrypted = false;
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
  TJournalCheck(TkrBaseFile& journal, std::string folder, TkrJournalKind kind, uint64_t first)
      : journal_(journal), folder_(std::move(folder)), kind_(kind), first_(first) {}

  // Reads and checks every record; the tables they name are left open for writing.
  void Run() {
    const uint64_t size = journal_.GetSize();
    for (uint64_t at = first_; at < size;) {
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
      // The writer zeroes the name's field beyond the name: a damaged length shows.
      if (!AllZero(record + krjbFileName + 1 + nameLength, krjbFileNameSize - 1 - nameLength))
        RaiseCorrupt(journal_.FileName, at, "bytes beyond the file name set");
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
    CheckKind();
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
      } else if (!table.encrypted) {
        // A plain block names itself in its header (0 in one never given an owner).
        journal_.ReadExactAt(krbhSize, image.data(), r.offset + krjbSize);
        const uint32_t own = rtl::GetU32(image.data() + krbhBlockNumber);
        if (own != r.blockNumber && own != 0)
          RaiseCorrupt(journal_.FileName, r.offset, "the image of block %d is one of block %d",
                       {r.blockNumber, own});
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
    table.sizeCode = HeaderSizeCode(header.data(), path, at, &table.encrypted);
    table.blocks = table.file->GetSize() >> krBlockShiftOfCode(table.sizeCode);
    paths_.emplace(name, path);
    return tables_.emplace(path, std::move(table)).first->second;
  }

  // The images a journal of the kind holds: after images only (kind 1), before images
  // only (kind 2), or for both (kind 0) each before image followed by the after image of
  // its block, and a lone after image only for a block appended to its table: above every
  // block with a before image, or, in a table without any (a new file), with every block
  // the file holds among them. No block twice.
  void CheckKind() {
    std::set<std::tuple<const TJournalTable*, uint32_t, bool>> seen;
    std::map<const TJournalTable*, uint32_t> pairedAbove;  // one above the highest pair
    std::map<const TJournalTable*, std::set<uint32_t>> lone;
    std::map<const TJournalTable*, uint64_t> loneAt;  // the first lone record of a table
    for (size_t i = 0; i < records_.size(); ++i) {
      const TJournalRecord& r = records_[i];
      if (!seen.emplace(r.table, r.blockNumber, r.beforeImage).second)
        RaiseCorrupt(journal_.FileName, r.offset, "block %d of \"%s\" a second time",
                     {r.blockNumber, r.table->file->FileName});
      if (kind_ == krjkAfterImagesOnly && r.beforeImage)
        RaiseCorrupt(journal_.FileName, r.offset, "a before image in a journal of after images");
      if (kind_ == krjkBeforeImagesOnly && !r.beforeImage)
        RaiseCorrupt(journal_.FileName, r.offset, "an after image in a journal of before images");
      if (kind_ != krjkBeforeAndAfterImages) continue;
      if (r.beforeImage) {
        const TJournalRecord* next = i + 1 < records_.size() ? &records_[i + 1] : nullptr;
        if (!next || next->beforeImage || next->table != r.table ||
            next->blockNumber != r.blockNumber)
          RaiseCorrupt(journal_.FileName, r.offset, "a before image without its after image");
        uint32_t& above = pairedAbove[r.table];
        above = std::max(above, r.blockNumber + 1);
      } else if (i == 0 || !records_[i - 1].beforeImage) {
        lone[r.table].insert(r.blockNumber);
        loneAt.emplace(r.table, r.offset);
      }
    }
    for (const auto& [table, blocks] : lone) {
      const auto paired = pairedAbove.find(table);
      bool appended = true;
      if (paired != pairedAbove.end())
        appended = *blocks.begin() >= paired->second;
      else if (table->blocks > blocks.size())
        appended = false;
      else
        for (uint64_t b = 0; appended && b < table->blocks; ++b) appended = blocks.count(b) != 0;
      if (!appended)
        RaiseCorrupt(journal_.FileName, loneAt.at(table),
                     "after images without before images of blocks \"%s\" holds",
                     {table->file->FileName});
    }
  }

  [[noreturn]] void RaiseNotTable(const std::string& path, uint64_t at) {
    RaiseCorrupt(journal_.FileName, at, "\"%s\" is not a table file", {path});
  }

  // The block size code of a header, read by its registered format; a header of no
  // registered format, or one its format refuses, is no table's.
  uint8_t HeaderSizeCode(uint8_t* header, const std::string& path, uint64_t at,
                         bool* encrypted = nullptr) {
    rtl::Owned<TkrBaseFile> probe = TkrBaseFile::CreateForPath(path, false, nullptr);
    try {
      TkrBaseFileHeaderAccessFactory::CreateForSignature(0, header, *probe);
    } catch (const rtl::Exception&) {
      RaiseNotTable(path, at);
    }
    if (probe->BlockSizeCode > krMaxFileBlockSizeCode) RaiseNotTable(path, at);
    if (encrypted) *encrypted = !probe->EncryptionEngineName.empty();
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
  TkrJournalKind kind_;
  uint64_t first_;  // the first record
  std::map<std::string, TJournalTable> tables_;
  // Stored file names already found, to their paths.
  std::map<std::string, std::string> paths_;
  std::vector<TJournalRecord> records_;
};

// A journal's group record; without one, no folders and the records begin after the
// header.
struct TGroupRecord {
  std::vector<std::string> folders;
  uint32_t place = 0;
  uint64_t end = krjhSize;
};

TGroupRecord ReadGroupRecord(TkrBaseFile& journal) {
  TGroupRecord group;
  const uint64_t size = journal.GetSize();
  uint8_t fixed[krjgNames];
  if (size < krjhSize + 4) return group;
  journal.ReadExactAt(4, fixed, krjhSize);
  if (!rtl::HasTag(fixed, krTagJournalGroup)) return group;
  if (size - krjhSize < krjgNames) RaiseShort(journal.FileName, krjgNames);
  journal.ReadExactAt(krjgNames, fixed, krjhSize);
  const uint32_t count = rtl::GetU32(fixed + krjgCount);
  const uint32_t place = rtl::GetU32(fixed + krjgPlace);
  const uint32_t namesSize = rtl::GetU32(fixed + krjgNamesSize);
  if (count < 2 || count > krjgMaxCount || place >= count)
    RaiseCorrupt(journal.FileName, krjhSize, "a group of %d journals at place %d", {count, place});
  if (namesSize > count * (2 + krjgMaxFolder))
    RaiseCorrupt(journal.FileName, krjhSize, "%d bytes of folder names", {namesSize});
  if (size - krjhSize - krjgNames < namesSize) RaiseShort(journal.FileName, namesSize);
  std::vector<uint8_t> names(namesSize);
  journal.ReadExactAt(namesSize, names.data(), krjhSize + krjgNames);
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t length = at + 2 <= names.size() ? rtl::GetU16(names.data() + at) : 0;
    if (length == 0 || length > krjgMaxFolder || names.size() - at - 2 < length)
      RaiseCorrupt(journal.FileName, krjhSize + krjgNames + at, "folder name %d", {i});
    std::string folder(reinterpret_cast<const char*>(names.data() + at + 2), length);
    // Absolute, each once, with the separator its journals are joined to.
    if (folder.find('\0') != std::string::npos || !os::IsPathDelimiter(folder.front()) ||
        !os::IsPathDelimiter(folder.back()) ||
        std::find(group.folders.begin(), group.folders.end(), folder) != group.folders.end())
      RaiseCorrupt(journal.FileName, krjhSize + krjgNames + at, "folder \"%s\"", {folder});
    at += 2u + length;
    group.folders.push_back(std::move(folder));
  }
  if (at != names.size())
    RaiseCorrupt(journal.FileName, krjhSize, "%d bytes of folder names", {namesSize});
  group.place = place;
  group.end = krjhSize + krjgNames + namesSize;
  return group;
}

// The kind of a complete journal's header; anything else is not a journal.
TkrJournalKind CompleteKind(TkrBaseFile& journal) {
  uint8_t header[krjhSize] = {};
  const uint32_t read = journal.ReadAt(krjhSize, header, 0);
  const uint32_t kind = rtl::GetU32(header + krjhKind);
  if (HeaderState(header, read) != THeaderState::Complete || !AllZero(header + krjhReserved, 3) ||
      kind > krjkBeforeImagesOnly)
    RaiseNotJournal(journal.FileName);
  return kind;
}

// Writes the images of the direction that the check passed, and syncs the tables.
void ApplyChecked(TJournalCheck& check, TkrBaseFile& journal, bool afterImages) {
  std::vector<uint8_t> image(krMaxBlockSize);
  for (const TJournalRecord& r : check.Records()) {
    if (r.beforeImage == afterImages) continue;
    const uint32_t size = krBlockSizeOfCode(r.sizeCode);
    journal.ReadExactAt(size, image.data(), r.offset + krjbSize);
    r.table->file->WriteExactAt(size, image.data(),
                                uint64_t{r.blockNumber} << krBlockShiftOfCode(r.sizeCode));
  }
  // The images are on the disk before the journal that holds them is deleted.
  for (auto& [name, table] : check.Tables()) {
    table.file->WriteDirtyBlocks(true, nullptr);
    table.file->Close();
  }
}

using TDirection = std::function<bool(TkrJournalKind kind, const std::string& journalName)>;
using TReport =
    std::function<void(int32_t action, const std::string& message, const std::string& journalName)>;

// Recovers the group of a complete journal found in the folder: through its first journal,
// every journal of the group is checked, then all are applied and deleted, the first
// before the others. A journal whose first is gone belongs to a commit that is over and is
// discarded.
void RecoverGroup(const std::string& folder, const std::string& journalName,
                  const TGroupRecord& group, const TDirection& direction, const TReport& report) {
  const size_t count = group.folders.size();
  // The journal in hand lies where it was found; the others where the group says.
  std::vector<std::string> folders = group.folders;
  folders[group.place] = folder;
  for (size_t place = 0; place < count; ++place)
    if (place != group.place && group.folders[place] == folder)
      RaiseCorrupt(journalName, krjhSize, "its folder at place %d of its group",
                   {static_cast<int64_t>(place)});
  std::vector<std::string> names;
  for (const std::string& f : folders)
    names.push_back(krPathJoin(f, os::ExtractFileName(journalName)));
  names[group.place] = journalName;
  auto discard = [&](size_t place, const char* why) {
    report(krjrIncompleteDiscarded, why, names[place]);
    // No sync: a journal that comes back is discarded again.
    if (!os::DeleteFile(names[place])) RaiseFileManagement("DeleteFile", names[place]);
  };
  if (group.place != 0 && !os::FileExists(names[0])) {
    if (!os::DirectoryExists(folders[0]))
      throw Ekr1xJournalEngineException(
          krErrFolderMissing, "The folder \"%s\" of the journal that decides for \"%s\" is missing",
          {folders[0], journalName});
    discard(group.place, "the commit of its group is over");
    return;
  }
  std::vector<rtl::Owned<TkrBaseFile>> files;
  for (const std::string& name : names) {
    if (!os::FileExists(name))
      RaiseCorrupt(journalName, krjhSize, "journal \"%s\" of its group is missing", {name});
    files.push_back(TkrBaseFile::CreateForPath(name, false, nullptr));
    files.back()->Open(0, 0, false, false);
  }
  uint8_t header[krjhSize] = {};
  const THeaderState first = HeaderState(header, files[0]->ReadAt(krjhSize, header, 0));
  if (first == THeaderState::Incomplete) {
    // The first journal is completed last: no table block was written yet.
    files.clear();
    discard(0, "");
    if (group.place != 0) discard(group.place, "the commit of its group never began");
    return;
  }
  const TkrJournalKind kind = CompleteKind(*files[0]);
  std::vector<std::unique_ptr<TJournalCheck>> checks;
  for (size_t place = 0; place < count; ++place) {
    if (CompleteKind(*files[place]) != kind)
      RaiseCorrupt(names[place], krjhKind, "a kind other than its group's");
    // Every journal names the same group, at its own place.
    const TGroupRecord own = ReadGroupRecord(*files[place]);
    if (own.place != place || own.folders != group.folders)
      RaiseCorrupt(names[place], krjhSize, "not of the group of \"%s\"", {journalName});
    checks.push_back(std::make_unique<TJournalCheck>(*files[place], folders[place], kind, own.end));
    checks.back()->Run();
  }
  const bool forward = direction(kind, names[0]);
  for (size_t place = 0; place < count; ++place)
    ApplyChecked(*checks[place], *files[place], forward);
  checks.clear();
  files.clear();
  // The first goes first: what a power loss leaves of the others is then discarded.
  for (const std::string& name : names) DeleteDurably(name);
  for (const std::string& name : names)
    report(krjrApplied, forward ? "after images" : "before images", name);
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

void Tkr1xJournalEngine::SetGroup(const std::vector<std::string>& folders) {
  RTL_ASSERT(kUnit, !JournalBlockFile && folders.size() >= 2 && folders.size() <= krjgMaxCount);
  const auto cls = static_cast<TkrJournalEngineClass>(ClassType());
  group_ = folders;
  place_ = 0;
  members_.clear();
  for (uint32_t place = 1; place < folders.size(); ++place) {
    rtl::Owned<TkrBaseJournalEngine> member =
        cls->Create(krPathJoin(folders[place], os::ExtractFileName(FileName)));
    auto& journal = static_cast<Tkr1xJournalEngine&>(*member);
    journal.group_ = folders;
    journal.place_ = place;
    members_.push_back(std::move(member));
  }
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
  if (!group_.empty()) {
    std::vector<uint8_t> record(krjgNames);
    rtl::PutTag(record.data(), krTagJournalGroup);
    rtl::PutU32(record.data() + krjgCount, static_cast<uint32_t>(group_.size()));
    rtl::PutU32(record.data() + krjgPlace, place_);
    for (const std::string& folder : group_) {
      if (folder.empty() || folder.size() > krjgMaxFolder)
        throw Ekr1xJournalEngineException(krErrCannotOpenFile,
                                          "The folder \"%s\" cannot be journaled", {folder});
      uint8_t length[2];
      rtl::PutU16(length, static_cast<uint16_t>(folder.size()));
      record.insert(record.end(), length, length + 2);
      record.insert(record.end(), folder.begin(), folder.end());
    }
    rtl::PutU32(record.data() + krjgNamesSize, static_cast<uint32_t>(record.size() - krjgNames));
    JournalBlockFile->WriteExactAt(static_cast<uint32_t>(record.size()), record.data(),
                                   writePosition_);
    writePosition_ += record.size();
  }
  for (auto& member : members_) member->BeginJournal();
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

Tkr1xJournalEngine& Tkr1xJournalEngine::JournalOf(const TkrBaseFile& file) {
  if (group_.empty()) return *this;
  const std::string folder = os::IncludeTrailingPathDelimiter(FolderOf(file.FileName));
  for (uint32_t place = 0; place < group_.size(); ++place) {
    if (group_[place] != folder) continue;
    return place == place_ ? *this : static_cast<Tkr1xJournalEngine&>(*members_.at(place - 1));
  }
  throw Ekr1xJournalEngineException(krErrCannotOpenFile,
                                    "The file \"%s\" lies in no folder of the journal \"%s\"",
                                    {file.FileName, FileName});
}

void Tkr1xJournalEngine::JournalBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block) {
  JournalOf(*block->File).JournalOwnBlock(transaction, block);
}

void Tkr1xJournalEngine::JournalOwnBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block) {
  RTL_ASSERT(kUnit, JournalBlockFile && JournalBlockFile->IsOpen());
  const TkrJournalKind kind = Kind();
  const uint8_t sizeCode = block->File->BlockSizeCode;
  if (kind == krjkBeforeAndAfterImages || kind == krjkBeforeImagesOnly)
    WriteJournalRecord(block, transaction, sizeCode, true);
  if (kind == krjkBeforeAndAfterImages || kind == krjkAfterImagesOnly)
    WriteJournalRecord(block, transaction, sizeCode, false);
}

void Tkr1xJournalEngine::EndJournal() {
  // The first journal of a group is completed last: once it is, every journal is.
  for (auto& member : members_) member->EndJournal();
  WriteJournalHeader(true);
}

void Tkr1xJournalEngine::Finish() {
  CloseFile();
  // The deletion is on the disk before the commit is reported: a complete journal that
  // came back after a power loss would undo the committed transaction (before images) or
  // write its images over later commits (after images).
  if (os::FileExists(FileName)) DeleteDurably(FileName);
  abandoned_ = true;  // nothing left to delete
  // The others of a group no longer count once the first is gone: one left behind is
  // discarded by recovery.
  for (auto& member : members_) {
    try {
      member->Finish();
    } catch (const std::exception&) {
      member->Abandon();
    }
  }
}

void Tkr1xJournalEngine::Abandon() {
  abandoned_ = true;
  try {
    CloseFile();
  } catch (...) {
  }
  for (auto& member : members_) member->Abandon();
}

void Tkr1xJournalEngine::ApplyJournal(TkrBaseFile& journalBlockFile, bool afterImages) {
  // The records are checked against the kind the header holds.
  const TkrJournalKind kind = CompleteKind(journalBlockFile);
  TJournalCheck check(journalBlockFile,
                      os::IncludeTrailingPathDelimiter(FolderOf(journalBlockFile.FileName)), kind,
                      ReadGroupRecord(journalBlockFile).end);
  check.Run();
  ApplyChecked(check, journalBlockFile, afterImages);
}

void Tkr1xJournalEngine::RecoverJournals(const TkrJournalEngineClassInfo* self,
                                         std::string_view folder, void* context) {
  const std::string dir = os::IncludeTrailingPathDelimiter(folder);
  if (!os::DirectoryExists(dir)) throw Ekr1xJournalEngineException(krErrFolderMissing);
  const TkrJournalRecoveryCallback callback = gkrJournalRecoveryCallback.load();
  const TDirection direction = [&](TkrJournalKind stored, const std::string& journalName) {
    if (stored == krjkAfterImagesOnly) return true;
    if (stored == krjkBeforeImagesOnly) return false;
    if (self->JournalKind() == krjkAfterImagesOnly) return true;
    if (self->JournalKind() == krjkBeforeImagesOnly) return false;
    return callback ? callback(krjrAskDirection, context, dir, "", journalName) : true;
  };
  const TReport report = [&](int32_t action, const std::string& message,
                             const std::string& journalName) {
    if (callback) callback(action, context, dir, message, journalName);
  };
  for (const std::string& journalName : JournalNames(dir)) {
    // Gone with the group of a journal recovered before.
    if (!os::FileExists(journalName)) continue;
    bool applyFailed = false;
    try {
      rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(journalName, false, nullptr);
      file->Open(0, 0, false, false);
      uint8_t header[krjhSize] = {};
      const uint32_t read = file->ReadAt(krjhSize, header, 0);
      const THeaderState state = HeaderState(header, read);
      if (state == THeaderState::Foreign) RaiseNotJournal(journalName);
      if (state == THeaderState::Complete) {
        const TkrJournalKind stored = CompleteKind(*file);
        const TGroupRecord group = ReadGroupRecord(*file);
        rtl::Owned<TkrBaseJournalEngine> engine = self->Create(journalName);
        bool forward = true;
        try {
          if (group.folders.empty()) {
            forward = direction(stored, journalName);
            static_cast<Tkr1xJournalEngine&>(*engine).ApplyJournal(*file, forward);
          } else {
            file.reset();
            RecoverGroup(dir, journalName, group, direction, report);
          }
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
        if (!file) continue;
        file->Close();
        file.reset();
        DeleteDurably(journalName);
        report(krjrApplied, forward ? "after images" : "before images", journalName);
      } else {
        report(krjrIncompleteDiscarded, "", journalName);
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
