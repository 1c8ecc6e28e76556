// The server's transactions, their levels and table links, and the folder's transaction
// manager.
#include "engine/server/krsrServerTransaction.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/server/krsdTransCounterLayout.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/server/krsrServerTable.h"
#include "engine/storage/krsdHeaderLayout.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrFileHandling.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerEngine";
// A wait shorter than this is not worth starting.
constexpr int32_t kShortestWait = 5;

// The packed date and time (local time, two-second steps) of a file time, as the
// system's directory search reports it; 0 before 1980.
uint32_t DosDateTime(uint64_t fileTime) {
  constexpr int64_t kUnixEpochIn1601 = 11644473600;
  // File times count steps of 100 nanoseconds from 1601, so ten million of them make a second; the
  // difference to 1970 is then taken off.
  const time_t seconds =
      static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000) - kUnixEpochIn1601);
  struct tm local {};
  if (!localtime_r(&seconds, &local) || local.tm_year < 80) return 0;
  // The largest unit sits in the highest bits, so a later time is a larger number and two results
  // can be compared directly. 15 March 2024, 10:30:20 packs the fields 44, 3, 15, 10, 30 and 10.
  return static_cast<uint32_t>(local.tm_year - 80) << 25 |
         static_cast<uint32_t>(local.tm_mon + 1) << 21 |
         static_cast<uint32_t>(local.tm_mday) << 16 | static_cast<uint32_t>(local.tm_hour) << 11 |
         static_cast<uint32_t>(local.tm_min) << 5 | static_cast<uint32_t>(local.tm_sec / 2);
}

// Calls f with the find data of every file (not folder) matching the pattern.
template <class F>
void ForEachFile(const std::string& pattern, F&& f) {
  os::WIN32_FIND_DATA data;
  os::HANDLE search = os::FindFirstFile(pattern, data);
  if (search == os::INVALID_HANDLE_VALUE) return;
  do {
    if (!(data.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY)) f(data);
  } while (os::FindNextFile(search, data));
  os::FindClose(search);
}

}  // namespace

// ---- The transaction manager ----------------------------------------------------------

TkrServerTransactionMgr::TkrServerTransactionMgr(TkrServerFolder* folder)
    : TkrBaseTransactionMgr(folder->Engine->FolderBufferManager()), Folder(folder) {
  // The folder can come out of this changed: when its counter file cannot be opened for writing,
  // ReadOnly is set. A number that is too large makes the construction fail with an exception.
  OpenCounterFile();
}

void TkrServerTransactionMgr::BeforeDestruction() {
  TkrBaseTransactionMgr::BeforeDestruction();
  WriteCounterFile(true);
}

rtl::Owned<TkrBaseJournalEngine> TkrServerTransactionMgr::CreateJournal(
    uint64_t transactionNumber) {
  // A null journal is a valid answer here, and PrepareDurableCommit goes on without one. It also
  // comes back when no journal engine class is registered.
  if (Folder->InMemory || Folder->ReadOnly) return nullptr;
  const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
  if (!cls) return nullptr;
  return cls->Create(krJournalFileName(Folder->Path, transactionNumber));
}

void TkrServerTransactionMgr::OpenCounterFile() {
  // A folder in memory has no files to take a number from, so it starts at 1 and touches no
  // counter file.
  uint64_t value = 1;
  if (!Folder->InMemory) {
    const std::string name = krPathJoin(Folder->Path, krTransCounterFileName);
    CounterFile = TkrBaseFile::CreateForPath(name, false, BufferManager);
    // The file the number comes from.
    std::string source;
    // A counter file that opens but cannot be read does not fail the folder: the number is then
    // taken from the table headers. The name of the file that supplied it is kept for the error
    // message below.
    auto readNumber = [&](uint64_t& number) {
      uint8_t bytes[krtcSize];
      try {
        CounterFile->ReadExactAt(krtcSize, bytes, krtcNumber);
        number = rtl::GetU64(bytes + krtcNumber);
        source = name;
      } catch (const std::exception&) {
        number = ScanTableFiles(&source);
      }
    };
    bool found = false;
    if (!Folder->ReadOnly) {
      if (CounterFileUsable()) {
        try {
          CounterFile->Open(2, 0, true, false);
          readNumber(value);
          found = true;
        } catch (const std::exception&) {
        }
      }
      if (!found) {
        try {
          // The headers are read first: a number that cannot grow refuses the folder below
          // before the counter file is made anew.
          value = ScanTableFiles(&source);
          if (value <= MaxCounter) CounterFile->Open(2, 0, true, true);
          found = true;
        } catch (const std::exception&) {
        }
      }
      // Another engine holds the folder, or it cannot be written: it is only read.
      if (!found) Folder->ReadOnly = true;
    }
    // Reached for a folder that was read-only from the start and also for one the block above has
    // just made so. A missing, unusable or unreadable counter file leads to the table headers here
    // too, and nothing is created.
    if (Folder->ReadOnly) {
      if (os::FileExists(name)) {
        CounterFile->Open(0, 2, true, false);
        if (CounterFileUsable())
          readNumber(value);
        else
          value = ScanTableFiles(&source);
      } else {
        value = ScanTableFiles(&source);
      }
    }
    // Room for the numbers of a run and the reserve written ahead of them: a number that
    // wrapped would go below the ones the folder's tables carry.
    if (value > MaxCounter) {
      // The file is given up before the exception leaves, so a refused folder keeps no handle on
      // its counter file.
      if (CounterFile->IsOpen()) CounterFile->Close();
      CounterFile.reset();
      RaiseCounterTooLarge(value, source);
    }
  }
  // The engine's counter is raised first, so that the number written is above every
  // number the folder's files carry.
  BufferManager->RaiseTransactionNumber(value);
  WriteCounterFile(false);
}

