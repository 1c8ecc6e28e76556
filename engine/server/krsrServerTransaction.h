// The server's transactions: the per-folder transaction manager with the counter file
// "krTrans.cfg" and the journals, the server transaction with its levels, and the
// transaction-level table links through which a level reads (shared) or writes
// (exclusive) a table, with upgrades, waits in first-in first-out order, deadlock
// handling and the explanation of a conflict.
//
// Locks: a table's link lists, and every field of a link that another session reads
// (State, Event, the table list links, Reason), are guarded by the table's link padlock
// (TkrServerRootTable::LinkPadlock); the code that changes or reads them asserts it. A
// transaction's level stack, its level lists and its table links belong to the one
// thread that works for its session; a grant made by another session's thread (which
// completes a conversion and so touches them) happens while that thread waits for the
// link and is ordered with it by the link padlock. The manager's Padlock guards the
// counter file and its reserve.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/krllInPlaceVector.h"
#include "engine/server/krsrServerDeferredKeys.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrServerFolder;
class TkrServerRootTable;
class TkrServerTransaction;
class TkrServerTransactionLevel;
class TkrServerTransactionLevelTableLink;

// ---- The transaction manager ----------------------------------------------------------

// A folder's transaction counter and journals. The counter file is kept open,
// exclusively and with write-through, while the folder exists; in memory there is none.
//
// The counter file always holds a number above every transaction number committed into
// the folder's tables: a commit that would pass the number on disk first writes a new
// one, a reserve ahead (EnsureCounterAbove), so that also after a crash the next engine
// starts above every number its files carry. A regular close writes the next number.
class TkrServerTransactionMgr : public TkrBaseTransactionMgr {
  RTL_CLASS(TkrServerTransactionMgr, TkrBaseTransactionMgr)
 public:
  // How many numbers a write of the counter ahead of the commits covers.
  static constexpr uint64_t CounterReserve = 1024;
  // The largest counter a folder is opened with: room to grow by the reserve, twice. A
  // larger one (a damaged file or table header) is refused with 9992.
  static constexpr uint64_t MaxCounter = ~uint64_t{0} - 2 * CounterReserve;

  TkrServerFolder* Folder;
  // Null for an in-memory folder, and once closed.
  rtl::Owned<TkrBaseFile> CounterFile;

  // Takes the engine's buffer manager and opens the counter file (the folder may become
  // read-only).
  explicit TkrServerTransactionMgr(TkrServerFolder* folder);
  // Writes the next number and closes the counter file.
  void BeforeDestruction() override;

  // Null for an in-memory or read-only folder and without a journal engine class; else a
  // journal of that class on "<folder>\<number>.k$2".
  rtl::Owned<TkrBaseJournalEngine> CreateJournal(uint64_t transactionNumber) override;

  void OpenCounterFile();
  // A file "krTrans.cfg" of exactly 8 bytes, not older by more than the table files allow.
  bool CounterFileUsable();
  // One above the largest header transaction number of the folder's table files (1 when
  // there are none; the largest number when a header holds it); from receives the table
  // file of the largest number.
  uint64_t ScanTableFiles(std::string* from = nullptr);
  // 9992 for a counter above MaxCounter, naming the file it comes from.
  [[noreturn]] static void RaiseCounterTooLarge(uint64_t number, const std::string& fileName);
  // The 64-bit number at offset 8 of the file; 0 when it cannot be read.
  static uint64_t ReadHeaderNumber(const std::string& fileName);
  // Writes the buffer manager's next number (which it takes); failures are ignored. With
  // close the file is closed and freed.
  void WriteCounterFile(bool close);
  // Before a commit of the transaction number into the folder: when the file does not
  // yet hold a number above it, writes one a reserve ahead. Nothing for an in-memory or
  // read-only folder; a failed write raises (the commit must not go ahead of its number).
  void EnsureCounterAbove(uint64_t transactionNumber);
  // The number the counter file holds now (0 when there is none).
  uint64_t CounterOnDisk();

 private:
  void WriteNumber(uint64_t number);
  uint64_t onDisk_ = 0;  // under Padlock
};

