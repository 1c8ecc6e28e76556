#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrHeldBlocks.h"
#include "engine/storage/krsrIndexKeyDeletes.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {
constexpr const char* kUnit = "krseIndexEngineStaticKeyBstarTree";
constexpr int kMaxDepth = 32;
// Levels a descent makes room for at once (a tree of millions of keys has three or four).
constexpr size_t kUsualDepth = 8;
// Passes of the range estimate's fill-ratio iteration at most.
constexpr int kMaxFillPasses = 64;
// Blocks with fewer keys are searched by halving alone.
constexpr int32_t kPrefixSearchSlots = 16;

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
    : TkrBaseIndexEngine(indicesEngine, keyEngine, indexDescriptor),
      RecordEngine(indicesEngine ? indicesEngine->RecordEngine : nullptr) {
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
  prefixes_ = TkrKeySortPrefixes(*KeyEngine);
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
  uint8_t* b = blockNumber < 0 ? nullptr
                               : BlockAccess->ReadValidBlock(t, static_cast<uint32_t>(blockNumber),
                                                             ownerID, forWrite, releaser);
  if (!b)
    throw EkrBaseIndexEngineException(
        krErrInvalidBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {BlockAccess->FileName(), blockNumber});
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

int32_t TkrStaticKeyBstarTreeIndexEngine::Child(const uint8_t* b, int32_t i) const {
  return static_cast<int32_t>(rtl::GetU32(b + NodeChildOffset(i)));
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

namespace {

// Keys spread about evenly over a block (record numbers, times, codes) put the lower bound
// within a slot or two of where the key's sort prefix falls between the first and the last
// key's: looked for there first, then in steps that double away from there, it costs two or
// three comparisons in one or two lines of the block's memory, where a binary search over the
// whole block meets about six lines (each a cache miss in a large tree) and twice or three
// times the comparisons. Keys spread unevenly cost at most about twice the binary search's
// comparisons. [lo, hi) is narrowed to the slots where the lower bound lies; below(i) tells
// whether slot i holds a key lower than the search's (any start gives the same bound: the
// comparisons alone decide it).
template <class Below>
void NarrowAround(uint64_t key, uint64_t first, uint64_t last, int32_t& lo, int32_t& hi,
                  const Below& below) {
  int32_t at = lo;
  if (key >= last) {
    at = hi - 1;
  } else if (key > first) {
    const double share = static_cast<double>(key - first) / static_cast<double>(last - first);
    at = std::clamp(lo + static_cast<int32_t>(share * (hi - 1 - lo)), lo, hi - 1);
  }
  if (below(at)) {
    // Every slot up to at holds a lower key.
    lo = at + 1;
    for (int32_t step = 1; lo + step - 1 < hi; step *= 2) {
      const int32_t probe = lo + step - 1;
      if (!below(probe)) {
        hi = probe;
        return;
      }
      lo = probe + 1;
    }
    return;
  }
  // Slot at holds a key not lower.
  hi = at;
  for (int32_t step = 1; hi - step >= lo; step *= 2) {
    const int32_t probe = hi - step;
    if (below(probe)) {
      lo = probe + 1;
      return;
    }
    hi = probe;
  }
}

// The first of [lo, hi) not below the key (above(i): the key is above entry i, whose bytes
// keyAt(i) points to). It fetches the keys of both possible next probes while the current
// one is compared: a probe of a block not in the processor's caches costs a memory round
// trip, and the next one need not wait for it.
template <class TKeyAt, class TAbove>
int32_t PrefetchingLowerBound(int32_t lo, int32_t hi, TKeyAt keyAt, TAbove above) {
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    __builtin_prefetch(keyAt((lo + mid) / 2));
    __builtin_prefetch(keyAt((mid + 1 + hi) / 2));
    if (above(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

int32_t TkrStaticKeyBstarTreeIndexEngine::NodeLowerBound(const TSearch& s, const uint8_t* b) const {
  int32_t lo = 0, hi = Count(b);
  if (hi >= kPrefixSearchSlots && prefixes_)
    NarrowAround(prefixes_.Of(s.key).high, prefixes_.Of(b + NodeKeyOffset(0)).high,
                 prefixes_.Of(b + NodeKeyOffset(hi - 1)).high, lo, hi,
                 [&](int32_t i) { return CompareNode(s, b, i) > 0; });
  return PrefetchingLowerBound(
      lo, hi, [&](int32_t i) { return b + NodeKeyOffset(i); },
      [&](int32_t i) { return CompareNode(s, b, i) > 0; });
}

// The bounds the leaf's parent gives spare the reads of the first and the last key: the
// line of the first probe is then the only one the search waits for after the leaf's header.
void TkrStaticKeyBstarTreeIndexEngine::NarrowByPrefix(const TSearch& s, const uint8_t* b,
                                                      int32_t& lo, int32_t& hi,
                                                      const TLeafSpan* span) const {
  const uint64_t first =
      span && span->hasLow ? span->low : prefixes_.Of(b + LeafKeyOffset(lo)).high;
  const uint64_t last =
      span && span->hasHigh ? span->high : prefixes_.Of(b + LeafKeyOffset(hi - 1)).high;
  NarrowAround(prefixes_.Of(s.key).high, first, last, lo, hi,
               [&](int32_t i) { return CompareLeaf(s, b, i) > 0; });
}

TkrStaticKeyBstarTreeIndexEngine::TLeafSpan TkrStaticKeyBstarTreeIndexEngine::ChildSpan(
    const uint8_t* b, int32_t i) const {
  TLeafSpan span;
  if (!prefixes_) return span;
  if (i > 0) {
    span.low = prefixes_.Of(b + NodeKeyOffset(i - 1)).high;
    span.hasLow = true;
  }
  if (i < Count(b)) {
    span.high = prefixes_.Of(b + NodeKeyOffset(i)).high;
    span.hasHigh = true;
  }
  return span;
}

int32_t TkrStaticKeyBstarTreeIndexEngine::LeafLowerBound(const TSearch& s, const uint8_t* b,
                                                         const TLeafSpan* span) const {
  int32_t lo = Start(b), hi = Start(b) + Count(b);
  if (hi - lo >= kPrefixSearchSlots && prefixes_) NarrowByPrefix(s, b, lo, hi, span);
  return PrefetchingLowerBound(
      lo, hi, [&](int32_t i) { return b + LeafKeyOffset(i); },
      [&](int32_t i) { return CompareLeaf(s, b, i) > 0; });
}

void TkrStaticKeyBstarTreeIndexEngine::Descend(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                                               int32_t root, const TSearch& s,
                                               std::vector<TLevel>& levels, TkrReleaseList& list) {
  levels.clear();
  levels.reserve(kUsualDepth);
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
      block = Child(b, i);
    } else {
      CheckKind(b, block, krIndexBlockLeaf);
      levels.push_back({block, b, LeafLowerBound(s, b)});
      return;
    }
  }
}

namespace {

// The roots this thread read last, each with the view it was read under: while the view
// sees the reader, a read now gives the same root, and the same bytes of the nodes under it.
// A root read by a reader of committed images (ReadsCommitted) serves every such reader, of
// any transaction, while the file's change stamp stays where it was before the read: no
// commit, write access, rollback, discard or eviction of the file's blocks came since.
// From an entry's second search on, the nodes met on the way down are copied (up to
// kNodeCopyBytes, the root always), and later searches take the child from the copy instead
// of a block access. A view searched once (as when every search follows a write) copies
// nothing. Leaves are never copied: a path points into its leaf's image.
constexpr size_t kNodeCopyBytes = 64 * 1024;

struct TKnownRoot {
  struct TNode {
    int32_t block = 0;
    std::vector<uint8_t> bytes;
  };
  TkrReaderView view;
  // Read as the committed images give it, under the file's change stamp fileStamp.
  bool committed = false;
  uint64_t fileStamp = 0;
  int32_t index = 0;
  int32_t root = 0;
  uint32_t searches = 0;
  // The first copies of nodes (the vectors beyond keep their memory for the next entry).
  size_t copies = 0;
  std::vector<TNode> nodes;

  const uint8_t* Node(int32_t block) const {
    for (size_t i = 0; i < copies; ++i)
      if (nodes[i].block == block) return nodes[i].bytes.data();
    return nullptr;
  }
  void Copy(int32_t block, const uint8_t* b, size_t size) {
    if (copies > 0 && (copies + 1) * size > kNodeCopyBytes) return;
    if (nodes.size() == copies) nodes.emplace_back();
    nodes[copies].block = block;
    nodes[copies].bytes.assign(b, b + size);
    ++copies;
  }
};
constexpr size_t kKnownRoots = 4;
thread_local TKnownRoot tKnownRoots[kKnownRoots];
thread_local size_t tNextKnownRoot = 0;

// Whether a read in the transaction gives the committed image of every block: it is no
// snapshot and has changed no file (its own thread alone joins it to a file).
bool ReadsCommitted(const TkrBaseTransaction* t) {
  return t && !t->IsSnapshot() && !t->FirstFile;
}

TKnownRoot* KnownRoot(const void* engine, const TkrBaseFile* file, const TkrBaseTransaction* t,
                      int32_t index) {
  for (TKnownRoot& k : tKnownRoots)
    if (k.index == index && k.view.Sees(engine, file, t)) return &k;
  if (!ReadsCommitted(t)) return nullptr;
  const uint64_t stamp = file->ChangeStamp.load(std::memory_order_acquire);
  if (stamp == 0) return nullptr;
  for (TKnownRoot& k : tKnownRoots)
    if (k.committed && k.fileStamp == stamp && k.index == index && k.view.Owner == engine &&
        k.view.File == file)
      return &k;
  return nullptr;
}

}  // namespace

TkrStaticKeyBstarTreeIndexEngine::TLevel TkrStaticKeyBstarTreeIndexEngine::FindLeaf(
    TkrBaseTransaction* t, int32_t root, const TSearch& s, TkrBlockGuard& leaf) {
  const int32_t ownerID = IndicesEngine ? IndicesEngine->BlockOwnerID : 0;
  TKnownRoot* known = KnownRoot(this, BlockAccess->File, t, IndexNumber);
  if (known && known->root != root) known = nullptr;
  const bool copy = known && known->searches++ > 0;
  int32_t block = root;
  // The bounds of the child met last, as its parent's separators give them: taken from a
  // copied parent once the child turns out to be a leaf, else before the parent is released.
  TLeafSpan span;
  const TLeafSpan* parentSpan = nullptr;
  const uint8_t* copiedParent = nullptr;
  int32_t copiedChild = 0;
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxDepth) RaiseInvalid(block);
    if (const uint8_t* node = known ? known->Node(block) : nullptr) {
      const int32_t i = NodeLowerBound(s, node);
      copiedParent = node;
      copiedChild = i;
      parentSpan = nullptr;
      block = Child(node, i);
      continue;
    }
    leaf.Releaser.Release(leaf.Data);
    leaf.Data = ReadIndexBlock(t, ownerID, false, block, leaf.Releaser);
    uint8_t* b = leaf.Data;
    if (b[kribKind] != krIndexBlockNode) {
      CheckKind(b, block, krIndexBlockLeaf);
      if (copiedParent) {
        span = ChildSpan(copiedParent, copiedChild);
        parentSpan = &span;
      }
      return {block, b, LeafLowerBound(s, b, parentSpan)};
    }
    CheckKind(b, block, krIndexBlockNode);
    if (copy) known->Copy(block, b, BlockAccess->UsableBytes());
    const int32_t i = NodeLowerBound(s, b);
    span = ChildSpan(b, i);
    parentSpan = &span;
    copiedParent = nullptr;
    block = Child(b, i);
  }
}

int32_t TkrStaticKeyBstarTreeIndexEngine::ReadRoot(TkrBaseTransaction* t) {
  const TkrBaseFile* file = BlockAccess->File;
  // Both stamps are taken before the read.
  const bool committed = ReadsCommitted(t);
  const uint64_t fileStamp = committed ? file->ChangeStamp.load(std::memory_order_acquire) : 0;
  const TkrReaderView view(this, file, t);
  if (const TKnownRoot* k = KnownRoot(this, file, t, IndexNumber)) return k->root;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  const int32_t root = ha->RootBlock();
  TKnownRoot& k = tKnownRoots[tNextKnownRoot++ % kKnownRoots];
  k.view = view;
  k.committed = committed && fileStamp != 0;
  k.fileStamp = fileStamp;
  k.index = IndexNumber;
  k.root = root;
  k.searches = 0;
  k.copies = 0;
  return root;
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

void TkrStaticKeyBstarTreeIndexEngine::SetBetween(TkrStaticKeyBstarTreeIndexPath* p, int32_t block,
                                                  const uint8_t* b, int32_t slot) {
  p->LeafBlock = block;
  p->LeafChangeCount = rtl::GetU64(b + kribChangeCount);
  p->LeafTxnNumber = rtl::GetU64(b + krbhTransactionNumber);
  const int32_t end = Start(b) + Count(b);
  if (slot >= end && Count(b) > 0) {
    p->Item = end - 1;
    p->Position = ippAfterKey;
  } else {
    p->Item = slot;
    p->Position = ippBeforeKey;
  }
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

uint8_t* TkrStaticKeyBstarTreeIndexEngine::ForWrite(TWriteOp& op, int32_t block) {
  for (const auto& [number, data] : op.writable)
    if (number == block) return data;
  TkrBlockReleaser r;
  uint8_t* b = ReadIndexBlock(op.t, op.ha.OwnerID, true, block, r);
  op.list.Add(std::move(r), b);
  op.writable.emplace_back(block, b);
  return b;
}

uint8_t* TkrStaticKeyBstarTreeIndexEngine::NewBlock(TWriteOp& op, uint8_t kind, int32_t& block) {
  TkrBlockReleaser r;
  uint8_t* b = op.ha.AllocateBlock(r);
  op.list.Add(std::move(r), b);
  InitBlock(b, op.t, kind);
  block = static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber));
  op.writable.emplace_back(block, b);
  op.ha.SetNodeCount(op.ha.NodeCount() + 1);
  return b;
}

void TkrStaticKeyBstarTreeIndexEngine::FreeIndexBlock(TWriteOp& op, int32_t block) {
  op.ha.FreeBlock(ForWrite(op, block));
  op.ha.SetNodeCount(op.ha.NodeCount() - 1);
  std::erase_if(op.writable, [&](const auto& w) { return w.first == block; });
}

// (Inline: the merge writes entries with it one after another.)
[[gnu::always_inline]] inline void TkrStaticKeyBstarTreeIndexEngine::PutEntry(uint8_t* e,
                                                                              const void* key,
                                                                              int64_t ref,
                                                                              size_t length) {
  std::memcpy(e, key, length);
  if (KeyBytes > length) std::memset(e + length, 0, KeyBytes - length);
  if (!IsRefKey) rtl::PutU64(e + KeyBytes, static_cast<uint64_t>(ref));
}

void TkrStaticKeyBstarTreeIndexEngine::PutLeafEntry(uint8_t* b, int32_t slot, const void* key,
                                                    int64_t ref) {
  PutEntry(b + LeafKeyOffset(slot), key, ref);
}

void TkrStaticKeyBstarTreeIndexEngine::PutEntry(uint8_t* e, const void* key, int64_t ref) {
  PutEntry(e, key, ref, KeyEngine->KeyByteCount());
}

void TkrStaticKeyBstarTreeIndexEngine::MoveRun(uint8_t* b, int32_t to) {
  const int32_t st = Start(b), n = Count(b);
  if (to != st && n > 0)
    std::memmove(b + LeafKeyOffset(to), b + LeafKeyOffset(st), size_t(n) * LeafEntrySize);
  SetStart(b, to);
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
  const TSearch exact{key, refNr, TRule::KeyRef, 0, 0};
  if (s < end && CompareLeaf(exact, leaf, s) == 0) return true;
  if (!DupsOnlyWithNull || KeyEngine->KeyHasNull(key)) return false;
  // A key without a null field has at most one equal key stored: beside the insertion
  // slot, or at the near end of the neighbouring leaf.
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
  TWriteOp op{t, *ha, {}, {}};
  const int32_t root = ha->RootBlock();
  if (root == -1) {
    int32_t nr = 0;
    uint8_t* b = NewBlock(op, krIndexBlockLeaf, nr);
    const int32_t slot = LeafCapacity / 2;
    SetStart(b, slot);
    SetCount(b, 1);
    PutLeafEntry(b, slot, key, refNr);
    ha->SetRootBlock(nr);
    ha->SetNodeCount(1);
    ha->SetKeyCount(1);
    if (p) SetOnSlot(p, nr, b, slot);
    return true;
  }
  std::vector<TLevel> levels;
  Descend(t, *ha, root, EntrySearch(key, refNr), levels, op.list);
  const TLevel leafLevel = levels.back();
  if (CheckDuplicate(t, *ha, leafLevel.data, leafLevel.slot, key, refNr, op.list)) return false;
  uint8_t* leaf = ForWrite(op, leafLevel.block);
  int32_t placedBlock = leafLevel.block, placed = 0;
  uint8_t* placedData = leaf;
  const int32_t slot = leafLevel.slot;
  // A key past the end of the last leaf starts the next leaf on its own and leaves this
  // one full: keys that arrive in ascending order (an auto-increment, a copy in this
  // index's order) fill leaf after leaf instead of leaving each half empty.
  const bool append = Next(leaf) < 0 && slot == Start(leaf) + Count(leaf);
  if (Count(leaf) < LeafCapacity) {
    LeafInsert(leaf, slot, key, refNr, placed);
  } else if (!append && ShareWithSibling(op, levels, key, refNr, placedBlock, placed)) {
    placedData = ForWrite(op, placedBlock);
  } else {
    int32_t newBlock = 0;
    uint8_t* nb = NewBlock(op, krIndexBlockLeaf, newBlock);
    const int32_t oldNext = Next(leaf);
    if (append) {
      PutLeafEntry(nb, 0, key, refNr);
      SetStart(nb, 0);
      SetCount(nb, 1);
      placed = 0;
      placedBlock = newBlock;
      placedData = nb;
    } else {
      // a full leaf's run starts at slot 0
      int32_t m = LeafCapacity / 2;
      if ((LeafCapacity & 1) && slot > m) ++m;
      const int32_t ns = m / 2, nn = LeafCapacity - m;
      std::memcpy(nb + LeafKeyOffset(ns), leaf + LeafKeyOffset(m), size_t(nn) * LeafEntrySize);
      SetStart(nb, ns);
      SetCount(nb, nn);
      SetCount(leaf, m);
      if (slot > m || (slot == m && m >= nn)) {
        LeafInsert(nb, slot + ns - m, key, refNr, placed);
        placedBlock = newBlock;
        placedData = nb;
      } else {
        LeafInsert(leaf, slot, key, refNr, placed);
      }
    }
    SetNext(nb, oldNext);
    SetPrev(nb, leafLevel.block);
    SetNext(leaf, newBlock);
    if (oldNext >= 0) SetPrev(ForWrite(op, oldNext), newBlock);
    LeafEntryToNodeKey(leaf, Start(leaf) + Count(leaf) - 1, splitKey_.data());
    splitBlock_ = leafLevel.block;
    splitRight_ = newBlock;
    NodeInsert(op, levels, static_cast<int32_t>(levels.size()) - 2, append);
  }
  if (p) SetOnSlot(p, placedBlock, placedData, placed);
  ha->SetKeyCount(ha->KeyCount() + 1);
  return true;
}

size_t TkrStaticKeyBstarTreeIndexEngine::InsertKeysInOrder(TkrBaseTransaction* t,
                                                           std::span<const void* const> keys,
                                                           std::span<const int64_t> refNrs) {
  const size_t n = keys.size();
  size_t i = 0;
  std::vector<TLevel> levels;
  // The index's header, taken once for the leaves one after the other (a split takes it
  // itself).
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha;
  while (i < n) {
    bool split = false;
    {
      if (!ha) ha.reset(CreateHeaderAccess(t, true, true, 0, 0));
      const int32_t root = ha->RootBlock();
      if (root == -1) {
        split = true;  // an empty tree: InsertKey makes its first leaf
      } else {
        TWriteOp op{t, *ha, {}, {}};
        Descend(t, *ha, root, EntrySearch(keys[i], refNrs[i]), levels, op.list);
        const TLevel leafLevel = levels.back();
        // The leaf holds every key up to the separator of the nearest node above it that
        // leads on to another child; below that node the path ends in last children.
        const TLevel* bound = nullptr;
        for (size_t l = levels.size() - 1; l-- > 0;)
          if (levels[l].slot < Count(levels[l].data)) {
            bound = &levels[l];
            break;
          }
        uint8_t* leaf = nullptr;  // the leaf read for write, once a key went in
        size_t added = 0;
        // The keys come in order: the next one's place is not before the slot the last one
        // took (where the key there is equal to it, the duplicate check needs that slot).
        // Searched from there in steps that double, then halved: a key that goes after all
        // the leaf holds (keys in ascending order) costs one comparison.
        int32_t from = 0;
        const auto placeFrom = [&](const TSearch& s, const uint8_t* b) {
          const int32_t end = Start(b) + Count(b);
          int32_t lo = std::max(from, Start(b)), hi = lo;
          for (int32_t step = 1; hi < end && CompareLeaf(s, b, hi) > 0; step *= 2) {
            lo = hi + 1;
            hi = std::min(lo + step, end);
          }
          while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (CompareLeaf(s, b, mid) > 0)
              lo = mid + 1;
            else
              hi = mid;
          }
          return lo;
        };
        // The header's key count grows once for the keys this leaf took (also where a key
        // is refused or an exception leaves the loop).
        const auto count = [&] {
          if (added > 0) ha->SetKeyCount(ha->KeyCount() + static_cast<int32_t>(added));
        };
        try {
          while (i < n) {
            const TSearch s = EntrySearch(keys[i], refNrs[i]);
            if (added > 0 && bound && CompareNode(s, bound->data, bound->slot) > 0) break;
            const uint8_t* current = leaf ? leaf : leafLevel.data;
            // The first key's place is the one the descent found.
            const int32_t slot = added == 0 ? leafLevel.slot : placeFrom(s, current);
            if (CheckDuplicate(t, *ha, current, slot, keys[i], refNrs[i], op.list)) {
              count();
              return i;
            }
            if (Count(current) >= LeafCapacity) {
              split = added == 0;
              break;
            }
            if (!leaf) leaf = ForWrite(op, leafLevel.block);
            int32_t placed = 0;
            LeafInsert(leaf, slot, keys[i], refNrs[i], placed);
            from = placed;
            ++added;
            ++i;
          }
        } catch (...) {
          count();
          throw;
        }
        count();
      }
    }
    if (split) {
      ha.reset();
      if (!InsertKey(t, keys[i], refNrs[i], nullptr)) return i;
      ++i;
    }
  }
  return n;
}

bool TkrStaticKeyBstarTreeIndexEngine::GoesToLastLeaf(TkrBaseTransaction* t, int32_t ownerID,
                                                      int32_t root, const void* key, int64_t ref) {
  const TSearch s = EntrySearch(key, ref);
  // Past the separator before the last leaf: the last key of the deepest node on the right
  // edge that has one.
  bool past = false;
  int32_t block = root;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) RaiseInvalid(root);
    TkrBlockGuard g;
    g.Data = ReadIndexBlock(t, ownerID, false, block, g.Releaser);
    if (g.Data[kribKind] != krIndexBlockNode) {
      CheckKind(g.Data, block, krIndexBlockLeaf);
      return past;
    }
    const int32_t count = Count(g.Data);
    if (count > 0) past = CompareNode(s, g.Data, count - 1) > 0;
    block = Child(g.Data, count);
  }
}

