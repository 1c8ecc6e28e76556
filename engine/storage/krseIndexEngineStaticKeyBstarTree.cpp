#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"

#include <cstring>
#include <memory>
#include <random>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krseIndexEngineStaticKeyBstarTree";
constexpr int kMaxDepth = 32;

int32_t Prev(const uint8_t* b) {
  return static_cast<int32_t>(rtl::GetU32(b + kribPriorLeaf));
}
int32_t Next(const uint8_t* b) {
  return static_cast<int32_t>(rtl::GetU32(b + kribNextLeaf));
}
int32_t Start(const uint8_t* b) {
  return rtl::GetU16(b + kribFirstSlot);
}
int32_t Count(const uint8_t* b) {
  return rtl::GetU16(b + kribCount);
}
void SetPrev(uint8_t* b, int32_t v) {
  rtl::PutU32(b + kribPriorLeaf, static_cast<uint32_t>(v));
}
void SetNext(uint8_t* b, int32_t v) {
  rtl::PutU32(b + kribNextLeaf, static_cast<uint32_t>(v));
}
void SetStart(uint8_t* b, int32_t v) {
  rtl::PutU16(b + kribFirstSlot, static_cast<uint16_t>(v));
}
void SetCount(uint8_t* b, int32_t v) {
  rtl::PutU16(b + kribCount, static_cast<uint16_t>(v));
}
}  // namespace

void TkrStaticKeyBstarTreeIndexPath::Assign(const TkrBaseIndexPath& source) {
  TkrBaseIndexPath::Assign(source);
  if (auto* p = dynamic_cast<const TkrStaticKeyBstarTreeIndexPath*>(&source)) {
    LeafBlock = p->LeafBlock;
    Item = p->Item;
    LeafChangeCount = p->LeafChangeCount;
    LeafTxnNumber = p->LeafTxnNumber;
  }
}

void TkrStaticKeyBstarTreeIndexPath::Clear() {
  TkrBaseIndexPath::Clear();
  LeafBlock = -1;
  Item = 0;
  LeafChangeCount = 0;
  LeafTxnNumber = 0;
}

TkrStaticKeyBstarTreeIndexEngine::TkrStaticKeyBstarTreeIndexEngine(
    TkrBaseIndicesEngine* indicesEngine, TkrBaseKeyEngine* keyEngine,
    const TkrIndexDescriptor& indexDescriptor)
    : TkrBaseIndexEngine(indicesEngine, keyEngine, indexDescriptor) {
  RefsInNodes = AllowDups && !IsRefKey;
  KeyBytes = KeyEngine->KeyByteCount();
  if (KeyBytes > 32) KeyBytes = static_cast<uint16_t>((KeyBytes + 3) & ~3u);
  NodeKeySize = static_cast<uint16_t>(KeyBytes + (RefsInNodes ? krilRefSize : 0));
  NodeEntrySize = static_cast<uint16_t>(NodeKeySize + krinChildSize);
  LeafEntrySize = static_cast<uint16_t>(KeyBytes + (IsRefKey ? 0 : krilRefSize));
  const uint32_t blockSize = BlockAccess->UsableBytes();
  NodeCapacity = static_cast<uint16_t>((blockSize - krinKeys) / NodeEntrySize);
  LeafCapacity = static_cast<uint16_t>((blockSize - kribContents) / LeafEntrySize);
  if (NodeCapacity < 4 || LeafCapacity < 3)
    throw EkrStaticKeyBstarTreeIndexEngineException(
        krErrKeyTooLarge, "Maximum key size has been exceeded. Index: #%d %s",
        {IndexNumber, IndexName});
  splitKey_.assign(NodeKeySize, 0);
}

TkrIndexPathClass TkrStaticKeyBstarTreeIndexEngine::IndexPathClass() const {
  return TkrStaticKeyBstarTreeIndexPath::StaticClassInfo();
}

void TkrStaticKeyBstarTreeIndexEngine::RaiseInvalid(int32_t blockNumber) const {
  throw EkrBaseIndexEngineException(
      krErrIndexBlockInvalid, "Block just read from file is not a valid index block [%s, block %d]",
      {BlockAccess->FileName(), blockNumber});
}

uint8_t* TkrStaticKeyBstarTreeIndexEngine::ReadIndexBlock(TkrBaseTransaction* t, int32_t ownerID,
                                                          bool forWrite, int32_t blockNumber,
                                                          TkrBlockReleaser& releaser) {
  if (blockNumber < 0 || !BlockAccess->IsValidBlock(static_cast<uint32_t>(blockNumber), t))
    throw EkrBaseIndexEngineException(
        krErrInvalidBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {BlockAccess->FileName(), blockNumber});
  uint8_t* b =
      BlockAccess->ReadBlock(t, static_cast<uint32_t>(blockNumber), ownerID, forWrite, releaser);
  if (!rtl::HasTag(b + krbhSignature, krTagIndexBlock) ||
      static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber)) != blockNumber) {
    releaser.Release(b);
    RaiseInvalid(blockNumber);
  }
  if (forWrite) rtl::PutU64(b + kribChangeCount, rtl::GetU64(b + kribChangeCount) + 1);
  return b;
}