// ---- Links ----------------------------------------------------------------------------

// State of a link: one byte.
enum TkrTableLinkState : uint8_t {
  tlsWaiting = 0,
  tlsPendingUpgrade = 1,
  tlsGranted = 2,
  tlsFailed = 3
};

// Where a cursor joins the list of a link it works through; the cursor embeds it. Moved
// and cleared by the link's owner thread.
struct TkrTableLinkCursor {
  TkrServerTransactionLevelTableLink* Link = nullptr;
  TkrTableLinkCursor* Prior = nullptr;
  TkrTableLinkCursor* Next = nullptr;
};

// A transaction level's lock on one root table, shared or exclusive. Created and freed
// by the transaction's own thread; see the locking note at the top.
class TkrServerTransactionLevelTableLink : public TkrObject {
  RTL_CLASS(TkrServerTransactionLevelTableLink, TkrObject)
 public:
  // Filled when the link cannot be granted at once; not owned; cleared when granted.
  TkrLockFailureReason* Reason;
  bool InTransaction = false;
  bool InLevel = false;
  TkrServerTransactionLevel* Level;
  TkrServerTransactionLevelTableLink* LevelPrior = nullptr;
  TkrServerTransactionLevelTableLink* LevelNext = nullptr;
  bool InTable = false;
  TkrServerRootTable* Table;
  TkrServerTransactionLevelTableLink* TablePrior = nullptr;
  TkrServerTransactionLevelTableLink* TableNext = nullptr;
  TkrTableLinkState State = tlsWaiting;
  bool Exclusive;
  bool Snapshot = false;
  // An upgrade: the new exclusive link points to the shared link it converts, and that
  // one back to it.
  TkrServerTransactionLevelTableLink* ConvertFrom;
  TkrServerTransactionLevelTableLink* ConvertTo = nullptr;
  // Given by a waiter; signalled by the table when the link is granted or fails.
  std::unique_ptr<TkrEvent> Event;
  TkrTableLinkCursor* FirstCursor = nullptr;
  TkrTableLinkCursor* LastCursor = nullptr;

  // The link's transaction, fixed for its life (Level changes when a nested level ends).
  TkrServerTransaction* Transaction() const { return transaction_; }

  // Decides the request under the table's link padlock (which the caller holds): a
  // snapshot link is granted at once; an upgrade (convertFrom given) is granted, put into
  // the table's pending-upgrade slot or failed; any other link is granted, queued as
  // waiting or failed. Breaking the rules of an upgrade or asking a snapshot for an
  // exclusive link is an assertion failure.
  TkrServerTransactionLevelTableLink(TkrServerTransactionLevel* level, TkrServerRootTable* table,
                                     bool exclusive,
                                     TkrServerTransactionLevelTableLink* convertFrom,
                                     TkrLockFailureReason* reason);
  void AfterConstruction() override;
  // Detaches the cursors, clears the partner's reference and unregisters everywhere (the
  // table's lists under its link padlock, taken here).
  void BeforeDestruction() override;

  void AddToTable();       // under the link padlock
  void RemoveFromTable();  // under the link padlock
  void AddToTransaction();
  void RemoveFromTransaction();
  void AddToLevel();
  void RemoveFromLevel();
  // An upgrade was granted (under the link padlock): the shared link leaves the
  // transaction and the table; in the same level it also leaves the level, hands its
  // cursors over and is freed; then this link registers everywhere as granted.
  void CompleteConversion();
  // Waits for the grant for the rest of the thread's deadline (only when more than 5 ms
  // remain); a wait that ends unsignalled drops the event. 0 when granted, else 10249.
  int32_t WaitGranted();

  // Joins or leaves the cursor list.
  void AttachCursor(TkrTableLinkCursor& cursor);
  void DetachCursor(TkrTableLinkCursor& cursor);
  // Moves every cursor to the other link.
  void MoveCursorsTo(TkrServerTransactionLevelTableLink* other);

