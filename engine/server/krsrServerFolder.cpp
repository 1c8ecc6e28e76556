// Folders and the file-level operations on their tables.
#include "engine/server/krsrServerFolder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsdTransCounterLayout.h"
#include "engine/server/krsrServerTable.h"
#include "engine/server/krsrServerTransaction.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrFileHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerEngine";

// The names of the files matching the pattern (not folders), in the listing's order.
std::vector<std::string> FileNames(const std::string& pattern) {
  // The listing is complete before the caller acts on it, so renaming or deleting the files cannot
  // disturb the search. A search that finds nothing or fails gives an empty list.
  std::vector<std::string> names;
  os::WIN32_FIND_DATA data;
  os::HANDLE search = os::FindFirstFile(pattern, data);
  if (search == os::INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (os::FindNextFile(search, data));
  os::FindClose(search);
  return names;
}

// The 32-bit FNV-1a hash, where the multiplication is meant to wrap. WriteRenameFile and
// ReadRenameFile must compute it over the same bytes, from the count to the last name.
uint32_t Fnv1a(const uint8_t* p, size_t n) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

// A name of a file in the folder: no path, no separator, no NUL.
bool IsFolderFileName(std::string_view name) {
  // The explicit length 3 brings the NUL into the searched set; a plain literal would end before
  // it. A separator or ".." would let a rename reach outside the folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// What a rename file holds: the pairs of file names (old, new). An empty answer with
// torn set: the file was never completely written (no file was renamed yet).
std::vector<std::pair<std::string, std::string>> ReadRenameFile(const std::string& path,
                                                                bool& torn) {
  // Tells two kinds of bad file apart. A torn one was cut while being written, before any rename,
  // and can be dropped; a corrupt one raises, because renames may already have been made from it.
  std::vector<std::pair<std::string, std::string>> files;
  torn = false;
  rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(path, false, nullptr);
  file->Open(0, 0, false, false);
  const uint64_t size = file->GetSize();
  // Reads no more than the largest valid file, whatever the real size is. The size itself is kept
  // and compared with the header below.
  std::vector<uint8_t> bytes(
      static_cast<size_t>(std::min<uint64_t>(size, krrnNames + krrnMaxNamesSize)));
  if (!bytes.empty()) file->ReadExactAt(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
  file->Close();
  auto corrupt = [&](const char* what) {
    throw EkrServerException(krErrCannotOpenFile, "The rename file \"%s\" is corrupt: %s",
                             {path, what});
  };
  if (bytes.size() < krrnNames) {
    torn = true;
    return files;
  }
  const uint32_t namesSize = rtl::GetU32(bytes.data() + krrnNamesSize);
  if (!rtl::HasTag(bytes.data(), krTagRenameFile) || namesSize > krrnMaxNamesSize) {
    // A header never written is zeros.
    torn = std::all_of(bytes.begin(), bytes.begin() + krrnNames, [](uint8_t b) { return b == 0; });
    if (!torn) corrupt("no header");
    return files;
  }
  // Fewer bytes than the header promises means that writing stopped early, so this counts as torn
  // and not as corrupt.
  if (size < krrnNames + uint64_t{namesSize}) {
    torn = true;
    return files;
  }
  // From here on the size matches the header, so the buffer holds all namesSize bytes and the
  // parsing can rely on that bound.
  if (size != krrnNames + uint64_t{namesSize}) corrupt("bytes beyond the names");
  const uint8_t* names = bytes.data() + krrnNames;
  if (Fnv1a(names, namesSize) != rtl::GetU32(bytes.data() + krrnChecksum)) corrupt("checksum");
  // The first two bytes are the count of pairs, so the first name starts behind them.
  size_t at = 2;
  auto name = [&]() {
    // Compares what is left and does not add to the position. at never passes namesSize, so the
    // subtraction cannot wrap. A name of 5 bytes moves at on by 7, two for its length and five for
    // its text.
    if (namesSize - at < 2) corrupt("a name cut short");
    const uint16_t length = rtl::GetU16(names + at);
    if (namesSize - at - 2 < length) corrupt("a name cut short");
    std::string text(reinterpret_cast<const char*>(names + at + 2), length);
    at += 2u + length;
    if (!IsFolderFileName(text)) corrupt("a name that is no file's in the folder");
    return text;
  };
  if (namesSize < 2) corrupt("no count");
  for (uint16_t count = rtl::GetU16(names); count > 0; --count) {
    // Read in a statement of its own, because the order in which a call's arguments are evaluated
    // is not fixed and would decide which name is the old one.
    std::string from = name();
    files.emplace_back(std::move(from), name());
  }
  // The count must use up exactly the bytes given, and at least one pair must be there;
  // FinishTableRenames takes the first pair without testing.
  if (at != namesSize || files.empty()) corrupt("not a whole list of names");
  return files;
}

// Whether the file begins with the header of a registered table file format.
bool IsTableFile(const std::string& path) {
  try {
    rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(path, false, nullptr);
    file->Open(0, 1, false, false);
    uint8_t signature[4];
    const uint32_t read = file->ReadAt(sizeof signature, signature, 0);
    file->Close();
    if (read != sizeof signature) return false;
    // Called for the exception it raises on an unknown signature; the size it returns is not
    // needed. Any failure, also one to open or read the file, answers false, so RemoveCompanions
    // leaves alone what it cannot identify.
    TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(rtl::GetU32(signature));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string krRootTableNotFoundText(std::string_view tableName) {
  return std::string(krStandardTextPlaceholder) + " Root table \"" + std::string(tableName) +
         "\" not found";
}

std::string krServerFolderPath(std::string_view path) {
  // These are the paths the constructor takes as in-memory, and they are keys as they stand. Any
  // other path is expanded and brought to one spelling, so that two ways of writing a directory
  // find the same folder object.
  if (path.empty() || path.front() == '#') return std::string(path);
  return os::IncludeTrailingPathDelimiter(os::ResolveFileNameCase(os::ExpandFileName(path)));
}

// ---- Construction ---------------------------------------------------------------------

TkrServerFolder::TkrServerFolder(IkrServerFolderEngine* engine, std::string_view path)
    : TkrLockedOptionsExtendableServerObject(nullptr), Engine(engine), Path(path) {
  // An empty path or one beginning with '#' is in memory even if the engine is not. ReadOnly is
  // then false, whatever the engine's option says.
  InMemory = engine->FolderInMemoryOnly() || Path.empty() || Path.front() == '#';
  ReadOnly = !InMemory && engine->FolderReadOnly();
  FailSafe = engine->FolderForceFailSafe();
  OpenTables.SetCaseSensitive(false);
  OpenTables.SetSorted(true);
  OpenTables.SetDuplicates(rtl::TDuplicates::dupError);
  TransactionMgr = rtl::MakeOwned<TkrServerTransactionMgr>(this);
  // Comes last, since a folder on the engine's list can be found by others and must be fully set
  // up. A path already listed raises here.
  RegisterInEngine();
}

TkrServerFolder::~TkrServerFolder() = default;

void TkrServerFolder::AfterConstruction() {
  TkrLockedOptionsExtendableServerObject::AfterConstruction();
  Engine->FolderCount().fetch_add(1);
  // Remembers that the folder was counted, so BeforeDestruction takes back only a count that was
  // added.
  constructed_ = true;
}

void TkrServerFolder::BeforeDestruction() {
  if (constructed_) Engine->FolderCount().fetch_sub(1);
  constructed_ = false;
  // Off the list before its tables go, so that no new caller finds a folder that is being taken
  // down.
  UnregisterFromEngine();
  {
    TkrPadlockGuard guard(TablePadlock);
    // Relies on a freed table leaving OpenTables by itself. One whose freeing raised is taken out
    // by hand, or the loop would meet it again for ever.
    while (OpenTables.Count() > 0) {
      auto* table = static_cast<TkrServerRootTable*>(OpenTables.Objects(OpenTables.Count() - 1));
      try {
        table->Free();
      } catch (...) {
        HandleCurrentException();
        const int index = OpenTables.IndexOfObject(table);
        if (index >= 0) OpenTables.Delete(index);
      }
    }
  }
  TkrLockedOptionsExtendableServerObject::BeforeDestruction();
  // Released after the tables, because transactions on table files use it as their file manager.
  TransactionMgr.reset();
}

TkrServerFolder* TkrServerFolder::FindOrCreate(IkrServerFolderEngine* engine,
                                               std::string_view path) {
  // The lookup and the creation share one hold of the padlock, so two threads asking for a path
  // get one folder. The constructor takes the padlock again to register, so it must be reentrant.
  const std::string key = krServerFolderPath(path);
  TkrPadlockGuard guard(engine->FolderPadlock());
  int index;
  if (engine->FolderList().Find(key, index))
    return static_cast<TkrServerFolder*>(engine->FolderList().Objects(index));
  return rtl::Create<TkrServerFolder>(engine, key);
}

void TkrServerFolder::RegisterInEngine() {
  TkrPadlockGuard guard(Engine->FolderPadlock());
  Engine->FolderList().AddObject(Path, this);
  registered_ = true;
}

void TkrServerFolder::UnregisterFromEngine() {
  // A folder whose registration raised is not on the list and has nothing to remove.
  if (!registered_) return;
  TkrPadlockGuard guard(Engine->FolderPadlock());
  rtl::TStringList& folders = Engine->FolderList();
  // Searched by object and not by path, so the entry of another folder is never deleted.
  const int index = folders.IndexOfObject(this);
  if (index >= 0) folders.Delete(index);
  registered_ = false;
}

void TkrServerFolder::LinkDatabase(TkrFolderDatabaseLink& link, TkrAbstractServerObject* database) {
  TkrPadlockGuard guard(DatabasePadlock);
  // Linking twice does nothing. The link record belongs to the caller and must stay alive until
  // UnlinkDatabase, as the list holds its address.
  if (link.Linked) return;
  link.Database = database;
  link.Prior = NewestDatabase;
  link.Next = nullptr;
  if (NewestDatabase)
    NewestDatabase->Next = &link;
  else
    FirstDatabase = &link;
  NewestDatabase = &link;
  link.Linked = true;
}

void TkrServerFolder::UnlinkDatabase(TkrFolderDatabaseLink& link) {
  TkrPadlockGuard guard(DatabasePadlock);
  if (!link.Linked) return;
  // A link without a neighbour is an end of the list, so FirstDatabase or NewestDatabase moves
  // instead. For a sole link both become null, which is what CanClose looks for.
  if (link.Prior)
    link.Prior->Next = link.Next;
  else
    FirstDatabase = link.Next;
  if (link.Next)
    link.Next->Prior = link.Prior;
  else
    NewestDatabase = link.Prior;
  link.Prior = link.Next = nullptr;
  link.Linked = false;
}

bool krServerJournalRecovery(int32_t action, void* context, const std::string& folder,
                             const std::string& message, const std::string& journalFileName) {
  // The context is the folder that RecoverJournals passed as this. Every path answers true, so
  // logging has no say in the recovery.
  auto* recovered = static_cast<TkrServerFolder*>(context);
  if (!recovered) return true;
  // The event list has no lock of its own and relies on the database padlock, which
  // RecoverJournals holds during the whole recovery.
  RTL_ASSERT("krsrServerFolder", recovered->DatabasePadlock.LockedByCurrentThread());
  recovered->JournalRecoveryEvents.push_back({action, journalFileName, message});
  TkrBaseServerEngine* engine = recovered->GetServerEngine();
  if (!engine || !engine->GetEventLogEnabled() || !engine->EventLog()) return true;
  // Indexed by the action, as are the priorities below, so both need an entry for each action up
  // to krjrApplied. The texts with two placeholders leave the message unused.
  static constexpr const char* kTexts[] = {"Journal \"%s\" of \"%s\" is applied forward",
                                           "Incomplete journal \"%s\" of \"%s\" was discarded",
                                           "Journal \"%s\" of \"%s\" could not be applied: %s",
                                           "Journal \"%s\" of \"%s\" was left: %s",
                                           "Journal \"%s\" of \"%s\" was applied: %s"};
  static constexpr TkrLogPriority kPriorities[] = {lpInfo, lpWarn, lpError, lpError, lpWarn};
  // An action out of range is already in the folder's event list but has no text to log.
  if (action < 0 || action > krjrApplied) return true;
  try {
    engine->EventLog()->LogEntry(rtl::Format(kTexts[action], {journalFileName, folder, message}), 0,
                                 kPriorities[action], "Journal recovery", 0, krLogEntryTag);
  } catch (const std::exception&) {
    // A log that fails takes nothing from the recovery.
  }
  return true;
}

void TkrServerFolder::RecoverJournals(void*) {
  TkrPadlockGuard guard(DatabasePadlock);
  if (JournalsRecovered || InMemory || ReadOnly) return;
  const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
  // Returns without marking the folder, so a later call recovers it once a journal engine class is
  // set.
  if (!cls) return;
  cls->RecoverJournals(Path, this);
  // Set only after the journals came through: if that raises, the next call tries again.
  JournalsRecovered = true;
  // The renames are finished before unfinished tables are looked for, because that step judges a
  // table by whether its main file stands under its final name.
  FinishTableRenames();
  RemoveUnfinishedTables();
}

void TkrServerFolder::WriteRenameFile(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // Room for the header and the two-byte count; each name follows as a two-byte length and its
  // bytes. Renaming a.kr1 to b.kr1 gives 2 + 7 + 7 = 16 bytes behind the header.
  std::vector<uint8_t> bytes(krrnNames + 2);
  rtl::PutTag(bytes.data(), krTagRenameFile);
  rtl::PutU16(bytes.data() + krrnNames, static_cast<uint16_t>(files.size()));
  for (const auto& [from, to] : files)
    for (const std::string* name : {&from, &to}) {
      uint8_t length[2];
      rtl::PutU16(length, static_cast<uint16_t>(name->size()));
      bytes.insert(bytes.end(), length, length + 2);
      bytes.insert(bytes.end(), name->begin(), name->end());
    }
  // Taken once the names are complete, because the size and the checksum both cover the count and
  // the names but not the header.
  const uint32_t namesSize = static_cast<uint32_t>(bytes.size() - krrnNames);
  rtl::PutU32(bytes.data() + krrnNamesSize, namesSize);
  rtl::PutU32(bytes.data() + krrnChecksum, Fnv1a(bytes.data() + krrnNames, namesSize));
  rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(path, false, nullptr);
  // Created with its folder synced; the names are on the disk before the first rename.
  file->Open(2, 0, false, true);
  try {
    file->WriteExactAt(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
    file->WriteDirtyBlocks(true, nullptr);
    file->Close();
  } catch (...) {
    // Closes the file before it is deleted. A failure to delete is not reported, so the caller
    // sees the error that came first.
    file.reset();
    os::DeleteFile(path);
    throw;
  }
}

void TkrServerFolder::FinishTableRenames() {
  if (InMemory || ReadOnly) return;
  TkrPadlockGuard guard(TablePadlock);
  for (const std::string& name :
       FileNames(krPathJoin(Path, "*." + std::string(krRenameFileExtension)))) {
    const std::string path = krPathJoin(Path, name);
    try {
      bool torn = false;
      const auto files = ReadRenameFile(path, torn);
      // The whole list is tested before any file moves. An old and a new name that both exist are
      // a conflict, and the folder is then left as it was found.
      for (const auto& [from, to] : files) {
        const bool there = os::FileExists(krPathJoin(Path, from));
        if (there && os::FileExists(krPathJoin(Path, to)))
          throw EkrServerException(krErrTableExists,
                                   "The rename file \"%s\" cannot be finished: \"%s\" exists",
                                   {path, to});
      }
      // A missing old name means that its rename was done before the crash. Of three files with
      // the first already moved, only the other two are renamed. A torn file gives no pairs, so it
      // is merely deleted.
      for (const auto& [from, to] : files)
        if (os::FileExists(krPathJoin(Path, from)))
          krRenameFile(krPathJoin(Path, from), krPathJoin(Path, to));
      krDeleteFile(path);
      JournalRecoveryEvents.push_back(
          {torn ? krjrIncompleteDiscarded : krjrApplied, path,
           torn ? std::string()
                : "renamed \"" + files.front().first + "\" to \"" + files.front().second + "\""});
    } catch (const std::exception& e) {
      // Left for whoever repairs the folder: the table may open under neither name.
      JournalRecoveryEvents.push_back({krjrOtherError, path, e.what()});
    }
  }
}

void TkrServerFolder::RemoveUnfinishedTables() {
  if (InMemory || ReadOnly) return;
  TkrPadlockGuard guard(TablePadlock);
  const std::string mainSuffix =
      "." + TableExtension() + "." + std::string(krNewTableFileExtension);
  // A file that cannot be deleted is passed over, so that it does not keep the others from being
  // cleared.
  auto remove = [](const std::string& path) {
    try {
      krDeleteFile(path);
    } catch (const std::exception&) {
    }
  };
  const std::vector<std::string> work =
      FileNames(krPathJoin(Path, "*." + std::string(krNewTableFileExtension)));
  // The companions first: while the main work file is there, the table is known to be
  // unfinished. A companion already under its name belongs to no table when the main file
  // never got its name.
  for (const std::string& name : work) {
    // A name that is nothing but the suffix would give an empty table name, so it is treated like
    // a companion and not like a main work file.
    if (name.size() <= mainSuffix.size() ||
        !rtl::SameText(name.substr(name.size() - mainSuffix.size()), mainSuffix))
      remove(krPathJoin(Path, name));
  }
  for (const std::string& name : work) {
    if (name.size() <= mainSuffix.size() ||
        !rtl::SameText(name.substr(name.size() - mainSuffix.size()), mainSuffix))
      continue;
    const std::string tableName = name.substr(0, name.size() - mainSuffix.size());
    // With a main file in place there is a complete table of that name, and the companions are its
    // own. Only without one are they leftovers.
    if (!os::FileExists(MainFilePath(tableName))) RemoveCompanions(tableName);
    // Goes last: a crash or an exception before this point leaves the main work file, and the next
    // recovery finds the table again.
    remove(krPathJoin(Path, name));
  }
}

void TkrServerFolder::RemoveCompanions(const std::string& tableName) {
  const std::string main = os::ExtractFileName(MainFilePath(tableName));
  for (const std::string& name : FileNames(krPathJoin(Path, tableName + ".*"))) {
    const std::string path = krPathJoin(Path, name);
    // The pattern also matches longer names: for table "orders" it finds "orders.old.dat", which
    // without its extension is "orders.old" and is passed over. The header test keeps foreign
    // files that merely share the name.
    if (os::SameFileName(name, main) || !os::SameFileName(os::ChangeFileExt(name, ""), tableName) ||
        !IsTableFile(path))
      continue;
    krDeleteFile(path);
  }
}

void TkrServerFolder::AssertTablePadlock() const {
  RTL_ASSERT(kUnit, TablePadlock.LockedByCurrentThread());
}

// The result is good only while the caller holds the table padlock; afterwards another thread may
// free the table.
TkrServerRootTable* TkrServerFolder::FindOpenTable(std::string_view name) const {
  AssertTablePadlock();
  int index;
  if (!OpenTables.Find(name, index)) return nullptr;
  return static_cast<TkrServerRootTable*>(OpenTables.Objects(index));
}

std::string TkrServerFolder::MainFilePath(std::string_view tableName) const {
  return krPathJoin(Path, krFileNameWithExt(tableName, TableExtension()));
}

std::string TkrServerFolder::StripExtension(std::string_view name) const {
  const std::string suffix = "." + TableExtension();
  // Letter case is ignored, so with extension kr1 "Orders.KR1" becomes "Orders". The length test
  // keeps ".kr1" whole, as stripping it would leave no name.
  if (name.size() > suffix.size() &&
      rtl::SameText(name.substr(name.size() - suffix.size()), suffix))
    return std::string(name.substr(0, name.size() - suffix.size()));
  return std::string(name);
}

int32_t TkrServerFolder::NotifyBefore(TkrExtenderAction action, TkrExtenderArgs args) {
  return NotifyExtenders(action, true, args);
}

bool TkrServerFolder::ReleaseTable(TkrServerRootTable* table, bool force, bool askCursors) {
  AssertTablePadlock();
  // Held in use while its cursors are asked; the 1 passed to CanBeFreed stands for this very use.
  table->UseCount.fetch_add(1);
  const bool canBeFreed = table->CanBeFreed(force, askCursors, 1);
  table->UseCount.fetch_sub(1);
  int32_t expected = 0;
  // Looks at the count once more, because someone may have begun to use the table after the
  // answer. Only a count of 0 lets it be freed.
  if (!canBeFreed || !table->UseCount.compare_exchange_strong(expected, 0)) return false;
  try {
    table->Free();
  } catch (...) {
    HandleCurrentException();
  }
  // Also true when freeing raised, so the caller must not touch the table after a true answer.
  return true;
}

// ---- Closing --------------------------------------------------------------------------

bool TkrServerFolder::CanClose(bool force, bool askCursors) {
  {
    // Let go before the table padlock is taken. A linked database keeps the folder open even when
    // force is set.
    TkrPadlockGuard guard(DatabasePadlock);
    if (FirstDatabase) return false;
  }
  TkrPadlockGuard guard(TablePadlock);
  // A folder without open tables can close; otherwise the first table that refuses settles it.
  bool answer = true;
  for (int i = OpenTables.Count() - 1; i >= 0 && answer; --i)
    answer =
        static_cast<TkrServerRootTable*>(OpenTables.Objects(i))->CanBeFreed(force, askCursors, 0);
  return answer;
}

int32_t TkrServerFolder::CloseInactiveTables() {
  TkrPadlockGuard guard(TablePadlock);
  bool freed;
  // Passes repeat until one frees nothing, since a freed table may have been what kept another in
  // use.
  do {
    freed = false;
    for (int i = OpenTables.Count() - 1; i >= 0;) {
      auto* table = static_cast<TkrServerRootTable*>(OpenTables.Objects(i));
      // Both memory kinds are passed over, as freeing such a table loses its contents.
      if (table->StorageKind != krStorageFolderMemory &&
          table->StorageKind != krStorageDatabaseMemory && ReleaseTable(table, false, true))
        freed = true;
      // Freeing may remove more than one entry, so the next index is also held below the present
      // count.
      i = std::min(i - 1, OpenTables.Count() - 1);
    }
  } while (freed);
  return 0;
}

// ---- Table operations -----------------------------------------------------------------

int32_t TkrServerFolder::TableCreate(bool overwrite, const std::string& tableName,
                                     const std::string& password, uint8_t encryptionLevel,
                                     const TkrDataDictionary& dictionary, uint8_t storageKind) {
  // A copy, because the extenders get its address and may change the kind before the table is
  // made. The code below uses this copy and not the parameter.
  uint8_t kind = storageKind;
  auto* dict = const_cast<TkrDataDictionary*>(&dictionary);
  return Guard([&]() -> int32_t {
    if (const int32_t code = NotifyBefore(eaTableCreate, {overwrite, tableName, dict, &kind}))
      return code;
    if (ReadOnly) return krErrReadOnlyDatabase;
    TkrPadlockGuard guard(TablePadlock);
    // Without overwrite an existing table stays as it is, open or not (freeing an open
    // in-memory table here would lose it).
    if (!overwrite && !tableName.empty() && TableExists(tableName) == 0) return krErrTableExists;
    if (TkrServerRootTable* open = FindOpenTable(tableName))
      if (!ReleaseTable(open, true, true)) return krErrTableIsOpen;
    // The strict name rule holds only for tables on disk, where the name becomes a file name.
    // Other kinds merely need a name.
    if (tableName.empty() || (kind == krStorageFiles && !krIsPlainName(tableName)))
      return krErrInvalidTableName;
    if (TableExists(tableName) == 0) {
      rtl::TStringList passwords;
      if (!password.empty()) passwords.Add(password);
      // The old table is deleted with the new password, so one that this password does not open
      // stays, and the creation is refused.
      if (TableDelete(tableName, &passwords, encryptionLevel) != 0) return krErrReadOnlyTable;
    }
    TkrServerRootTable* table = nullptr;
    if (const int32_t code =
            CreateRootTable(tableName, password, encryptionLevel, dictionary, kind, table))
      return code;
    // Creating does not leave the table open when nothing uses it; one that may not be freed stays
    // on the open list.
    if (table->CanBeFreed(false, false, 0)) table->Free();
    NotifyExtenders(eaTableCreate, false, {overwrite, tableName, dict, &kind});
    return 0;
  });
}

int32_t TkrServerFolder::CreateRootTable(const std::string& tableName, const std::string& password,
                                         uint8_t encryptionLevel,
                                         const TkrDataDictionary& dictionary, uint8_t storageKind,
                                         TkrServerRootTable*& table) {
  table = nullptr;
  return Guard([&]() -> int32_t {
    // A read-only folder still takes temporary and database-private tables, which are not refused
    // here.
    if (ReadOnly && (storageKind == krStorageFiles || storageKind == krStorageFolderMemory))
      return krErrReadOnlyDatabase;
    if (InMemory && storageKind == krStorageFiles) return krErrCapabilityNotSupported;
    TkrPadlockGuard guard(TablePadlock);
    auto* created = rtl::Create<TkrServerRootTable>(this, tableName, 2, 0, storageKind);
    // Gives 0 for files, 3 for the two memory kinds and 1 for a temporary table.
    const uint8_t fileFlags =
        (storageKind != krStorageFiles ? 1 : 0) |
        (storageKind == krStorageFolderMemory || storageKind == krStorageDatabaseMemory ? 2 : 0);
    rtl::TStringList passwords;
    if (!password.empty()) passwords.Add(password);
    auto* transaction =
        rtl::Create<TkrServerTransaction>(Engine->FolderBufferManager(), false, nullptr);
    transaction->NonFileTable = storageKind != krStorageFiles;
    if (storageKind == krStorageFiles) transaction->FileManager = TransactionMgr.get();
    int32_t code =
        created->CreateFiles(transaction, &passwords, encryptionLevel, dictionary, fileFlags);
    if (code == 0) {
      try {
        // The last level: the transaction frees itself.
        transaction->Commit();
        transaction = nullptr;
      } catch (...) {
        // transaction is still set after a failed commit, which makes the failure branch below
        // roll it back.
        code = HandleCurrentException();
      }
    }
    // The files get their final names only after their contents are committed, so a crash before
    // this leaves work files that RemoveUnfinishedTables clears.
    if (code == 0) code = created->InstallNewFiles(&passwords, fileFlags);
    if (code != 0) {
      // After a successful commit the pointer is null and nothing is left to roll back. The files
      // are closed before they are deleted, and the table object goes last.
      if (transaction) transaction->Rollback();
      // The work files of a table that never became complete go with it.
      created->CloseFiles();
      created->DeleteNewFiles();
      created->Free();
      return code;
    }
    table = created;
    return 0;
  });
}

int32_t TkrServerFolder::TableDelete(const std::string& tableName,
                                     const rtl::TStringList* passwords, uint8_t encryptionLevel) {
  return Guard([&]() -> int32_t {
    if (const int32_t code = NotifyBefore(eaTableDelete, {tableName})) return code;
    if (ReadOnly) return krErrReadOnlyDatabase;
    if (tableName.empty()) return krErrInvalidTableName;
    TkrPadlockGuard guard(TablePadlock);
    // A copy of its own: the list of files is needed after the open table, and with it its
    // dictionary, has been freed.
    rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
    if (TkrServerRootTable* open = FindOpenTable(tableName)) {
      const uint8_t kind = open->StorageKind;
      if (kind == krStorageFiles) dictionary->Assign(open->Dictionary.get());
      if (!ReleaseTable(open, true, true)) return krErrTableIsOpen;
      // A table that is not on disk is gone once it is released, so there are no files to delete.
      if (kind != krStorageFiles) return 0;
    } else {
      const int32_t code = TableOpen(tableName, passwords, nullptr, *dictionary, encryptionLevel);
      // A table the passwords do not open is not deleted.
      if (code == krErrInvalidTableName || code == krErrTableDoesNotExist ||
          code == krErrInvalidPassword)
        return code;
      // The table is there but cannot be read, so no dictionary names its files. They are found by
      // name and header instead.
      if (code != 0) {
        DeleteUnreadableTable(tableName);
        NotifyExtenders(eaTableDelete, false, {tableName});
        return 0;
      }
    }
    const TkrFilesDescriptor* files = dictionary->FilesDescriptor();
    // The main file goes first, since TableExists judges by it: a crash after this leaves
    // companions but no table. The loop starts at 1 because file 0 is the main file.
    krDeleteFile(MainFilePath(tableName));
    for (int32_t i = 1; i < files->FileCount(); ++i)
      krDeleteFile(krPathJoin(Path, krFileNameWithExt(tableName, files->File(i)->Extension())));
    NotifyExtenders(eaTableDelete, false, {tableName});
    return 0;
  });
}

void TkrServerFolder::DeleteUnreadableTable(const std::string& tableName) {
  krDeleteFile(MainFilePath(tableName));
  RemoveCompanions(tableName);
}

int32_t TkrServerFolder::TableEmpty(const std::string& tableName, const rtl::TStringList* passwords,
                                    uint8_t encryptionLevel) {
  return Guard([&]() -> int32_t {
    if (const int32_t code = NotifyBefore(eaTableEmpty, {tableName})) return code;
    if (ReadOnly) return krErrReadOnlyDatabase;
    if (tableName.empty()) return krErrInvalidTableName;
    TkrPadlockGuard guard(TablePadlock);
    rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
    std::string password;
    // A table that is not open can only be one on disk.
    uint8_t kind = krStorageFiles;
    if (TkrServerRootTable* open = FindOpenTable(tableName)) {
      // The dictionary, the password and the kind are taken before the release, because the new
      // table is built from them.
      dictionary->Assign(open->Dictionary.get());
      open->GetPassword(password);
      kind = open->StorageKind;
      if (!ReleaseTable(open, true, true)) return krErrTableIsOpen;
    } else if (const int32_t code =
                   TableOpen(tableName, passwords, &password, *dictionary, encryptionLevel)) {
      return code;
    }
    // Emptying means creating the table anew over the old one, so extenders also see a create and,
    // for a table on disk, a delete. Both take the table padlock again.
    if (const int32_t code =
            TableCreate(true, tableName, password, encryptionLevel, *dictionary, kind))
      return code;
    NotifyExtenders(eaTableEmpty, false, {tableName});
    return 0;
  });
}

int32_t TkrServerFolder::TableExists(const std::string& tableName) {
  return Guard([&]() -> int32_t {
    const std::string name = StripExtension(tableName);
    TkrPadlockGuard guard(TablePadlock);
    if (TkrServerRootTable* open = FindOpenTable(name))
      if (open->StorageKind != krStorageDatabaseMemory && open->StorageKind != krStorageTemporary)
        return 0;
    // Internal and double-hash names are not looked for on disk, even if a file of that name is
    // there.
    if (!InMemory && !name.empty() && !krIsInternalTableName(name) && !krIsDoubleHashName(name) &&
        os::FileExists(MainFilePath(name)))
      return 0;
    return krErrObjectNotFound;
  });
}

int32_t TkrServerFolder::TableOpen(const std::string& tableName, const rtl::TStringList* passwords,
                                   std::string* password, TkrDataDictionary& dictionary,
                                   uint8_t encryptionLevel) {
  return Guard([&]() -> int32_t {
    TkrPadlockGuard guard(TablePadlock);
    if (TkrServerRootTable* open = FindOpenTable(tableName)) {
      dictionary.Assign(open->Dictionary.get());
      return 0;
    }
    if (InMemory)
      return krSetThreadError(krErrTableDoesNotExist, krRootTableNotFoundText(tableName));
    if (!krIsPlainName(tableName)) return krErrInvalidTableName;
    if (!os::FileExists(MainFilePath(tableName)))
      return krSetThreadError(krErrTableDoesNotExist, krRootTableNotFoundText(tableName));
    // Opened only to read the dictionary and the password and freed again before returning, so the
    // table does not stay open for the caller.
    auto* table = rtl::Create<TkrServerRootTable>(this, tableName, 0, 2, krStorageFiles);
    const int32_t code = table->OpenFiles(nullptr, passwords, encryptionLevel, 0);
    // The password is asked for even when opening failed. An exception from either copy frees the
    // table before it goes on.
    try {
      if (code == 0) dictionary.Assign(table->Dictionary.get());
      if (password) table->GetPassword(*password);
    } catch (...) {
      table->Free();
      throw;
    }
    table->Free();
    return code;
  });
}

int32_t TkrServerFolder::GetTableNames(rtl::TStringList& list) {
  return Guard([&]() -> int32_t {
    list.BeginUpdate();
    try {
      list.Clear();
      // Sorted and dropping duplicates, so a table that is both open and on disk appears once.
      rtl::TStringList names;
      names.SetCaseSensitive(false);
      names.SetSorted(true);
      names.SetDuplicates(rtl::TDuplicates::dupIgnore);
      TkrPadlockGuard guard(TablePadlock);
      for (int i = 0; i < OpenTables.Count(); ++i) names.Add(OpenTables[i]);
      if (!InMemory)
        for (const std::string& name : FileNames(krPathJoin(Path, "*." + TableExtension())))
          names.Add(os::ChangeFileExt(name, ""));
      // Runs backwards, so a deletion does not shift names still to be looked at.
      for (int i = names.Count() - 1; i >= 0; --i) {
        const TkrServerRootTable* open = FindOpenTable(names[i]);
        if (open && (open->StorageKind == krStorageDatabaseMemory ||
                     open->StorageKind == krStorageTemporary))
          names.Delete(i);
      }
      list.AddStrings(names);
    } catch (...) {
      // Matches BeginUpdate on the way out by exception too, or the caller's list would stay in
      // its updating state.
      list.EndUpdate();
      throw;
    }
    list.EndUpdate();
    return 0;
  });
}

int32_t TkrServerFolder::UniqueTableName(const std::string& baseName, std::string& name) {
  return Guard([&]() -> int32_t {
    TkrPadlockGuard guard(TablePadlock);
    name = baseName;
    // Tries the base name itself, then "name1", "name2" and so on. The result is not reserved: a
    // caller that needs it to stay free must hold the table padlock until the table is created.
    for (int64_t n = 1; TableExists(name) == 0; ++n) name = baseName + rtl::IntToStr(n);
    return 0;
  });
}

int32_t TkrServerFolder::TableRename(const std::string& oldName, const std::string& newName,
                                     const rtl::TStringList* passwords, uint8_t encryptionLevel) {
  return Guard([&]() -> int32_t {
    if (const int32_t code = NotifyBefore(eaTableRename, {oldName, newName})) return code;
    if (ReadOnly) return krErrReadOnlyDatabase;
    TkrPadlockGuard guard(TablePadlock);
    rtl::Owned<TkrServerDataDict> dictionary = rtl::MakeOwned<TkrServerDataDict>();
    TkrServerRootTable* oldOpen = FindOpenTable(oldName);
    if (TkrServerRootTable* newOpen = FindOpenTable(newName)) {
      if (!ReleaseTable(newOpen, false, true)) return krErrTableExists;
      // Names that differ only in letter case find the same open table. It has just been freed, so
      // the old pointer must not be used again and the rename goes on from the disk.
      if (newOpen == oldOpen) oldOpen = nullptr;
    }
    if (TableExists(newName) == 0) return krErrTableExists;
    if (oldOpen && oldOpen->StorageKind != krStorageFiles) {
      // Taken out and added again because the list is sorted by name; changing the key in place
      // would break the lookups.
      OpenTables.Delete(OpenTables.IndexOfObject(oldOpen));
      oldOpen->TableName = newName;
      oldOpen->Name = newName;
      oldOpen->Dictionary->SetTableName(newName);
      OpenTables.AddObject(newName, oldOpen);
      return 0;
    }
    if (oldOpen) {
      // Copied before the release, because the dictionary tells which files have to be renamed.
      dictionary->Assign(oldOpen->Dictionary.get());
      if (!ReleaseTable(oldOpen, false, true)) return krErrTableIsOpen;
    } else if (const int32_t code =
                   TableOpen(oldName, passwords, nullptr, *dictionary, encryptionLevel)) {
      return code;
    }
    if (!krIsPlainName(newName)) return krErrInvalidTableName;
    const std::string oldBase = StripExtension(oldName);
    const std::string newBase = StripExtension(newName);
    const TkrFilesDescriptor* files = dictionary->FilesDescriptor();
    auto fileOf = [&](const std::string& base, int32_t i) {
      return krPathJoin(
          Path, krFileNameWithExt(base, i == 0 ? TableExtension() : files->File(i)->Extension()));
    };
    // The names of every file are on the disk before the first is renamed: the folder's
    // recovery finishes a rename a crash cut between two files.
    std::vector<std::pair<std::string, std::string>> names;
    // File 0 is the main file, so it is also the first to be renamed below. Names are stored
    // without the path and are joined to the folder again by the recovery.
    for (int32_t i = 0; i < files->FileCount(); ++i)
      names.emplace_back(os::ExtractFileName(fileOf(oldBase, i)),
                         os::ExtractFileName(fileOf(newBase, i)));
    const std::string renameFile =
        krPathJoin(Path, krFileNameWithExt(newBase, krRenameFileExtension));
    WriteRenameFile(renameFile, names);
    int32_t renamed = 0;
    try {
      // Counts finished renames only, so the file that fails is not among those taken back. If the
      // third of four fails, renamed is 2 and files 1 and 0 are restored in that order.
      for (; renamed < files->FileCount(); ++renamed)
        krRenameFile(fileOf(oldBase, renamed), fileOf(newBase, renamed));
    } catch (...) {
      // The files renamed so far get their old names back, the last first; the rename
      // file goes when they all did.
      bool back = true;
      while (renamed > 0) {
        --renamed;
        try {
          krRenameFile(fileOf(newBase, renamed), fileOf(oldBase, renamed));
        } catch (const std::exception&) {
          // The other files are still tried. The rename file then stays, and the next recovery
          // uses it to complete the rename.
          back = false;
        }
      }
      if (back) os::DeleteFile(renameFile);
      throw;
    }
    // Deleted once every file has its new name; until then a restart finds it and finishes the
    // work.
    krDeleteFile(renameFile);
    NotifyExtenders(eaTableRename, false, {oldName, newName});
    return 0;
  });
}

}  // namespace kr
