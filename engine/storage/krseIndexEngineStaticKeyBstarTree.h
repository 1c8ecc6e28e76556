// The static-key B*-tree index engine: fixed-size keys in "KRIH" blocks of the table file.
// Nodes route searches; every key with its record reference lives in the leaves, which are
// chained both ways and keep their entries in a movable run of slots.
//
// The block layout (kribXxx, krinXxx, krilXxx) lives in krsdBlockLayout.h. Node: child 0,
// then per key the key, its reference (only when references are part of node keys) and the
// next child. Leaf: slots of the key and, unless the key is the reference itself, the
// 64-bit reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrKeySortPrefixes.h"
#include "engine/storage/krsrRecordEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrStaticKeyBstarTreeIndexEngineException, EkrBaseIndexEngineException);

class TkrStaticKeyBstarTreeIndexPath : public TkrBaseIndexPath {
  RTL_CLASS_META(TkrStaticKeyBstarTreeIndexPath, TkrBaseIndexPath, TkrIndexPathClassInfo)
 public:
  int32_t LeafBlock = -1;
  int32_t Item = 0;
  uint64_t LeafChangeCount = 0;
  uint64_t LeafTxnNumber = 0;

  using TkrBaseIndexPath::TkrBaseIndexPath;
  void Assign(const TkrBaseIndexPath& source) override;
  void Clear() override;
};

class TkrStaticKeyBstarTreeIndexEngine : public TkrBaseIndexEngine {
  RTL_CLASS_META(TkrStaticKeyBstarTreeIndexEngine, TkrBaseIndexEngine, TkrIndexEngineClassInfo)
 public:
  TkrBaseRecordEngine* RecordEngine = nullptr;  // not owned; may be null
  uint16_t NodeKeySize = 0;
  uint16_t NodeCapacity = 0;
  uint16_t LeafCapacity = 0;
  bool RefsInNodes = false;
  uint16_t LeafEntrySize = 0;
  uint16_t KeyBytes = 0;
  uint16_t NodeEntrySize = 0;

  TkrStaticKeyBstarTreeIndexEngine(TkrBaseIndicesEngine* indicesEngine, TkrBaseKeyEngine* keyEngine,
                                   const TkrIndexDescriptor& indexDescriptor);

  // The key descriptor's check, then the file's block size grows until a node holds four
  // keys and a leaf three entries in the bytes a block holds besides its trailers (15494
  // when even 64 KB blocks are too small).
  static void ValidateDescriptor(const TkrIndexDescriptor& indexDescriptor);

  TkrIndexPathClass IndexPathClass() const override;
  void ResyncPath(TkrBaseTransaction* transaction, TkrBaseIndexPath* path) override;
  void Empty(TkrBaseTransaction* transaction) override;
  bool DeleteKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override;
  bool InsertKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override;
  // Keys that fall into one leaf one after the other go in without a descent each: after
  // one descent, every following key up to the separator above that leaf is placed in it
  // while it has room; a full leaf is split by InsertKey.
  size_t InsertKeysInOrder(TkrBaseTransaction* transaction, std::span<const void* const> keys,
                           std::span<const int64_t> refNrs) override;
  // A run that meets most of the tree (at least a leaf's worth of keys and a key a leaf of
  // the tree's, spread over at least half its leaves and as many as half the leaves they
  // fall among) is merged with the tree's keys: every leaf is read once and the entries,
  // merged, are written into full leaves (the last one holding what is left), in the blocks
  // of the old tree first (its nodes, then leaves already read), then in new ones; the nodes
  // are built anew above them, as few as hold the level below with its children shared
  // evenly. Only where the new tree takes at least the old one's blocks: none is freed for
  // another owner to take (the records a copy stores next then lie after the ones before).
  // A run stopped by a key the tree holds leaves blocks over, which are freed. An empty
  // tree is built from a run of at least a leaf's worth of keys the same way. Any other run
  // (appends fill leaves anyway): kKeysNotMerged, with nothing changed.
  size_t MergeKeysInOrder(TkrBaseTransaction* transaction, std::span<const void* const> keys,
                          std::span<const int64_t> refNrs) override;
  // Keys given in ascending order (by key, then reference) deleted as krDeleteKeysInOrder
  // tells: after one descent, every following key found in that leaf goes out of it, and the
  // leaf is rebalanced once for all of them.
  size_t DeleteKeysInOrder(TkrBaseTransaction* transaction, std::span<const void* const> keys,
                           std::span<const int64_t> refNrs);
  // Search modes 0..10: 0/3/6 first/last/any equal key, false when missing; 1/2/7/8 and
  // 4/5/9/10 step forward or backward to a key when missing (2 and 5 skip the equal run).
  bool FindKey(TkrBaseTransaction* transaction, const void* key, int32_t fieldCount,
               int32_t partialLength, int64_t refNr, TkrBaseIndexPath* path, uint8_t searchMode,
               TkrBaseFilterEngine* keyFilter) override;
  bool MoveNext(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                TkrBaseFilterEngine* keyFilter) override;
  bool MovePrior(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                 TkrBaseFilterEngine* keyFilter) override;
  // The references of keys ahead in the leaf of the path's key, when the walk holds it.
  bool HeldRefsAhead(TkrBaseTransaction* transaction, const TkrBaseIndexPath* path, bool forward,
                     std::span<const int32_t> distances, int64_t* refNrs) override;
  int32_t KeyCount(TkrBaseTransaction* transaction) override;
  // Whole leaves counted at once where no filter is active.
  int32_t RecNoGet(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                   const TkrIndexRangeBound& rangeStart, const TkrIndexRangeBound& rangeEnd,
                   TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                   uint32_t& recNo, bool backwards) override;
  int32_t RecNoSet(TkrBaseTransaction* transaction, uint32_t recNo, TkrBaseIndexPath* path,
                   const TkrIndexRangeBound& rangeStart, const TkrIndexRangeBound& rangeEnd,
                   TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                   bool backwards) override;
  // Exact when the range lies in one leaf, else an estimate.
  void RangeKeyCount(TkrBaseTransaction* transaction, const TkrIndexRangeBound& rangeStart,
                     const TkrIndexRangeBound& rangeEnd, uint32_t& count, bool backwards) override;

