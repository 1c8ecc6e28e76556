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
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsrIndexEngineBase.h"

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
  uint16_t NodeKeySize = 0;
  uint16_t NodeCapacity = 0;
  uint16_t LeafCapacity = 0;
  bool RefsInNodes = false;
  uint16_t LeafEntrySize = 0;
  uint16_t KeyBytes = 0;
  uint16_t NodeEntrySize = 0;

  TkrStaticKeyBstarTreeIndexEngine(TkrBaseIndicesEngine* indicesEngine, TkrBaseKeyEngine* keyEngine,
                                   const TkrIndexDescriptor& indexDescriptor);

  TkrIndexPathClass IndexPathClass() const override;
  void ResyncPath(TkrBaseTransaction* transaction, TkrBaseIndexPath* path) override;
  void Empty(TkrBaseTransaction* transaction) override;
  bool DeleteKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override;
  bool InsertKey(TkrBaseTransaction* transaction, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override;
  // Search modes 0..10: 0/3/6 first/last/any equal key, false when missing; 1/2/7/8 and
  // 4/5/9/10 step forward or backward to a key when missing (2 and 5 skip the equal run).
  bool FindKey(TkrBaseTransaction* transaction, const void* key, int32_t fieldCount,
               int32_t partialLength, int64_t refNr, TkrBaseIndexPath* path, uint8_t searchMode,
               TkrBaseFilterEngine* keyFilter) override;
  bool MoveNext(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                TkrBaseFilterEngine* keyFilter) override;
  bool MovePrior(TkrBaseTransaction* transaction, TkrBaseIndexPath* path,
                 TkrBaseFilterEngine* keyFilter) override;
  int32_t KeyCount(TkrBaseTransaction* transaction) override;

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

  int64_t LeafRef(const uint8_t* b, int32_t slot) const;
  int CompareLeaf(const TSearch& s, const uint8_t* b, int32_t slot) const;
  int CompareNode(const TSearch& s, const uint8_t* b, int32_t i) const;
  int32_t NodeLowerBound(const TSearch& s, const uint8_t* b) const;
  int32_t LeafLowerBound(const TSearch& s, const uint8_t* b) const;
  void CheckKind(const uint8_t* b, int32_t blockNumber, uint8_t kind) const;
  [[noreturn]] void RaiseInvalid(int32_t blockNumber) const;
  // Descends to the leaf for the search; levels gets every node with its chosen child, the
  // leaf last (slot = lower bound). Blocks go to list.
  void Descend(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, int32_t root, const TSearch& s,
               std::vector<TLevel>& levels, TkrReleaseList& list);
  void SetOnSlot(TkrStaticKeyBstarTreeIndexPath* p, int32_t block, const uint8_t* b, int32_t slot);
  void InitBlock(uint8_t* b, TkrBaseTransaction* t, uint8_t kind);
  void PutLeafEntry(uint8_t* b, int32_t slot, const void* key, int64_t ref);
  void LeafInsert(uint8_t* b, int32_t s, const void* key, int64_t ref, int32_t& placed);
  bool CheckDuplicate(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, const uint8_t* leaf,
                      int32_t s, const void* key, int64_t refNr, TkrReleaseList& list);
  void NodeInsert(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, std::vector<TLevel>& levels,
                  int32_t level, int32_t root, TkrReleaseList& list);
  void FixSeparators(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                     std::vector<TLevel>& levels, int32_t level, const uint8_t* newMax,
                     TkrReleaseList& list);
  void LeafEntryToNodeKey(const uint8_t* b, int32_t slot, uint8_t* nodeKey) const;
  void RemoveChild(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, std::vector<TLevel>& levels,
                   int32_t level, TkrReleaseList& list);
  void FreeTree(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha, int32_t block, int depth);
  bool StepNext(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p,
                TkrBaseFilterEngine* filter);
  bool StepPrior(TkrBaseTransaction* t, TkrStaticKeyBstarTreeIndexPath* p,
                 TkrBaseFilterEngine* filter);
  bool Accepts(TkrBaseFilterEngine* filter, const void* key) const {
    return !filter || !filter->GetActive() || filter->MatchRecord(key);
  }

  std::vector<uint8_t> splitKey_;
  int32_t splitBlock_ = -1;
  int32_t splitRight_ = -1;
};

// Unit start-up: registers the engine in the "index" family as "je3aSpwneng".
void krseIndexEngineStaticKeyBstarTree_Initialize();
void krseIndexEngineStaticKeyBstarTree_Finalize();

}  // namespace kr