size_t TkrStaticKeyBstarTreeIndexEngine::MergeKeysInOrder(TkrBaseTransaction* t,
                                                          std::span<const void* const> keys,
                                                          std::span<const int64_t> refNrs) {
  const size_t n = keys.size();
  if (n < size_t(LeafCapacity)) return kKeysNotMerged;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
  const int32_t root = ha->RootBlock();
  // Fewer keys than leaves leave most leaves as they are, unless they all go to the last
  // leaf or past it (below). An empty tree is built from the keys alone, leaf after full
  // leaf.
  if (root != -1 && n * LeafCapacity < size_t(std::max(ha->KeyCount(), 0)) &&
      !GoesToLastLeaf(t, ha->OwnerID, root, keys[0], refNrs[0]))
    return kKeysNotMerged;
  krTimeoutCheck();
  // The node blocks level by level from the root, then the leaves in key order, with the
  // largest key of each (the separator above it) but the last one's.
  std::vector<int32_t> pool, leaves;
  if (root != -1) leaves.push_back(root);
  std::vector<uint8_t> highs;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) RaiseInvalid(root);
    std::vector<int32_t> below;
    std::vector<uint8_t> belowHighs;
    for (size_t at = 0; at < leaves.size(); ++at) {
      const int32_t block = leaves[at];
      TkrBlockGuard g;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      if (g.Data[kribKind] != krIndexBlockNode) {
        if (!below.empty()) RaiseInvalid(block);
        break;
      }
      CheckKind(g.Data, block, krIndexBlockNode);
      const int32_t count = Count(g.Data);
      for (int32_t i = 0; i <= count; ++i) below.push_back(Child(g.Data, i));
      belowHighs.insert(belowHighs.end(), g.Data + NodeKeyOffset(0),
                        g.Data + NodeKeyOffset(0) + size_t(count) * NodeEntrySize);
      // keep the keys alone: the children between them go
      const size_t keysAt = belowHighs.size() - size_t(count) * NodeEntrySize;
      for (int32_t i = 0; i < count; ++i)
        std::memmove(belowHighs.data() + keysAt + size_t(i) * NodeKeySize,
                     belowHighs.data() + keysAt + size_t(i) * NodeEntrySize, NodeKeySize);
      belowHighs.resize(keysAt + size_t(count) * NodeKeySize);
      if (at + 1 < leaves.size())
        belowHighs.insert(belowHighs.end(), highs.begin() + std::ptrdiff_t(at * NodeKeySize),
                          highs.begin() + std::ptrdiff_t((at + 1) * NodeKeySize));
    }
    if (below.empty()) break;
    pool.insert(pool.end(), leaves.begin(), leaves.end());
    leaves = std::move(below);
    highs = std::move(belowHighs);
  }
  // The leaves the first and the last key go to: merged where the keys meet at least half
  // the leaves of the tree's and about every other leaf of those between.
  const auto leafOf = [&](size_t k) {
    const TSearch s = EntrySearch(keys[k], refNrs[k]);
    size_t lo = 0, hi = leaves.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const uint8_t* high = highs.data() + mid * NodeKeySize;
      int c = KeyEngine->CompareKeysFull(s.key, high);
      if (c == 0 && s.rule == TRule::KeyRef && RefsInNodes) {
        const int64_t r = static_cast<int64_t>(rtl::GetU64(high + KeyBytes));
        c = s.ref < r ? -1 : s.ref > r ? 1 : 0;
      }
      if (c > 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  // Keys that all go to the last leaf or past it (the slices of a long sorted stream after
  // the first) leave every other leaf where it is: only the last one is read and written
  // again, with the keys after its entries, and the nodes above are made again.
  const bool append = leaves.size() > 1 && leafOf(0) == leaves.size() - 1;
  if (!leaves.empty() && !append) {
    const size_t span = leafOf(n - 1) - leafOf(0) + 1;
    if (span * 2 < leaves.size() || n * 2 < span) return kKeysNotMerged;
  }
  // The new tree takes at least the blocks of the old one: none is freed for other owners
  // to take (the records stored after the keys then lie after the records before them).
  // Keys added after the last leaf only add blocks.
  size_t made = (size_t(std::max(ha->KeyCount(), 0)) + n + LeafCapacity - 1) / LeafCapacity;
  for (size_t level = made; level > 1;) {
    level = (level + NodeCapacity) / (size_t(NodeCapacity) + 1);
    made += level;
  }
  if (!append && made < size_t(std::max(ha->NodeCount(), 0))) return kKeysNotMerged;
  // Blocks free to take again: the old nodes and every leaf whose entries were read out.
  size_t poolAt = 0;
  int32_t blocks = ha->NodeCount();
  const size_t es = LeafEntrySize;
  // Takes a block of the pool (its change count grows as for every write) or a new one.
  const auto take = [&](TkrBlockGuard& g, uint8_t kind) {
    if (poolAt < pool.size()) {
      const int32_t block = pool[poolAt++];
      g.Data = ReadIndexBlock(t, ha->OwnerID, true, block, g.Releaser);
      std::memset(g.Data + kribFirstSlot, 0, kribContents - kribFirstSlot);
      g.Data[kribKind] = kind;
      g.Data[kribIndexNumber] = static_cast<uint8_t>(IndexNumber);
      SetPrev(g.Data, -1);
      SetNext(g.Data, -1);
      return block;
    }
    g.Data = ha->AllocateBlock(g.Releaser);
    InitBlock(g.Data, t, kind);
    ++blocks;
    return static_cast<int32_t>(rtl::GetU32(g.Data + krbhBlockNumber));
  };
  // The leaf being read, its entries copied out so that its block can be written again.
  std::vector<uint8_t> in(size_t(LeafCapacity) * es);
  int32_t inAt = 0, inCount = 0;
  size_t leafAt = append ? leaves.size() - 1 : 0;
  const auto loadInput = [&] {
    while (inAt == inCount && leafAt < leaves.size()) {
      const int32_t block = leaves[leafAt++];
      TkrBlockGuard g;
      g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
      CheckKind(g.Data, block, krIndexBlockLeaf);
      inAt = 0;
      inCount = Count(g.Data);
      std::memcpy(in.data(), g.Data + LeafKeyOffset(Start(g.Data)), size_t(inCount) * es);
      pool.push_back(block);
    }
  };
  // The leaves written, with the largest key of each in node key form.
  std::vector<int32_t> outBlocks;
  std::vector<uint8_t> outKeys;
  TkrBlockGuard out;
  int32_t outCount = 0;
  // The entry written last: in the leaf being written, or copied out of the one before.
  std::vector<uint8_t> lastEntry(es);
  const uint8_t* last = nullptr;
  // Appending, the leaves before the last one stay as they are and the first leaf written
  // follows the one before the last; its last entry is the one the keys come after.
  int32_t linkAfter = -1;
  if (append) {
    outBlocks.assign(leaves.begin(), leaves.end() - 1);
    outKeys = highs;
    linkAfter = outBlocks.back();
    TkrBlockGuard g;
    g.Data = ReadIndexBlock(t, ha->OwnerID, false, linkAfter, g.Releaser);
    CheckKind(g.Data, linkAfter, krIndexBlockLeaf);
    if (Count(g.Data) == 0) RaiseInvalid(linkAfter);
    std::memcpy(lastEntry.data(), g.Data + LeafKeyOffset(Start(g.Data) + Count(g.Data) - 1), es);
    last = lastEntry.data();
  }
  const auto closeLeaf = [&] {
    SetCount(out.Data, outCount);
    outKeys.resize(outKeys.size() + NodeKeySize);
    LeafEntryToNodeKey(out.Data, outCount - 1, outKeys.data() + outKeys.size() - NodeKeySize);
  };
  // A new leaf to write, after the one written (full) or at linkAfter. Out of line: it runs
  // once a leaf, and nextSlot, run for every key, stays small enough to go inline.
  const auto openLeaf = [&]() __attribute__((noinline)) {
    if (out.Data) {
      closeLeaf();
      std::memcpy(lastEntry.data(), last, es);
      last = lastEntry.data();
    }
    TkrBlockGuard next;
    const int32_t block = take(next, krIndexBlockLeaf);
    if (out.Data) {
      SetNext(out.Data, block);
      SetPrev(next.Data, outBlocks.back());
      out.Releaser.Release(out.Data);
    } else if (linkAfter != -1) {
      TkrBlockGuard before;
      before.Data = ReadIndexBlock(t, ha->OwnerID, true, linkAfter, before.Releaser);
      SetNext(before.Data, block);
      SetPrev(next.Data, linkAfter);
    }
    out.Data = std::exchange(next.Data, nullptr);
    out.Releaser = std::move(next.Releaser);
    outBlocks.push_back(block);
    outCount = 0;
  };
  // The slot the next entry goes to (a new leaf once the one written is full).
  const auto nextSlot = [&]() -> uint8_t* {
    if (!out.Data || outCount == LeafCapacity) openLeaf();
    return out.Data + LeafKeyOffset(outCount++);
  };
  const size_t keyLength = KeyEngine->KeyByteCount();
  // A key the index holds already (InsertKeysInOrder's rule) is one equal to the entry
  // before its place or after it. Where the nodes hold references, an entry with another
  // reference repeats no key but in an index that allows duplicates only with a null field.
  const auto entryRef = [&](const uint8_t* e) {
    return static_cast<int64_t>(rtl::GetU64(e + (IsRefKey ? 0 : KeyBytes)));
  };
  const auto compare = [&](const TSearch& s, const uint8_t* e) {
    int c = KeyEngine->CompareKeysFull(s.key, e);
    if (c == 0 && s.rule == TRule::KeyRef) {
      const int64_t r = entryRef(e);
      c = s.ref < r ? -1 : s.ref > r ? 1 : 0;
    }
    return c;
  };
  const auto repeatsByKey = [&](const void* key, const uint8_t* e) {
    return DupsOnlyWithNull && !KeyEngine->KeyHasNull(key) &&
           KeyEngine->CompareKeysFull(key, e) == 0;
  };
  const auto repeats = [&](const void* key, int64_t ref, const uint8_t* e) {
    if (!e) return false;
    if (!RefsInNodes) return KeyEngine->CompareKeysFull(key, e) == 0;
    if (entryRef(e) == ref && KeyEngine->CompareKeysFull(key, e) == 0) return true;
    return repeatsByKey(key, e);
  };
  // Count entries from From into the leaves, as many at a time as the leaf written holds.
  const auto copyEntries = [&](const uint8_t* from, int32_t count) {
    while (count > 0) {
      uint8_t* slot = nextSlot();
      const int32_t k = std::min(count, LeafCapacity - outCount + 1);
      std::memcpy(slot, from, size_t(k) * es);
      outCount += k - 1;
      last = slot + size_t(k - 1) * es;
      from += size_t(k) * es;
      count -= k;
    }
  };
  // The keys lie where the caller sorted them from, scattered over its buffer: each one's
  // first bytes are fetched a few keys ahead of its comparisons, so that they need not wait
  // for a memory round trip.
  constexpr size_t kFetchAhead = 8;
  for (size_t k = 0; k < std::min(n, kFetchAhead); ++k) __builtin_prefetch(keys[k]);
  size_t i = 0;
  bool refused = false;
  // The entry written last is one of the tree's that the key comes after by the search's
  // rule: where that rule is the key alone, it repeats no key.
  bool lastBefore = false;
  // The key against the next entry of the tree's, where the search for the entries before
  // the key compared them (else kNotCompared).
  constexpr int kNotCompared = 2;
  int nextCompared = kNotCompared;
  for (;;) {
    loadInput();
    const uint8_t* next = inAt < inCount ? in.data() + size_t(inAt) * es : nullptr;
    if (!refused && i < n) {
      // The key against the next entry of the tree's: before it (or equal, refused), or the
      // entry goes first. Equal by the search's rule is the repeat InsertKeysInOrder refuses.
      const TSearch s = EntrySearch(keys[i], refNrs[i]);
      const int c = !next ? -1 : nextCompared != kNotCompared ? nextCompared : compare(s, next);
      nextCompared = kNotCompared;
      if (c <= 0) {
        if ((next && (c == 0 || (RefsInNodes && repeatsByKey(keys[i], next)))) ||
            (!(lastBefore && !RefsInNodes) && repeats(keys[i], refNrs[i], last))) {
          refused = true;
          continue;
        }
        uint8_t* slot = nextSlot();
        PutEntry(slot, keys[i], refNrs[i], keyLength);
        last = slot;
        lastBefore = false;
        if (i + kFetchAhead < n) __builtin_prefetch(keys[i + kFetchAhead]);
        ++i;
        continue;
      }
      // The entries of the leaf read that go before the key go over together: the first one
      // that does not is searched for in steps that double from the next, then halved.
      // The comparison at Hi is kept where made: the search ends on a slot it compared (or
      // at the leaf's end).
      int32_t lo = inAt + 1, hi = lo;
      int atHi = kNotCompared;
      for (int32_t step = 1; hi < inCount && (atHi = compare(s, in.data() + size_t(hi) * es)) > 0;
           step *= 2) {
        lo = hi + 1;
        hi = std::min(lo + step, inCount);
        atHi = kNotCompared;
      }
      while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (const int r = compare(s, in.data() + size_t(mid) * es); r > 0) {
          lo = mid + 1;
        } else {
          hi = mid;
          atHi = r;
        }
      }
      copyEntries(next, lo - inAt);
      if (lo < inCount) nextCompared = atHi;
      lastBefore = true;
      inAt = lo;
      continue;
    }
    if (!next) break;
    // Every key is in (or the run stopped): the rest of the leaf read goes over whole.
    copyEntries(next, inCount - inAt);
    inAt = inCount;
  }
  closeLeaf();
  out.Releaser.Release(out.Data);
  // The nodes, level by level: as few as hold the level below, its children shared evenly.
  std::vector<int32_t> children = std::move(outBlocks);
  std::vector<uint8_t> childKeys = std::move(outKeys);
  const size_t fan = size_t(NodeCapacity) + 1;
  while (children.size() > 1) {
    const size_t c = children.size(), m = (c + fan - 1) / fan;
    std::vector<int32_t> nodes;
    std::vector<uint8_t> nodeKeys;
    size_t at = 0;
    for (size_t g = 0; g < m; ++g) {
      const size_t size = c / m + (g < c % m ? 1 : 0);
      TkrBlockGuard node;
      nodes.push_back(take(node, krIndexBlockNode));
      rtl::PutU32(node.Data + NodeChildOffset(0), static_cast<uint32_t>(children[at]));
      for (size_t j = 1; j < size; ++j) {
        std::memcpy(node.Data + NodeKeyOffset(int32_t(j - 1)),
                    childKeys.data() + (at + j - 1) * NodeKeySize, NodeKeySize);
        rtl::PutU32(node.Data + NodeChildOffset(int32_t(j)),
                    static_cast<uint32_t>(children[at + j]));
      }
      SetCount(node.Data, int32_t(size - 1));
      const uint8_t* largest = childKeys.data() + (at + size - 1) * NodeKeySize;
      nodeKeys.insert(nodeKeys.end(), largest, largest + NodeKeySize);
      at += size;
    }
    children = std::move(nodes);
    childKeys = std::move(nodeKeys);
  }
  for (; poolAt < pool.size(); ++poolAt) {
    TkrBlockGuard g;
    g.Data = ReadIndexBlock(t, ha->OwnerID, true, pool[poolAt], g.Releaser);
    ha->FreeBlock(g.Data);
    --blocks;
  }
  ha->SetRootBlock(children[0]);
  ha->SetNodeCount(blocks);
  ha->SetKeyCount(ha->KeyCount() + static_cast<int32_t>(i));
  return i;
}