  // The number of keys from first to last inclusive, both paths on keys: exact when both
  // lie in one leaf, else an estimate from the tree's shape and fill. 0 when either path is
  // not on a key or first lies after last.
  int32_t CountBetween(TkrBaseTransaction* transaction, const TkrStaticKeyBstarTreeIndexPath& first,
                       const TkrStaticKeyBstarTreeIndexPath& last);

  // The leaf fill ratio the range estimate assumes for a tree of nodeLevels levels of
  // nodes, keys keys and blocks blocks whose root has rootChildren children: from the
  // counts for one or two node levels, else from the node fill that makes the tree's shape
  // hold that many blocks (at most 64 passes). Where the shape gives no answer, the keys
  // over the capacity of every block but the root; always between one entry a leaf and
  // full leaves.
  double FillRatio(int32_t nodeLevels, double keys, double blocks, double rootChildren) const;

  // Walks the whole tree and answers the first broken rule, or empty text: block kinds and
  // counts, key order inside blocks and along the leaf chain, separators equal to the
  // largest key of their subtrees, leaves all at one depth and at least half full (but the root
  // and the last leaf, which holds at least one entry), both leaf links, and the stored key and
  // block counts. For tests and debugging.
  std::string CheckTree(TkrBaseTransaction* transaction);

  // Reads a block of the index's file: 15409 for a number the transaction does not have,
  // 15424 for a block that is not a "KRIH" block of that number or whose counts do not fit
  // its kind. Read for write, its change counter grows by one.
  uint8_t* ReadIndexBlock(TkrBaseTransaction* transaction, int32_t ownerID, bool forWrite,
                          int32_t blockNumber, TkrBlockReleaser& releaser);

  uint32_t LeafKeyOffset(int32_t slot) const { return kribContents + slot * LeafEntrySize; }
  uint32_t NodeKeyOffset(int32_t i) const { return krinKeys + i * NodeEntrySize; }
  uint32_t NodeChildOffset(int32_t i) const { return kribContents + i * NodeEntrySize; }

 private:
  enum class TRule { KeyOnly, KeyRef, Partial };
  struct TLevel {
    int32_t block;
    uint8_t* data;
    int32_t slot;
  };
  struct TSearch {
    const void* key;
    int64_t ref;
    TRule rule;
    int32_t fieldCount;
    int32_t partialLength;
  };
  // One insert or delete: every block it reads stays in list until it ends, and each block
  // is read for write once (its change counter grows once per operation).
  struct TWriteOp {
    TkrBaseTransaction* t;
    TkrBaseIndexHeaderAccess& ha;
    TkrReleaseList list;
    std::vector<std::pair<int32_t, uint8_t*>> writable;
  };

