// The journal engine and the recovery of journals.
//
// A journal file lies in the database folder, named by the transaction number with the
// extension "k$2": a 12-byte header ("KRJH", the complete flag, the journal kind) and
// records of 268 bytes ("KRJR", block number, size code, image flag, the table file's
// name), each followed by one block image exactly as the table file holds it.
//
// Durability of a commit, one sync for each thing a power loss must not take:
// 1. the journal's name: its folder is synced when the file is created;
// 2. the records: the journal is synced once after the last record, before the header
//    that marks it complete is written (the header written first, incomplete, needs no
//    sync: a journal that is not marked complete is discarded unapplied);
// 3. the complete flag: the journal is synced once more before any table block is
//    written;
// 4. the table blocks: every table file is synced before the journal goes (the flush
//    list);
// 5. the deletion: the folder is synced before the commit is reported done, so that no
//    complete journal comes back after a power loss to undo a committed transaction (or
//    to write older after images over later commits).
//
// A commit over several folders writes one journal in each, all of one name, each holding
// the blocks of its own folder's files and, after the header, the group record naming
// every folder of the group. The first journal decides for the group: it is completed
// after all the others and deleted before them, so a complete first journal means every
// journal is complete and no table block was written before, and a journal whose first
// journal is gone (while its folder is there) belongs to a commit that finished, or that
// never wrote a table block. The recovery of any folder of the group recovers the whole
// group through its first journal: it checks every journal, applies them all, then
// deletes the first and the others.
//
// Recovery trusts nothing it reads: the header, every record and every image length are
// checked, each record's table is the file of that name in the journal's own folder and
// must be a table file (block 0 carries a registered header signature) of the record's
// block size, a before image lies within the table as it is, an after image at most as
// many blocks beyond its end as the journal adds to it, and an image of block 0 is a
// header of the table's format. A journal is applied only after all of it passed; one
// that fails is reported and left in place. The tables written are synced before the
// journal is deleted, and its deletion is synced.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/krsrBufferManager.h"

namespace kr {

KR_DECLARE_EXCEPTION(Ekr1xJournalEngineException, EkrBaseJournalEngineException);

// What a journal holds.
using TkrJournalKind = uint32_t;
inline constexpr TkrJournalKind krjkBeforeAndAfterImages = 0;
inline constexpr TkrJournalKind krjkAfterImagesOnly = 1;
inline constexpr TkrJournalKind krjkBeforeImagesOnly = 2;

inline constexpr std::string_view krJournalExtension = "k$2";

// Actions of the recovery callback.
inline constexpr int32_t krjrAskDirection = 0;
inline constexpr int32_t krjrIncompleteDiscarded = 1;
inline constexpr int32_t krjrApplyFailed = 2;
inline constexpr int32_t krjrOtherError = 3;
// Told after a complete journal was applied and deleted; the message names the direction
// ("after images" or "before images").
inline constexpr int32_t krjrApplied = 4;

// The process-wide recovery callback (installed by the server engine); for action 0 its
// answer chooses after images (true) or before images (false), the other answers are
// ignored.
using TkrJournalRecoveryCallback = bool (*)(int32_t action, void* context,
                                            const std::string& folder, const std::string& message,
                                            const std::string& journalFileName);
extern std::atomic<TkrJournalRecoveryCallback> gkrJournalRecoveryCallback;

// The journal engine class used for new journals and for recovery.
extern std::atomic<TkrJournalEngineClass> gkrJournalEngineClass;

// The folder, a separator, the number in decimal, "." and "k$2".
std::string krJournalFileName(std::string_view folder, uint64_t transactionNumber);

// Before and after images of every block a commit changes.
class Tkr1xJournalEngine : public TkrBaseJournalEngine {
  RTL_CLASS_META(Tkr1xJournalEngine, TkrBaseJournalEngine, TkrJournalEngineClassInfo)
 public:
  // Open while a journal is written (a plain block file).
  rtl::Owned<TkrBaseFile> JournalBlockFile;

