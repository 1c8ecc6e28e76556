// Damage done to a table file while the engine is stopped, for the repair's tests. The file
// is read whole; its blocks are found through the file header (block size, usable bytes) and
// each block's common header (tag, own number), its owner and, for index blocks, the kind
// and index number; the damage is done in memory and the file written back.
//
//   repairdamage::TTableFile file(folder + "/Plain.kr1");
//   file.Zero(file.DataBlocks()[3]);
//   file.Save();
//
// or in one step: repairdamage::Damage(path, repairdamage::TDamage::ZeroDataBlock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/krsdBlockLayout.h"
#include "engine/storage/krsdHeaderLayout.h"
#include "platform/rtl/ByteCoding.h"

namespace repairdamage {

class TTableFile {
 public:
  explicit TTableFile(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path_);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < 4096) throw std::runtime_error(path_ + " is no table file");
    const uint8_t code = Byte(kr::krfhBlockSizeCode);
    if (code > 4) throw std::runtime_error(path_ + ": block size code " + std::to_string(code));
    blockSize_ = 4096u << code;
    usable_ = rtl::GetU32(Data(0) + kr::krfhUsableBytes);
  }

  // Writes the bytes back, at their present size.
  void Save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    if (!out) throw std::runtime_error("cannot write " + path_);
  }

  uint32_t BlockSize() const { return blockSize_; }
  // The whole blocks of the file (a cut file's last part block is not one).
  uint32_t BlockCount() const { return static_cast<uint32_t>(bytes_.size() / blockSize_); }
  uint64_t Size() const { return bytes_.size(); }
  std::string& Bytes() { return bytes_; }

  std::string Tag(uint32_t block) const { return bytes_.substr(Offset(block), 4); }
  uint32_t Number(uint32_t block) const {
    return rtl::GetU32(Data(Offset(block)) + kr::krbhBlockNumber);
  }
  // The block owner of a "KR!2" file (0 for the header and freed blocks).
  int32_t Owner(uint32_t block) const {
    return static_cast<int32_t>(rtl::GetU32(Data(Offset(block) + usable_)));
  }

  // The blocks carrying the tag, in file order.
  std::vector<uint32_t> BlocksTagged(std::string_view tag) const {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 1; b < BlockCount(); ++b)
      if (Tag(b) == tag) blocks.push_back(b);
    return blocks;
  }
  // The blocks owned by one sub-engine (its dictionary item ID), in file order.
  std::vector<uint32_t> BlocksOwnedBy(int32_t owner) const {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 1; b < BlockCount(); ++b)
      if (Owner(b) == owner) blocks.push_back(b);
    return blocks;
  }
  // The data blocks of the records: those of the static record engine ("KRDH"); in a table
  // without them, the heap data blocks ("KRHD") of the variable record engine, which the
  // BLOB heap shares: give a table of variable records with BLOBs the owner instead.
  std::vector<uint32_t> DataBlocks() const {
    std::vector<uint32_t> blocks = BlocksTagged(kr::krTagRecordData);
    return blocks.empty() ? BlocksTagged(kr::krTagHeapData) : blocks;
  }
  // The blocks of the BLOBs: BLOB blocks ("KRBH") and, beside static records, the heap data
  // blocks ("KRHD") of the segmented BLOB engine.
  std::vector<uint32_t> BlobBlocks() const {
    std::vector<uint32_t> blocks = BlocksTagged(kr::krTagBlobBlock);
    if (!BlocksTagged(kr::krTagRecordData).empty())
      for (const uint32_t b : BlocksTagged(kr::krTagHeapData)) blocks.push_back(b);
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  }
  // The leaves of the index of that number (the low byte of its number), or of every index.
  std::vector<uint32_t> IndexLeaves(int32_t indexNumber = -1) const {
    std::vector<uint32_t> blocks;
    for (uint32_t b : BlocksTagged(kr::krTagIndexBlock)) {
      const uint8_t* block = Data(Offset(b));
      if (block[kr::kribKind] != kr::krIndexBlockLeaf) continue;
      if (indexNumber < 0 || block[kr::kribIndexNumber] == static_cast<uint8_t>(indexNumber))
        blocks.push_back(b);
    }
    return blocks;
  }
  // The block holding the indices' values (the kind 0 index block).
  std::vector<uint32_t> IndicesBlocks() const {
    std::vector<uint32_t> blocks;
    for (uint32_t b : BlocksTagged(kr::krTagIndexBlock))
      if (Data(Offset(b))[kr::kribKind] == kr::krIndexBlockIndices) blocks.push_back(b);
    return blocks;
  }

  // Every byte of the block 0, trailer (owner) included.
  void Zero(uint32_t block) { Fill(block, 0, blockSize_, '\0'); }
  // The block's common header (tag, number, transaction) inverted bit by bit; the rest and
  // the owner stay.
  void FlipHeader(uint32_t block) {
    for (size_t i = 0; i < kr::krbhSize; ++i) bytes_[Offset(block) + i] ^= '\xFF';
  }
  // The bytes from..to of the block (block-relative) set to value.
  void Fill(uint32_t block, uint32_t from, uint32_t to, char value) {
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(block) + from),
              bytes_.begin() + static_cast<std::ptrdiff_t>(Offset(block) + to), value);
  }
  // The file cut to size bytes (not grown).
  void CutAt(uint64_t size) { bytes_.resize(std::min<uint64_t>(size, bytes_.size())); }

 private:
  size_t Offset(uint32_t block) const { return size_t{block} * blockSize_; }
  const uint8_t* Data(size_t offset) const {
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + offset;
  }
  uint8_t Byte(size_t offset) const { return *Data(offset); }

  std::string path_;
  std::string bytes_;
  uint32_t blockSize_ = 0;
  uint32_t usable_ = 0;
};

