// Fuzzes the reading of bit-array BLOBs (docs/formats/bit-array-blob.md) by the storage
// handler of a bit-array token index: each input is the stored bytes of one bit array
// followed by bit operations on it. The handler lives in the tree of full-text table
// engines of a table whose full-text BLOB is kept in memory here. Every operation must
// either refuse with 9729 and leave the bytes as they were, or do exactly what it says: a
// set bit is set afterwards with the count one higher and the map grown only with zero
// bytes up to the bit; a cleared bit is clear with the count one lower, or the array is
// deleted when its count was 1. Anything else (a crash, a read past the BLOB, another
// exception) is a finding.
//
// Input: bytes 0-1 the length of the BLOB's bytes (little-endian), then those bytes, then
// operations of 4 bytes each: bit 0 of the first byte clears (else sets), the other three
// bytes give the bit number modulo 524 288.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/storage/krseFulltextEngineTable.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/storageUnits.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Units.h"

namespace {

using namespace kr;

// BLOBs as byte vectors; an unknown number fails as a stored BLOB engine's does.
class TMemoryBlobEngine : public TkrBaseBlobEngine {
 public:
  RTL_CLASS_META(TMemoryBlobEngine, TkrBaseBlobEngine, MetaClass)
 public:
  using TkrBaseBlobEngine::TkrBaseBlobEngine;

  std::map<TkrBlobNr, std::vector<uint8_t>> blobs;
  TkrBlobNr next = 1;