// Decides whether the counter file can be believed over the table headers. It must exist with
// exactly the expected size, and no table file may be much newer than it, since such a table may
// carry a number the counter never saw.
bool TkrServerTransactionMgr::CounterFileUsable() {
  if (Folder->InMemory) return false;
  bool found = false;
  os::WIN32_FIND_DATA counter;
  ForEachFile(krPathJoin(Folder->Path, krTransCounterFileName), [&](const os::WIN32_FIND_DATA& d) {
    counter = d;
    found = true;
  });
  if (!found || counter.nFileSize != krtcSize) return false;
  const uint32_t counterTime = DosDateTime(counter.ftLastWriteTime);
  bool usable = true;
  ForEachFile(krPathJoin(Folder->Path, "*." + Folder->TableExtension()),
              [&](const os::WIN32_FIND_DATA& d) {
                // The difference is taken between packed times, where a minute counts 32 and two
                // seconds count 1. With a counter written at 10:00:00, a table written at 10:31:16
                // is exactly 1000 ahead and still accepted, while one written at 10:31:18 is 1001
                // ahead and makes the counter unusable.
                if (DosDateTime(d.ftLastWriteTime) > counterTime + 1000) usable = false;
              });
  return usable;
}

void TkrServerTransactionMgr::RaiseCounterTooLarge(uint64_t number, const std::string& fileName) {
  throw EkrServerException(krErrCannotOpenFile,
                           "\"%s\" holds the transaction number %s, too large to go on from",
                           {fileName, rtl::UIntToStr(number)});
}

// Finds the next free number from the table files alone. Headers holding 41, 57 and 12 give 58,
// and from receives the path of the file with 57. A folder without tables gives 1 and an empty
// path.
uint64_t TkrServerTransactionMgr::ScanTableFiles(std::string* from) {
  uint64_t highest = 0;
  std::string highestFile;
  if (!Folder->InMemory) {
    ForEachFile(krPathJoin(Folder->Path, "*." + Folder->TableExtension()),
                [&](const os::WIN32_FIND_DATA& d) {
                  const std::string path = krPathJoin(Folder->Path, d.cFileName);
                  const uint64_t number = ReadHeaderNumber(path);
                  if (number < highest) return;
                  highest = number;
                  highestFile = path;
                });
  }
  if (from) *from = highestFile;
  // The largest number has none above: it stays, and is refused.
  return highest == ~uint64_t{0} ? highest : highest + 1;
}