// The damages of the repair's case tables.
enum class TDamage {
  ZeroDataBlock,        // the middle data block zeroed
  FlipDataBlockHeader,  // the middle data block's common header inverted
  DamageBlobBlock,      // the middle BLOB block's contents (after its header) overwritten
  Cut60,                // the file cut at 60% of its size
  Cut995,               // the file cut at 99.5% of its size
  EveryFourthLeaf,      // every fourth leaf of every index zeroed (the first of each four)
  IdLeaves,             // every leaf of one index (indexNumber) zeroed
  IndicesBlock,         // the indices block zeroed
  FileHeader,           // the file header's first 64 bytes overwritten
};

// What a damage did: the blocks it changed (in file order) and the size the file was cut
// to (0 when not cut).
struct TDamageDone {
  std::vector<uint32_t> blocks;
  uint64_t cutAt = 0;
};

// Damages the table file at path. indexNumber names the index of IdLeaves. Raises when the
// file holds nothing the damage could hit.
inline TDamageDone Damage(const std::string& path, TDamage damage, int32_t indexNumber = -1) {
  TTableFile file(path);
  TDamageDone done;
  auto middle = [&](const std::vector<uint32_t>& blocks) {
    if (blocks.empty()) throw std::runtime_error(path + ": no block to damage");
    return blocks[blocks.size() / 2];
  };
  switch (damage) {
    case TDamage::ZeroDataBlock:
      done.blocks = {middle(file.DataBlocks())};
      file.Zero(done.blocks[0]);
      break;
    case TDamage::FlipDataBlockHeader:
      done.blocks = {middle(file.DataBlocks())};
      file.FlipHeader(done.blocks[0]);
      break;
    case TDamage::DamageBlobBlock:
      done.blocks = {middle(file.BlobBlocks())};
      file.Fill(done.blocks[0], kr::krbhSize, file.BlockSize() / 2, '\xA5');
      break;
    case TDamage::Cut60:
    case TDamage::Cut995:
      done.cutAt = file.Size() * (damage == TDamage::Cut60 ? 600 : 995) / 1000;
      file.CutAt(done.cutAt);
      break;
    case TDamage::EveryFourthLeaf: {
      const std::vector<uint32_t> leaves = file.IndexLeaves();
      for (size_t i = 0; i < leaves.size(); i += 4) done.blocks.push_back(leaves[i]);
      break;
    }
    case TDamage::IdLeaves:
      done.blocks = file.IndexLeaves(indexNumber);
      break;
    case TDamage::IndicesBlock:
      done.blocks = {middle(file.IndicesBlocks())};
      break;
    case TDamage::FileHeader:
      done.blocks = {0};
      file.Fill(0, 0, 64, '\x5A');
      break;
  }
  if (damage == TDamage::EveryFourthLeaf || damage == TDamage::IdLeaves ||
      damage == TDamage::IndicesBlock) {
    if (done.blocks.empty()) throw std::runtime_error(path + ": no block to damage");
    for (const uint32_t b : done.blocks) file.Zero(b);
  }
  file.Save();
  return done;
}

}  // namespace repairdamage
