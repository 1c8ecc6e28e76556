#include "engine/storage/krsrBufferManager.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllComponents.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr int32_t kErrBlockCheck = 8962;
constexpr int32_t kErrNoHeaderFormats = 15414;
constexpr int32_t kErrNewerVersion = 15415;
constexpr int32_t kErrNotKarviFile = 9992;
constexpr int32_t kErrUnknownHeaderFormat = 15504;

uint32_t ReadDWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Header formats by signature ----

struct TFormatEntry {
  TkrHeaderSignature signature;
  TkrFileHeaderAccessFactoryClass factoryClass;
};

struct TFormats {
  std::mutex lock;
  std::vector<TFormatEntry> entries;  // sorted by the signature's text
};

TFormats& Formats() {
  static TFormats formats;
  return formats;
}

// The class of the signature; found is false when none is registered, empty when the
// registry holds no format at all.
TkrFileHeaderAccessFactoryClass FindFormat(TkrHeaderSignature signature, bool& empty) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  empty = f.entries.empty();
  for (const TFormatEntry& e : f.entries)
    if (e.signature == signature) return e.factoryClass;
  return nullptr;
}

// A pooled buffer per thread for block images.
uint8_t* BlockBuffer() {
  thread_local std::vector<uint8_t> buffer(krMaxBlockSize);
  return buffer.data();
}

}  // namespace

std::string krHeaderSignatureText(TkrHeaderSignature signature) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i)
    text[static_cast<size_t>(i)] = static_cast<char>(signature >> (8 * i));
  return text;
}

TkrHeaderSignature krReadHeaderSignature(const uint8_t* block) {
  return ReadDWord(block);
}

// ---- TkrBaseFileHeaderAccessFactory ------------------------------------------------------

void TkrBaseFileHeaderAccessFactory::VerifyBlockOwner(const uint8_t* block, uint32_t blockNumber,
                                                      int32_t ownerID) {
  const uint32_t found = ReadDWord(block + 4);
  if (found == blockNumber || (found == 0 && ownerID == 0)) return;
  throw EkrFileHeaderAccessException(
      kErrBlockCheck, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

void TkrBaseFileHeaderAccessFactory::VerifyBlock(const uint8_t* block, uint32_t blockNumber) {
  const uint32_t found = ReadDWord(block + 4);
  if (found == blockNumber) return;
  throw EkrFileHeaderAccessException(
      kErrBlockCheck, "Block %d is identified as block %d in the block header in file \"%s\"",
      {blockNumber, found, File->FileName});
}

uint32_t TkrBaseFileHeaderAccessFactory::HeaderBlockCount(const uint8_t* header) {
  return ReadDWord(header + 32);
}

rtl::Owned<TkrBaseFileHeaderAccessFactory> TkrBaseFileHeaderAccessFactory::CreateForSignature(
    TkrHeaderSignature signature, uint8_t* header, TkrBaseFile& file) {
  if (signature == 0) signature = ReadDWord(header);
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(signature, empty);
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls)
    throw EkrFileHeaderAccessException(
        kErrNotKarviFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
        {file.FileName});
  return cls->Create(signature, file, header);
}

uint32_t TkrBaseFileHeaderAccessFactory::TrailerSizeForSignature(TkrHeaderSignature signature) {
  bool empty = false;
  const TkrFileHeaderAccessFactoryClass cls = FindFormat(signature, empty);
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(kErrUnknownHeaderFormat);
  return cls->BlockTrailerSize();
}

void TkrBaseFileHeaderAccessFactory::ValidateDictionary(const TkrDataDictionary& dictionary,
                                                        uint8_t level) {
  const std::string& text = dictionary.HeaderFormatSignature();
  const bool fourBytes = text.size() == 4;
  bool empty = false;
  TkrFileHeaderAccessFactoryClass cls =
      FindFormat(fourBytes ? ReadDWord(reinterpret_cast<const uint8_t*>(text.data())) : 0, empty);
  if (!fourBytes) cls = nullptr;
  if (empty) throw EkrFileHeaderAccessException(kErrNoHeaderFormats);
  if (!cls) throw EkrFileHeaderAccessException(kErrUnknownHeaderFormat);
  TkrBaseEncryptionEngine::KeyAreaSizeByName(dictionary.EncryptionEngineName(), level);
  cls->CheckCreate(dictionary, false);
}

void krRegisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass,
                                   TkrHeaderSignature signature) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  const std::string text = krHeaderSignatureText(signature);
  auto at = std::lower_bound(f.entries.begin(), f.entries.end(), text,
                             [](const TFormatEntry& e, const std::string& t) {
                               return krHeaderSignatureText(e.signature) < t;
                             });
  if (at != f.entries.end() && at->signature == signature) rtl::RaiseDuplicateName();
  f.entries.insert(at, TFormatEntry{signature, factoryClass});
}

void krUnregisterHeaderAccessFactory(TkrFileHeaderAccessFactoryClass factoryClass) {
  TFormats& f = Formats();
  std::lock_guard<std::mutex> lock(f.lock);
  std::erase_if(f.entries, [&](const TFormatEntry& e) { return e.factoryClass == factoryClass; });
}