void TkrStaticKeyBstarTreeIndexEngine::CheckKind(const uint8_t* b, int32_t blockNumber,
                                                 uint8_t kind) const {
  bool ok = b[kribKind] == kind;
  if (ok && kind == krIndexBlockLeaf) ok = Start(b) + Count(b) <= LeafCapacity;
  if (ok && kind == krIndexBlockNode) ok = Count(b) <= NodeCapacity && Start(b) == 0;
  if (!ok) RaiseInvalid(blockNumber);
}

int64_t TkrStaticKeyBstarTreeIndexEngine::LeafRef(const uint8_t* b, int32_t slot) const {
  return static_cast<int64_t>(rtl::GetU64(b + LeafKeyOffset(slot) + (IsRefKey ? 0 : KeyBytes)));
}

int TkrStaticKeyBstarTreeIndexEngine::CompareLeaf(const TSearch& s, const uint8_t* b,
                                                  int32_t slot) const {
  const uint8_t* k = b + LeafKeyOffset(slot);
  if (s.rule == TRule::Partial)
    return KeyEngine->CompareKeys(s.key, k, s.fieldCount, s.partialLength);
  int c = KeyEngine->CompareKeysFull(s.key, k);
  if (c == 0 && s.rule == TRule::KeyRef) {
    const int64_t r = LeafRef(b, slot);
    c = s.ref < r ? -1 : s.ref > r ? 1 : 0;
  }
  return c;
}

int TkrStaticKeyBstarTreeIndexEngine::CompareNode(const TSearch& s, const uint8_t* b,
                                                  int32_t i) const {
  const uint8_t* k = b + NodeKeyOffset(i);
  if (s.rule == TRule::Partial)
    return KeyEngine->CompareKeys(s.key, k, s.fieldCount, s.partialLength);
  int c = KeyEngine->CompareKeysFull(s.key, k);
  if (c == 0 && s.rule == TRule::KeyRef && RefsInNodes) {
    const int64_t r = static_cast<int64_t>(rtl::GetU64(k + KeyBytes));
    c = s.ref < r ? -1 : s.ref > r ? 1 : 0;
  }
  return c;
}