  // Fills the link's reason (when it has one) with the explanation of the conflict with
  // conflictLink (null: none known), and takes the reason from the link. Under the
  // table's link padlock.
  static void FillFailureReason(TkrServerRootTable* table, TkrServerTransactionLevelTableLink* link,
                                TkrServerTransactionLevelTableLink* conflictLink);

  // The transaction's link on the table for reading or writing, taken as a table cursor
  // does: an existing link serves a read; a write upgrades it (in place when it is the
  // table's only granted link and of the current level; 10255 and the levels aborted
  // when another upgrade is pending on the table); without a link a new one of the
  // current level. A new link not granted at once waits (unless noWait) up to the
  // thread's deadline; one that ends without a grant is freed and gives 10249 with the
  // reason filled. link receives the granted link.
  static int32_t Acquire(TkrServerTransaction* transaction, TkrServerRootTable* table,
                         bool forWrite, bool noWait, TkrLockFailureReason* reason,
                         TkrServerTransactionLevelTableLink*& link);

 private:
  TkrServerTransaction* transaction_;
};

// The report of a refused lock: with reason lines the message becomes the code's text
// followed by two carriage returns and the lines, and a conflict within the requester's
// own session turns the code into 10254. The reason is cleared; code and message become
// the thread's last error. Answers the code.
int32_t krLockErrorReport(int32_t code, TkrLockFailureReason& reason);

// ---- Levels and transactions -----------------------------------------------------------

class TkrServerTransactionLevel : public TkrBaseTransactionLevel {
  RTL_CLASS_META(TkrServerTransactionLevel, TkrBaseTransactionLevel, TkrTransactionLevelClassInfo)
 public:
  TkrServerTransactionLevelTableLink* FirstLink = nullptr;
  TkrServerTransactionLevelTableLink* LastLink = nullptr;

  explicit TkrServerTransactionLevel(TkrBaseTransaction& transaction)
      : TkrBaseTransactionLevel(transaction) {}

  TkrServerTransaction* ServerTransaction() const;

  // Frees every link of the level: an upgrade hands its table back to the shared link it
  // converts; any other link ends the transaction on its table. Then every table linked
  // by this level and the levels below hears that the transaction's engines are done.
  static void ReleaseLinks(TkrServerTransactionLevel* level);
  static void EnginesTransactionDone(TkrServerTransactionLevel* level);
  // Marks the level and those above it deadlocked, then rolls back their blocks and
  // releases their links from the newest down to level; the levels stay.
  static void AbortForDeadlock(TkrServerTransactionLevel* level);
};

// A server transaction: a storage transaction whose commit and rollback also end the
// table links of the level. Every outermost commit is durable: the files are synced
// before the journal goes, whatever the tables' encryption.
class TkrServerTransaction : public TkrBaseTransaction {
  RTL_CLASS(TkrServerTransaction, TkrBaseTransaction)
 public:
  // The transaction of a table that has no files: no journal, no counter.
  bool NonFileTable = false;
  // The folder whose files the transaction changes without a link (a table being
  // created); the folders of its exclusive links are found at commit.
  TkrServerTransactionMgr* FileManager = nullptr;

  TkrServerTransaction(TkrBufferManager* bufferManager, bool snapshot, rtl::TObject* sessionOwner);
  ~TkrServerTransaction() override;
  // Frees every link still held (the storage base then drops the blocks).
  void BeforeDestruction() override;

  TkrTransactionLevelClass TransactionLevelClass() const override;
  // Ends the newest level; the last one frees the transaction. A status other than 0
  // refuses with EkrServerException of that code (15443, 10255).
  void Commit() override;
  // Ends the newest level; a nesting count only marks the level corrupted. The last
  // level frees the transaction.
  void Rollback() override;

  TkrServerTransactionLevel* Current() const {
    return static_cast<TkrServerTransactionLevel*>(CurrentLevel);
  }
  // The link through which the transaction holds the table; null when none.
  TkrServerTransactionLevelTableLink* FindLink(const TkrServerRootTable* table) const;
  // A link entering the transaction's links (refused when its table's key is there
  // already), and leaving them.
  void AddLink(TkrServerTransactionLevelTableLink* link);
  void RemoveLink(TkrServerTransactionLevelTableLink* link);

