/*
 * Chooses the registered BLOB engine class for a table's descriptor and supplies what the engines
 * share. A derived engine hands BLOBs whose bytes lie elsewhere to ExternalBlobLength and
 * ExternalBlobRead, which ask it for a file name first and for a link second. A file is opened for
 * that one call and closed again, while a link goes to the callback passed in. Open, read and
 * close failures of external files come back as result codes, whereas bad descriptors and refused
 * writes are raised as exceptions.
 */
#include "engine/storage/krsrBlobEngineBase.h"

#include <algorithm>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/storage/krsrFileImplWin32.h"
#include "platform/os/Paths.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrBlobEngineBase";

// Runs f, turning the external file's open, read and close failures into file-BLOB codes.
template <class F>
int32_t FileBlobCall(F&& f) {
  // The error code alone decides the result, not the step that failed, so f may open, read and
  // close in one body. For example, krErrReadFailure raised anywhere in f comes back as
  // krErrFileBlobRead. The bare throw passes on the same exception object with its own class.
  try {
    f();
    return 0;
  } catch (const EkrBaseException& e) {
    switch (e.ErrorCode()) {
      case krErrCannotAccessFile:
        return krErrFileBlobOpen;
      case krErrReadFailure:
        return krErrFileBlobRead;
      case krErrCloseFile:
        return krErrFileBlobClose;
      default:
        throw;
    }
  }
}

// Whether a file BLOB's name stays in its table's folder: a relative name whose ".." never
// climbs above the folder. An absolute name, or one with a drive, names a file elsewhere:
// a table, which anybody may hand over, makes the engine read no file outside its folder.
bool StaysInFolder(std::string_view name) {
  if (name.empty() || os::IsAbsolutePath(name)) return false;
  // On Windows a name like "C:x.txt" is relative to the current folder of that drive, so it needs
  // a test of its own besides the one for absolute paths.
  if (name.size() >= 2 && name[1] == ':') return false;
  int32_t depth = 0;
  size_t start = 0;
  // The bound is inclusive so that a name ending in a separator gives one last empty part, which
  // changes nothing. After the last part, start becomes size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // Depth is tested at every step, not just at the end: "a/../b" goes 1, 0, 1 and passes,
      // while "../a" would end at 0 but is refused at -1.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The external file of a file BLOB, opened for reading and closed at the end. Only a plain
// file inside the table's folder opens (9221 otherwise: the platform's open refuses pipes,
// devices and folders).
class TExternalFile {
 public:
  // The name is trimmed before the check, so the text checked is the text that gets expanded. A
  // refused name carries the same code as a file that cannot be accessed, which FileBlobCall turns
  // into krErrFileBlobOpen. If Open raises, the destructor does not run, and file_ alone frees the
  // file object.
  TExternalFile(TkrBaseFile& table, std::string_view fileName) {
    const std::string name = rtl::Trim(fileName);
    if (!StaysInFolder(name))
      throw EkrBaseBlobEngineException(
          krErrCannotAccessFile, "The file BLOB's file \"%s\" lies outside the table's folder",
          {name});
    std::string path;
    table.ExpandPath(name, path);
    file_ = TkrBaseFile::CreateForPath(path, false, nullptr);
    file_->FileName = path;
    file_->Open(0, 1, false, false);
  }
  // Covers the paths left by an exception. A close failure is swallowed because an exception
  // leaving a destructor would end the program; callers that need to know of it call Close
  // themselves first.
  ~TExternalFile() {
    if (file_ && file_->IsOpen()) {
      try {
        file_->Close();
      } catch (...) {
      }
    }
  }
  TkrBaseFile& File() { return *file_; }
  // Closes with the close failure raised.
  void Close() { file_->Close(); }

 private:
  rtl::Owned<TkrBaseFile> file_;
};

}  // namespace

TkrBaseBlobEngine* TkrBlobEngineClassInfo::Create(const TkrBaseBlobDescriptor* descriptor,
                                                  TkrBlockAccesses accesses,
                                                  TkrBaseTransaction* transaction) const {
  // The metaclass constructor leaves create null for a class that is still abstract, so such a
  // class can be registered and named but not instantiated.
  if (!create)
    rtl::AssertFailed(kUnit, std::string("Abstract BLOB engine class ") + ClassName(), __LINE__);
  return create(descriptor, accesses, transaction);
}