  std::vector<uint8_t>& Get(TkrBlobNr blobNr) {
    auto it = blobs.find(blobNr);
    if (it == blobs.end()) throw EkrBaseBlobEngineException(krErrBlobInvalidNumber);
    return it->second;
  }
  void BlobCreate(TkrBaseTransaction*, TkrBlobNr& blobNr) override {
    blobNr = next++;
    blobs[blobNr];
  }
  void LinkBlobCreate(TkrBaseTransaction*, std::string_view, TkrBlobNr, TkrBlobNr&) override {
    Unexpected();
  }
  void FileBlobCreate(TkrBaseTransaction*, std::string_view, TkrBlobNr&) override { Unexpected(); }
  void BlobDelete(TkrBaseTransaction*, TkrBlobNr blobNr) override {
    Get(blobNr);
    blobs.erase(blobNr);
  }
  bool BlobFree(TkrBaseTransaction*, TkrBlobNr) override { Unexpected(); }
  int32_t BlobGetLength(TkrBaseTransaction*, uint32_t& length, TkrBlobNr blobNr,
                        const TkrLinkedBlobLengthEvent&) override {
    auto it = blobs.find(blobNr);
    if (it == blobs.end()) return krErrBlobInvalidNumber;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  bool BlobGetFileName(TkrBaseTransaction*, std::string&, TkrBlobNr) override { Unexpected(); }
  bool BlobGetLink(TkrBaseTransaction*, std::string&, TkrBlobNr, TkrBlobNr&) override {
    Unexpected();
  }
  int32_t BlobRead(TkrBaseTransaction*, uint32_t offset, TkrBlobNr blobNr, uint32_t length,
                   const TkrLinkedBlobReadEvent&, rtl::TStream& stream) override {
    auto it = blobs.find(blobNr);
    if (it == blobs.end()) return krErrBlobInvalidNumber;
    const std::vector<uint8_t>& bytes = it->second;
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(length, bytes.size() - offset);
    // In pieces of at most 3 bytes, as a chain of blocks may hand them over.
    for (size_t at = 0; at < n; at += 3)
      stream.WriteBuffer(bytes.data() + offset + at,
                         static_cast<int64_t>(std::min<size_t>(3, n - at)));
    return 0;
  }
  void BlobTruncate(TkrBaseTransaction*, uint32_t, TkrBlobNr) override { Unexpected(); }
  void BlobWrite(TkrBaseTransaction*, uint32_t offset, TkrBlobNr blobNr, uint32_t length,
                 const void* data) override {
    std::vector<uint8_t>& bytes = Get(blobNr);
    if (offset > bytes.size()) Unexpected();  // writes never leave a gap
    if (bytes.size() < size_t{offset} + length) bytes.resize(size_t{offset} + length);
    std::memcpy(bytes.data() + offset, data, length);
  }

 private:
  [[noreturn]] static void Unexpected() {
    std::fprintf(stderr, "bit array fuzz: an unexpected BLOB operation\n");
    __builtin_trap();
  }
};

struct TState {
  rtl::Owned<TkrDataDictionary> dictionary;
  rtl::Owned<TkrBlockAccess> access;
  rtl::Owned<TkrFulltextTableEngine> tree;
  TkrBaseBitArrayStorageHandlerTableEngine* handler = nullptr;
  TMemoryBlobEngine* blobs = nullptr;
};
TState* gState = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "bit array fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtl::InitializeUnits(StorageUnits());
  krRegisterSubEngine(TMemoryBlobEngine::StaticClassInfo(), "FuzzMemory");
  gState = new TState;
  gState->dictionary = rtl::MakeOwned<TkrDataDictionary>();
  TkrDataDictionary& d = *gState->dictionary;
  d.FieldsDescriptor()->AddField("Loc", "", krtWord32, 0, 0, true);
  TkrMainIndicesDescriptor* indices = d.EnsureIndicesDescriptor();
  TkrIndexDescriptor* byLoc = indices->AddIndex("ByLoc", 0, 0, "");
  static_cast<TkrCompKeyDescriptor*>(byLoc->KeyDescriptor())->AddKeyField(0);
  auto* ft = static_cast<TkrFulltextDescriptor*>(d.CustomDescsDescriptor()->AddCustomDescriptor(
      krFulltextDescriptorName, TkrFulltextDescriptor::StaticClassInfo()));
  ft->AddBlobDescriptor()->SetBlobEngineName("FuzzMemory");
  TkrFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, byLoc->Number());
  static_cast<TkrBitArrayTokenIndexDescriptor*>(index->TokenIndices()->Add("Words"))
      ->AddStorageHandler();
  gState->access = rtl::MakeOwned<TkrBlockAccess>(nullptr, 0, "", nullptr);
  TkrBlockAccess* const files[] = {gState->access.get()};
  gState->tree.reset(static_cast<TkrFulltextTableEngine*>(
      TkrBaseFulltextTableEngine::CreateForDictionary(&d, files, nullptr, nullptr)));
  auto* words = static_cast<TkrBitArrayTokenIndexTableEngine*>(
      gState->tree->FulltextIndex(0)->TokenIndexHub()->TokenIndex(0));
  gState->handler = words->StorageHandler();
  gState->blobs = dynamic_cast<TMemoryBlobEngine*>(gState->tree->BlobEngine());
  if (!gState->handler || !gState->blobs) Fail("no storage handler over the memory BLOBs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(rtl::GetU16(data), size - 2);
  TMemoryBlobEngine& blobs = *gState->blobs;
  blobs.blobs.clear();
  const TkrBlobNr nr = 1;
  blobs.blobs[nr].assign(data + 2, data + 2 + length);
  for (size_t at = 2 + length; at + 4 <= size; at += 4) {
    const bool clear = data[at] & 1;
    const uint32_t bit =
        (data[at + 1] | data[at + 2] << 8 | uint32_t{data[at + 3]} << 16) % krBitArrayMaxBits;
    const std::vector<uint8_t> before = blobs.blobs.at(nr);
    const uint32_t position = krbitMap + bit / 8;
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    try {
      if (!clear) {
        gState->handler->SetBit(nullptr, bit, nr);
        const std::vector<uint8_t>& after = blobs.blobs.at(nr);
        if (before.size() < 4 || after.size() != std::max<size_t>(before.size(), position + 1))
          Fail("a set bit gave a map of another length");
        for (size_t i = before.size(); i < position; ++i)
          if (after[i] != 0) Fail("the map grew with bytes that are not zero");
        if (!(after[position] & mask)) Fail("a set bit is not set");
        if (rtl::GetU32(after.data()) != rtl::GetU32(before.data()) + 1 ||
            rtl::GetU32(after.data()) > krBitArrayMaxBits)
          Fail("a set bit did not count, or counts more bits than an array has");
      } else if (gState->handler->ClearBit(nullptr, bit, nr)) {
        if (blobs.blobs.count(nr) != 0) Fail("a deleted array is still there");
        if (before.size() < 4 || rtl::GetU32(before.data()) != 1 || position >= before.size() ||
            !(before[position] & mask))
          Fail("an array was deleted that did not hold the bit as its only one");
        return 0;
      } else {
        const std::vector<uint8_t>& after = blobs.blobs.at(nr);
        if (after.size() != before.size() || (after[position] & mask) || !(before[position] & mask))
          Fail("a cleared bit is not clear");
        if (rtl::GetU32(after.data()) + 1 != rtl::GetU32(before.data()) ||
            rtl::GetU32(before.data()) > krBitArrayMaxBits)
          Fail("a cleared bit did not count, or counted down from more bits than an array has");
      }
    } catch (const EkrSimpleBitArrayStorageHandlerTableEngineException& e) {
      if (e.ErrorCode() != krErrKeyViolation) Fail("another error than a key violation");
      if (blobs.blobs.at(nr) != before) Fail("a refused operation changed the array");
    } catch (...) {
      Fail("another exception than a key violation");
    }
  }
  return 0;
}