int32_t TkrStaticKeyBstarTreeIndexEngine::NodeLowerBound(const TSearch& s, const uint8_t* b) const {
  int32_t lo = 0, hi = Count(b);
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (CompareNode(s, b, mid) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int32_t TkrStaticKeyBstarTreeIndexEngine::LeafLowerBound(const TSearch& s, const uint8_t* b) const {
  int32_t lo = Start(b), hi = Start(b) + Count(b);
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (CompareLeaf(s, b, mid) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void TkrStaticKeyBstarTreeIndexEngine::Descend(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                                               int32_t root, const TSearch& s,
                                               std::vector<TLevel>& levels, TkrReleaseList& list) {
  levels.clear();
  int32_t block = root;
  for (;;) {
    if (static_cast<int>(levels.size()) >= kMaxDepth) RaiseInvalid(block);
    TkrBlockReleaser r;
    uint8_t* b = ReadIndexBlock(t, ha.OwnerID, false, block, r);
    list.Add(std::move(r), b);
    if (b[kribKind] == krIndexBlockNode) {
      CheckKind(b, block, krIndexBlockNode);
      const int32_t i = NodeLowerBound(s, b);
      levels.push_back({block, b, i});
      block = static_cast<int32_t>(rtl::GetU32(b + NodeChildOffset(i)));
    } else {
      CheckKind(b, block, krIndexBlockLeaf);
      levels.push_back({block, b, LeafLowerBound(s, b)});
      return;
    }
  }
}

void TkrStaticKeyBstarTreeIndexEngine::SetOnSlot(TkrStaticKeyBstarTreeIndexPath* p, int32_t block,
                                                 const uint8_t* b, int32_t slot) {
  p->LeafBlock = block;
  p->Item = slot;
  p->LeafChangeCount = rtl::GetU64(b + kribChangeCount);
  p->LeafTxnNumber = rtl::GetU64(b + krbhTransactionNumber);
  p->RefNr = LeafRef(b, slot);
  std::memcpy(p->Key, b + LeafKeyOffset(slot), KeyEngine->KeyByteCount());
  p->KeyIsValid = true;
  p->Deleted = false;
  p->Position = ippOnKey;
}

void TkrStaticKeyBstarTreeIndexEngine::InitBlock(uint8_t* b, TkrBaseTransaction* t, uint8_t kind) {
  const uint32_t own = rtl::GetU32(b + krbhBlockNumber);
  std::memset(b, 0, kribContents);
  rtl::PutTag(b + krbhSignature, krTagIndexBlock);
  rtl::PutU32(b + krbhBlockNumber, own);
  rtl::PutU16(b + kribChangeSeedTransaction, static_cast<uint16_t>(t->TransactionNumber));
  thread_local std::minstd_rand random(std::random_device{}());
  rtl::PutU16(b + kribChangeSeedRandom, static_cast<uint16_t>(random() % 65535));
  SetPrev(b, -1);
  SetNext(b, -1);
  b[kribKind] = kind;
  b[kribIndexNumber] = static_cast<uint8_t>(IndexNumber);
}

void TkrStaticKeyBstarTreeIndexEngine::PutLeafEntry(uint8_t* b, int32_t slot, const void* key,
                                                    int64_t ref) {
  uint8_t* e = b + LeafKeyOffset(slot);
  std::memset(e, 0, KeyBytes);
  std::memcpy(e, key, KeyEngine->KeyByteCount());
  if (!IsRefKey) rtl::PutU64(e + KeyBytes, static_cast<uint64_t>(ref));
}

void TkrStaticKeyBstarTreeIndexEngine::LeafInsert(uint8_t* b, int32_t s, const void* key,
                                                  int64_t ref, int32_t& placed) {
  const int32_t st = Start(b), n = Count(b), es = LeafEntrySize;
  auto move = [&](int32_t from, int32_t count, int32_t to) {
    if (count > 0) std::memmove(b + LeafKeyOffset(to), b + LeafKeyOffset(from), size_t(count) * es);
  };
  if (s <= st + n / 2) {
    if (st > 0) {
      move(st, s - st, st - 1);
      placed = s - 1;
      SetStart(b, st - 1);
    } else {
      const int32_t g = (LeafCapacity - n - 1) / 2;
      move(s, st + n - s, s + g + 1);
      move(st, s - st, st + g);
      placed = s + g;
      SetStart(b, st + g);
    }
  } else if (st + n == LeafCapacity) {
    const int32_t g = (LeafCapacity - n - 1) / 2;
    move(st, s - st, g);
    move(s, st + n - s, g + (s - st) + 1);
    placed = g + (s - st);
    SetStart(b, g);
  } else {
    move(s, st + n - s, s + 1);
    placed = s;
  }
  PutLeafEntry(b, placed, key, ref);
  SetCount(b, n + 1);
}

bool TkrStaticKeyBstarTreeIndexEngine::CheckDuplicate(TkrBaseTransaction* t,
                                                      TkrBaseIndexHeaderAccess& ha,
                                                      const uint8_t* leaf, int32_t s,
                                                      const void* key, int64_t refNr,
                                                      TkrReleaseList& list) {
  const int32_t st = Start(leaf), end = st + Count(leaf);
  if (!RefsInNodes) return s < end && KeyEngine->CompareKeysFull(key, leaf + LeafKeyOffset(s)) == 0;
  TSearch exact{key, refNr, TRule::KeyRef, 0, 0};
  if (s < end && CompareLeaf(exact, leaf, s) == 0) return true;
  if (!DupsOnlyWithNull || KeyEngine->KeyHasNull(key)) return false;
  auto equalKey = [&](const uint8_t* b, int32_t slot) {
    return KeyEngine->CompareKeysFull(key, b + LeafKeyOffset(slot)) == 0;
  };
  if (s > st && equalKey(leaf, s - 1)) return true;
  if (s < end && equalKey(leaf, s)) return true;
  const int32_t neighbour = s == st ? Prev(leaf) : s == end ? Next(leaf) : -1;
  if (neighbour < 0) return false;
  TkrBlockReleaser r;
  uint8_t* b = ReadIndexBlock(t, ha.OwnerID, false, neighbour, r);
  list.Add(std::move(r), b);
  CheckKind(b, neighbour, krIndexBlockLeaf);
  if (Count(b) == 0) return false;
  return equalKey(b, s == st ? Start(b) + Count(b) - 1 : Start(b));
}

bool TkrStaticKeyBstarTreeIndexEngine::InsertKey(TkrBaseTransaction* t, const void* key,
                                                 int64_t refNr, TkrBaseIndexPath* path) {
  auto* p = dynamic_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p && p->IndexEngine != this) p = nullptr;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
  TkrReleaseList list;
  const int32_t root = ha->RootBlock();
  if (root == -1) {
    TkrBlockReleaser r;
    uint8_t* b = ha->AllocateBlock(r);
    list.Add(std::move(r), b);
    InitBlock(b, t, krIndexBlockLeaf);
    const int32_t slot = LeafCapacity / 2;
    SetStart(b, slot);
    SetCount(b, 1);
    PutLeafEntry(b, slot, key, refNr);
    const int32_t nr = static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber));
    ha->SetRootBlock(nr);
    ha->SetNodeCount(1);
    ha->SetKeyCount(1);
    if (p) SetOnSlot(p, nr, b, slot);
    return true;
  }
  std::vector<TLevel> levels;
  const TSearch s{key, refNr, RefsInNodes ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  Descend(t, *ha, root, s, levels, list);
  TLevel& leafLevel = levels.back();
  if (CheckDuplicate(t, *ha, leafLevel.data, leafLevel.slot, key, refNr, list)) return false;
  TkrBlockReleaser r;
  uint8_t* leaf = ReadIndexBlock(t, ha->OwnerID, true, leafLevel.block, r);
  list.Add(std::move(r), leaf);
  int32_t placedBlock = leafLevel.block, placed = 0;
  uint8_t* placedData = leaf;
  const int32_t slot = leafLevel.slot;
  if (Count(leaf) < LeafCapacity) {
    LeafInsert(leaf, slot, key, refNr, placed);
  } else {
    TkrBlockReleaser nr;
    uint8_t* nb = ha->AllocateBlock(nr);
    list.Add(std::move(nr), nb);
    InitBlock(nb, t, krIndexBlockLeaf);
    ha->SetNodeCount(ha->NodeCount() + 1);
    const int32_t newBlock = static_cast<int32_t>(rtl::GetU32(nb + krbhBlockNumber));
    int32_t m = LeafCapacity / 2;
    if ((LeafCapacity & 1) && slot > m) ++m;
    const int32_t ns = m / 2, nn = LeafCapacity - m;
    std::memcpy(nb + LeafKeyOffset(ns), leaf + LeafKeyOffset(m), size_t(nn) * LeafEntrySize);
    SetStart(nb, ns);
    SetCount(nb, nn);
    SetCount(leaf, m);
    const int32_t oldNext = Next(leaf);
    SetNext(nb, oldNext);
    SetPrev(nb, leafLevel.block);
    SetNext(leaf, newBlock);
    if (oldNext >= 0) {
      TkrBlockReleaser xr;
      uint8_t* x = ReadIndexBlock(t, ha->OwnerID, true, oldNext, xr);
      list.Add(std::move(xr), x);
      SetPrev(x, newBlock);
    }
    if (slot > m || (slot == m && m >= nn)) {
      LeafInsert(nb, slot + ns - m, key, refNr, placed);
      placedBlock = newBlock;
      placedData = nb;
    } else {
      LeafInsert(leaf, slot, key, refNr, placed);
    }
    LeafEntryToNodeKey(leaf, Start(leaf) + Count(leaf) - 1, splitKey_.data());
    splitBlock_ = leafLevel.block;
    splitRight_ = newBlock;
    NodeInsert(t, *ha, levels, static_cast<int32_t>(levels.size()) - 2, root, list);
  }
  if (p) SetOnSlot(p, placedBlock, placedData, placed);
  ha->SetKeyCount(ha->KeyCount() + 1);
  return true;
}

void TkrStaticKeyBstarTreeIndexEngine::NodeInsert(TkrBaseTransaction* t,
                                                  TkrBaseIndexHeaderAccess& ha,
                                                  std::vector<TLevel>& levels, int32_t level,
                                                  int32_t root, TkrReleaseList& list) {
  for (; level >= 0; --level) {
    TkrBlockReleaser r;
    uint8_t* b = ReadIndexBlock(t, ha.OwnerID, true, levels[size_t(level)].block, r);
    list.Add(std::move(r), b);
    const int32_t n = Count(b), at = levels[size_t(level)].slot;
    if (n < NodeCapacity) {
      std::memmove(b + NodeKeyOffset(at + 1), b + NodeKeyOffset(at),
                   size_t(n - at) * NodeEntrySize);
      std::memcpy(b + NodeKeyOffset(at), splitKey_.data(), NodeKeySize);
      rtl::PutU32(b + NodeChildOffset(at + 1), static_cast<uint32_t>(splitRight_));
      SetCount(b, n + 1);
      return;
    }
    // child 0, then NodeCapacity + 1 entries (key and the child after it)
    std::vector<uint8_t> scratch(krinChildSize + size_t(n + 1) * NodeEntrySize);
    auto entry = [&](int32_t i) {
      return scratch.data() + krinChildSize + size_t(i) * NodeEntrySize;
    };
    std::memcpy(scratch.data(), b + kribContents, krinChildSize);
    std::memcpy(entry(0), b + NodeKeyOffset(0), size_t(at) * NodeEntrySize);
    std::memcpy(entry(at), splitKey_.data(), NodeKeySize);
    rtl::PutU32(entry(at) + NodeKeySize, static_cast<uint32_t>(splitRight_));
    std::memcpy(entry(at + 1), b + NodeKeyOffset(at), size_t(n - at) * NodeEntrySize);
    const int32_t h = NodeCapacity / 2;
    TkrBlockReleaser nr;
    uint8_t* nb = ha.AllocateBlock(nr);
    list.Add(std::move(nr), nb);
    InitBlock(nb, t, krIndexBlockNode);
    SetPrev(nb, 0);
    SetNext(nb, 0);
    ha.SetNodeCount(ha.NodeCount() + 1);
    const int32_t newBlock = static_cast<int32_t>(rtl::GetU32(nb + krbhBlockNumber));
    std::memcpy(b + kribContents, scratch.data(), krinChildSize + size_t(h) * NodeEntrySize);
    SetCount(b, h);
    std::memcpy(nb + kribContents, entry(h) + NodeKeySize, krinChildSize);
    std::memcpy(nb + NodeKeyOffset(0), entry(h + 1), size_t(n - h) * NodeEntrySize);
    SetCount(nb, n - h);
    std::memcpy(splitKey_.data(), entry(h), NodeKeySize);
    splitBlock_ = levels[size_t(level)].block;
    splitRight_ = newBlock;
  }
  // the root split
  TkrBlockReleaser nr;
  uint8_t* nb = ha.AllocateBlock(nr);
  list.Add(std::move(nr), nb);
  InitBlock(nb, t, krIndexBlockNode);
  SetPrev(nb, 0);
  SetNext(nb, 0);
  rtl::PutU32(nb + kribContents, static_cast<uint32_t>(splitBlock_));
  std::memcpy(nb + NodeKeyOffset(0), splitKey_.data(), NodeKeySize);
  rtl::PutU32(nb + NodeChildOffset(1), static_cast<uint32_t>(splitRight_));
  SetCount(nb, 1);
  ha.SetNodeCount(ha.NodeCount() + 1);
  ha.SetRootBlock(static_cast<int32_t>(rtl::GetU32(nb + krbhBlockNumber)));
  (void)root;
}

void TkrStaticKeyBstarTreeIndexEngine::FixSeparators(TkrBaseTransaction* t,
                                                     TkrBaseIndexHeaderAccess& ha,
                                                     std::vector<TLevel>& levels, int32_t level,
                                                     const uint8_t* newMax, TkrReleaseList& list) {
  // the subtree under levels[level]'s chosen child lost its largest key: the first ancestor
  // where that subtree is not the last child keeps its new largest key as separator
  for (; level >= 0; --level) {
    const TLevel& lv = levels[size_t(level)];
    if (lv.slot >= Count(lv.data)) continue;
    TkrBlockReleaser r;
    uint8_t* b = ReadIndexBlock(t, ha.OwnerID, true, lv.block, r);
    list.Add(std::move(r), b);
    std::memcpy(b + NodeKeyOffset(lv.slot), newMax, NodeKeySize);
    return;
  }
}

void TkrStaticKeyBstarTreeIndexEngine::LeafEntryToNodeKey(const uint8_t* b, int32_t slot,
                                                          uint8_t* nodeKey) const {
  std::memcpy(nodeKey, b + LeafKeyOffset(slot), KeyBytes);
  if (RefsInNodes) rtl::PutU64(nodeKey + KeyBytes, static_cast<uint64_t>(LeafRef(b, slot)));
}

void TkrStaticKeyBstarTreeIndexEngine::RemoveChild(TkrBaseTransaction* t,
                                                   TkrBaseIndexHeaderAccess& ha,
                                                   std::vector<TLevel>& levels, int32_t level,
                                                   TkrReleaseList& list) {
  // levels[level + 1] is gone; drop its pointer from node levels[level], cascading up
  for (; level >= 0; --level) {
    const int32_t block = levels[size_t(level)].block, c = levels[size_t(level)].slot;
    TkrBlockReleaser r;
    uint8_t* b = ReadIndexBlock(t, ha.OwnerID, true, block, r);
    list.Add(std::move(r), b);
    const int32_t n = Count(b);
    if (n > 0) {
      if (c < n) {
        // key c and child c go: child c+1 takes child c's place
        std::memmove(b + NodeChildOffset(c), b + NodeChildOffset(c + 1),
                     size_t(n - c - 1) * NodeEntrySize + krinChildSize);
      } else {
        // the last child goes: child c-1 is now the last, its separator the node's largest key
        std::memcpy(splitKey_.data(), b + NodeKeyOffset(c - 1), NodeKeySize);
        FixSeparators(t, ha, levels, level - 1, splitKey_.data(), list);
      }
      SetCount(b, n - 1);
      if (level == 0 && n - 1 == 0) {
        // a root node with one child left: that child becomes the root
        int32_t child = static_cast<int32_t>(rtl::GetU32(b + kribContents));
        ha.FreeBlock(b);
        ha.SetNodeCount(ha.NodeCount() - 1);
        ha.SetRootBlock(child);
        TkrBlockReleaser cr;
        uint8_t* cb = ReadIndexBlock(t, ha.OwnerID, true, child, cr);
        list.Add(std::move(cr), cb);
        if (cb[kribKind] == krIndexBlockLeaf) {
          SetPrev(cb, -1);
          SetNext(cb, -1);
        }
      }
      return;
    }
    // the node lost its only child
    ha.FreeBlock(b);
    ha.SetNodeCount(ha.NodeCount() - 1);
    if (level == 0) {
      ha.SetRootBlock(-1);
      return;
    }
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::DeleteKey(TkrBaseTransaction* t, const void* key,
                                                 int64_t refNr, TkrBaseIndexPath* path) {
  auto* p = dynamic_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p && p->IndexEngine != this) p = nullptr;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
  const int32_t root = ha->RootBlock();
  if (root == -1) return false;
  TkrReleaseList list;
  std::vector<TLevel> levels;
  const bool exact = RefsInNodes && refNr != 0;
  const TSearch s{key, refNr, exact ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  Descend(t, *ha, root, s, levels, list);
  TLevel& lv = levels.back();
  if (lv.slot >= Start(lv.data) + Count(lv.data) || CompareLeaf(s, lv.data, lv.slot) != 0)
    return false;
  TkrBlockReleaser r;
  uint8_t* b = ReadIndexBlock(t, ha->OwnerID, true, lv.block, r);
  list.Add(std::move(r), b);
  const int32_t st = Start(b), n = Count(b), sl = lv.slot;
  if (sl < st + n / 2) {
    std::memmove(b + LeafKeyOffset(st + 1), b + LeafKeyOffset(st), size_t(sl - st) * LeafEntrySize);
    SetStart(b, st + 1);
  } else {
    std::memmove(b + LeafKeyOffset(sl), b + LeafKeyOffset(sl + 1),
                 size_t(st + n - sl - 1) * LeafEntrySize);
  }
  SetCount(b, n - 1);
  ha->SetKeyCount(ha->KeyCount() - 1);
  if (n - 1 > 0 && sl == st + n - 1) {
    LeafEntryToNodeKey(b, Start(b) + Count(b) - 1, splitKey_.data());
    FixSeparators(t, *ha, levels, static_cast<int32_t>(levels.size()) - 2, splitKey_.data(), list);
  }
  if (n - 1 > 0) {
    if (p) {
      p->Clear();
      p->LeafBlock = lv.block;
      p->LeafChangeCount = rtl::GetU64(b + kribChangeCount);
      p->LeafTxnNumber = rtl::GetU64(b + krbhTransactionNumber);
      const int32_t ns = Start(b), nn = Count(b);
      const int32_t at = sl < st + n / 2 ? sl + 1 : sl;
      if (at >= ns + nn) {
        p->Item = ns + nn - 1;
        p->Position = ippAfterKey;
      } else {
        p->Item = at;
        p->Position = ippBeforeKey;
      }
      p->Deleted = true;
    }
    return true;
  }
  // the leaf is empty: unlink it and drop it from its parent
  if (levels.size() == 1) {
    ha->SetRootBlock(-1);
    ha->FreeBlock(b);
    ha->SetNodeCount(0);
    if (p) p->SetToBegin();
    return true;
  }
  const int32_t prev = Prev(b), next = Next(b);
  if (prev >= 0) {
    TkrBlockReleaser xr;
    uint8_t* x = ReadIndexBlock(t, ha->OwnerID, true, prev, xr);
    list.Add(std::move(xr), x);
    SetNext(x, next);
  }
  if (next >= 0) {
    TkrBlockReleaser xr;
    uint8_t* x = ReadIndexBlock(t, ha->OwnerID, true, next, xr);
    list.Add(std::move(xr), x);
    SetPrev(x, prev);
  }
  ha->FreeBlock(b);
  ha->SetNodeCount(ha->NodeCount() - 1);
  RemoveChild(t, *ha, levels, static_cast<int32_t>(levels.size()) - 2, list);
  if (p) {
    p->Clear();
    if (next >= 0) {
      p->LeafBlock = next;
      p->Position = ippBeforeKey;
      TkrBlockGuard g;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, next, g.Releaser);
      p->Item = Start(g.Data);
      p->LeafChangeCount = rtl::GetU64(g.Data + kribChangeCount);
      p->LeafTxnNumber = rtl::GetU64(g.Data + krbhTransactionNumber);
      p->Deleted = true;
    } else {
      p->SetToEnd();
    }
  }
  return true;
}

void TkrStaticKeyBstarTreeIndexEngine::FreeTree(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                                                int32_t block, int depth) {
  if (depth > kMaxDepth) RaiseInvalid(block);
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha.OwnerID, true, block, g.Releaser);
  if (g.Data[kribKind] == krIndexBlockNode) {
    CheckKind(g.Data, block, krIndexBlockNode);
    for (int32_t i = 0; i <= Count(g.Data); ++i)
      FreeTree(t, ha, static_cast<int32_t>(rtl::GetU32(g.Data + NodeChildOffset(i))), depth + 1);
  }
  ha.FreeBlock(g.Data);
}

void TkrStaticKeyBstarTreeIndexEngine::Empty(TkrBaseTransaction* t) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
  const int32_t root = ha->RootBlock();
  ha->SetRootBlock(-1);
  ha->SetNodeCount(0);
  ha->SetKeyCount(0);
  if (root >= 0) FreeTree(t, *ha, root, 0);
}

int32_t TkrStaticKeyBstarTreeIndexEngine::KeyCount(TkrBaseTransaction* t) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  return ha->KeyCount();
}