// Any failure, and also a file too short to hold the number, counts as 0. One damaged or locked
// table therefore cannot stop the scan, but its number does not take part in the maximum either.
uint64_t TkrServerTransactionMgr::ReadHeaderNumber(const std::string& fileName) {
  try {
    rtl::Owned<TkrBaseFile> file = TkrBaseFile::CreateForPath(fileName, false, nullptr);
    file->Open(0, 1, false, false);
    uint8_t bytes[8];
    const uint32_t read = file->ReadAt(sizeof bytes, bytes, krbhTransactionNumber);
    file->Close();
    return read == sizeof bytes ? rtl::GetU64(bytes) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void TkrServerTransactionMgr::WriteNumber(uint64_t number) {
  RTL_ASSERT(kUnit, Padlock.LockedByCurrentThread());
  uint8_t bytes[krtcSize];
  rtl::PutU64(bytes + krtcNumber, number);
  CounterFile->WriteExactAt(krtcSize, bytes, 0);
  // Reached only when the write succeeded. EnsureCounterAbove relies on this value to skip writes,
  // so it must not run ahead of the file.
  onDisk_ = number;
}

void TkrServerTransactionMgr::WriteCounterFile(bool close) {
  TkrPadlockGuard guard(Padlock);
  if (CounterFile && CounterFile->IsOpen() && !Folder->ReadOnly && !Folder->InMemory) {
    try {
      // The exact next number is written, not one with a reserve on top. At a regular close this
      // replaces the reserve a commit may have written, so the unused part of it is not skipped by
      // the next run.
      WriteNumber(BufferManager->NextTransactionNumber());
    } catch (const std::exception&) {
    }
  }
  if (close && CounterFile) {
    try {
      if (CounterFile->IsOpen()) CounterFile->Close();
    } catch (const std::exception&) {
    }
    CounterFile.reset();
  }
}

// Called before a commit writes its blocks, so that after a crash the counter file already stands
// above the number the tables may carry. Writing a reserve ahead saves a file write per commit:
// with a reserve of R and a last number of 100, the file gets 100 + R, and commits with numbers
// below that return at once.
void TkrServerTransactionMgr::EnsureCounterAbove(uint64_t transactionNumber) {
  if (Folder->InMemory || Folder->ReadOnly) return;
  TkrPadlockGuard guard(Padlock);
  // The comparison is strict because the file holds the next number to use: a value equal to the
  // committing transaction's number would hand that number out again.
  if (!CounterFile || !CounterFile->IsOpen() || onDisk_ > transactionNumber) return;
  // Other transactions may have received higher numbers since this one began, so the reserve
  // starts from the highest one given out.
  const uint64_t last = std::max(transactionNumber, BufferManager->LastTransactionNumber());
  // The counter started at most MaxCounter: numbers this far are a run of its own that
  // the check at open could not foresee, and the reserve must not wrap.
  if (last > std::numeric_limits<uint64_t>::max() - CounterReserve)
    throw EkrServerException(krErrCannotOpenFile, "The transaction numbers of \"%s\" are exhausted",
                             {Folder->Path});
  try {
    WriteNumber(last + CounterReserve);
  } catch (const std::exception&) {
    // Counter failures never stop the engine; the next commit tries again.
  }
}

// The padlock is taken because a commit on another thread may be changing the value in
// WriteNumber.
uint64_t TkrServerTransactionMgr::CounterOnDisk() {
  TkrPadlockGuard guard(Padlock);
  return onDisk_;
}

// ---- Links ----------------------------------------------------------------------------

namespace {

using TLink = TkrServerTransactionLevelTableLink;

// The list is chosen by its pair of member pointers, so a link can stand in a table's list and a
// level's list at the same time without separate nodes.
template <TLink* TLink::*Prior, TLink* TLink::*Next>
void Append(TLink*& first, TLink*& last, TLink* link) {
  link->*Prior = last;
  link->*Next = nullptr;
  if (last)
    last->*Next = link;
  else
    first = link;
  last = link;
}

// The link must be in the list: one that is not has two null neighbours and would set first and
// last to null, losing the whole list. The InTable and InLevel flags of the callers guard against
// that.
template <TLink* TLink::*Prior, TLink* TLink::*Next>
void Remove(TLink*& first, TLink*& last, TLink* link) {
  if (link->*Prior)
    (link->*Prior)->*Next = link->*Next;
  else
    first = link->*Next;
  if (link->*Next)
    (link->*Next)->*Prior = link->*Prior;
  else
    last = link->*Prior;
  link->*Prior = nullptr;
  link->*Next = nullptr;
}

// The session object that owns the transaction; null when it is no session.
TkrAbstractServerObject* SessionOf(TkrServerTransaction* transaction) {
  auto* session = dynamic_cast<TkrAbstractServerObject*>(transaction->SessionOwner);
  return session && session->IsSession() ? session : nullptr;
}

void DescribeSession(TkrAbstractServerObject* session, TkrLockFailureReason& reason) {
  if (auto* s = dynamic_cast<TkrAbstractSession*>(session)) {
    rtl::TStringList lines;
    s->GetInfo(lines);
    reason.AddStrings(lines);
  } else if (auto* describe = dynamic_cast<IkrLockSession*>(session)) {
    describe->DescribeLockSession(reason);
  }
}

}  // namespace

TkrServerTransactionLevelTableLink::TkrServerTransactionLevelTableLink(
    TkrServerTransactionLevel* level, TkrServerRootTable* table, bool exclusive,
    TkrServerTransactionLevelTableLink* convertFrom, TkrLockFailureReason* reason)
    : Reason(reason),
      Level(level),
      Table(table),
      Exclusive(exclusive),
      ConvertFrom(convertFrom),
      transaction_(level->ServerTransaction()) {}

// Settles the fate of a new link, so the creator must hold the table's link padlock across the
// construction. It ends granted, waiting, as the table's pending upgrade, or failed. A failed link
// enters no list, and Acquire frees it after WaitGranted has answered.
void TkrServerTransactionLevelTableLink::AfterConstruction() {
  TkrObject::AfterConstruction();
  Table->AssertLinkPadlock();
  // A snapshot transaction gets its link without a conflict check, because it reads an older state
  // and holds up no writer. Temporary tables are excepted and go through the ordinary shared and
  // exclusive links below.
  if (transaction_->IsSnapshot() && Table->StorageKind != krStorageTemporary) {
    RTL_ASSERT(kUnit, !Exclusive && !ConvertFrom);
    State = tlsGranted;
    Snapshot = true;
    Reason = nullptr;
    AddToTransaction();
    AddToLevel();
    AddToTable();
    return;
  }
  if (ConvertFrom) {
    RTL_ASSERT(kUnit, ConvertFrom->Table == Table && ConvertFrom->transaction_ == transaction_ &&
                          Level->Level >= ConvertFrom->Level->Level && !ConvertFrom->ConvertTo &&
                          ConvertFrom->State == tlsGranted && !ConvertFrom->Exclusive);
    // The shared link stays granted and registered while the upgrade is tried, so a refused
    // upgrade costs the transaction nothing it already held. BeforeDestruction of the upgrade
    // clears this pointer again.
    ConvertFrom->ConvertTo = this;
    State = tlsPendingUpgrade;
    switch (Table->CheckLinkConflict(this)) {
      case 0:
        State = tlsGranted;
        Reason = nullptr;
        CompleteConversion();
        break;
      case 1:
        // A waiting upgrade enters the table only. Its shared link still stands for the table in
        // the transaction and the level, and AddLink would refuse a second link under the same
        // key.
        AddToTable();
        break;
      default:
        State = tlsFailed;
    }
    return;
  }
  switch (Table->CheckLinkConflict(this)) {
    case 0:
      State = tlsGranted;
      Reason = nullptr;
      break;
    case 1:
      State = tlsWaiting;
      break;
    default:
      State = tlsFailed;
      return;
  }
  // The transaction comes first because it throws on a duplicate key; the link is then in neither
  // the level's list nor the table's.
  AddToTransaction();
  AddToLevel();
  AddToTable();
}

void TkrServerTransactionLevelTableLink::BeforeDestruction() {
  while (TkrTableLinkCursor* cursor = FirstCursor) DetachCursor(*cursor);
  // This has to come before the conversion pointers are cut below: RemoveLink looks at them to
  // tell a link that is handed over from the last link of the table, whose held-back keys it
  // drops.
  RemoveFromTransaction();
  RemoveFromLevel();
  {
    TkrPadlockGuard guard(Table->LinkPadlock);
    // Both sides are cut under the padlock, so whichever of the pair outlives the other keeps no
    // pointer to freed memory.
    if (ConvertFrom) ConvertFrom->ConvertTo = nullptr;
    if (ConvertTo) ConvertTo->ConvertFrom = nullptr;
    ConvertFrom = ConvertTo = nullptr;
    // Read before RemoveFromTable, which clears InTable. A granted link is not counted here: the
    // callers that end one wake the waiting links themselves.
    const bool queued = InTable && State != tlsGranted;
    RemoveFromTable();
    // A waiter that leaves may have held up the ones behind it.
    if (queued) Table->WakeWaitingLinks();
    Event.reset();
  }
  TkrObject::BeforeDestruction();
}

// The state chooses the list, so it must already be settled when the link is added. A failed link
// goes nowhere and InTable stays false, which makes a later removal harmless.
void TkrServerTransactionLevelTableLink::AddToTable() {
  Table->AssertLinkPadlock();
  TkrServerRootTable& t = *Table;
  switch (State) {
    case tlsWaiting:
      Append<&TLink::TablePrior, &TLink::TableNext>(t.FirstWaiting, t.LastWaiting, this);
      break;
    case tlsPendingUpgrade:
      // A table has room for one pending upgrade. Acquire reports a deadlock before it would
      // create a second, since each of the two would wait for the other's shared link to end.
      RTL_ASSERT(kUnit, t.PendingUpgradeLink == nullptr);
      t.PendingUpgradeLink = this;
      break;
    case tlsGranted:
      if (Snapshot)
        Append<&TLink::TablePrior, &TLink::TableNext>(t.FirstSnapshot, t.LastSnapshot, this);
      else
        Append<&TLink::TablePrior, &TLink::TableNext>(t.FirstGranted, t.LastGranted, this);
      break;
    default:
      return;
  }
  InTable = true;
}

// Finds the list from the current state, not from a remembered one. Whoever changes the state of a
// link in the table must therefore take it out first and add it again afterwards, or the wrong
// list is changed.
void TkrServerTransactionLevelTableLink::RemoveFromTable() {
  Table->AssertLinkPadlock();
  if (!InTable) return;
  TkrServerRootTable& t = *Table;
  switch (State) {
    case tlsWaiting:
      Remove<&TLink::TablePrior, &TLink::TableNext>(t.FirstWaiting, t.LastWaiting, this);
      break;
    case tlsPendingUpgrade:
      if (t.PendingUpgradeLink == this) t.PendingUpgradeLink = nullptr;
      break;
    default:
      if (Snapshot)
        Remove<&TLink::TablePrior, &TLink::TableNext>(t.FirstSnapshot, t.LastSnapshot, this);
      else
        Remove<&TLink::TablePrior, &TLink::TableNext>(t.FirstGranted, t.LastGranted, this);
  }
  InTable = false;
}

void TkrServerTransactionLevelTableLink::AddToTransaction() {
  if (InTransaction) return;
  transaction_->AddLink(this);
  InTransaction = true;
}

void TkrServerTransactionLevelTableLink::RemoveFromTransaction() {
  if (!InTransaction) return;
  transaction_->RemoveLink(this);
  InTransaction = false;
}

void TkrServerTransactionLevelTableLink::AddToLevel() {
  if (InLevel) return;
  Append<&TLink::LevelPrior, &TLink::LevelNext>(Level->FirstLink, Level->LastLink, this);
  InLevel = true;
}

void TkrServerTransactionLevelTableLink::RemoveFromLevel() {
  if (!InLevel) return;
  Remove<&TLink::LevelPrior, &TLink::LevelNext>(Level->FirstLink, Level->LastLink, this);
  InLevel = false;
}

// Puts a granted upgrade in the place of the shared link it converts. With both on one level the
// shared link has no further use, so its cursors move over and it is freed. With the shared link
// on a lower level, say 0, and the upgrade on 1, it stays in level 0, so that a rollback of level
// 1 can give the table back to it.
void TkrServerTransactionLevelTableLink::CompleteConversion() {
  Table->AssertLinkPadlock();
  TLink* shared = ConvertFrom;
  RTL_ASSERT(kUnit, shared != nullptr && State == tlsGranted);
  // The old link leaves before the new one registers, because the transaction accepts one link per
  // table key.
  shared->RemoveFromTransaction();
  shared->RemoveFromTable();
  if (shared->Level == Level) {
    shared->RemoveFromLevel();
    shared->MoveCursorsTo(this);
    shared->ConvertTo = nullptr;
    ConvertFrom = nullptr;
    // Freeing the link enters the table's link padlock again, which the caller already holds, so
    // that padlock must let the same thread in twice.
    shared->Free();
  }
  AddToTransaction();
  AddToLevel();
  AddToTable();
}

// The padlock is held to read the state and the event but not during the wait, or the transaction
// that should release the table could not get in to grant this link. A link without an event, as
// after a request with noWait, goes straight to the final check and answers krErrLockTimeout
// unless it is granted.
int32_t TkrServerTransactionLevelTableLink::WaitGranted() {
  TkrEvent* event;
  {
    TkrPadlockGuard guard(Table->LinkPadlock);
    if (State == tlsGranted) return 0;
    event = Event.get();
  }
  bool signalled = false;
  if (event) {
    const int32_t remaining = krTimeoutRemaining();
    if (remaining > kShortestWait)
      signalled = event->WaitFor(static_cast<uint32_t>(remaining)) == TkrWaitResult::wrSignaled;
  }
  // The state decides, not the signal: a grant that arrives just as the wait runs out still
  // counts. Taking the padlock again keeps it from changing between the check and the removal of
  // the event.
  TkrPadlockGuard guard(Table->LinkPadlock);
  if (!signalled) Event.reset();
  return State == tlsGranted ? 0 : krErrLockTimeout;
}

// A cursor record belongs to one link at a time and is chained through its own fields. The link
// does not own it, so the record must stay in place until it is detached.
void TkrServerTransactionLevelTableLink::AttachCursor(TkrTableLinkCursor& cursor) {
  RTL_ASSERT(kUnit, cursor.Link == nullptr);
  cursor.Link = this;
  cursor.Prior = LastCursor;
  cursor.Next = nullptr;
  if (LastCursor)
    LastCursor->Next = &cursor;
  else
    FirstCursor = &cursor;
  LastCursor = &cursor;
}

void TkrServerTransactionLevelTableLink::DetachCursor(TkrTableLinkCursor& cursor) {
  RTL_ASSERT(kUnit, cursor.Link == this);
  if (cursor.Prior)
    cursor.Prior->Next = cursor.Next;
  else
    FirstCursor = cursor.Next;
  if (cursor.Next)
    cursor.Next->Prior = cursor.Prior;
  else
    LastCursor = cursor.Prior;
  cursor = TkrTableLinkCursor{};
}

void TkrServerTransactionLevelTableLink::MoveCursorsTo(TkrServerTransactionLevelTableLink* other) {
  // Each detach advances FirstCursor, so the loop ends when the list is empty, and the cursors
  // keep their order behind those the other link already has.
  while (TkrTableLinkCursor* cursor = FirstCursor) {
    DetachCursor(*cursor);
    other->AttachCursor(*cursor);
  }
}

void TkrServerTransactionLevelTableLink::FillFailureReason(TkrServerRootTable* table, TLink* link,
                                                           TLink* conflictLink) {
  table->AssertLinkPadlock();
  TkrLockFailureReason* reason = link->Reason;
  if (!reason) return;
  // Emptied so that a reason is written once per request: a later call for the same link returns
  // above and leaves the first text standing.
  link->Reason = nullptr;
  reason->Clear();
  auto kind = [](bool exclusive) { return exclusive ? "exclusive" : "shared"; };
  // The word brings its own blanks because the format has none around its place: the text reads
  // "lock upgrade for table" or "lock for table".
  const char* upgrade = link->ConvertFrom ? " upgrade " : " ";
  std::string fullName;
  table->GetFullName(fullName);
  const std::string request = link->Exclusive ? "1" : "0";
  bool multiple = false;
  std::string line;
  if (conflictLink) {
    auto neighbour = [&](TLink* other) { return other && other != link->ConvertFrom; };
    // Other links beside the conflicting one mean more than one conflict, except the shared link
    // that is itself being upgraded. If A upgrades while A and B hold the table, B is a single
    // conflict; with C there as well it is one of several.
    multiple = neighbour(conflictLink->TablePrior) || neighbour(conflictLink->TableNext);
    line = rtl::Format(
               "The requested %s transaction lock%sfor table \"%s\" could not be granted "
               "due to ",
               {kind(link->Exclusive), upgrade, fullName}) +
           rtl::Format(
               multiple ? "multiple conflicting %s locks." : "a conflicting %s transaction lock.",
               {kind(conflictLink->Exclusive)});
    line += krAddExtraInfo("LockError.Type", "transaction");
    line += krAddExtraInfo("LockError.RequestExclusive", request);
    line += krAddExtraInfo("LockError.ConflictExclusive", conflictLink->Exclusive ? "1" : "0");
    line += krAddExtraInfo("LockError.ConflictMultiple", multiple ? "1" : "0");
  } else {
    line = rtl::Format("The requested %s transaction lock%sfor table \"%s\" could not be granted.",
                       {kind(link->Exclusive), upgrade, fullName});
    line += krAddExtraInfo("LockError.Type", "transaction");
    line += krAddExtraInfo("LockError.RequestExclusive", request);
  }
  reason->Add(line);
  reason->Add("");
  // Null covers two cases: no conflicting link was given, or its transaction has an owner that is
  // not a session. Both are reported as an unknown session.
  TkrAbstractServerObject* other = conflictLink ? SessionOf(conflictLink->transaction_) : nullptr;
  TkrAbstractServerObject* own = SessionOf(link->transaction_);
  if (!other) {
    reason->Add(std::string("The conflict occured with an unknown session.") +
                krAddExtraInfo("LockError.UnknownSession", "1"));
  } else if (other == own) {
    reason->Add(krAddExtraInfo("LockError.SameSession", "1"));
    // krLockErrorReport reads this flag and answers krErrConflictingLock instead of the code it
    // was given, since waiting for one's own session would not help.
    reason->SameSession = true;
  } else {
    reason->Add(multiple ? "One of the conflicting Sessions is:"
                         : "The conflict occured with the following session:");
    DescribeSession(other, *reason);
  }
}

// Gives the transaction a link that suffices for the access wanted. An existing link is reused
// when it does; otherwise it is upgraded, or a new one is made on the current level. On failure
// link is null and a link created here has been freed. With noWait a conflict ends at once,
// without an event to wait on.
int32_t TkrServerTransactionLevelTableLink::Acquire(TkrServerTransaction* transaction,
                                                    TkrServerRootTable* table, bool forWrite,
                                                    bool noWait, TkrLockFailureReason* reason,
                                                    TLink*& link) {
  TLink* held = transaction->FindLink(table);
  link = nullptr;
  if (const int32_t status = transaction->Status()) return status;
  TLink* created = nullptr;
  if (held) {
    if (!forWrite || held->Exclusive) {
      link = held;
      return 0;
    }
    if (held->Snapshot) return krErrReadOnlyTable;
    if (held->ConvertTo) {
      link = held->ConvertTo;
      return 0;
    }
    bool deadlock = false;
    {
      TkrPadlockGuard guard(table->LinkPadlock);
      // When this transaction is the sole holder and the link is on the current level, it simply
      // becomes exclusive. On a lower level a separate upgrade link is needed, because rolling
      // back the current level must bring the shared one back.
      if (held->State == tlsGranted && table->FirstGranted == held && table->LastGranted == held &&
          held->Level == transaction->Current()) {
        held->Exclusive = true;
        link = held;
        return 0;
      }
      if (table->PendingUpgradeLink)
        deadlock = true;
      else
        created = rtl::Create<TLink>(transaction->Current(), table, true, held, reason);
    }
    // Acted on after the padlock is left: undoing the levels takes the link padlocks of other
    // tables too, which should not happen under this one. The held link is freed along with its
    // level's links and must not be used afterwards.
    if (deadlock) {
      TkrServerTransactionLevel::AbortForDeadlock(held->Level);
      return krErrDeadlockDetected;
    }
  } else {
    TkrPadlockGuard guard(table->LinkPadlock);
    created = rtl::Create<TLink>(transaction->Current(), table, forWrite, nullptr, reason);
  }
  {
    TkrPadlockGuard guard(table->LinkPadlock);
    // The link may have been granted between the two holds of the padlock. It then needs no event,
    // and WaitGranted sees the state and returns at once.
    if (!noWait && (created->State == tlsWaiting || created->State == tlsPendingUpgrade))
      created->Event = std::make_unique<TkrEvent>(true, false);
  }
  // Freeing a link that stopped waiting also wakes the ones queued behind it, which it may have
  // blocked.
  if (const int32_t code = created->WaitGranted()) {
    created->Free();
    return code;
  }
  link = created;
  return 0;
}

// Turns the collected lines into the message of the thread's error, behind a placeholder for the
// standard text. An empty reason leaves the code as it is, and a used one is cleared so that it
// does not reach the next error.
int32_t krLockErrorReport(int32_t code, TkrLockFailureReason& reason) {
  if (reason.Count() == 0) return code;
  std::string message = std::string(krStandardTextPlaceholder) + "\r\r" + reason.Text();
  if (reason.SameSession) code = krErrConflictingLock;
  reason.Clear();
  return krSetThreadError(code, std::move(message));
}

// ---- Levels ---------------------------------------------------------------------------

TkrServerTransaction* TkrServerTransactionLevel::ServerTransaction() const {
  return static_cast<TkrServerTransaction*>(Transaction);
}

// The table's engines keep state for the one transaction that writes the table (a heap's
// map of free space): only the end of a link that holds the table for writing concerns them,
// and they learn of it while that link still holds the table, so that no other writer runs
// meanwhile. Readers of other transactions share the engines but never change that state.
namespace {
// The state has to be tested as well: a pending upgrade is already marked exclusive but has
// written nothing yet.
bool WritesTable(const TkrServerTransactionLevelTableLink* link) {
  return link->Exclusive && link->State == tlsGranted;
}
}  // namespace

// Ends all links of one level, after its blocks have been undone or committed. Each pass frees the
// first link, which takes it out of the level, so the loop ends with an empty list. An upgrade
// whose shared link lies on a lower level is not simply dropped but turned back into that link.
void TkrServerTransactionLevel::ReleaseLinks(TkrServerTransactionLevel* level) {
  TkrServerTransaction* transaction = level->ServerTransaction();
  while (TLink* link = level->FirstLink) {
    TkrServerRootTable* table = link->Table;
    if (TLink* shared = link->ConvertFrom) {
      // The upgrade ends: the table goes back to the shared link it converted.
      link->RemoveFromTransaction();
      // The upgrade has left the transaction just before, as both have the same key. Its
      // ConvertFrom was still set at that moment, so the table's held-back keys survived the
      // exchange.
      shared->AddToTransaction();
      {
        TkrPadlockGuard guard(table->LinkPadlock);
        // What was written under the upgrade is undone.
        if (WritesTable(link)) table->EnginesTransactionDone(transaction);
        shared->ConvertTo = nullptr;
        link->ConvertFrom = nullptr;
        link->RemoveFromTable();
        shared->AddToTable();
        table->WakeWaitingLinks();
      }
      link->MoveCursorsTo(shared);
    } else {
      // One hold of the padlock covers the notices to the table, the removal and the wake-up, so a
      // waiting writer cannot be granted before the engines and locks have dropped this
      // transaction.
      TkrPadlockGuard guard(table->LinkPadlock);
      if (WritesTable(link)) table->EnginesTransactionDone(transaction);
      table->LocksTransactionDone(transaction);
      link->RemoveFromTable();
      table->WakeWaitingLinks();
    }
    link->Free();
  }
  // The level itself has no links left by now, so this reaches the tables written on the levels
  // below it. The level that ends may have changed those tables as well, through links it did not
  // own.
  EnginesTransactionDone(level);
}

void TkrServerTransactionLevel::EnginesTransactionDone(TkrServerTransactionLevel* level) {
  TkrServerTransaction* transaction = level->ServerTransaction();
  for (auto* l = level; l; l = static_cast<TkrServerTransactionLevel*>(l->Prior))
    for (TLink* link = l->FirstLink; link; link = link->LevelNext)
      if (WritesTable(link)) link->Table->EnginesTransactionDone(transaction);
}

// Undoes the transaction from its current level down to the given one. With levels 0, 1 and 2 and
// the shared link on 1, levels 2 and 1 are rolled back and 0 keeps its links. The level objects
// are not freed here; ending them is left to the transaction's later calls.
void TkrServerTransactionLevel::AbortForDeadlock(TkrServerTransactionLevel* level) {
  TkrServerTransaction* transaction = level->ServerTransaction();
  transaction->MarkDeadlocked(level);
  transaction->DeferredKeysLevelRolledBack(level->Level);
  // On each level the blocks are undone before the links go, so that no other transaction gets the
  // table while it still holds undone work.
  for (auto* l = transaction->Current(); l; l = static_cast<TkrServerTransactionLevel*>(l->Prior)) {
    transaction->BufferManager->RollbackLevel(l);
    ReleaseLinks(l);
    if (l == level) break;
  }
}

// ---- Transactions ---------------------------------------------------------------------

TkrServerTransaction::TkrServerTransaction(TkrBufferManager* bufferManager, bool snapshot,
                                           rtl::TObject* sessionOwner)
    : TkrBaseTransaction(bufferManager, snapshot, sessionOwner) {}

TkrServerTransaction::~TkrServerTransaction() = default;

// Runs from the top level down: an upgrade on a higher level first gives its table back to the
// shared link below, which is then released with its own level. The base class comes last because
// the links still use the transaction.
void TkrServerTransaction::BeforeDestruction() {
  for (auto* level = Current(); level;
       level = static_cast<TkrServerTransactionLevel*>(level->Prior))
    TkrServerTransactionLevel::ReleaseLinks(level);
  TkrBaseTransaction::BeforeDestruction();
}

TkrTransactionLevelClass TkrServerTransaction::TransactionLevelClass() const {
  return TkrServerTransactionLevel::StaticClassInfo();
}

namespace {

bool IsAscii(std::string_view text) {
  // Eight bytes at a time: any byte above 127 sets its high bit in the union.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// Two keys name the same table without regard to letter case: ASCII keys (the usual
// case) by their folded letters, other keys by the locale's comparison ignoring case.
bool SameLinkKey(std::string_view a, bool aAscii, std::string_view b, bool bAscii) {
  if (aAscii && bAscii) return rtl::SameText(a, b);
  return rtl::AnsiCompareText(a, b) == 0;
}

}  // namespace

// Builds the folder path, a backslash and the table name in one run of characters. A path of 7 and
// a name of 6 characters give a size of 14. Keys of up to kInPlace characters are written into the
// object itself and need no allocation.
void TkrServerTransaction::TLinkKeyText::Assign(std::string_view path, std::string_view name) {
  size_ = path.size() + 1 + name.size();
  char* out = inPlace_;
  if (size_ > kInPlace) {
    long_.resize(size_);
    out = long_.data();
  } else {
    long_.clear();
  }
  std::memcpy(out, path.data(), path.size());
  out[path.size()] = '\\';
  std::memcpy(out + path.size() + 1, name.data(), name.size());
}

void TkrServerTransaction::AddLink(TLink* link) {
  TRegisteredLink added;
  added.key.Assign(link->Table->Folder->Path, link->Table->TableName);
  added.link = link;
  const std::string_view key = added.key.View();
  added.ascii = IsAscii(key);
  // The search runs before anything is changed, so a refused link leaves the list and the map as
  // they were. The keys are compared, not the table objects, so two objects with the same path and
  // name are refused as well.
  for (const TRegisteredLink& other : tableLinks_)
    if (SameLinkKey(other.key.View(), other.ascii, key, added.ascii))
      throw rtl::EStringListError("String list does not allow duplicates");
  tableLinks_.push_back(std::move(added));
  // Few links are searched one by one; the map is built once their number passes
  // kLinksMappedAbove. An existing entry is not replaced, which keeps FindLink answering the first
  // link registered, as the plain search does.
  if (linksMapped_) {
    linkOfTable_.try_emplace(link->Table, link);
  } else if (tableLinks_.size() > kLinksMappedAbove) {
    // In the order of registration, so that each table maps to its first link.
    for (const TRegisteredLink& entry : tableLinks_)
      linkOfTable_.try_emplace(entry.link->Table, entry.link);
    linksMapped_ = true;
  }
}

// Besides unregistering the link, this decides what becomes of the table's held-back index keys:
// they stay while another link of the table remains or while an upgrade and its shared link change
// places, and are dropped otherwise.
void TkrServerTransaction::RemoveLink(TLink* link) {
  // By the object: the table may have been renamed since the link registered.
  const auto registered =
      std::find_if(tableLinks_.begin(), tableLinks_.end(),
                   [link](const TRegisteredLink& entry) { return entry.link == link; });
  if (registered == tableLinks_.end()) return;
  tableLinks_.erase(registered);
  if (linksMapped_) {
    const auto found = linkOfTable_.find(link->Table);
    // The map names another link of this table, so that one stays in charge: neither the map nor
    // the keys need a change.
    if (found == linkOfTable_.end() || found->second != link) return;
    linkOfTable_.erase(found);
    // The map is given up when the last link goes, not when the number falls below the threshold,
    // so a transaction near that number does not build it again and again.
    if (tableLinks_.empty()) {
      linkOfTable_.clear();
      linksMapped_ = false;
    }
  }
  // Another link of the table (registered under the table's former name) takes its place.
  for (const TRegisteredLink& entry : tableLinks_) {
    if (entry.link->Table == link->Table) {
      if (linksMapped_) linkOfTable_.emplace(link->Table, entry.link);
      return;
    }
  }
  // Without a link the transaction has no write of the table left; its held-back keys go
  // (the table may go too). A link that an upgrade replaces (or gives back) hands over.
  if (link->ConvertFrom || link->ConvertTo) return;
  std::erase_if(deferredKeys_, [&](const std::unique_ptr<TkrDeferredTableKeys>& keys) {
    return keys->Table()->RootTable == link->Table;
  });
}

bool TkrServerTransaction::DeferIndexKeys = true;
// 7 MiB: the keys of about 240,000 records for an index of 20-character names (30 bytes a
// key with its reference), merged into the index together.
size_t TkrServerTransaction::DeferredKeysLimit = size_t{7} << 20;

// The sets are held by pointer, so the reference stays valid when the vector grows. It ends when
// the set is erased, as happens to empty ones at the end of a level.
TkrDeferredTableKeys& TkrServerTransaction::DeferredKeys(TkrServerBaseTable* table) {
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    if (keys->Table() == table) return *keys;
  return *deferredKeys_.emplace_back(std::make_unique<TkrDeferredTableKeys>(table));
}

const TkrDeferredTableKeys* TkrServerTransaction::FindDeferredKeys(
    const TkrServerBaseTable* table) const {
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    if (keys->Table() == table) return keys.get();
  return nullptr;
}

void TkrServerTransaction::FlushDeferredKeys(const TkrServerRootTable* root) {
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    if (!root || keys->Table()->RootTable == root) FlushDeferredKeys(*keys);
}

// A set over the limit is first offered to the temporary storage. Only when MoveToStorage answers
// false do its keys go into the indices now.
void TkrServerTransaction::FlushDeferredKeysOverLimit(const TkrServerBaseTable* table) {
  // Moved to the temporary storage, they still go in together at the end: each put in
  // before would rewrite every block of its index the keys put in earlier took.
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    if (keys->Table() == table && keys->PendingBytes() > DeferredKeysLimit &&
        !keys->MoveToStorage(*BufferManager))
      FlushDeferredKeys(*keys);
}

void TkrServerTransaction::FlushDeferredKeys(TkrDeferredTableKeys& keys) {
  if (!keys.HasPending()) return;
  try {
    // The keys are written on the level that is current now, which may be higher than the one they
    // were collected on.
    keys.Flush(this, CurrentLevel->Level);
  } catch (...) {
    // Some of the keys may be in: the transaction can only be rolled back.
    MarkCorrupted();
    throw;
  }
}

void TkrServerTransaction::DeferredKeysLevelCommitted(int32_t level) {
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    keys->LevelCommitted(level);
  std::erase_if(deferredKeys_,
                [](const std::unique_ptr<TkrDeferredTableKeys>& keys) { return keys->Empty(); });
}

void TkrServerTransaction::DeferredKeysLevelRolledBack(int32_t level) {
  for (const std::unique_ptr<TkrDeferredTableKeys>& keys : deferredKeys_)
    keys->LevelRolledBack(level);
  std::erase_if(deferredKeys_,
                [](const std::unique_ptr<TkrDeferredTableKeys>& keys) { return keys->Empty(); });
}

// Compares table objects, not names, so a table renamed since its link registered is still found.
// A snapshot or shared link is returned as well; whether it suffices is for the caller to test.
TkrServerTransactionLevelTableLink* TkrServerTransaction::FindLink(
    const TkrServerRootTable* table) const {
  if (!linksMapped_) {
    for (const TRegisteredLink& entry : tableLinks_)
      if (entry.link->Table == table) return entry.link;
    return nullptr;
  }
  const auto found = linkOfTable_.find(table);
  return found == linkOfTable_.end() ? nullptr : found->second;
}

// True means that the transaction itself has been freed along with its outermost level. The caller
// must then return without touching a member.
bool TkrServerTransaction::EndLevel(TkrServerTransactionLevel* level) {
  if (!level->Prior) {
    Free();
    return true;
  }
  level->Free();
  return false;
}

// Ends the current level. A nested one hands its links and held-back keys to the level below, and
// nothing becomes durable yet; the outermost one writes the keys, commits to disk and destroys the
// transaction. An exception leaves the level in place for a rollback.
void TkrServerTransaction::Commit() {
  if (const int32_t status = Status()) throw EkrServerException(status);
  TkrServerTransactionLevel* level = Current();
  if (level->Depth() > 0) {
    // While LeaveNesting answers false, the level goes on: its links, keys and blocks stay as they
    // are.
    if (!LeaveNesting(level)) return;
    CommitNested(level);
    DeferredKeysLevelCommitted(level->Level);
  } else {
    // The held-back keys go into their indices before the blocks are committed.
    FlushDeferredKeys(nullptr);
    deferredKeys_.clear();
    CommitOutermost(level);
  }
  if (EndLevel(level)) return;
  // Blocks the storage layer wants written early wait until no level is nested.
  if (CommitWriteThrough && !IsNested()) {
    CommitWriteThrough = false;
    BufferManager->Commit(this, nullptr, true);
  }
}

// Locks taken on a nested level must last until the outermost commit, so the links move down one
// level instead of ending.
void TkrServerTransaction::CommitNested(TkrServerTransactionLevel* level) {
  BufferManager->Commit(this, nullptr, false);
  auto* below = static_cast<TkrServerTransactionLevel*>(level->Prior);
  while (TLink* link = level->FirstLink) {
    // The order matters: removal uses the old Level to find its list, and adding uses the new one.
    link->RemoveFromLevel();
    link->Level = below;
    link->AddToLevel();
    TLink* shared = link->ConvertFrom;
    // A pair can be more than one level apart. With the shared link on 0 and the upgrade on 2, the
    // commit of 2 brings the upgrade to 1 and leaves the pair alone; the commit of 1 brings it to
    // 0 and the shared link goes.
    if (shared && shared->Level == below) {
      // The upgrade and the link it converted now share a level: the upgrade takes over.
      shared->RemoveFromLevel();
      shared->MoveCursorsTo(link);
      {
        TkrPadlockGuard guard(link->Table->LinkPadlock);
        shared->ConvertTo = nullptr;
        link->ConvertFrom = nullptr;
      }
      shared->Free();
    }
  }
}

// Gathers the folders this commit writes to, raises their counters and sets up the journal, all
// before a block is written. A folder counts when one of its file tables is held exclusively, and
// it is listed once however many tables it has.
void TkrServerTransaction::PrepareDurableCommit(TkrServerTransactionLevel* level) {
  if (NonFileTable) return;
  std::vector<TkrServerTransactionMgr*> managers;
  if (FileManager) managers.push_back(FileManager);
  for (TLink* link = level->FirstLink; link; link = link->LevelNext) {
    TkrServerFolder* folder = link->Table->Folder;
    if (link->Exclusive && link->Table->StorageKind == krStorageFiles && !folder->InMemory &&
        std::find(managers.begin(), managers.end(), folder->TransactionMgr.get()) == managers.end())
      managers.push_back(folder->TransactionMgr.get());
  }
  // Every folder gets this, not just the one with the journal, because each has its own counter
  // file to keep above the number its tables receive.
  for (TkrServerTransactionMgr* manager : managers) manager->EnsureCounterAbove(TransactionNumber);
  if (Journal || managers.empty()) return;
  // The first folder's manager supplies the journal. The answer may be null, and the commit then
  // runs without one.
  Journal = managers.front()->CreateJournal(TransactionNumber);
  if (!Journal || managers.size() == 1) return;
  // A commit into several folders journals each folder's files in a journal there, all of
  // one group, so that it is whole or not at all in every folder.
  auto* journal = dynamic_cast<Tkr1xJournalEngine*>(Journal.get());
  if (!journal)
    throw EkrServerException(krErrCannotOpenFile,
                             "The journal engine cannot journal a commit into several folders");
  std::vector<std::string> folders;
  for (TkrServerTransactionMgr* manager : managers)
    folders.push_back(os::IncludeTrailingPathDelimiter(manager->Folder->Path));
  journal->SetGroup(folders);
}

// Commits in a fixed order: shared links end, the blocks are committed, other transactions are let
// in, the files are flushed, and at last the commit padlocks are given up. The flush list carries
// the files from the commit of the blocks to the flush.
void TkrServerTransaction::CommitOutermost(TkrServerTransactionLevel* level) {
  PrepareDurableCommit(level);
  rtl::Owned<TkrFlushList> flushList = rtl::MakeOwned<TkrFlushList>();
  // Shared links end before the blocks are committed; exclusive ones keep their table's
  // commit padlock and portal until the commit is in the cache.
  for (TLink* link = level->FirstLink; link;) {
    // Taken before the body because a shared link is freed there and its LevelNext goes with it.
    TLink* next = link->LevelNext;
    if (link->Exclusive && link->State == tlsGranted) {
      link->Table->BeginExclusiveCommit();
    } else {
      {
        TkrPadlockGuard guard(link->Table->LinkPadlock);
        link->RemoveFromTable();
        link->Table->WakeWaitingLinks();
      }
      link->Free();
    }
    link = next;
  }
  try {
    BufferManager->Commit(this, flushList.get(), false);
  } catch (...) {
    // The loop above left only granted exclusive links on the level, so each one has a portal and
    // a commit padlock to give back. The links themselves stay and keep their tables locked until
    // the rollback.
    for (TLink* link = level->FirstLink; link; link = link->LevelNext) {
      link->Table->Portal.EndWrite();
      link->Table->ReleaseCommitPadlock();
    }
    MarkFailed();
    throw;
  }
  for (TLink* link = level->FirstLink; link; link = link->LevelNext) {
    TkrServerRootTable* table = link->Table;
    table->EndExclusiveCommit(this);
    TkrPadlockGuard guard(table->LinkPadlock);
    // Waiting transactions may have the table from here on, before the files are flushed, so slow
    // disk writes do not hold up readers. The commit padlock is still held and is released after
    // the flush.
    link->RemoveFromTable();
    table->WakeWaitingLinks();
  }
  // Every commit is durable: the files are synced before the journal goes.
  std::exception_ptr failure;
  try {
    flushList->Flush(true);
  } catch (...) {
    // Kept for later instead of leaving at once, because the padlocks and links below must be
    // released whether or not the flush worked.
    failure = std::current_exception();
  }
  while (TLink* link = level->FirstLink) {
    link->Table->ReleaseCommitPadlock();
    link->Free();
  }
  if (failure) {
    // The commit is in the cache but not on the disk: the journal stays for recovery and
    // the transaction is left to be rolled back.
    MarkFailed();
    std::rethrow_exception(failure);
  }
}

// Undoes the current level and ends it, which destroys the transaction when that level is the
// outermost.
void TkrServerTransaction::Rollback() {
  TkrServerTransactionLevel* level = Current();
  if (!LeaveNesting(level)) {
    // Inside a nesting nothing is undone yet. The mark records on the level that its work may no
    // longer be committed.
    level->State |= krTransLevelCorrupted;
    return;
  }
  DeferredKeysLevelRolledBack(level->Level);
  // The blocks are undone while the links still hold the tables; the other way round another
  // transaction could get a table with changes that are about to vanish.
  BufferManager->Rollback(this);
  TkrServerTransactionLevel::ReleaseLinks(level);
  EndLevel(level);
}

void TkrServerTransContextOwnedTransaction::BeforeDestruction() {
  // The context is told first, while the transaction still has its levels and links.
  if (Context) Context->TransactionDestroyed(this);
  TkrServerTransaction::BeforeDestruction();
}

}  // namespace kr