bool TkrStaticKeyBstarTreeIndexEngine::ShareWithSibling(TWriteOp& op,
                                                        const std::vector<TLevel>& levels,
                                                        const void* key, int64_t refNr,
                                                        int32_t& placedBlock, int32_t& placed) {
  const size_t d = levels.size() - 1;
  if (d == 0) return false;
  const TLevel& up = levels[d - 1];
  const int32_t c = up.slot, pn = Count(up.data);
  // the sibling under the same parent with the most room, if it has room enough to spare
  int32_t sibling = -1, siblingCount = LeafCapacity;
  bool siblingLeft = false;
  for (const bool left : {true, false}) {
    if (left ? c == 0 : c >= pn) continue;
    const int32_t block = Child(up.data, left ? c - 1 : c + 1);
    TkrBlockReleaser r;
    uint8_t* b = ReadIndexBlock(op.t, op.ha.OwnerID, false, block, r);
    op.list.Add(std::move(r), b);
    CheckKind(b, block, krIndexBlockLeaf);
    if (Count(b) < siblingCount) {
      sibling = block;
      siblingCount = Count(b);
      siblingLeft = left;
    }
  }
  if (sibling < 0 || LeafCapacity - siblingCount < std::max(2, LeafCapacity / 16)) return false;
  uint8_t* leaf = ForWrite(op, levels[d].block);
  uint8_t* other = ForWrite(op, sibling);
  uint8_t* a = siblingLeft ? other : leaf;
  uint8_t* b = siblingLeft ? leaf : other;
  const int32_t an = Count(a), bn = Count(b), total = an + bn + 1;
  // the pair's entries in order with the key among them, then shared evenly
  const int32_t at = (siblingLeft ? an : 0) + levels[d].slot - Start(leaf);
  const size_t es = LeafEntrySize;
  // every byte of it written before it is read
  const auto entries = std::make_unique_for_overwrite<uint8_t[]>(size_t(total) * es);
  std::memcpy(entries.get(), a + LeafKeyOffset(Start(a)), size_t(an) * es);
  std::memcpy(entries.get() + size_t(an) * es, b + LeafKeyOffset(Start(b)), size_t(bn) * es);
  std::memmove(entries.get() + size_t(at + 1) * es, entries.get() + size_t(at) * es,
               size_t(total - 1 - at) * es);
  PutEntry(entries.get() + size_t(at) * es, key, refNr);
  const int32_t na = (total + 1) / 2, nb = total - na;
  const int32_t sa = (LeafCapacity - na) / 2, sb = (LeafCapacity - nb) / 2;
  std::memcpy(a + LeafKeyOffset(sa), entries.get(), size_t(na) * es);
  std::memcpy(b + LeafKeyOffset(sb), entries.get() + size_t(na) * es, size_t(nb) * es);
  SetStart(a, sa);
  SetCount(a, na);
  SetStart(b, sb);
  SetCount(b, nb);
  // the separator between the pair; the right one's largest key stays where it was
  uint8_t* parent = ForWrite(op, up.block);
  LeafEntryToNodeKey(a, sa + na - 1, parent + NodeKeyOffset(siblingLeft ? c - 1 : c));
  const bool inA = at < na;
  placedBlock = (inA == siblingLeft) ? sibling : levels[d].block;
  placed = inA ? sa + at : sb + at - na;
  return true;
}