bool TkrStaticKeyBstarTreeIndexEngine::StepNext(TkrBaseTransaction* t,
                                                TkrStaticKeyBstarTreeIndexPath* p,
                                                TkrBaseFilterEngine* filter) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  int32_t block = p->LeafBlock, slot = 0;
  bool standBefore = p->Position == ippBeforeKey;
  if (p->Position == ippBof) {
    block = ha->RootBlock();
    if (block == -1) {
      p->SetToEnd();
      return false;
    }
    for (int depth = 0;; ++depth) {
      if (depth > kMaxDepth) RaiseInvalid(block);
      TkrBlockGuard g;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      if (g.Data[kribKind] != krIndexBlockNode) break;
      CheckKind(g.Data, block, krIndexBlockNode);
      block = static_cast<int32_t>(rtl::GetU32(g.Data + kribContents));
    }
    slot = -1;
    standBefore = true;
  } else {
    slot = p->Item;
  }
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
  CheckKind(g.Data, block, krIndexBlockLeaf);
  if (slot == -1) slot = Start(g.Data);
  if (!(standBefore && slot >= Start(g.Data))) ++slot;
  for (;;) {
    while (slot >= Start(g.Data) + Count(g.Data)) {
      const int32_t next = Next(g.Data);
      g.Releaser.Release(g.Data);
      if (next < 0) {
        p->SetToEnd();
        return false;
      }
      krTimeoutCheck();
      block = next;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      CheckKind(g.Data, block, krIndexBlockLeaf);
      slot = Start(g.Data);
    }
    SetOnSlot(p, block, g.Data, slot);
    if (Accepts(filter, p->Key)) return true;
    ++slot;
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::StepPrior(TkrBaseTransaction* t,
                                                 TkrStaticKeyBstarTreeIndexPath* p,
                                                 TkrBaseFilterEngine* filter) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  int32_t block = p->LeafBlock, slot = 0;
  bool standStill = p->Position == ippAfterKey;
  if (p->Position == ippEof) {
    block = ha->RootBlock();
    if (block == -1) {
      p->SetToBegin();
      return false;
    }
    for (int depth = 0;; ++depth) {
      if (depth > kMaxDepth) RaiseInvalid(block);
      TkrBlockGuard g;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      if (g.Data[kribKind] != krIndexBlockNode) break;
      CheckKind(g.Data, block, krIndexBlockNode);
      block = static_cast<int32_t>(rtl::GetU32(g.Data + NodeChildOffset(Count(g.Data))));
    }
    slot = -1;
    standStill = false;
  } else {
    slot = p->Item;
  }
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
  CheckKind(g.Data, block, krIndexBlockLeaf);
  if (slot == -1) slot = Start(g.Data) + Count(g.Data);
  if (!(standStill && slot < Start(g.Data) + Count(g.Data))) --slot;
  for (;;) {
    while (slot < Start(g.Data) || slot >= Start(g.Data) + Count(g.Data)) {
      const int32_t prev = Prev(g.Data);
      g.Releaser.Release(g.Data);
      if (prev < 0) {
        p->SetToBegin();
        return false;
      }
      krTimeoutCheck();
      block = prev;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      CheckKind(g.Data, block, krIndexBlockLeaf);
      slot = Start(g.Data) + Count(g.Data) - 1;
    }
    SetOnSlot(p, block, g.Data, slot);
    if (Accepts(filter, p->Key)) return true;
    --slot;
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::MoveNext(TkrBaseTransaction* t, TkrBaseIndexPath* path,
                                                TkrBaseFilterEngine* keyFilter) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p->Position == ippEof) return false;
  try {
    if (p->Position == ippUnknown)
      p->SetToBegin();
    else if (p->Position != ippBof)
      ResyncPath(t, p);
    if (p->Position == ippEof) return false;
    return StepNext(t, p, keyFilter);
  } catch (...) {
    p->SetToEnd();
    throw;
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::MovePrior(TkrBaseTransaction* t, TkrBaseIndexPath* path,
                                                 TkrBaseFilterEngine* keyFilter) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p->Position == ippBof) return false;
  try {
    if (p->Position == ippUnknown)
      p->SetToEnd();
    else if (p->Position != ippEof)
      ResyncPath(t, p);
    if (p->Position == ippBof) return false;
    return StepPrior(t, p, keyFilter);
  } catch (...) {
    p->SetToBegin();
    throw;
  }
}