// The base initializer runs before the assertion in the body, hence its own test for a null
// descriptor. blockAccess_ stays null until the file number has been checked against the span,
// where an empty entry counts as invalid too.
TkrBaseBlobEngine::TkrBaseBlobEngine(const TkrBaseBlobDescriptor* descriptor,
                                     TkrBlockAccesses accesses, TkrBaseTransaction*)
    : TkrBaseSubEngine(descriptor ? descriptor->ID() : 0), blockAccess_(nullptr) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  const int32_t fileNumber = descriptor->FileNumber();
  if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= accesses.size() ||
      !accesses[static_cast<size_t>(fileNumber)])
    throw EkrBaseBlobEngineException(krErrInvalidDescriptor, "Invalid file number: %d",
                                     {fileNumber});
  blockAccess_ = accesses[static_cast<size_t>(fileNumber)];
}

TkrSubEngineRegistry& TkrBaseBlobEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseBlobEngine::ValidateDictionary(const TkrBaseTableDescriptor& dictionary) {
  ValidateBlobDescriptor(dictionary.BlobDescriptor());
}

// Needs a descriptor that is not null; ValidateBlobDescriptor and CreateForDescriptor return
// before calling it when there is none.
TkrBlobEngineClass TkrBaseBlobEngine::EngineClassFor(const TkrBaseBlobDescriptor* descriptor) {
  const std::string& name = descriptor->BlobEngineName();
  const TkrBlobEngineClass cls = StaticClassInfo()->FindEngineClassAs<TkrBlobEngineClassInfo>(name);
  if (!cls) krRaiseUnknownEngine(EkrBaseBlobEngineException::StaticClassInfo(), "BLOB", name);
  return cls;
}

void TkrBaseBlobEngine::ValidateBlobDescriptor(const TkrBaseBlobDescriptor* descriptor) {
  if (!descriptor) return;
  EngineClassFor(descriptor)->ValidateDescriptor(descriptor);
}

TkrBaseBlobEngine* TkrBaseBlobEngine::CreateForDescriptor(const TkrBaseBlobDescriptor* descriptor,
                                                          TkrBlockAccesses accesses,
                                                          TkrBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  return EngineClassFor(descriptor)->Create(descriptor, accesses, transaction);
}

TkrBaseBlobEngine* TkrBaseBlobEngine::CreateForDictionary(const TkrBaseTableDescriptor& dictionary,
                                                          TkrBlockAccesses accesses,
                                                          TkrBaseTransaction* transaction) {
  return CreateForDescriptor(dictionary.BlobDescriptor(), accesses, transaction);
}

// The BLOB is created first because the write needs the number that BlobCreate puts into blobNr.
void TkrBaseBlobEngine::BlobCreateWith(TkrBaseTransaction* transaction, const void* data,
                                       uint32_t length, TkrBlobNr& blobNr) {
  BlobCreate(transaction, blobNr);
  BlobWrite(transaction, 0, blobNr, length, data);
}

int32_t TkrBaseBlobEngine::ReadFileBlob(std::string_view fileName, uint32_t offset, uint32_t length,
                                        rtl::TStream& stream) {
  // The external file lives inside the lambda, so opening and closing it both happen under
  // FileBlobCall's translation.
  return FileBlobCall([&] {
    TExternalFile external(*blockAccess_->File, fileName);
    TkrBaseFile& file = external.File();
    const uint64_t size = file.GetSize();
    // An offset at or past the end writes nothing and still answers 0. The test also keeps the
    // unsigned size - offset from wrapping.
    if (offset < size) {
      uint64_t remaining = std::min<uint64_t>(length, size - offset);
      uint64_t position = offset;
      // With a size of 100000, offset 30000 and length 200000, remaining is 70000 and the buffer
      // 65536 bytes, so the loop reads 65536 and then 4464. A length of 0 gives an empty buffer
      // and no pass through the loop.
      std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(remaining, 65536)));
      while (remaining > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(remaining, buffer.size()));
        const uint32_t got = file.ReadAt(chunk, buffer.data(), position);
        // Without this exit, remaining would never shrink and the loop would not end. The bytes
        // already written stay in the stream and the result is still 0.
        if (got == 0) break;  // the file became shorter
        stream.WriteBuffer(buffer.data(), got);
        position += got;
        remaining -= got;
      }
    }
    // Closed explicitly so that a failure becomes krErrFileBlobClose; the destructor would hide
    // it.
    external.Close();
  });
}