void TkrStaticKeyBstarTreeIndexEngine::NodeInsert(TWriteOp& op, std::vector<TLevel>& levels,
                                                  int32_t level, bool append) {
  for (; level >= 0; --level) {
    uint8_t* b = ForWrite(op, levels[size_t(level)].block);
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
    // keys in the left node: all but the one that goes up when the new child comes last
    // on the right edge, else half
    const int32_t h = append && at == n ? n - 1 : NodeCapacity / 2;
    int32_t newBlock = 0;
    uint8_t* nb = NewBlock(op, krIndexBlockNode, newBlock);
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
  int32_t newRoot = 0;
  uint8_t* nb = NewBlock(op, krIndexBlockNode, newRoot);
  rtl::PutU32(nb + kribContents, static_cast<uint32_t>(splitBlock_));
  std::memcpy(nb + NodeKeyOffset(0), splitKey_.data(), NodeKeySize);
  rtl::PutU32(nb + NodeChildOffset(1), static_cast<uint32_t>(splitRight_));
  SetCount(nb, 1);
  op.ha.SetRootBlock(newRoot);
}

void TkrStaticKeyBstarTreeIndexEngine::FixSeparators(TWriteOp& op,
                                                     const std::vector<TLevel>& levels,
                                                     int32_t level, const uint8_t* newMax) {
  // The first ancestor where the subtree is not the last child keeps its largest key.
  for (; level >= 0; --level) {
    const TLevel& lv = levels[size_t(level)];
    uint8_t* b = ForWrite(op, lv.block);
    if (lv.slot >= Count(b)) continue;
    std::memcpy(b + NodeKeyOffset(lv.slot), newMax, NodeKeySize);
    return;
  }
}

void TkrStaticKeyBstarTreeIndexEngine::LeafEntryToNodeKey(const uint8_t* b, int32_t slot,
                                                          uint8_t* nodeKey) const {
  std::memcpy(nodeKey, b + LeafKeyOffset(slot), KeyBytes);
  if (RefsInNodes) rtl::PutU64(nodeKey + KeyBytes, static_cast<uint64_t>(LeafRef(b, slot)));
}

void TkrStaticKeyBstarTreeIndexEngine::CloseLeafSlot(uint8_t* b, int32_t s) {
  const int32_t st = Start(b), n = Count(b);
  if (s < st + n / 2) {
    std::memmove(b + LeafKeyOffset(st + 1), b + LeafKeyOffset(st), size_t(s - st) * LeafEntrySize);
    SetStart(b, st + 1);
  } else {
    std::memmove(b + LeafKeyOffset(s), b + LeafKeyOffset(s + 1),
                 size_t(st + n - s - 1) * LeafEntrySize);
  }
  SetCount(b, n - 1);
}

void TkrStaticKeyBstarTreeIndexEngine::LeafShrank(TWriteOp& op, const std::vector<TLevel>& levels,
                                                  bool lastGone) {
  const int32_t d = static_cast<int32_t>(levels.size()) - 1;
  uint8_t* b = ForWrite(op, levels.back().block);
  if (d > 0 && Count(b) > 0 && lastGone) {
    std::vector<uint8_t> newMax(NodeKeySize);
    LeafEntryToNodeKey(b, Start(b) + Count(b) - 1, newMax.data());
    FixSeparators(op, levels, d - 1, newMax.data());
  }
  Rebalance(op, levels, d);
}

void TkrStaticKeyBstarTreeIndexEngine::RemoveLeafEntry(TWriteOp& op,
                                                       const std::vector<TLevel>& levels) {
  const int32_t block = levels.back().block, s = levels.back().slot;
  uint8_t* b = ForWrite(op, block);
  CheckKind(b, block, krIndexBlockLeaf);
  const int32_t st = Start(b), n = Count(b);
  if (s < st || s >= st + n) RaiseInvalid(block);
  CloseLeafSlot(b, s);
  LeafShrank(op, levels, s == st + n - 1);
}

void TkrStaticKeyBstarTreeIndexEngine::Rebalance(TWriteOp& op, const std::vector<TLevel>& levels,
                                                 int32_t level) {
  for (;; --level) {
    const int32_t block = levels[size_t(level)].block;
    uint8_t* b = ForWrite(op, block);
    const bool leaf = b[kribKind] == krIndexBlockLeaf;
    const int32_t cap = leaf ? LeafCapacity : NodeCapacity, n = Count(b);
    if (n >= (cap + 1) / 2) return;
    if (level == 0) {
      if (n > 0) return;
      if (leaf) {
        // the last key left the index
        op.ha.SetRootBlock(-1);
        FreeIndexBlock(op, block);
        op.ha.SetNodeCount(0);
        return;
      }
      // a root node with one child left: the child becomes the root
      const int32_t child = Child(b, 0);
      uint8_t* c = ForWrite(op, child);
      if (c[kribKind] == krIndexBlockLeaf) {
        SetPrev(c, -1);
        SetNext(c, -1);
      }
      op.ha.SetRootBlock(child);
      FreeIndexBlock(op, block);
      return;
    }
    const int32_t parentBlock = levels[size_t(level) - 1].block;
    uint8_t* parent = ForWrite(op, parentBlock);
    const int32_t c = levels[size_t(level) - 1].slot, pn = Count(parent);
    if (pn < 1 || c > pn || Child(parent, c) != block) RaiseInvalid(parentBlock);
    // the sibling on the left, or the right one for the first child
    const bool siblingLeft = c > 0;
    const int32_t siblingBlock = Child(parent, siblingLeft ? c - 1 : 1);
    uint8_t* sibling = ForWrite(op, siblingBlock);
    CheckKind(sibling, siblingBlock, leaf ? krIndexBlockLeaf : krIndexBlockNode);
    const int32_t sn = Count(sibling);
    const int32_t sep = siblingLeft ? c - 1 : c;  // parent key between the pair
    uint8_t* left = siblingLeft ? sibling : b;
    uint8_t* right = siblingLeft ? b : sibling;
    const int32_t leftBlock = siblingLeft ? siblingBlock : block;
    const int32_t rightBlock = siblingLeft ? block : siblingBlock;
    if (leaf) {
      // Borrow while the pair shares into two leaves at least half full; else merge. The
      // last leaf may hold fewer than half (after an append split), so n may be far below.
      const int32_t half = (LeafCapacity + 1) / 2;
      if (sn > half && sn + n >= 2 * half) {
        const int32_t k = (sn + n) / 2 - n;
        if (siblingLeft) {
          // the sibling's last k entries go to the front of the run
          if (Start(b) < k) MoveRun(b, (LeafCapacity - n - k) / 2 + k);
          const int32_t to = Start(b) - k;
          std::memcpy(b + LeafKeyOffset(to), sibling + LeafKeyOffset(Start(sibling) + sn - k),
                      size_t(k) * LeafEntrySize);
          SetStart(b, to);
          SetCount(sibling, sn - k);
        } else {
          // the sibling's first k entries go after the run
          if (Start(b) + n + k > LeafCapacity) MoveRun(b, (LeafCapacity - n - k) / 2);
          std::memcpy(b + LeafKeyOffset(Start(b) + n), sibling + LeafKeyOffset(Start(sibling)),
                      size_t(k) * LeafEntrySize);
          SetStart(sibling, Start(sibling) + k);
          SetCount(sibling, sn - k);
        }
        SetCount(b, n + k);
        LeafEntryToNodeKey(left, Start(left) + Count(left) - 1, parent + NodeKeyOffset(sep));
        return;
      }
      // merge the right leaf into the left one
      const int32_t ln = Count(left), rn = Count(right);
      if (ln + rn > LeafCapacity) return;
      if (Start(left) + ln + rn > LeafCapacity) MoveRun(left, (LeafCapacity - ln - rn) / 2);
      std::memcpy(left + LeafKeyOffset(Start(left) + ln), right + LeafKeyOffset(Start(right)),
                  size_t(rn) * LeafEntrySize);
      SetCount(left, ln + rn);
      const int32_t next = Next(right);
      SetNext(left, next);
      if (next >= 0) SetPrev(ForWrite(op, next), leftBlock);
    } else {
      if (sn > (NodeCapacity + 1) / 2) {
        // rotate one key through the parent
        if (siblingLeft) {
          std::memmove(b + NodeChildOffset(1), b + NodeChildOffset(0),
                       krinChildSize + size_t(n) * NodeEntrySize);
          std::memcpy(b + NodeKeyOffset(0), parent + NodeKeyOffset(sep), NodeKeySize);
          rtl::PutU32(b + NodeChildOffset(0), static_cast<uint32_t>(Child(sibling, sn)));
          std::memcpy(parent + NodeKeyOffset(sep), sibling + NodeKeyOffset(sn - 1), NodeKeySize);
        } else {
          std::memcpy(b + NodeKeyOffset(n), parent + NodeKeyOffset(sep), NodeKeySize);
          rtl::PutU32(b + NodeChildOffset(n + 1), static_cast<uint32_t>(Child(sibling, 0)));
          std::memcpy(parent + NodeKeyOffset(sep), sibling + NodeKeyOffset(0), NodeKeySize);
          std::memmove(sibling + NodeChildOffset(0), sibling + NodeChildOffset(1),
                       krinChildSize + size_t(sn - 1) * NodeEntrySize);
        }
        SetCount(sibling, sn - 1);
        SetCount(b, n + 1);
        return;
      }
      const int32_t ln = Count(left), rn = Count(right);
      if (ln + rn + 1 > NodeCapacity) return;
      // the left node takes the parent's separator, then the right node's children
      std::memcpy(left + NodeKeyOffset(ln), parent + NodeKeyOffset(sep), NodeKeySize);
      std::memcpy(left + NodeChildOffset(ln + 1), right + NodeChildOffset(0),
                  krinChildSize + size_t(rn) * NodeEntrySize);
      SetCount(left, ln + rn + 1);
    }
    FreeIndexBlock(op, rightBlock);
    // the separator of the pair and the right child leave the parent
    std::memmove(parent + NodeKeyOffset(sep), parent + NodeKeyOffset(sep + 1),
                 size_t(pn - sep - 1) * NodeEntrySize);
    SetCount(parent, pn - 1);
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::DeleteKey(TkrBaseTransaction* t, const void* key,
                                                 int64_t refNr, TkrBaseIndexPath* path) {
  auto* p = dynamic_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p && p->IndexEngine != this) p = nullptr;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
  const int32_t root = ha->RootBlock();
  if (root == -1) return false;
  TWriteOp op{t, *ha, {}, {}};
  // exact by reference when references are part of the keys and one is given; else the
  // first equal key
  const bool exact = RefsInNodes && refNr != 0;
  const TSearch s{key, refNr, exact ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  std::vector<TLevel> levels;
  Descend(t, *ha, root, s, levels, op.list);
  const TLevel& lv = levels.back();
  if (lv.slot >= Start(lv.data) + Count(lv.data) || CompareLeaf(s, lv.data, lv.slot) != 0)
    return false;
  std::vector<uint8_t> removed(KeyBytes);
  std::memcpy(removed.data(), lv.data + LeafKeyOffset(lv.slot), KeyBytes);
  const int64_t removedRef = LeafRef(lv.data, lv.slot);
  RemoveLeafEntry(op, levels);
  ha->SetKeyCount(ha->KeyCount() - 1);
  if (p) {
    // the path stands between keys where the removed key was, whatever moved
    const int32_t newRoot = ha->RootBlock();
    if (newRoot == -1) {
      p->SetToBegin();
    } else {
      Descend(t, *ha, newRoot, EntrySearch(removed.data(), removedRef), levels, op.list);
      SetBetween(p, levels.back().block, levels.back().data, levels.back().slot);
      std::memcpy(p->Key, removed.data(), KeyEngine->KeyByteCount());
      p->RefNr = removedRef;
      p->KeyIsValid = true;
      p->Deleted = true;
    }
  }
  return true;
}

size_t TkrStaticKeyBstarTreeIndexEngine::DeleteKeysInOrder(TkrBaseTransaction* t,
                                                           std::span<const void* const> keys,
                                                           std::span<const int64_t> refNrs) {
  const size_t n = keys.size();
  size_t i = 0;
  std::vector<TLevel> levels;
  while (i < n) {
    std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, true, true, 0, 0));
    const int32_t root = ha->RootBlock();
    if (root == -1) return i;
    TWriteOp op{t, *ha, {}, {}};
    Descend(t, *ha, root, DeleteSearch(keys[i], refNrs[i]), levels, op.list);
    const TLevel& leafLevel = levels.back();
    // Keys in order that are found in this leaf go one after the other; the first that is
    // not there is looked for from the root again (it lies in a later leaf, or nowhere).
    uint8_t* leaf = nullptr;  // the leaf read for write, once a key went
    const uint8_t* current = leafLevel.data;
    int32_t removed = 0;
    bool lastGone = false;
    while (i < n) {
      const TSearch s = DeleteSearch(keys[i], refNrs[i]);
      const int32_t slot = LeafLowerBound(s, current);
      const int32_t end = Start(current) + Count(current);
      if (slot >= end || CompareLeaf(s, current, slot) != 0) break;
      // A leaf below the root keeps its last entry until the separators above it name that
      // entry: its removal then finds the tree as a delete of one key does.
      if (removed > 0 && Count(current) == 1 && levels.size() > 1) break;
      if (!leaf) current = leaf = ForWrite(op, leafLevel.block);
      lastGone = lastGone || slot == end - 1;
      CloseLeafSlot(leaf, slot);
      ++removed;
      ++i;
    }
    if (removed == 0) return i;
    ha->SetKeyCount(ha->KeyCount() - removed);
    LeafShrank(op, levels, lastGone);
  }
  return n;
}

size_t krDeleteKeysInOrder(TkrBaseIndexEngine& engine, TkrBaseTransaction* transaction,
                           std::span<const void* const> keys, std::span<const int64_t> refNrs) {
  if (auto* tree = dynamic_cast<TkrStaticKeyBstarTreeIndexEngine*>(&engine))
    return tree->DeleteKeysInOrder(transaction, keys, refNrs);
  for (size_t i = 0; i < keys.size(); ++i)
    if (!engine.DeleteKey(transaction, keys[i], refNrs[i], nullptr)) return i;
  return keys.size();
}

void TkrStaticKeyBstarTreeIndexEngine::FreeTree(TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
                                                int32_t block, int depth) {
  if (depth > kMaxDepth) RaiseInvalid(block);
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha.OwnerID, true, block, g.Releaser);
  if (g.Data[kribKind] == krIndexBlockNode) {
    CheckKind(g.Data, block, krIndexBlockNode);
    for (int32_t i = 0; i <= Count(g.Data); ++i) FreeTree(t, ha, Child(g.Data, i), depth + 1);
  } else {
    CheckKind(g.Data, block, krIndexBlockLeaf);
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

int32_t TkrStaticKeyBstarTreeIndexEngine::EdgeLeaf(TkrBaseTransaction* t,
                                                   TkrBaseIndexHeaderAccess& ha, int32_t root,
                                                   bool first) {
  int32_t block = root;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) RaiseInvalid(block);
    TkrBlockGuard g;
    g.Data = ReadIndexBlock(t, ha.OwnerID, false, block, g.Releaser);
    if (g.Data[kribKind] != krIndexBlockNode) {
      CheckKind(g.Data, block, krIndexBlockLeaf);
      return block;
    }
    CheckKind(g.Data, block, krIndexBlockNode);
    block = Child(g.Data, first ? 0 : Count(g.Data));
  }
}

