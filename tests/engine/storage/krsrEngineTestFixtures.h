// A table file for the per-table engine tests: a small header format with named sections,
// block allocation that appends or reuses freed blocks, and the block access of the file.
// When the file format "KR!2" is registered already, that format serves instead.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/engine/storage/krsrCacheTestFixtures.h"

namespace krtest {

using namespace kr;

inline constexpr TkrHeaderSignature kEngineTestSignature = krHeaderSignature("KR!2");

// The named sections of a test header: the next section data at 252, the directory from
// 256 (length byte, name, 2-byte offset; 0 ends it), section data from 1024 upwards.
inline uint16_t TestHeaderSection(uint8_t* header, std::string_view name, uint16_t size,
                                  bool create) {
  uint32_t at = 256;
  while (header[at] != 0) {
    const uint8_t n = header[at];
    const std::string_view entry(reinterpret_cast<const char*>(header + at + 1), n);
    const uint16_t offset = static_cast<uint16_t>(header[at + 1 + n] | header[at + 2 + n] << 8);
    if (rtl::SameText(entry, name)) return offset;
    at += 3 + n;
  }
  if (!create) throw EkrFileHeaderAccessException(8712, "No section");
  uint16_t data = static_cast<uint16_t>(header[252] | header[253] << 8);
  if (data == 0) data = 1024;
  header[at] = static_cast<uint8_t>(name.size());
  std::memcpy(header + at + 1, name.data(), name.size());
  header[at + 1 + name.size()] = static_cast<uint8_t>(data);
  header[at + 2 + name.size()] = static_cast<uint8_t>(data >> 8);
  header[at + 3 + name.size()] = 0;
  const uint16_t next = static_cast<uint16_t>(data + size);
  header[252] = static_cast<uint8_t>(next);
  header[253] = static_cast<uint8_t>(next >> 8);
  return data;
}

// Header layout: blocks in use at 32, free chain head at 24 (0 none), next section data at
// 252, section directory from 256 (length byte, name, 2-byte offset; 0 ends it); section
// data from 1024 upwards.
class TEngineTestHeaderAccess : public TkrBaseFileHeaderAccess {
  RTL_CLASS_META(TEngineTestHeaderAccess, TkrBaseFileHeaderAccess, TkrFileHeaderAccessClassInfo)
 public:
  using TkrBaseFileHeaderAccess::TkrBaseFileHeaderAccess;

  uint8_t* AllocateBlock(TkrBaseTransaction* t, int32_t, TkrBlockReleaser& releaser) override {
    TkrBufferManager& bm = *File->BufferManager;
    uint32_t n = GetDWord(Header + 24);
    uint8_t* block;
    if (n != 0) {
      block = bm.AccessBlockEx(*File, t, n, true, releaser);
      PutDWord(Header + 24, GetDWord(block + 16));
    } else {
      n = GetDWord(Header + 32);
      PutDWord(Header + 32, n + 1);
      File->TransactionBlockCount = n + 1;
      block = bm.AccessBlock(*File, t, n, releaser);
    }
    std::memset(block, 0, File->UsableBytes);
    PutDWord(block + 4, n);
    return block;
  }
  void FreeBlock(TkrBaseTransaction*, uint8_t* block) override {
    std::memcpy(block, "DEAD", 4);
    PutDWord(block + 16, GetDWord(Header + 24));
    PutDWord(Header + 24, GetDWord(block + 4));
  }
  uint16_t HeaderSection(std::string_view name, uint16_t size, bool create, bool) override {
    return TestHeaderSection(Header, name, size, create);
  }
};

class TEngineTestHeaderFactory : public TkrBaseFileHeaderAccessFactory {
  RTL_CLASS_META(TEngineTestHeaderFactory, TkrBaseFileHeaderAccessFactory,
                 TkrFileHeaderAccessFactoryClassInfo)
 public:
  TEngineTestHeaderFactory(TkrHeaderSignature signature, TkrBaseFile& file, uint8_t* header)
      : TkrBaseFileHeaderAccessFactory(signature, file, header) {
    if (signature != 0) {
      std::memset(header, 0, file.BlockSize());
      PutDWord(header, kEngineTestSignature);
      header[16] = file.BlockSizeCode;
      PutDWord(header + 32, 1);
      header[72] = static_cast<uint8_t>(file.StreamEngineName.size());
      std::memcpy(header + 73, file.StreamEngineName.data(), file.StreamEngineName.size());
      file.CommittedBlockCount = file.TransactionBlockCount = 1;
    } else {
      file.BlockSizeCode = header[16];
      file.StreamEngineName.assign(reinterpret_cast<const char*>(header + 73), header[72]);
    }
    file.UsableBytes = file.BlockSize();
  }
  static const TkrFileHeaderAccessClassInfo* HeaderAccessClass() {
    return TEngineTestHeaderAccess::StaticClassInfo();
  }
};

// Registers the test format unless "KR!2" is registered already.
class TEngineFormatScope {
 public:
  TEngineFormatScope() {
    try {
      krRegisterHeaderAccessFactory(TEngineTestHeaderFactory::StaticClassInfo(),
                                    kEngineTestSignature);
      registered_ = true;
    } catch (const rtl::Exception&) {
    }
  }
  ~TEngineFormatScope() {
    if (registered_) krUnregisterHeaderAccessFactory(TEngineTestHeaderFactory::StaticClassInfo());
  }

 private:
  bool registered_ = false;
};

// One table file with its main block access.
class TEngineTestTable {
 public:
  TEngineTestTable(TkrBufferManager& bm, const std::string& path, bool create) : bm_(bm) {
    File = TkrBaseFile::CreateForPath(path, true, &bm);
    File->FileName = os::ExpandFileName(path);
    File->Folder = os::ExtractFilePath(File->FileName);
    File->BufferManager = &bm;
    File->StreamEngineName = std::string(krDefaultEngineName);
    File->Open(2, 0, false, create);
    if (create) {
      auto t = NewTransaction(bm);
      File->SetHeaderFormatSignature(t.get(), nullptr, kEngineTestSignature);
      bm.Commit(t.get(), nullptr, false);
    } else {
      TkrBlockGuard header;
      header.Data = bm.AccessHeaderBlock(*File, nullptr, nullptr, false, header.Releaser);
    }
    Access = rtl::MakeOwned<TkrBlockAccess>(File.get(), 0, "people", nullptr);
  }
  ~TEngineTestTable() {
    Access.reset();
    bm_.ReleaseFileBlocks(*File);
    if (File->IsOpen()) File->Close();
  }

  rtl::Owned<TkrBaseFile> File;
  rtl::Owned<TkrBlockAccess> Access;

 private:
  TkrBufferManager& bm_;
};

}  // namespace krtest