// ---- TkrBaseFile -----------------------------------------------------------------------------

std::atomic<TkrFileClass> TkrBaseFile::DefaultFileInfoClass{nullptr};
std::atomic<TkrFileClass> TkrBaseFile::TableFileInfoClass{nullptr};

TkrBaseFile::~TkrBaseFile() = default;

rtl::Owned<TkrBaseFile> TkrBaseFile::CreateForPath(std::string_view path, bool isTable,
                                                   TkrBufferManager* bufferManager) {
  TkrFileClass cls = isTable ? TableFileInfoClass.load() : nullptr;
  if (!cls) cls = DefaultFileInfoClass.load();
  if (!cls)
    rtl::AssertFailed(
        "krsrBufferManager",
        isTable ? "TableFileInfoClass not defined" : "DefaultFileInfoClass not defined", __LINE__);
  rtl::Owned<TkrBaseFile> file = cls->Create();
  const std::string expanded = os::ExpandFileName(rtl::Trim(path));
  file->FileName = expanded;
  file->Folder = os::ExtractFilePath(expanded);
  file->BufferManager = bufferManager;
  return file;
}

void TkrBaseFile::ExpandPath(std::string_view name, std::string& path) {
  const std::string trimmed = rtl::Trim(name);
  if (os::IsAbsolutePath(trimmed)) {
    path = trimmed;
    return;
  }
  std::string folder = os::ExpandFileName(Folder.empty() ? std::string(".") : Folder);
  if (os::DirectoryExists(folder)) folder = os::ResolveFileNameCase(folder);
  path = os::PathJoin(os::IncludeTrailingPathDelimiter(folder), trimmed);
}

uint64_t TkrBaseFile::GetSizeDirect() {
  rtl::AssertFailed("krsrBufferManager", "GetSizeDirect is abstract", __LINE__);
}

uint64_t TkrBaseFile::MaxFileSize() {
  return krMaxFileSizeForPath(FileName);
}

void TkrBaseFile::ReadBlockData(uint32_t size, void* buffer, uint64_t position) {
  ReadExactAt(size, buffer, position);
  if (EncryptionEngine && position != 0)
    EncryptionEngine->DecryptBlock(static_cast<uint8_t*>(buffer), size);
}

void TkrBaseFile::WriteBlockData(uint32_t size, const void* data, uint64_t position) {
  if (EncryptionEngine && position != 0) {
    RTL_ASSERT("krsrBufferManager", size <= krMaxBlockSize);
    uint8_t* image = BlockBuffer();
    EncryptionEngine->EncryptBlock(static_cast<const uint8_t*>(data), image, size, position);
    WriteExactAt(size, image, position);
  } else {
    WriteExactAt(size, data, position);
  }
}

uint32_t TkrBaseFile::PhysicalBlockCount() {
  const uint64_t blocks = GetSizeDirect() >> BlockShift();
  return blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
}

int32_t TkrBaseFile::ScanBlocks(void* context, TkrScanBlocksCallback callback, void* data) {
  const uint32_t count = PhysicalBlockCount();
  const uint32_t size = BlockSize();
  std::vector<uint8_t> buffer(size);
  int32_t result = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint8_t* block = buffer.data();
    try {
      ReadBlockData(size, buffer.data(), uint64_t{n} << BlockShift());
    } catch (const rtl::Exception&) {
      block = nullptr;
    }
    if (callback) {
      result = callback(data, context, n, block);
      if (result == 1) break;
    }
  }
  return result;
}

void TkrBaseFile::OpenHeader(const rtl::TStringList* passwords) {
  std::vector<uint8_t> header(krMaxBlockSize);
  ReadExactAt(4096, header.data(), 0);
  HeaderFormatSignature = ReadDWord(header.data());
  rtl::Owned<TkrBaseFileHeaderAccessFactory> factory =
      TkrBaseFileHeaderAccessFactory::CreateForSignature(HeaderFormatSignature, header.data(),
                                                         *this);
  if (BlockSizeCode > krMaxFileBlockSizeCode)
    throw EkrBaseFileException(
        kErrNotKarviFile, "\"%s\" is not a KarviDB formatted file, or its file header is corrupt",
        {FileName});
  if (BlockSizeCode != 0) ReadExactAt(BlockSize(), header.data(), 0);
  if (EngineVersion > krEngineVersion)
    throw EkrBaseFileException(kErrNewerVersion,
                               "Table \"%s\" was created with version %5.4f of KarviDB, which is "
                               "newer than this server's version (%5.4f).",
                               {FileName, EngineVersion / 10000.0, krEngineVersion / 10000.0});
  const uint64_t blocks = MaxFileSize() >> BlockShift();
  MaxBlockCount = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TkrBaseEncryptionEngine::CreateByName(
        EncryptionEngineName, passwords, factory->KeyArea(header.data()), false, EncryptionLevel);
  else
    EncryptionEngine.reset();
  HeaderFactory = std::move(factory);
}

uint64_t krMaxFileSizeForPath(std::string_view path) {
  return os::GetMaxFileSize(path);
}

}  // namespace kr