  explicit Tkr1xJournalEngine(std::string_view fileName);
  // Closes the file and deletes it, unless it was abandoned.
  ~Tkr1xJournalEngine() override;

  static uint32_t JournalKind() { return krjkBeforeAndAfterImages; }
  // Applies every complete journal of the folder in the direction its kind gives and
  // deletes it; incomplete journals (also one whose header never reached the disk: cut
  // short or all zeros) are deleted unapplied.
  static void RecoverJournals(const TkrJournalEngineClassInfo* self, std::string_view folder,
                              void* context);

  // Checks the whole journal, then writes the images of the records whose flag matches
  // the direction into their table files and syncs those. A journal that fails a check
  // raises Ekr1xJournalEngineException 9992 (9217 when it ends inside a record) naming
  // it, before any image was written.
  virtual void ApplyJournal(TkrBaseFile& journalBlockFile, bool afterImages);
  // The header at offset 0. The complete one is written after the records were synced,
  // and is synced itself before it returns; the incomplete one is not synced.
  virtual void WriteJournalHeader(bool complete);
  // One record at the end of the file; a before image of a block never written to its
  // file has no record. Records are gathered and written in pieces of up to
  // kRecordWriteSize bytes (all of them before the complete header is synced).
  virtual void WriteJournalRecord(TkrReadOnlyBlock* block, TkrBaseTransaction* transaction,
                                  uint8_t blockSizeCode, bool beforeImage);

  // Makes this journal the first of a group over the folders given, its own first (each
  // with a trailing separator): a journal of the same class and name is written in each
  // of the others and takes the blocks of the files there. Before BeginJournal.
  void SetGroup(const std::vector<std::string>& folders);

  void BeginJournal() override;
  void JournalBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block) override;
  void EndJournal() override;
  void Finish() override;
  void Abandon() override;

  // The kind of this object's class.
  TkrJournalKind Kind() const;

 protected:
  void CloseFile();
  // Makes what was written durable.
  void FlushFile();
  // Writes the records gathered and not yet written.
  void WritePending();
  // The journal of the group that takes the blocks of the file: this one without a group.
  Tkr1xJournalEngine& JournalOf(const TkrBaseFile& file);
  void JournalOwnBlock(TkrBaseTransaction* transaction, TkrReadOnlyBlock* block);

  static constexpr size_t kRecordWriteSize = size_t{1} << 20;

  uint64_t writePosition_ = 0;
  bool abandoned_ = false;
  // Records gathered for one write at pendingPosition_ (writePosition_ is past them).
  std::vector<uint8_t> pending_;
  uint64_t pendingPosition_ = 0;
  // With a group: the folders of its journals and this one's place; the first journal
  // owns the others.
  std::vector<std::string> group_;
  uint32_t place_ = 0;
  std::vector<rtl::Owned<TkrBaseJournalEngine>> members_;
};

// After images only: recovery writes the commit forward.
class Tkr1xCommitJournalEngine : public Tkr1xJournalEngine {
  RTL_CLASS_META(Tkr1xCommitJournalEngine, Tkr1xJournalEngine, TkrJournalEngineClassInfo)
 public:
  using Tkr1xJournalEngine::Tkr1xJournalEngine;
  static uint32_t JournalKind() { return krjkAfterImagesOnly; }
};

// Before images only: recovery undoes the commit. The default.
class Tkr1xRollbackJournalEngine : public Tkr1xJournalEngine {
  RTL_CLASS_META(Tkr1xRollbackJournalEngine, Tkr1xJournalEngine, TkrJournalEngineClassInfo)
 public:
  using Tkr1xJournalEngine::Tkr1xJournalEngine;
  static uint32_t JournalKind() { return krjkBeforeImagesOnly; }
};

// Registers the three classes by name and sets gkrJournalEngineClass when unset; the
// finalization clears it when it holds one of them.
void krseJournalEngine_Initialize();
void krseJournalEngine_Finalize();

}  // namespace kr