int32_t TkrBaseBlobEngine::FileBlobSize(std::string_view fileName, uint32_t& size) {
  size = 0;
  // Kept in 64 bits until checked: 4294967295 still fits in size, while 4294967296 answers
  // krErrBlobTooLarge. On a failure size stays 0.
  uint64_t fileSize = 0;
  const int32_t result = FileBlobCall([&] {
    TExternalFile external(*blockAccess_->File, fileName);
    fileSize = external.File().GetSize();
    external.Close();
  });
  if (result != 0) return result;
  if (fileSize > UINT32_MAX) return krErrBlobTooLarge;
  size = static_cast<uint32_t>(fileSize);
  return 0;
}

// Meant for file and link BLOBs only: what BlobGetLink returns is not tested, so the caller must
// have ruled out an ordinary BLOB. The name variable serves both questions, holding first the file
// name and then the table name.
int32_t TkrBaseBlobEngine::ExternalBlobLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                              uint32_t& length,
                                              const TkrLinkedBlobLengthEvent& linkLength) {
  std::string name;
  TkrBlobNr target = 0;
  if (BlobGetFileName(transaction, name, blobNr)) return FileBlobSize(name, length);
  BlobGetLink(transaction, name, blobNr, target);
  if (!linkLength.Assigned()) return krErrCapabilityNotSupported;
  return linkLength(name, length, target);
}

int32_t TkrBaseBlobEngine::BlobReadWhole(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                         const TkrLinkedBlobLengthEvent& linkLength,
                                         const TkrLinkedBlobReadEvent& linkRead,
                                         rtl::TStream& stream, uint32_t& length) {
  // A failed measurement returns before the stream is touched, and an empty BLOB ends here without
  // a call to BlobRead.
  if (const int32_t rc = BlobGetLength(transaction, length, blobNr, linkLength)) return rc;
  return length == 0 ? 0 : BlobRead(transaction, 0, blobNr, length, linkRead, stream);
}

int32_t TkrBaseBlobEngine::ExternalBlobRead(TkrBaseTransaction* transaction, TkrBlobNr blobNr,
                                            uint32_t offset, uint32_t length,
                                            const TkrLinkedBlobReadEvent& linkRead,
                                            rtl::TStream& stream) {
  std::string name;
  TkrBlobNr target = 0;
  // A file BLOB never needs the callback, so it can be read even when linkRead is unassigned. For
  // a link, the offset and length pass on unchanged and apply to the target BLOB.
  if (BlobGetFileName(transaction, name, blobNr)) return ReadFileBlob(name, offset, length, stream);
  BlobGetLink(transaction, name, blobNr, target);
  if (!linkRead.Assigned()) return krErrCapabilityNotSupported;
  return linkRead(name, offset, target, length, stream);
}

namespace {

// The exception is created through the metaclass handed in, so each engine raises its own
// exception class while the code and wording stay common to the family.
[[noreturn]] void Raise(TkrExceptionClass exceptionClass, int32_t code, std::string_view format,
                        rtl::ArrayOfConst args) {
  exceptionClass->createMsg(code, rtl::Format(format, args))->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

}  // namespace

void TkrBaseBlobEngine::RaiseReadOnly(TkrExceptionClass exceptionClass, TkrBlobNr blobNr,
                                      uint8_t kind) const {
  // A kind other than krBlobKindFile gets the link wording, so call this only for file and link
  // BLOBs.
  Raise(exceptionClass, krErrReadOnlyField,
        kind == krBlobKindFile ? "Cannot write to a file BLOB [%s, (%d)]"
                               : "Cannot write to a link BLOB [%s, (%d)]",
        {blockAccess_->FileName(), blobNr});
}

void TkrBaseBlobEngine::RaiseOffsetBeyondLength(TkrExceptionClass exceptionClass, TkrBlobNr blobNr,
                                                uint32_t offset, uint32_t length) const {
  Raise(exceptionClass, krErrBlobInvalidOffset,
        "Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {blockAccess_->FileName(), blobNr, offset, length});
}

void TkrBaseBlobEngine::RaiseTruncateBeyondLength(TkrExceptionClass exceptionClass,
                                                  TkrBlobNr blobNr, uint32_t newLength,
                                                  uint32_t length) const {
  Raise(exceptionClass, krErrBlobInvalidLength,
        "Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {blockAccess_->FileName(), blobNr, newLength, length});
}

// Adds the family itself to the family list; the engine classes are looked up separately, in
// EngineRegistry.
void krsrBlobEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseBlobEngine::StaticClassInfo());
}

void krsrBlobEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseBlobEngine::StaticClassInfo());
}

}  // namespace kr