  int64_t LeafRef(const uint8_t* b, int32_t slot) const;
  int32_t Child(const uint8_t* b, int32_t i) const;
  int CompareLeaf(const TSearch& s, const uint8_t* b, int32_t slot) const;
  int CompareNode(const TSearch& s, const uint8_t* b, int32_t i) const;
  int32_t NodeLowerBound(const TSearch& s, const uint8_t* b) const;
  // The sort prefixes of the keys round a leaf as its parent's separators tell them: the
  // largest key of the leaf before it (below the leaf's first key) and the leaf's largest
  // key. A bound the parent does not hold (the first or the last child) is not known.
  struct TLeafSpan {
    uint64_t low = 0;
    uint64_t high = 0;
    bool hasLow = false;
    bool hasHigh = false;
  };
  // The span of child i of node b (a node whose children are leaves).
  TLeafSpan ChildSpan(const uint8_t* b, int32_t i) const;
  int32_t LeafLowerBound(const TSearch& s, const uint8_t* b, const TLeafSpan* span = nullptr) const;
  // Narrows [lo, hi) of a leaf's slots, where the search's lower bound lies, to a few
  // slots round where the key's sort prefix places it among the first and last key's, or
  // the span's bounds where it has them (any start gives the same bound: the comparisons
  // alone decide it).
  void NarrowByPrefix(const TSearch& s, const uint8_t* b, int32_t& lo, int32_t& hi,
                      const TLeafSpan* span) const;
  void CheckKind(const uint8_t* b, int32_t blockNumber, uint8_t kind) const;
  [[noreturn]] void RaiseInvalid(int32_t blockNumber) const;
  // Descends to the leaf for the search; levels gets every node with its chosen child, the
  // leaf last (slot = lower bound). Blocks go to list.
  void Descend(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, int32_t root, const TSearch& s,
               std::vector<TLevel>& levels, TkrReleaseList& list);
  // The leaf of the search for reading (slot = lower bound), held by leaf; each node is
  // released once the number of its child is taken.
  TLevel FindLeaf(TkrBaseTransaction* t, int32_t root, const TSearch& s, TkrBlockGuard& leaf);
  // The root block as the transaction sees it (-1: empty).
  int32_t ReadRoot(TkrBaseTransaction* t);
  // Whether the entry goes to the last of two or more leaves of the tree under root.
  bool GoesToLastLeaf(TkrBaseTransaction* t, int32_t ownerID, int32_t root, const void* key,
                      int64_t ref);
  // The rule that finds one stored entry: key and reference when references are part of
  // node keys, else the key.
  TSearch EntrySearch(const void* key, int64_t ref) const {
    return {key, ref, RefsInNodes ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  }
  void SetOnSlot(TkrStaticKeyBstarTreeIndexPath* p, int32_t block, const uint8_t* b, int32_t slot);
  // Between keys after a search that found no equal key at slot (the lower bound).
  void SetBetween(TkrStaticKeyBstarTreeIndexPath* p, int32_t block, const uint8_t* b, int32_t slot);
  void InitBlock(uint8_t* b, TkrBaseTransaction* t, uint8_t kind);
  uint8_t* ForWrite(TWriteOp& op, int32_t block);
  uint8_t* NewBlock(TWriteOp& op, uint8_t kind, int32_t& block);
  void FreeIndexBlock(TWriteOp& op, int32_t block);
  void PutLeafEntry(uint8_t* b, int32_t slot, const void* key, int64_t ref);
  // A leaf entry of the key and its reference at e.
  void PutEntry(uint8_t* e, const void* key, int64_t ref);
  // The same with the key engine's key length given (taken once for many entries).
  void PutEntry(uint8_t* e, const void* key, int64_t ref, size_t length);
  void LeafInsert(uint8_t* b, int32_t s, const void* key, int64_t ref, int32_t& placed);
  // Moves the run of a leaf so that it starts at slot to.
  void MoveRun(uint8_t* b, int32_t to);
  bool CheckDuplicate(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, const uint8_t* leaf,
                      int32_t s, const void* key, int64_t refNr, TkrReleaseList& list);
  // The full leaf at levels.back() and its sibling under the same parent with the most room
  // share their entries and the new key evenly when that sibling has room to spare (a
  // sixteenth of a leaf, two entries at least): random keys then leave leaves fuller than
  // splits alone do. False, with nothing changed, where a split must make room; else the
  // key's new place in placedBlock and placed.
  bool ShareWithSibling(TWriteOp& op, const std::vector<TLevel>& levels, const void* key,
                        int64_t refNr, int32_t& placedBlock, int32_t& placed);
  // Inserts splitKey_ with splitRight_ after it into levels[level]'s node, splitting full
  // nodes up to the root. append: the new child is the last of the tree's right edge, and a
  // full node there keeps all its keys but the one that goes up.
  void NodeInsert(TWriteOp& op, std::vector<TLevel>& levels, int32_t level, bool append);
  // The largest key of the subtree under levels[level]'s chosen child became newMax.
  void FixSeparators(TWriteOp& op, const std::vector<TLevel>& levels, int32_t level,
                     const uint8_t* newMax);
  void LeafEntryToNodeKey(const uint8_t* b, int32_t slot, uint8_t* nodeKey) const;
  // Removes the leaf entry levels.back() points at and rebalances the tree.
  void RemoveLeafEntry(TWriteOp& op, const std::vector<TLevel>& levels);
  // Closes the gap of the entry at slot s of leaf b (the shorter side of the run moves).
  void CloseLeafSlot(uint8_t* b, int32_t s);
  // After entries left the leaf at levels.back() (its largest one among them when lastGone):
  // the separators above take its new largest key, then the tree is rebalanced.
  void LeafShrank(TWriteOp& op, const std::vector<TLevel>& levels, bool lastGone);
  // The rule DeleteKey finds the entry to remove by: key and reference when references are
  // part of node keys and one is given, else the first equal key.
  TSearch DeleteSearch(const void* key, int64_t ref) const {
    return {key, ref, RefsInNodes && ref != 0 ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  }
  // Borrows from or merges with a sibling while the block at levels[level] is too empty.
  void Rebalance(TWriteOp& op, const std::vector<TLevel>& levels, int32_t level);
  void FreeTree(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, int32_t block, int depth);
  bool StepNext(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p,
                TkrBaseFilterEngine* filter);
  bool StepPrior(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p,
                 TkrBaseFilterEngine* filter);
  // A path on a key whose leaf is unchanged since steps inside that leaf with one block
  // access (no resync, no header). Answers whether it stands on an accepted key; false with
  // the path untouched or on the leaf's edge key when the step needs the general road.
  bool StepInLeaf(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p,
                  TkrBaseFilterEngine* filter, bool forward);
  // The block of the path's leaf as ResyncPath reads it (no owner check: a freed block is a
  // mismatch, not an error), or null when it is no longer that leaf of this index.
  uint8_t* PathLeaf(TkrBaseTransaction* t, const TkrStaticKeyBstarTreeIndexPath* p,
                    TkrBlockReleaser& releaser);
  // Whether block b is the path's leaf of this index (PathLeaf's check of what it read).
  bool IsPathLeaf(const TkrStaticKeyBstarTreeIndexPath* p, const uint8_t* b) const;
  // Descends along child 0 (first) or the last child to a leaf.
  int32_t EdgeLeaf(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, int32_t root, bool first);
  bool Accepts(TkrBaseFilterEngine* filter, const void* key) const {
    return !filter || !filter->GetActive() || filter->MatchRecord(key);
  }
  bool IsEmpty(TkrBaseTransaction* t);
  // A scratch path of this engine.
  std::unique_ptr<TkrStaticKeyBstarTreeIndexPath> ScratchPath() {
    return std::unique_ptr<TkrStaticKeyBstarTreeIndexPath>(
        static_cast<TkrStaticKeyBstarTreeIndexPath*>(CreateIndexPath()));
  }
  // Whether the record of refNr passes the record filter.
  bool RecordPasses(TkrBaseTransaction* t, int64_t refNr, TkrBaseFilterEngine* recordFilter);
  struct TWalk {
    int32_t block = -1;
    int32_t slot = 0;
    uint32_t count = 0;
    bool atLimit = false;
    bool atStop = false;
  };
  // Counts the keys that pass the filters from (block, slot) on, forward or backward, until
  // the count reaches limit (the path, when given, then stands on that key) or the key at
  // (stopBlock, stopSlot) was counted, or the leaf chain ends. Without filters whole leaves
  // are counted at once.
  TWalk CountWalk(TkrBaseTransaction* t, int32_t block, int32_t slot, bool forward,
                  int32_t stopBlock, int32_t stopSlot, uint32_t limit,
                  TkrBaseFilterEngine* recordFilter, TkrBaseFilterEngine* keyFilter,
                  TkrStaticKeyBstarTreeIndexPath* place);
  // Rebuilds a path's key from its record (ResyncPath of a path without a valid key).
  void RebuildPathKey(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p);
  // The fill-ratio estimate of the keys from first to last (on keys in different leaves).
  int32_t EstimateRange(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                        const TkrStaticKeyBstarTreeIndexPath& first,
                        const TkrStaticKeyBstarTreeIndexPath& last);
  struct TCheck;
  void CheckSubtree(TCheck& c, int32_t block, int32_t depth, const uint8_t* low,
                    const uint8_t* high);

  std::vector<uint8_t> splitKey_;
  TkrKeySortPrefixes prefixes_;
  int32_t splitBlock_ = -1;
  int32_t splitRight_ = -1;
};

// Unit start-up: registers the engine in the "index" family as "je3aSpwneng".
void krseIndexEngineStaticKeyBstarTree_Initialize();
void krseIndexEngineStaticKeyBstarTree_Finalize();

}  // namespace kr