void TkrStaticKeyBstarTreeIndexEngine::ResyncPath(TkrBaseTransaction* t, TkrBaseIndexPath* path) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p->Position < ippBeforeKey || p->Position > ippOnKey) return;
  if (!p->KeyIsValid) {
    p->Clear();
    return;
  }
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  if (p->LeafBlock >= 0 && BlockAccess->IsValidBlock(static_cast<uint32_t>(p->LeafBlock), t)) {
    TkrBlockGuard g;
    g.Data = BlockAccess->ReadBlock(t, static_cast<uint32_t>(p->LeafBlock), ha->OwnerID, false,
                                    g.Releaser);
    if (rtl::HasTag(g.Data + krbhSignature, krTagIndexBlock) &&
        static_cast<int32_t>(rtl::GetU32(g.Data + krbhBlockNumber)) == p->LeafBlock &&
        g.Data[kribKind] == krIndexBlockLeaf &&
        g.Data[kribIndexNumber] == static_cast<uint8_t>(IndexNumber) &&
        rtl::GetU64(g.Data + kribChangeCount) == p->LeafChangeCount &&
        rtl::GetU64(g.Data + krbhTransactionNumber) == p->LeafTxnNumber)
      return;
  }
  const int32_t root = ha->RootBlock();
  const bool wasDeleted = p->Deleted;
  const TkrIndexPathPosition former = p->Position;
  if (root == -1) {
    p->SetToBegin();
    return;
  }
  TkrReleaseList list;
  std::vector<TLevel> levels;
  const TSearch s{p->Key, p->RefNr, RefsInNodes ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  Descend(t, *ha, root, s, levels, list);
  TLevel& lv = levels.back();
  const int32_t end = Start(lv.data) + Count(lv.data);
  bool found = lv.slot < end && CompareLeaf(s, lv.data, lv.slot) == 0 &&
               (RefsInNodes || LeafRef(lv.data, lv.slot) == p->RefNr);
  p->LeafBlock = lv.block;
  p->LeafChangeCount = rtl::GetU64(lv.data + kribChangeCount);
  p->LeafTxnNumber = rtl::GetU64(lv.data + krbhTransactionNumber);
  if (found) {
    p->Item = lv.slot;
    p->Position = former;
    p->Deleted = wasDeleted;
    return;
  }
  if (lv.slot >= end && Count(lv.data) > 0) {
    p->Item = end - 1;
    p->Position = ippAfterKey;
  } else {
    p->Item = lv.slot;
    p->Position = ippBeforeKey;
  }
  p->Deleted = true;
}