  // Whether a batch copy in this transaction may hold keys back from the indices that refuse
  // none (on by default; off stores every batch's keys at once).
  static bool DeferIndexKeys;
  // The memory of held-back keys a table may collect before they go into their indices.
  static size_t DeferredKeysLimit;
  // The keys held back from the table's indices (made when there are none yet).
  TkrDeferredTableKeys& DeferredKeys(TkrServerBaseTable* table);
  // The same, null when there are none.
  const TkrDeferredTableKeys* FindDeferredKeys(const TkrServerBaseTable* table) const;
  // Puts the keys held back from the tables of root (every table: null) into their indices
  // at the current level. A failure marks the transaction corrupted and raises.
  void FlushDeferredKeys(const TkrServerRootTable* root);
  void FlushDeferredKeys(TkrDeferredTableKeys& keys);
  // Once the keys held back from the table take more than the limit: moved to the cache's
  // temporary storage where it is active and takes them, else put into their indices.
  void FlushDeferredKeysOverLimit(const TkrServerBaseTable* table);

 private:
  // The keys held back from tables the transaction copies into.
  std::vector<std::unique_ptr<TkrDeferredTableKeys>> deferredKeys_;

  // The held-back keys hear that a level was committed into the one below, or rolled back.
  void DeferredKeysLevelCommitted(int32_t level);
  void DeferredKeysLevelRolledBack(int32_t level);
  friend class TkrServerTransactionLevel;
  // The text of a link's key (its table's folder path, "\" and its name): a short one (the usual
  // case) in place, a long one on the heap.
  class TLinkKeyText {
   public:
    void Assign(std::string_view path, std::string_view name);
    std::string_view View() const {
      return size_ <= kInPlace ? std::string_view(inPlace_, size_) : std::string_view(long_);
    }

   private:
    static constexpr size_t kInPlace = 96;
    char inPlace_[kInPlace];
    size_t size_ = 0;
    std::string long_;
  };
  // A link with its table's key when it registered (ascii: the key has no byte above 127).
  struct TRegisteredLink {
    TLinkKeyText key;
    bool ascii = true;
    TkrServerTransactionLevelTableLink* link = nullptr;
  };
  // Each link with its table's key, in the order of registration (a transaction's first
  // few in place).
  TkrInPlaceVector<TRegisteredLink, 4> tableLinks_;
  // The links of tableLinks_ by their table, which every access of a table in the
  // transaction looks up: the first link registered for each table. Kept only while the
  // transaction has many links (mapped); a few are looked up along tableLinks_.
  std::unordered_map<const TkrServerRootTable*, TkrServerTransactionLevelTableLink*> linkOfTable_;
  bool linksMapped_ = false;
  static constexpr size_t kLinksMappedAbove = 16;

  void CommitNested(TkrServerTransactionLevel* level);
  void CommitOutermost(TkrServerTransactionLevel* level);
  // The journal and the counter of the folders the commit writes into.
  void PrepareDurableCommit(TkrServerTransactionLevel* level);
  // Frees the level; the last one frees the transaction (answers true then).
  bool EndLevel(TkrServerTransactionLevel* level);
};

// What owns a context's transaction: told when the transaction goes.
class IkrTransactionOwner {
 public:
  virtual ~IkrTransactionOwner() = default;
  // Clears the owner's reference (under its own padlock) when it is this transaction.
  virtual void TransactionDestroyed(TkrServerTransaction* transaction) = 0;
};

// The transaction a transaction context owns.
class TkrServerTransContextOwnedTransaction : public TkrServerTransaction {
  RTL_CLASS(TkrServerTransContextOwnedTransaction, TkrServerTransaction)
 public:
  IkrTransactionOwner* Context;

  TkrServerTransContextOwnedTransaction(TkrBufferManager* bufferManager, bool snapshot,
                                        rtl::TObject* sessionOwner, IkrTransactionOwner* context)
      : TkrServerTransaction(bufferManager, snapshot, sessionOwner), Context(context) {}
  void BeforeDestruction() override;
};

}  // namespace kr