bool TkrStaticKeyBstarTreeIndexEngine::StepNext(TkrBaseTransaction* t,
                                                TkrStaticKeyBstarTreeIndexPath* p,
                                                TkrBaseFilterEngine* filter) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  int32_t block = p->LeafBlock, slot = p->Item;
  bool standBefore = p->Position == ippBeforeKey;
  if (p->Position == ippBof) {
    const int32_t root = ha->RootBlock();
    if (root == -1) {
      p->SetToEnd();
      return false;
    }
    block = EdgeLeaf(t, *ha, root, true);
    slot = -1;
  }
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
  CheckKind(g.Data, block, krIndexBlockLeaf);
  if (slot < Start(g.Data)) {
    slot = Start(g.Data);
    standBefore = true;
  }
  if (!standBefore) ++slot;
  // a leaf chain longer than the tree is a broken chain
  std::optional<int32_t> budget;  // leaf changes left: taken on the first one
  for (;;) {
    while (slot >= Start(g.Data) + Count(g.Data)) {
      const int32_t next = Next(g.Data);
      g.Releaser.Release(g.Data);
      if (next < 0) {
        p->SetToEnd();
        return false;
      }
      if (!budget) budget = ha->NodeCount();
      if (--*budget < 0) RaiseInvalid(next);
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
  int32_t block = p->LeafBlock, slot = p->Item;
  bool standStill = p->Position == ippAfterKey;
  if (p->Position == ippEof) {
    const int32_t root = ha->RootBlock();
    if (root == -1) {
      p->SetToBegin();
      return false;
    }
    block = EdgeLeaf(t, *ha, root, false);
    slot = INT32_MAX;
  }
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
  CheckKind(g.Data, block, krIndexBlockLeaf);
  if (slot >= Start(g.Data) + Count(g.Data)) {
    slot = Start(g.Data) + Count(g.Data);
    standStill = false;
  }
  if (!standStill) --slot;
  std::optional<int32_t> budget;  // leaf changes left: taken on the first one
  for (;;) {
    while (slot < Start(g.Data) || slot >= Start(g.Data) + Count(g.Data)) {
      const int32_t prev = Prev(g.Data);
      g.Releaser.Release(g.Data);
      if (prev < 0) {
        p->SetToBegin();
        return false;
      }
      if (!budget) budget = ha->NodeCount();
      if (--*budget < 0) RaiseInvalid(prev);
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

bool TkrStaticKeyBstarTreeIndexEngine::IsPathLeaf(const TkrStaticKeyBstarTreeIndexPath* p,
                                                  const uint8_t* b) const {
  return rtl::HasTag(b + krbhSignature, krTagIndexBlock) &&
         static_cast<int32_t>(rtl::GetU32(b + krbhBlockNumber)) == p->LeafBlock &&
         b[kribKind] == krIndexBlockLeaf &&
         b[kribIndexNumber] == static_cast<uint8_t>(IndexNumber) &&
         Start(b) + Count(b) <= LeafCapacity;
}

uint8_t* TkrStaticKeyBstarTreeIndexEngine::PathLeaf(TkrBaseTransaction* t,
                                                    const TkrStaticKeyBstarTreeIndexPath* p,
                                                    TkrBlockReleaser& releaser) {
  if (p->LeafBlock <= 0) return nullptr;
  TkrBaseFile& file = *BlockAccess->File;
  uint8_t* b = file.BufferManager->AccessValidBlock(file, t, static_cast<uint32_t>(p->LeafBlock),
                                                    false, releaser);
  if (!b || IsPathLeaf(p, b)) return b;
  releaser.Release(b);
  return nullptr;
}

bool TkrStaticKeyBstarTreeIndexEngine::StepInLeaf(TkrBaseTransaction* t,
                                                  TkrStaticKeyBstarTreeIndexPath* p,
                                                  TkrBaseFilterEngine* filter, bool forward) {
  if (p->Position != ippOnKey || p->Deleted || !p->KeyIsValid || p->LeafBlock <= 0) return false;
  // A walk holds the leaf it steps through (see krsrHeldBlocks.h): only the first step in
  // a leaf reads it.
  TkrHeldBlocks* held = TkrHeldBlocks::Current();
  const TkrBaseFile* file = BlockAccess->File;
  const uint32_t number = static_cast<uint32_t>(p->LeafBlock);
  TkrBlockGuard g;
  const uint8_t* b = held ? held->Find(TkrHeldBlocks::kIndexLeaf, this, file, t, number) : nullptr;
  if (b) {
    if (!IsPathLeaf(p, b)) return false;
  } else {
    const uint64_t stamp = krBlockChangeStamp();
    g.Data = PathLeaf(t, p, g.Releaser);
    b = g.Data;
    if (!b) return false;
    if (held &&
        held->Keep(TkrHeldBlocks::kIndexLeaf, this, file, t, number, stamp, g.Data, g.Releaser))
      g.Data = nullptr;
  }
  if (rtl::GetU64(b + kribChangeCount) != p->LeafChangeCount ||
      rtl::GetU64(b + krbhTransactionNumber) != p->LeafTxnNumber)
    return false;
  const int32_t st = Start(b), end = st + Count(b);
  if (p->Item < st || p->Item >= end) return false;
  // A key filter may read other leaves: the held one stays meanwhile.
  const TkrHeldBlocks::TUse use(g.Data ? nullptr : held, TkrHeldBlocks::kIndexLeaf);
  for (int32_t slot = forward ? p->Item + 1 : p->Item - 1; slot >= st && slot < end;
       slot += forward ? 1 : -1) {
    SetOnSlot(p, p->LeafBlock, b, slot);
    if (Accepts(filter, p->Key)) return true;
  }
  return false;
}

bool TkrStaticKeyBstarTreeIndexEngine::MoveNext(TkrBaseTransaction* t, TkrBaseIndexPath* path,
                                                TkrBaseFilterEngine* keyFilter) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p->Position == ippEof) return false;
  try {
    if (StepInLeaf(t, p, keyFilter, true)) return true;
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
    if (StepInLeaf(t, p, keyFilter, false)) return true;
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

bool TkrStaticKeyBstarTreeIndexEngine::HeldRefsAhead(TkrBaseTransaction* t,
                                                     const TkrBaseIndexPath* path, bool forward,
                                                     std::span<const int32_t> distances,
                                                     int64_t* refNrs) {
  const auto* p = static_cast<const TkrStaticKeyBstarTreeIndexPath*>(path);
  const TkrHeldBlocks* held = TkrHeldBlocks::Current();
  if (!held || p->Position != ippOnKey || p->LeafBlock <= 0) return false;
  const uint8_t* b = held->Find(TkrHeldBlocks::kIndexLeaf, this, BlockAccess->File, t,
                                static_cast<uint32_t>(p->LeafBlock));
  if (!b || !IsPathLeaf(p, b)) return false;
  const int32_t st = Start(b), end = st + Count(b);
  for (size_t i = 0; i < distances.size(); ++i) {
    const int32_t slot = forward ? p->Item + distances[i] : p->Item - distances[i];
    refNrs[i] = slot >= st && slot < end ? LeafRef(b, slot) : 0;
  }
  return true;
}

void TkrStaticKeyBstarTreeIndexEngine::RebuildPathKey(TkrBaseTransaction* t,
                                                      TkrStaticKeyBstarTreeIndexPath* p) {
  struct TBuild {
    const TkrBaseKeyEngine* keyEngine;
    void* key;
    int32_t code;
  } build{KeyEngine.get(), p->Key, 0};
  TkrRecordCallback callback;
  callback.Object = &build;
  callback.Method = [](void* object, int32_t, uint8_t* record, TkrRefNr refNr) {
    auto* b = static_cast<TBuild*>(object);
    b->code = b->keyEngine->BuildKey(record, b->key, static_cast<int64_t>(refNr), true);
    return true;
  };
  RecordEngine->RecordVisit(t, nullptr, static_cast<TkrRefNr>(p->RefNr), callback, 0, nullptr);
  if (build.code != 0) throw EkrStaticKeyBstarTreeIndexEngineException(build.code);
  p->KeyIsValid = true;
}

void TkrStaticKeyBstarTreeIndexEngine::ResyncPath(TkrBaseTransaction* t, TkrBaseIndexPath* path) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  if (p->Position < ippBeforeKey || p->Position > ippOnKey) return;
  if (!p->KeyIsValid && RecordEngine && p->RefNr != 0) RebuildPathKey(t, p);
  // The leaf the path remembers: unchanged, or changed in place since.
  {
    TkrBlockGuard g;
    g.Data = PathLeaf(t, p, g.Releaser);
    if (const uint8_t* b = g.Data) {
      const uint64_t changes = rtl::GetU64(b + kribChangeCount);
      if (changes == p->LeafChangeCount &&
          rtl::GetU64(b + krbhTransactionNumber) == p->LeafTxnNumber)
        return;
      if (p->KeyIsValid && changes >> 32 == p->LeafChangeCount >> 32 &&
          changes > p->LeafChangeCount) {
        const TSearch s = EntrySearch(p->Key, p->RefNr);
        const int32_t slot = LeafLowerBound(s, b), st = Start(b), end = st + Count(b);
        const bool found = slot < end && CompareLeaf(s, b, slot) == 0;
        if (found || (slot > st && slot < end)) {
          p->LeafChangeCount = changes;
          p->LeafTxnNumber = rtl::GetU64(b + krbhTransactionNumber);
          p->Item = slot;
          if (found) {
            p->RefNr = LeafRef(b, slot);
            std::memcpy(p->Key, b + LeafKeyOffset(slot), KeyEngine->KeyByteCount());
          } else {
            p->Deleted = true;
            if (p->Position == ippAfterKey)
              p->Item = slot - 1;
            else
              p->Position = ippBeforeKey;
          }
          return;
        }
      }
    }
  }
  // Search again from the root.
  const int32_t root = ReadRoot(t);
  if (root == -1) {
    p->SetToBegin();
    return;
  }
  if (!p->KeyIsValid) {
    p->Clear();
    return;
  }
  const TkrIndexPathPosition former = p->Position;
  const bool wasDeleted = p->Deleted;
  const bool exact = RefsInNodes && p->RefNr != 0;
  const TSearch s{p->Key, p->RefNr, exact ? TRule::KeyRef : TRule::KeyOnly, 0, 0};
  TkrBlockGuard leaf;
  const TLevel lv = FindLeaf(t, root, s, leaf);
  const int32_t st = Start(lv.data), end = st + Count(lv.data);
  if (lv.slot < end && CompareLeaf(s, lv.data, lv.slot) == 0) {
    SetOnSlot(p, lv.block, lv.data, lv.slot);
    p->Position = former;
    p->Deleted = wasDeleted;
    return;
  }
  SetBetween(p, lv.block, lv.data, lv.slot);
  // keep the kind of position where the leaf allows it: after the key before, or before
  // the key after
  if (former == ippAfterKey && p->Position == ippBeforeKey && p->Item > st) {
    --p->Item;
    p->Position = ippAfterKey;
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
    const int32_t root = ReadRoot(t);
    if (root == -1) {
      if (forward) p->SetToEnd();
      if (backward) p->SetToBegin();
      return forward || backward;
    }
    const bool exact = RefsInNodes && refNr != 0 && fieldCount == 0 && partialLength == 0;
    const TSearch s{key, refNr, exact ? TRule::KeyRef : TRule::Partial, fieldCount, partialLength};
    bool found;
    {
      TkrBlockGuard leaf;
      const TLevel lv = FindLeaf(t, root, s, leaf);
      found = lv.slot < Start(lv.data) + Count(lv.data) && CompareLeaf(s, lv.data, lv.slot) == 0;
      if (found) {
        SetOnSlot(p, lv.block, lv.data, lv.slot);
      } else {
        // between keys; the search key lets ResyncPath find the place again
        p->Clear();
        SetBetween(p, lv.block, lv.data, lv.slot);
        std::memcpy(p->Key, key, KeyEngine->KeyByteCount());
        p->KeyIsValid = true;
        p->RefNr = refNr;
      }
    }
    if (!found) {
      if (forward)
        StepNext(t, p, keyFilter);
      else if (backward)
        StepPrior(t, p, keyFilter);
      return forward || backward;
    }
    // on the equal key the search met
    if (mode == 6 || mode == 7 || mode == 9) return true;
    const bool walk =
        mode == 2 || mode == 5 || (AllowDups && !exact) || fieldCount != 0 || partialLength != 0;
    const auto equal = [&]() {
      return KeyEngine->CompareKeys(key, p->Key, fieldCount, partialLength) == 0;
    };
    if (!walk) return true;
    // Over the equal run (the exact search may have met a key inside it) without the key
    // filter; the key the walk lands on must pass it.
    if (mode == 0 || mode == 1 || mode == 5) {
      while (p->IsOnKey() && equal())
        if (!StepPrior(t, p, nullptr)) break;
      if (mode == 5) {
        if (p->IsOnKey() && !Accepts(keyFilter, p->Key)) StepPrior(t, p, keyFilter);
      } else {
        StepNext(t, p, keyFilter);
      }
      return true;
    }
    while (p->IsOnKey() && equal())
      if (!StepNext(t, p, nullptr)) break;
    if (mode == 3 || mode == 4) {
      StepPrior(t, p, keyFilter);
    } else if (p->IsOnKey() && !Accepts(keyFilter, p->Key)) {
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

int32_t TkrStaticKeyBstarTreeIndexEngine::CountBetween(TkrBaseTransaction* t,
                                                       const TkrStaticKeyBstarTreeIndexPath& first,
                                                       const TkrStaticKeyBstarTreeIndexPath& last) {
  if (!first.IsOnKey() || !last.IsOnKey()) return 0;
  if (first.LeafBlock == last.LeafBlock) return std::max(0, last.Item - first.Item + 1);
  const int c = KeyEngine->CompareKeysFull(first.Key, last.Key);
  if (c > 0 || (c == 0 && first.RefNr > last.RefNr)) return 0;
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  return EstimateRange(t, *ha, first, last);
}

double TkrStaticKeyBstarTreeIndexEngine::FillRatio(int32_t d, double K, double N, double a) const {
  const double LC = LeafCapacity, NC = NodeCapacity;
  // Where the tree's shape gives no answer (too few blocks for the formula, or no
  // convergence), the keys over the capacity of every block but the root.
  const double fallback = K / (LC * std::max(1.0, N - 1));
  double r = fallback;
  if (d == 0) {
    r = K / LC;
  } else if (d == 1) {
    if (N - 1 > 0) r = K / ((N - 1) * LC);
  } else if (d == 2) {
    if (N - 1 - a > 0) r = K / ((N - 1 - a) * LC);
  } else {
    // the node fill c that makes a tree of d node levels under a root of a children hold
    // N blocks
    double c = 0.5;
    for (int pass = 0; pass < kMaxFillPasses; ++pass) {
      double e = a + 1, f = a + 1;
      for (int32_t i = 0; i < d - 2; ++i) {
        f = (NC + 1) * c * f;
        e += f;
      }
      const double base = (N - e) / a;
      if (!(base > 0)) break;
      const double l = std::pow(base, 1.0 / (d - 1)) / (NC + 1);
      if (!std::isfinite(l) || l <= 0) break;
      r = K / (LC * f * l * (NC + 1));
      if (std::fabs(c - l) < 0.0001) break;
      c = l;
    }
  }
  if (!std::isfinite(r)) r = fallback;
  return std::clamp(r, 1.0 / LC, 1.0);
}

int32_t TkrStaticKeyBstarTreeIndexEngine::EstimateRange(
    TkrBaseTransaction* t, TkrBaseIndexHeaderAccess& ha,
    const TkrStaticKeyBstarTreeIndexPath& first, const TkrStaticKeyBstarTreeIndexPath& last) {
  const int32_t root = ha.RootBlock();
  if (root == -1) return 0;
  TkrReleaseList list;
  std::vector<TLevel> one, two;
  Descend(t, ha, root, EntrySearch(first.Key, first.RefNr), one, list);
  Descend(t, ha, root, EntrySearch(last.Key, last.RefNr), two, list);
  if (one.size() != two.size()) RaiseInvalid(root);
  const int d = static_cast<int>(one.size()) - 1;
  const double K = ha.KeyCount(), N = ha.NodeCount(), LC = LeafCapacity, NC = NodeCapacity;
  if (K <= 0) return 0;
  const double a = Count(one[0].data) + 1;
  const double r = FillRatio(d, K, N, a);
  // Entries inside (A) and outside (B) the range, level by level from the leaves up, each
  // weighted by the keys one entry of that level stands for.
  double A = 2, B = 0, W = 1;
  for (int i = d; i >= 0; --i) {
    const TLevel& x = one[size_t(i)];
    const TLevel& y = two[size_t(i)];
    const double u = i < d ? 1 : 0;
    const double s1 = i < d ? 0 : Start(x.data), m1 = Count(x.data), t1 = x.slot;
    const double s2 = i < d ? 0 : Start(y.data), m2 = Count(y.data), t2 = y.slot;
    if (x.block != y.block)
      A += W * (s1 + m1 - t1) + W * (t2 - s2 + u);
    else
      A += W * (t2 - t1);
    B += W * (t1 - s1 + u) + W * (s2 + m2 - t2);
    W = i == d ? LC * r : NC * r * W;
  }
  if (!(A + B > 0)) return static_cast<int32_t>(std::min(K, 2.0));
  const double count = std::round(A * K / (A + B));
  return static_cast<int32_t>(std::clamp(count, std::min(K, 2.0), K));
}

struct TkrStaticKeyBstarTreeIndexEngine::TCheck {
  TkrBaseTransaction* t;
  TkrBaseIndexHeaderAccess* ha;
  int32_t root;
  std::string fault;
  int32_t leafDepth = -1;
  int64_t keys = 0;
  int32_t blocks = 0;
  std::vector<int32_t> leaves;
  std::vector<int32_t> seen;
  // a leaf less than half full, with its count: a fault unless it is the last one
  int32_t shortLeaf = -1;
  int32_t shortCount = 0;
};

std::string TkrStaticKeyBstarTreeIndexEngine::CheckTree(TkrBaseTransaction* t) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  TCheck c{t, ha.get(), ha->RootBlock(), {}, -1, 0, 0, {}, {}, -1, 0};
  const std::string counts = " (stored keys " + std::to_string(ha->KeyCount()) + ", blocks " +
                             std::to_string(ha->NodeCount()) + ")";
  if (c.root == -1) {
    if (ha->KeyCount() != 0 || ha->NodeCount() != 0) return "empty tree with counts" + counts;
    return {};
  }
  try {
    CheckSubtree(c, c.root, 0, nullptr, nullptr);
  } catch (const EkrBaseException& e) {
    if (c.fault.empty()) c.fault = e.Message();
  }
  if (!c.fault.empty()) return c.fault;
  // the leaf chain runs through the leaves in tree order, both ways
  for (size_t i = 0; i < c.leaves.size(); ++i) {
    TkrBlockGuard g;
    g.Data = ReadIndexBlock(t, ha->OwnerID, false, c.leaves[i], g.Releaser);
    const int32_t prev = i == 0 ? -1 : c.leaves[i - 1];
    const int32_t next = i + 1 == c.leaves.size() ? -1 : c.leaves[i + 1];
    if (Prev(g.Data) != prev || Next(g.Data) != next)
      return "leaf " + std::to_string(c.leaves[i]) + " links " + std::to_string(Prev(g.Data)) +
             "/" + std::to_string(Next(g.Data)) + ", expected " + std::to_string(prev) + "/" +
             std::to_string(next);
  }
  if (c.keys != ha->KeyCount() || c.blocks != ha->NodeCount())
    return "tree holds " + std::to_string(c.keys) + " keys in " + std::to_string(c.blocks) +
           " blocks" + counts;
  return {};
}

void TkrStaticKeyBstarTreeIndexEngine::CheckSubtree(TCheck& c, int32_t block, int32_t depth,
                                                    const uint8_t* low, const uint8_t* high) {
  if (!c.fault.empty()) return;
  const std::string at = "block " + std::to_string(block) + ": ";
  if (depth > kMaxDepth) {
    c.fault = at + "tree too deep";
    return;
  }
  if (std::find(c.seen.begin(), c.seen.end(), block) != c.seen.end()) {
    c.fault = at + "reached twice";
    return;
  }
  c.seen.push_back(block);
  ++c.blocks;
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(c.t, c.ha->OwnerID, false, block, g.Releaser);
  const uint8_t* b = g.Data;
  if (b[kribIndexNumber] != static_cast<uint8_t>(IndexNumber)) {
    c.fault = at + "index number " + std::to_string(b[kribIndexNumber]);
    return;
  }
  // entry order: key, then the reference where references are part of node keys
  const auto compare = [&](const uint8_t* keyA, int64_t refA, const uint8_t* keyB, int64_t refB) {
    int r = KeyEngine->CompareKeysFull(keyA, keyB);
    if (r == 0 && RefsInNodes) r = refA < refB ? -1 : refA > refB ? 1 : 0;
    return r;
  };
  const auto nodeRef = [&](const uint8_t* k) {
    return RefsInNodes ? static_cast<int64_t>(rtl::GetU64(k + KeyBytes)) : 0;
  };
  const auto inBounds = [&](const uint8_t* k, int64_t ref) {
    return (!low || compare(k, ref, low, nodeRef(low)) > 0) &&
           (!high || compare(k, ref, high, nodeRef(high)) <= 0);
  };
  const int32_t n = Count(b);
  if (b[kribKind] == krIndexBlockLeaf) {
    CheckKind(b, block, krIndexBlockLeaf);
    if (c.leafDepth == -1) c.leafDepth = depth;
    if (depth != c.leafDepth) {
      c.fault = at + "leaf at depth " + std::to_string(depth);
      return;
    }
    // at least half full, but the root and the last leaf (which an append split leaves
    // with what came after the full one before it): only the last leaf seen may be short
    if (c.shortLeaf >= 0) {
      c.fault = "block " + std::to_string(c.shortLeaf) + ": leaf holds " +
                std::to_string(c.shortCount) + " entries";
      return;
    }
    if (n < 1 || (block != c.root && n < (LeafCapacity + 1) / 2)) {
      c.shortLeaf = block;
      c.shortCount = n;
      if (n < 1) {
        c.fault = at + "leaf holds no entries";
        return;
      }
    }
    c.leaves.push_back(block);
    c.keys += n;
    // a separator is the largest key of its subtree: searches by part of a key rely on it
    const int32_t last = Start(b) + n - 1;
    if (high && compare(b + LeafKeyOffset(last), LeafRef(b, last), high, nodeRef(high)) != 0) {
      c.fault = at + "separator above the subtree's largest key";
      return;
    }
    for (int32_t i = Start(b); i < Start(b) + n; ++i) {
      const uint8_t* k = b + LeafKeyOffset(i);
      if (!inBounds(k, LeafRef(b, i))) {
        c.fault = at + "slot " + std::to_string(i) + " outside its separators";
        return;
      }
      if (i > Start(b)) {
        const uint8_t* before = b + LeafKeyOffset(i - 1);
        if (compare(before, LeafRef(b, i - 1), k, LeafRef(b, i)) >= 0) {
          c.fault = at + "slot " + std::to_string(i) + " out of order";
          return;
        }
        if (DupsOnlyWithNull && KeyEngine->CompareKeysFull(before, k) == 0 &&
            !KeyEngine->KeyHasNull(k)) {
          c.fault = at + "slot " + std::to_string(i) + " repeats a key without a null field";
          return;
        }
      }
    }
    return;
  }
  CheckKind(b, block, krIndexBlockNode);
  if (n < 1) {
    c.fault = at + "node without keys";
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* k = b + NodeKeyOffset(i);
    if (!inBounds(k, nodeRef(k)) ||
        (i > 0 && compare(b + NodeKeyOffset(i - 1), nodeRef(b + NodeKeyOffset(i - 1)), k,
                          nodeRef(k)) >= 0)) {
      c.fault = at + "key " + std::to_string(i) + " out of order";
      return;
    }
  }
  // the bounds of each child: the keys beside it, copied (the block goes before the next)
  std::vector<uint8_t> keys(b + NodeKeyOffset(0), b + NodeKeyOffset(n));
  std::vector<int32_t> children;
  for (int32_t i = 0; i <= n; ++i) children.push_back(Child(b, i));
  g.Releaser.Release(g.Data);
  const auto key = [&](int32_t i) { return keys.data() + size_t(i) * NodeEntrySize; };
  for (int32_t i = 0; i <= n && c.fault.empty(); ++i)
    CheckSubtree(c, children[size_t(i)], depth + 1, i == 0 ? low : key(i - 1),
                 i == n ? high : key(i));
}

void TkrStaticKeyBstarTreeIndexEngine::ValidateDescriptor(
    const TkrIndexDescriptor& indexDescriptor) {
  TkrBaseIndexEngine::ValidateDescriptor(indexDescriptor);
  const TkrBaseKeyDescriptor* key = indexDescriptor.KeyDescriptor();
  if (!key) return;
  const bool isRefKey = key->InheritsFrom(TkrRefKeyDescriptor::StaticClassInfo());
  const uint8_t mode = indexDescriptor.Duplicates();
  const bool refsInNodes = mode != 0 && !isRefKey && (mode != 1 || key->KeyCanBeNull());
  int64_t keyBytes = key->GetKeyLength();
  if (keyBytes > 32) keyBytes = (keyBytes + 3) & ~int64_t{3};
  // four node entries, or three leaf entries
  const int64_t needed = std::max<int64_t>(32 * refsInNodes + 4 * keyBytes + 60,
                                           3 * (keyBytes + (isRefKey ? 0 : krilRefSize)) + 40);
  TkrFileDescriptor* file = indexDescriptor.GetFileDescriptor();
  const TkrDataDictionary* dictionary = indexDescriptor.Dictionary();
  // The bytes a block holds besides the trailers of the table's format and encryption.
  const auto usable = [&](uint8_t code) -> int64_t {
    return dictionary ? dictionary->BlockSizeToBytes(code) : krBlockSizeBytes(code);
  };
  for (uint8_t code = file ? file->BlockSize() : 0; code <= 4; ++code) {
    if (usable(code) < needed) continue;
    if (file && code > file->BlockSize()) file->SetBlockSize(code);
    return;
  }
  throw EkrStaticKeyBstarTreeIndexEngineException(
      krErrKeyTooLarge, "Maximum key size has been exceeded. Index: #%d %s",
      {indexDescriptor.Number(), indexDescriptor.Name()});
}

bool TkrStaticKeyBstarTreeIndexEngine::IsEmpty(TkrBaseTransaction* t) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  return ha->RootBlock() == -1;
}

bool TkrStaticKeyBstarTreeIndexEngine::RecordPasses(TkrBaseTransaction* t, int64_t refNr,
                                                    TkrBaseFilterEngine* recordFilter) {
  if (!recordFilter) return true;
  TkrRecordCallback take;
  take.Method = [](void*, int32_t, uint8_t*, TkrRefNr) { return true; };
  return RecordEngine->RecordVisit(t, nullptr, static_cast<TkrRefNr>(refNr), take, 0, recordFilter);
}

TkrStaticKeyBstarTreeIndexEngine::TWalk TkrStaticKeyBstarTreeIndexEngine::CountWalk(
    TkrBaseTransaction* t, int32_t block, int32_t slot, bool forward, int32_t stopBlock,
    int32_t stopSlot, uint32_t limit, TkrBaseFilterEngine* recordFilter,
    TkrBaseFilterEngine* keyFilter, TkrStaticKeyBstarTreeIndexPath* place) {
  std::unique_ptr<TkrBaseIndexHeaderAccess> ha(CreateHeaderAccess(t, false, false, 0, 0));
  TWalk w;
  TkrBlockGuard g;
  g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
  CheckKind(g.Data, block, krIndexBlockLeaf);
  int32_t budget = ha->NodeCount();
  const bool filtered = recordFilter || keyFilter;
  for (;;) {
    const int32_t st = Start(g.Data), end = st + Count(g.Data);
    // this leaf's part of the walk: [lo, hi], cut at the stop key
    const bool stopHere = block == stopBlock && (forward ? stopSlot >= slot : stopSlot <= slot) &&
                          stopSlot >= st && stopSlot < end;
    int32_t lo = forward ? std::max(slot, st) : st;
    int32_t hi = forward ? end - 1 : std::min(slot, end - 1);
    if (stopHere) (forward ? hi : lo) = stopSlot;
    if (!filtered) {
      const uint32_t n = hi >= lo ? static_cast<uint32_t>(hi - lo + 1) : 0;
      if (n > 0 && w.count + n >= limit) {
        const int32_t k = static_cast<int32_t>(limit - w.count);
        w.slot = forward ? lo + k - 1 : hi - k + 1;
        w.count = limit;
        w.atLimit = true;
      } else {
        w.count += n;
      }
    } else {
      for (int32_t s = forward ? lo : hi; forward ? s <= hi : s >= lo; s += forward ? 1 : -1) {
        if (!Accepts(keyFilter, g.Data + LeafKeyOffset(s)) ||
            !RecordPasses(t, LeafRef(g.Data, s), recordFilter))
          continue;
        if (++w.count == limit) {
          w.slot = s;
          w.atLimit = true;
          break;
        }
      }
    }
    w.block = block;
    if (w.atLimit) {
      if (place) SetOnSlot(place, block, g.Data, w.slot);
      w.atStop = stopHere && w.slot == stopSlot;
      return w;
    }
    if (stopHere) {
      w.slot = stopSlot;
      w.atStop = true;
      return w;
    }
    const int32_t following = forward ? Next(g.Data) : Prev(g.Data);
    g.Releaser.Release(g.Data);
    if (following < 0) return w;
    if (--budget < 0) RaiseInvalid(following);
    krTimeoutCheck();
    block = following;
    g.Data = ReadIndexBlock(t, ha->OwnerID, false, block, g.Releaser);
    CheckKind(g.Data, block, krIndexBlockLeaf);
    slot = forward ? Start(g.Data) : Start(g.Data) + Count(g.Data) - 1;
  }
}

namespace {
TkrBaseFilterEngine* ActiveOrNull(TkrBaseFilterEngine* filter) {
  return filter && filter->GetActive() ? filter : nullptr;
}
}  // namespace

int32_t TkrStaticKeyBstarTreeIndexEngine::RecNoGet(TkrBaseTransaction* t, TkrBaseIndexPath* path,
                                                   const TkrIndexRangeBound& rangeStart,
                                                   const TkrIndexRangeBound& rangeEnd,
                                                   TkrBaseFilterEngine* recordFilter,
                                                   TkrBaseFilterEngine* keyFilter, uint32_t& recNo,
                                                   bool backwards) {
  recNo = 0;
  recordFilter = ActiveOrNull(recordFilter);
  keyFilter = ActiveOrNull(keyFilter);
  if (recordFilter) RequireRecordEngine("RecNoGet requires a RecordEngine if a filter is active");
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  ResyncPath(t, p);
  if (const int32_t code = p->PositionError()) return code;
  if (!p->KeyIsValid) return krErrNoCurrentRecord;
  // within the range
  if (rangeStart.Active) {
    const int c = KeyEngine->CompareKeys(p->Key, rangeStart.Key, rangeStart.FieldCount,
                                         rangeStart.PartialLength);
    if (c < 0 || (c == 0 && rangeStart.Exclusive)) return krErrBof;
  }
  if (rangeEnd.Active) {
    const int c =
        KeyEngine->CompareKeys(p->Key, rangeEnd.Key, rangeEnd.FieldCount, rangeEnd.PartialLength);
    if (c > 0 || (c == 0 && rangeEnd.Exclusive)) return krErrEof;
  }
  auto from = ScratchPath();
  if (!RangeFirst(t, from.get(), backwards ? rangeEnd : rangeStart, backwards))
    return backwards ? krErrBof : krErrEof;
  const TWalk w = CountWalk(t, from->LeafBlock, from->Item, !backwards, p->LeafBlock, p->Item,
                            UINT32_MAX, recordFilter, keyFilter, nullptr);
  if (!w.atStop) return backwards ? krErrBof : krErrEof;
  recNo = w.count;
  return 0;
}

int32_t TkrStaticKeyBstarTreeIndexEngine::RecNoSet(TkrBaseTransaction* t, uint32_t recNo,
                                                   TkrBaseIndexPath* path,
                                                   const TkrIndexRangeBound& rangeStart,
                                                   const TkrIndexRangeBound& rangeEnd,
                                                   TkrBaseFilterEngine* recordFilter,
                                                   TkrBaseFilterEngine* keyFilter, bool backwards) {
  auto* p = static_cast<TkrStaticKeyBstarTreeIndexPath*>(path);
  // off the range: the beginning (forward) or the end (backward), and its error
  const auto before = [&] {
    if (backwards) {
      p->SetToEnd();
      return krErrEof;
    }
    p->SetToBegin();
    return krErrBof;
  };
  const auto after = [&] {
    if (backwards) {
      p->SetToBegin();
      return krErrBof;
    }
    p->SetToEnd();
    return krErrEof;
  };
  if (recNo == 0) return before();
  recordFilter = ActiveOrNull(recordFilter);
  keyFilter = ActiveOrNull(keyFilter);
  if (recordFilter) RequireRecordEngine("RecNoSet requires a RecordEngine if a filter is active");
  try {
    if (IsEmpty(t)) return after();
    // the far end of the walk first, then its start
    auto far = ScratchPath();
    const TkrIndexRangeBound& farBound = backwards ? rangeStart : rangeEnd;
    const TkrIndexRangeBound& nearBound = backwards ? rangeEnd : rangeStart;
    if (farBound.Active && !RangeFirst(t, far.get(), farBound, !backwards)) return after();
    if (!RangeFirst(t, p, nearBound, backwards)) return after();
    if (farBound.Active) {
      const int c = CompareEntries(*p, *far);
      if (backwards ? c < 0 : c > 0) return after();
    }
    const TWalk w =
        CountWalk(t, p->LeafBlock, p->Item, !backwards, farBound.Active ? far->LeafBlock : -1,
                  far->Item, recNo, recordFilter, keyFilter, p);
    if (!w.atLimit) return after();
    return p->PositionError();
  } catch (...) {
    before();
    throw;
  }
}

void TkrStaticKeyBstarTreeIndexEngine::RangeKeyCount(TkrBaseTransaction* t,
                                                     const TkrIndexRangeBound& rangeStart,
                                                     const TkrIndexRangeBound& rangeEnd,
                                                     uint32_t& count, bool backwards) {
  count = 0;
  if (backwards) {
    RangeKeyCount(t, rangeEnd, rangeStart, count, false);
    return;
  }
  auto first = ScratchPath();
  auto last = ScratchPath();
  if (!RangeFirst(t, first.get(), rangeStart, false) || !RangeFirst(t, last.get(), rangeEnd, true))
    return;
  count = static_cast<uint32_t>(CountBetween(t, *first, *last));
}

void krseIndexEngineStaticKeyBstarTree_Initialize() {
  krRegisterSubEngine(TkrStaticKeyBstarTreeIndexEngine::StaticClassInfo(), krDefaultEngineName);
}

void krseIndexEngineStaticKeyBstarTree_Finalize() {
  krUnregisterSubEngine(TkrStaticKeyBstarTreeIndexEngine::StaticClassInfo());
}

}  // namespace kr