bool TkrStaticKeyBstarTreeIndexEngine::FindKey(TkrBaseTransaction* t, const void* key,
                                               int32_t fieldCount, int32_t partialLength,
                                               int64_t refNr, TkrBaseIndexPath* path, uint8_t mode,
                                               TkrBaseFilterEngine* keyFilter) {
  if (mode > 10) rtl::AssertFailed(kUnit, "search mode out of range", __LINE__);
  if (keyFilter && !keyFilter->GetActive()) keyFilter = nullptr;
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  const bool forward = mode == 1 || mode == 2 || mode == 7 || mode == 8;
  const bool backward = mode == 4 || mode == 5 || mode == 9 || mode == 10;
  try {
    std::unique_ptr<TkrBaseIndexHeaderAccess> ha(
        CreateHeaderAccess(t, false, false, fieldCount, partialLength));
    const int32_t root = ha->RootBlock();
    if (root == -1) {
      if (forward) p->SetToEnd();
      if (backward) p->SetToBegin();
      return forward || backward;
    }
    const bool exact = RefsInNodes && refNr != 0 && fieldCount == 0 && partialLength == 0;
    const TSearch s{key, refNr, exact ? TRule::KeyRef : TRule::Partial, fieldCount, partialLength};
    bool found;
    {
      TkrReleaseList list;
      std::vector<TLevel> levels;
      Descend(t, *ha, root, s, levels, list);
      TLevel& lv = levels.back();
      const int32_t end = Start(lv.data) + Count(lv.data);
      found = lv.slot < end && CompareLeaf(s, lv.data, lv.slot) == 0;
      if (found) {
        SetOnSlot(p, lv.block, lv.data, lv.slot);
      } else {
        p->Clear();
        p->LeafBlock = lv.block;
        p->LeafChangeCount = rtl::GetU64(lv.data + kribChangeCount);
        p->LeafTxnNumber = rtl::GetU64(lv.data + krbhTransactionNumber);
        if (lv.slot >= end && Count(lv.data) > 0) {
          p->Item = end - 1;
          p->Position = ippAfterKey;
        } else {
          p->Item = lv.slot;
          p->Position = ippBeforeKey;
        }
      }
    }
    if (!found) {
      if (forward)
        StepNext(t, p, keyFilter);
      else if (backward)
        StepPrior(t, p, keyFilter);
      return forward || backward;
    }
    // the path stands on the first equal key (the lower bound)
    if (mode == 6 || mode == 7 || mode == 9) return true;
    const bool walk =
        mode == 2 || mode == 5 || (AllowDups && !exact) || fieldCount != 0 || partialLength != 0;
    const auto equal = [&]() {
      return KeyEngine->CompareKeys(key, p->Key, fieldCount, partialLength) == 0;
    };
    if (!walk) return true;
    if (mode == 0 || mode == 1) {
      if (!Accepts(keyFilter, p->Key)) StepNext(t, p, keyFilter);
      return true;
    }
    if (mode == 5) {
      StepPrior(t, p, keyFilter);
      return true;
    }
    // forward over the equal run
    while (p->Position == ippOnKey && equal())
      if (!StepNext(t, p, nullptr)) break;
    if (mode == 3 || mode == 4) {
      StepPrior(t, p, keyFilter);
    } else if (p->Position == ippOnKey && !Accepts(keyFilter, p->Key)) {
      StepNext(t, p, keyFilter);
    }
    return true;
  } catch (...) {
    if (mode == 1 || mode == 2 || mode == 3 || mode == 7 || mode == 8)
      p->SetToEnd();
    else
      p->SetToBegin();
    throw;
  }
}

void krseIndexEngineStaticKeyBstarTree_Initialize() {
  krRegisterSubEngine(TkrStaticKeyBstarTreeIndexEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseIndexEngineStaticKeyBstarTree_Finalize() {
  krUnregisterSubEngine(TkrStaticKeyBstarTreeIndexEngine::StaticClassInfo());
}

}  // namespace kr
