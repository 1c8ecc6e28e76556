/*
 * Describes how a table is stored: its files, stream, heaps, record compression, records, BLOBs
 * and auto-increment, as dictionary items that can be edited, checked, compared and streamed.
 * Setters call BeforeChange ahead of the assignment, and CheckValid may fill in a missing default
 * child before checking it. A stream holds the parent class's part first, then this class's
 * version number and fields, so each ReadFromReader must mirror its WriteToWriter in order.
 * Record, BLOB and auto-increment items refer to a file by its position in the files descriptor,
 * whose Clear can announce removals so that those items may refuse them or adjust their number.
 */
#include "engine/dictionary/krsdStorageDescriptors.h"

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// File-number handling shared by the record, BLOB and auto-inc descriptors.
void CheckFileNumber(const TkrDictionaryItem& item, int32_t number) {
  // With no files descriptor to ask, any number passes. Otherwise the number must be an index into
  // its list: with two files, 0 and 1 pass, while 2 and -1 raise.
  if (auto* files = item.Related<TkrFilesDescriptor>()) {
    if (number < 0 || number >= files->FileCount())
      item.RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid file number: %d", {number});
  }
}

// Refuses the removal of the file an engine still uses.
void CheckFileNotRemoved(const TkrDictionaryItem& item, int32_t fileNumber, int32_t oldNumber,
                         int32_t newNumber, std::string_view engineKind) {
  // A negative new number means that the file goes away; any other is only a move. With fileNumber
  // 2, the pair 2 and -1 raises, while 2 and 1 passes, and so does 3 and -1, because that is not
  // the file in use.
  if (oldNumber == fileNumber && newNumber < 0) {
    // The engine kind becomes part of the format string, so it must not contain a percent sign.
    // The %d stays in place for the file number.
    const std::string fmt = "Cannot remove file %d because it is still referenced by a " +
                            std::string(engineKind) + " engine";
    item.RaiseErrorFmt(krErrObjectInUse, fmt, {fileNumber});
  }
}

// The engine name, and from the second version on the file number, of an engine base.
void WriteEnginePart(TkrWriter& writer, int32_t targetVersion, const std::string& engineName,
                     int32_t fileNumber) {
  // Version 1 has no place for the file number, so a target below krMinVersion2Dictionary gets the
  // name alone. The record and BLOB readers take the extra integer only when they see version 2,
  // so the version and the fields written must change together.
  const int32_t version = targetVersion < krMinVersion2Dictionary ? 1 : 2;
  writer.WriteInteger(version);
  writer.WriteString(engineName);
  if (version == 2) writer.WriteInteger(fileNumber);
}

}  // namespace

// Tries the sizes for the indexes 0 to 4 and needs an exact match; a size in between is not
// rounded. The result is -1 when none matches, which a caller must test before narrowing it to
// uint8_t.
int32_t krBlockSizeIndex(int64_t bytes) {
  for (uint8_t i = 0; i <= 4; ++i)
    if (krBlockSizeBytes(i) == bytes) return i;
  return -1;
}

// ---- TkrFileDescriptor ------------------------------------------------------------------

TkrDescriptorRegistry& TkrFileDescriptor::Registry() {
  // The local static is built on the first call and shared from then on, so the registry is ready
  // whenever a class is registered, whatever the order of static initialization. The other
  // Registry methods below work the same way, each with a registry of its own.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFileDescriptor::TkrFileDescriptor(rtl::TPersistent* owner, std::string_view extension)
    : TkrDictionaryItem(owner), extension_(extension) {}

void TkrFileDescriptor::SetDescription(std::string_view description) {
  BeforeChange();
  description_ = description;
}

// Takes an index from 0 to 4, not a byte count. An unchanged index returns without calling
// BeforeChange, and a bad index raises before that call, so BeforeChange runs only when the value
// is about to change.
void TkrFileDescriptor::SetBlockSize(uint8_t index) {
  if (index == blockSize_) return;
  if (index > 4)
    RaiseErrorFmt(krErrInvalidDescriptor, "%d is not a valid BlockSize", {int32_t{index}});
  BeforeChange();
  blockSize_ = index;
}

void TkrFileDescriptor::SetBlockSizeBytes(int64_t bytes) {
  const int32_t index = krBlockSizeIndex(bytes);
  // This test must come before the cast below, which would turn -1 into 255.
  if (index < 0) RaiseErrorFmt(krErrInvalidDescriptor, "%d is not a valid BlockSize", {bytes});
  SetBlockSize(static_cast<uint8_t>(index));
}

// Converts the index through the dictionary's own BlockSizeToBytes, so the result depends on the
// dictionary as well as on the file. The file must have a TkrDataDictionary among its parents,
// because the pointer is used directly.
int32_t TkrFileDescriptor::GetDictionaryBlockSize() const {
  auto* dictionary =
      static_cast<TkrDataDictionary*>(GetParentOfClass(TkrDataDictionary::StaticClassInfo()));
  return dictionary->BlockSizeToBytes(blockSize_);
}

void TkrFileDescriptor::SetInitialBlocks(uint32_t blocks) {
  BeforeChange();
  initialBlocks_ = blocks;
}

void TkrFileDescriptor::SetGrowBlocks(uint32_t blocks) {
  BeforeChange();
  growBlocks_ = blocks;
}

// The rule depends on number_: file 0 must have an empty extension, and a later file needs one for
// which krValidateIdentifier returns 0. number_ must therefore be right before this call;
// TkrFilesDescriptor::CheckValid renumbers the files first.
void TkrFileDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  const bool valid =
      number_ == 0 ? extension_.empty()
                   : krValidateIdentifier(extension_, krErrInvalidFileExtension, false, true) == 0;
  if (!valid)
    RaiseErrorFmt(krErrInvalidFileExtension, "Invalid file extension: \"%s\"", {extension_});
}

// number_ takes no part in the comparison; the files list already compares files position by
// position. Extension and description must match in letter case too, whereas the uniqueness test
// of the list ignores case.
bool TkrFileDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFileDescriptor*>(other);
  return extension_ == o->extension_ && description_ == o->description_ &&
         blockSize_ == o->blockSize_ && initialBlocks_ == o->initialBlocks_ &&
         growBlocks_ == o->growBlocks_;
}

// The extension is not part of this data. TkrFilesDescriptor writes it ahead of the file's own
// part, because the reader needs it to create the file.
void TkrFileDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(description_);
  // The size goes out in bytes, not as the index, and SetBlockSizeBytes maps it back on reading.
  writer.WriteInteger(GetBlockSizeBytes());
  // The unsigned counts pass through a signed integer and are cast back on reading, so large
  // values survive: 3000000000 is written as -1294967296 and becomes 3000000000 again.
  writer.WriteInteger(static_cast<int32_t>(initialBlocks_));
  writer.WriteInteger(static_cast<int32_t>(growBlocks_));
}

// Reads through the setters, so a block size that matches none of the known sizes raises here and
// is not stored.
void TkrFileDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetDescription(reader.ReadString());
  SetBlockSizeBytes(reader.ReadInteger());
  SetInitialBlocks(static_cast<uint32_t>(reader.ReadInteger()));
  SetGrowBlocks(static_cast<uint32_t>(reader.ReadInteger()));
}

// ---- TkrFilesDescriptor -----------------------------------------------------------------

TkrDescriptorRegistry& TkrFilesDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFilesDescriptor::TkrFilesDescriptor(rtl::TPersistent* dictionary)
    : TkrDictionaryItem(dictionary) {}

TkrFilesDescriptor::~TkrFilesDescriptor() {
  FreeFiles();
}

void TkrFilesDescriptor::FreeFiles() {
  krFreeItems(files_);
}

// Appends a file and returns it; the list keeps ownership. All checks come before Create, so a
// refused extension or block size leaves neither a stray object nor a changed list. The first file
// must have an empty extension, and a null class selects TkrFileDescriptor.
TkrFileDescriptor* TkrFilesDescriptor::AddFile(std::string_view extension, uint8_t blockSizeIndex,
                                               std::string_view description,
                                               TkrFileDescriptorClass cls) {
  BeforeChange();
  const bool valid =
      files_.empty() ? extension.empty()
                     : krValidateIdentifier(extension, krErrInvalidFileExtension, false, true) == 0;
  if (!valid)
    RaiseErrorFmt(krErrInvalidFileExtension, "Invalid file extension: \"%s\"", {extension});
  if (FileIndexByExtension(extension) >= 0)
    RaiseErrorFmt(krErrNameNotUnique, "Duplicated file extension: \"%s\"", {extension});
  if (blockSizeIndex > 4)
    RaiseErrorFmt(krErrInvalidDescriptor, "%d is not a valid BlockSize", {int32_t{blockSizeIndex}});
  if (!cls) cls = TkrFileDescriptor::StaticClassInfo();
  TkrFileDescriptor* file = cls->Create(this, extension);
  // These members are set directly: the block size was checked above, and the setters would call
  // BeforeChange again for a file that is not in the list yet.
  file->description_ = description;
  file->blockSize_ = blockSizeIndex;
  files_.push_back(file);
  // The count already includes the new file, so the third file gets number 2.
  file->number_ = FileCount() - 1;
  return file;
}

// Letter case is ignored, so "dat" finds a file with the extension "DAT". The result is -1 when
// there is none.
int32_t TkrFilesDescriptor::FileIndexByExtension(std::string_view extension) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (rtl::SameText(files_[i]->Extension(), extension)) return static_cast<int32_t>(i);
  return -1;
}

// With notify, the removal runs in two rounds, from the highest number down: for three files 2, 1
// and 0, each with the new number -1. The first round comes while the files still exist, so a
// subscriber that raises stops the call before anything is freed. Without notify, no subscriber
// hears of the removal and the file numbers held elsewhere stay as they are.
void TkrFilesDescriptor::Clear(bool notify) {
  BeforeChange();
  if (notify)
    for (int32_t n = FileCount() - 1; n >= 0; --n)
      NotifySubscribers(TkrNumberKind::File, true, n, -1);
  // The count must be saved before FreeFiles, since the second round still needs the old numbers.
  const int32_t count = FileCount();
  FreeFiles();
  if (notify)
    for (int32_t n = count - 1; n >= 0; --n) NotifySubscribers(TkrNumberKind::File, false, n, -1);
}

// Requires at least one file and unique extensions. It also repairs the numbering, so it can
// change the files.
void TkrFilesDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  if (files_.empty())
    RaiseError(krErrInvalidRecordStructure, "FilesDescriptor requires a minimum of one file");
  // Compares each file with the earlier ones only, so every pair is tested once: three files give
  // the pairs 1-0, 2-0 and 2-1.
  for (size_t i = 0; i < files_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(files_[i]->Extension(), files_[j]->Extension()))
        RaiseErrorFmt(krErrNameNotUnique, "Duplicated file extension: \"%s\"",
                      {files_[i]->Extension()});
  for (size_t i = 0; i < files_.size(); ++i) {
    // The number must be set before the file's own CheckValid, which uses it to decide whether the
    // extension has to be empty.
    files_[i]->number_ = static_cast<int32_t>(i);
    files_[i]->CheckValid();
  }
}

// Order matters: the same files in another order are not equal.
bool TkrFilesDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFilesDescriptor*>(other);
  if (files_.size() != o->files_.size()) return false;
  for (size_t i = 0; i < files_.size(); ++i)
    if (!files_[i]->IsEqual(o->files_[i])) return false;
  return true;
}

void TkrFilesDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // Comes before the first write, so that a refused target gets no partial data from this item.
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FileCount());
  for (const TkrFileDescriptor* file : files_) {
    // The class and the extension go ahead of the file's own part, since both are needed to create
    // the object that then reads the rest.
    WriteClass(writer, *file);
    writer.WriteString(file->Extension());
    file->WriteToWriter(writer, targetVersion);
  }
}

void TkrFilesDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t count = reader.ReadInteger();
  // Every item takes at least a byte of the stream.
  CheckRemaining(reader, count);
  // The old files go only after the count has been checked. Subscribers are not told, so an item
  // that uses a file keeps its number while the list is rebuilt.
  Clear(false);
  for (int32_t i = 0; i < count; ++i) {
    TkrFileDescriptorClass cls =
        ReadClass(reader, TkrFileDescriptor::StaticClassInfo(), "FileDescriptor");
    std::string extension = reader.ReadString();
    // The stored extension still has to be read to keep the stream position right, but it is
    // dropped for the first file, because AddFile accepts only an empty one there.
    if (i == 0) extension.clear();
    // Block size 0 and the empty description are placeholders that the file's own part overwrites.
    ReadChild(AddFile(extension, 0, "", cls), reader);
  }
}

// ---- TkrBaseStreamDescriptor ------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseStreamDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

// The section name comes from the creator and is neither streamed nor compared, so whoever creates
// the item on reading has to supply it.
TkrBaseStreamDescriptor::TkrBaseStreamDescriptor(rtl::TPersistent* dictionary,
                                                 std::string_view sectionName)
    : TkrDictionaryItem(dictionary), sectionName_(sectionName) {}

void TkrBaseStreamDescriptor::SetStreamEngineName(std::string_view name) {
  BeforeChange();
  streamEngineName_ = name;
}

// Engine names are compared without regard to letter case, here and in the other descriptors
// below.
bool TkrBaseStreamDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         rtl::SameText(streamEngineName_,
                       static_cast<const TkrBaseStreamDescriptor*>(other)->streamEngineName_);
}

void TkrBaseStreamDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(streamEngineName_);
}

void TkrBaseStreamDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetStreamEngineName(reader.ReadString());
}

// ---- TkrBaseBlockHeapDescriptor ---------------------------------------------------------

TkrDescriptorRegistry& TkrBaseBlockHeapDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseBlockHeapDescriptor::SetBlockHeapEngineName(std::string_view name) {
  BeforeChange();
  blockHeapEngineName_ = name;
}

bool TkrBaseBlockHeapDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         rtl::SameText(blockHeapEngineName_,
                       static_cast<const TkrBaseBlockHeapDescriptor*>(other)->blockHeapEngineName_);
}

void TkrBaseBlockHeapDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(blockHeapEngineName_);
}

void TkrBaseBlockHeapDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetBlockHeapEngineName(reader.ReadString());
}

// ---- TkrBaseHeapDescriptor --------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseHeapDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseHeapDescriptor::~TkrBaseHeapDescriptor() {
  FreeBlockHeap();
}

void TkrBaseHeapDescriptor::FreeBlockHeap() {
  rtl::FreeAndNil(blockHeap_);
}

void TkrBaseHeapDescriptor::SetHeapEngineName(std::string_view name) {
  BeforeChange();
  heapEngineName_ = name;
}

// Replaces the block heap, so a pointer to the earlier one is invalid after this call. A null
// class selects TkrBaseBlockHeapDescriptor.
TkrBaseBlockHeapDescriptor* TkrBaseHeapDescriptor::AddBlockHeapDescriptor(
    TkrBaseBlockHeapDescriptorClass cls) {
  BeforeChange();
  // Freeing also sets the member to null, so if Create raises, the destructor does not free the
  // old object a second time.
  FreeBlockHeap();
  if (!cls) cls = TkrBaseBlockHeapDescriptor::StaticClassInfo();
  blockHeap_ = cls->Create(this);
  return blockHeap_;
}

void TkrBaseHeapDescriptor::RemoveBlockHeapDescriptor() {
  BeforeChange();
  FreeBlockHeap();
}

// A heap needs a block heap to be valid, so a missing one is created here with the default class.
// The check can therefore change the descriptor.
void TkrBaseHeapDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  if (!blockHeap_) AddBlockHeapDescriptor();
  blockHeap_->CheckValid();
}

bool TkrBaseHeapDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseHeapDescriptor*>(other);
  return rtl::SameText(heapEngineName_, o->heapEngineName_) &&
         krItemsEqual(blockHeap_, o->blockHeap_);
}

void TkrBaseHeapDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  // Both versions have the same layout. They differ in what a false flag below means to the
  // reader: a default block heap in version 1, none at all in version 2.
  writer.WriteInteger(targetVersion < krMinVersion2Dictionary ? 1 : 2);
  writer.WriteString(heapEngineName_);
  writer.WriteBoolean(blockHeap_ != nullptr);
  if (blockHeap_) {
    WriteClass(writer, *blockHeap_);
    blockHeap_->WriteToWriter(writer, targetVersion);
  }
}

// Three cases follow from the flag and the version. A true flag brings the class and data of the
// child; false in version 1 creates the default block heap; false in version 2 removes one that is
// already there.
void TkrBaseHeapDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  SetHeapEngineName(reader.ReadString());
  if (ReadBool(reader)) {
    auto cls =
        ReadClass(reader, TkrBaseBlockHeapDescriptor::StaticClassInfo(), "BlockHeapDescriptor");
    ReadChild(AddBlockHeapDescriptor(cls), reader);
  } else if (version == 1) {
    AddBlockHeapDescriptor();
  } else if (blockHeap_) {
    RemoveBlockHeapDescriptor();
  }
}

// ---- TkrBaseRecordCompressionDescriptor -------------------------------------------------

TkrDescriptorRegistry& TkrBaseRecordCompressionDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseRecordCompressionDescriptor::SetCompressionEngineName(std::string_view name) {
  BeforeChange();
  compressionEngineName_ = name;
}

bool TkrBaseRecordCompressionDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         rtl::SameText(
             compressionEngineName_,
             static_cast<const TkrBaseRecordCompressionDescriptor*>(other)->compressionEngineName_);
}

void TkrBaseRecordCompressionDescriptor::WriteToWriter(TkrWriter& writer,
                                                       int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(compressionEngineName_);
}

void TkrBaseRecordCompressionDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetCompressionEngineName(reader.ReadString());
}

// ---- TkrBaseRecordDescriptor ------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseRecordDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseRecordDescriptor::TkrBaseRecordDescriptor(rtl::TPersistent* owner,
                                                 std::string_view sectionName)
    : TkrDictionaryItem(owner), sectionName_(sectionName) {
  // Signs up for file number notices, which FileNumberChanged answers. Without it, fileNumber_
  // would not follow changes in the files list.
  FileNumberNotifyAdd();
}

void TkrBaseRecordDescriptor::SetFileNumber(int32_t number) {
  BeforeChange();
  CheckFileNumber(*this, number);
  fileNumber_ = number;
}

void TkrBaseRecordDescriptor::SetRecordEngineName(std::string_view name) {
  BeforeChange();
  recordEngineName_ = name;
}

// Called twice for a change. The call with before set may only refuse, since another subscriber
// can still stop the change; the number is adjusted in the second call, once the change has
// happened.
void TkrBaseRecordDescriptor::FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) {
  if (before) {
    CheckFileNotRemoved(*this, fileNumber_, oldNumber, newNumber, "record");
    return;
  }
  Renumber(fileNumber_, oldNumber, newNumber);
}

void TkrBaseRecordDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckFileNumber(*this, fileNumber_);
}

bool TkrBaseRecordDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseRecordDescriptor*>(other);
  return fileNumber_ == o->fileNumber_ && rtl::SameText(recordEngineName_, o->recordEngineName_);
}

void TkrBaseRecordDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // The first version of the part has no file number.
  if (fileNumber_ != 0) CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  WriteEnginePart(writer, targetVersion, recordEngineName_, fileNumber_);
}

void TkrBaseRecordDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  // A version 1 part carries no file number, so fileNumber_ then keeps the value it has.
  const int32_t version = ReadVersion(reader, 1, 2);
  SetRecordEngineName(reader.ReadString());
  if (version == 2) {
    // The files may follow in a legacy stream: validation checks the range.
    fileNumber_ = reader.ReadInteger();
  }
}

// ---- TkrHeapRecordDescriptor ------------------------------------------------------------

TkrHeapRecordDescriptor::~TkrHeapRecordDescriptor() {
  FreeCompression();
  FreeHeap();
}

void TkrHeapRecordDescriptor::FreeHeap() {
  rtl::FreeAndNil(heap_);
}
void TkrHeapRecordDescriptor::FreeCompression() {
  rtl::FreeAndNil(compression_);
}

TkrBaseHeapDescriptor* TkrHeapRecordDescriptor::AddHeapDescriptor(TkrBaseHeapDescriptorClass cls) {
  BeforeChange();
  // The old heap is freed before the new one exists, so the two are never held together and
  // earlier pointers to the old heap become invalid.
  FreeHeap();
  if (!cls) cls = TkrBaseHeapDescriptor::StaticClassInfo();
  heap_ = cls->Create(this);
  return heap_;
}

void TkrHeapRecordDescriptor::RemoveHeapDescriptor() {
  BeforeChange();
  FreeHeap();
}

TkrBaseRecordCompressionDescriptor* TkrHeapRecordDescriptor::AddRecordCompression(
    TkrBaseRecordCompressionDescriptorClass cls) {
  BeforeChange();
  FreeCompression();
  if (!cls) cls = TkrBaseRecordCompressionDescriptor::StaticClassInfo();
  compression_ = cls->Create(this);
  return compression_;
}

void TkrHeapRecordDescriptor::RemoveRecordCompression() {
  BeforeChange();
  FreeCompression();
}

// The two children are treated differently: a missing heap is created with the default class,
// while missing compression is valid and stays missing.
void TkrHeapRecordDescriptor::CheckValid() {
  TkrBaseRecordDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
  if (compression_) compression_->CheckValid();
}

bool TkrHeapRecordDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseRecordDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrHeapRecordDescriptor*>(other);
  // Either child may be null, so the pointers go to krItemsEqual and are not dereferenced here.
  return krItemsEqual(heap_, o->heap_) && krItemsEqual(compression_, o->compression_);
}

void TkrHeapRecordDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // The first version of the part has no record compression.
  if (compression_) CheckNewTarget(targetVersion);
  TkrBaseRecordDescriptor::WriteToWriter(writer, targetVersion);
  // Only 1 or 3 is written, though the reader accepts 2 as well. Version 3 adds the compression
  // flag, and the child when there is one, after the heap.
  const int32_t version = targetVersion < krMinVersion2Dictionary ? 1 : 3;
  writer.WriteInteger(version);
  writer.WriteBoolean(heap_ != nullptr);
  if (heap_) {
    WriteClass(writer, *heap_);
    heap_->WriteToWriter(writer, targetVersion);
  }
  if (version == 3) {
    writer.WriteBoolean(compression_ != nullptr);
    if (compression_) {
      WriteClass(writer, *compression_);
      compression_->WriteToWriter(writer, targetVersion);
    }
  }
}

// As an example, a version 1 part with a false heap flag gives a default heap, while the same flag
// in version 2 or 3 leaves no heap.
void TkrHeapRecordDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseRecordDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 3);
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseHeapDescriptor::StaticClassInfo(), "HeapDescriptor");
    ReadChild(AddHeapDescriptor(cls), reader);
  } else if (version == 1) {
    AddHeapDescriptor();
  } else if (heap_) {
    RemoveHeapDescriptor();
  }
  // The version test must come first: older parts have no compression flag, and reading one would
  // consume a byte of whatever follows. For those parts, as for a false flag, existing compression
  // is removed.
  if (version == 3 && ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseRecordCompressionDescriptor::StaticClassInfo(),
                         "RecordCompressionDescriptor");
    ReadChild(AddRecordCompression(cls), reader);
  } else if (compression_) {
    RemoveRecordCompression();
  }
}

// ---- TkrBaseBlobDescriptor --------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseBlobDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseBlobDescriptor::TkrBaseBlobDescriptor(rtl::TPersistent* owner, std::string_view sectionName)
    : TkrDictionaryItem(owner), sectionName_(sectionName) {
  FileNumberNotifyAdd();
}

void TkrBaseBlobDescriptor::SetFileNumber(int32_t number) {
  BeforeChange();
  CheckFileNumber(*this, number);
  fileNumber_ = number;
}

void TkrBaseBlobDescriptor::SetBlobEngineName(std::string_view name) {
  BeforeChange();
  blobEngineName_ = name;
}

// Uses the same two steps as the record descriptor: refuse while nothing has changed yet, then
// renumber.
void TkrBaseBlobDescriptor::FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) {
  if (before) {
    CheckFileNotRemoved(*this, fileNumber_, oldNumber, newNumber, "blob");
    return;
  }
  Renumber(fileNumber_, oldNumber, newNumber);
}

void TkrBaseBlobDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckFileNumber(*this, fileNumber_);
}

bool TkrBaseBlobDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseBlobDescriptor*>(other);
  return fileNumber_ == o->fileNumber_ && rtl::SameText(blobEngineName_, o->blobEngineName_);
}

void TkrBaseBlobDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  WriteEnginePart(writer, targetVersion, blobEngineName_, fileNumber_);
}

void TkrBaseBlobDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  SetBlobEngineName(reader.ReadString());
  if (version == 2) {
    // Assigned directly, because SetFileNumber would test the number against a files list that may
    // not have been read yet. CheckValid tests the range later.
    fileNumber_ = reader.ReadInteger();
  }
}

// ---- TkrHeapBlobDescriptor --------------------------------------------------------------

TkrHeapBlobDescriptor::~TkrHeapBlobDescriptor() {
  FreeHeap();
}

void TkrHeapBlobDescriptor::FreeHeap() {
  rtl::FreeAndNil(heap_);
}

TkrBaseHeapDescriptor* TkrHeapBlobDescriptor::AddHeapDescriptor(TkrBaseHeapDescriptorClass cls) {
  BeforeChange();
  FreeHeap();
  if (!cls) cls = TkrBaseHeapDescriptor::StaticClassInfo();
  heap_ = cls->Create(this);
  return heap_;
}

void TkrHeapBlobDescriptor::RemoveHeapDescriptor() {
  BeforeChange();
  FreeHeap();
}

// Creates a default heap when there is none, so a BLOB descriptor that passes this check has a
// heap.
void TkrHeapBlobDescriptor::CheckValid() {
  TkrBaseBlobDescriptor::CheckValid();
  if (!heap_) AddHeapDescriptor();
  heap_->CheckValid();
}

bool TkrHeapBlobDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseBlobDescriptor::IsEqual(other) &&
         krItemsEqual(heap_, static_cast<const TkrHeapBlobDescriptor*>(other)->heap_);
}

void TkrHeapBlobDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseBlobDescriptor::WriteToWriter(writer, targetVersion);
  // The version changes only how a false heap flag is read: 1 stands for a default heap, 2 for no
  // heap.
  writer.WriteInteger(targetVersion < krMinVersion2Dictionary ? 1 : 2);
  writer.WriteBoolean(heap_ != nullptr);
  if (heap_) {
    WriteClass(writer, *heap_);
    heap_->WriteToWriter(writer, targetVersion);
  }
}

// The base part must be read first, and it has its own version number, independent of the one read
// here.
void TkrHeapBlobDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseBlobDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  if (ReadBool(reader)) {
    auto cls = ReadClass(reader, TkrBaseHeapDescriptor::StaticClassInfo(), "HeapDescriptor");
    ReadChild(AddHeapDescriptor(cls), reader);
  } else if (version == 1) {
    AddHeapDescriptor();
  } else if (heap_) {
    RemoveHeapDescriptor();
  }
}

// ---- TkrBaseAutoIncDescriptor -----------------------------------------------------------

TkrDescriptorRegistry& TkrBaseAutoIncDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseAutoIncDescriptor::TkrBaseAutoIncDescriptor(rtl::TPersistent* owner,
                                                   std::string_view sectionName)
    : TkrDictionaryItem(owner), sectionName_(sectionName) {
  FileNumberNotifyAdd();
}

void TkrBaseAutoIncDescriptor::SetFileNumber(int32_t number) {
  BeforeChange();
  CheckFileNumber(*this, number);
  fileNumber_ = number;
}

void TkrBaseAutoIncDescriptor::SetAutoIncEngineName(std::string_view name) {
  BeforeChange();
  autoIncEngineName_ = name;
}

void TkrBaseAutoIncDescriptor::FileNumberChanged(bool before, int32_t oldNumber,
                                                 int32_t newNumber) {
  if (before) {
    // Same rule as CheckFileNotRemoved, with the text written out because the shared message says
    // "a" before the engine kind and this one needs "an".
    if (oldNumber == fileNumber_ && newNumber < 0)
      RaiseErrorFmt(krErrObjectInUse,
                    "Cannot remove file %d because it is still referenced by an autoinc engine",
                    {fileNumber_});
    return;
  }
  Renumber(fileNumber_, oldNumber, newNumber);
}

void TkrBaseAutoIncDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  CheckFileNumber(*this, fileNumber_);
}

bool TkrBaseAutoIncDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBaseAutoIncDescriptor*>(other);
  return fileNumber_ == o->fileNumber_ && rtl::SameText(autoIncEngineName_, o->autoIncEngineName_);
}

void TkrBaseAutoIncDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  // This part holds the file number from version 1 on, so its layout does not depend on the target
  // version.
  writer.WriteInteger(1);
  writer.WriteString(autoIncEngineName_);
  writer.WriteInteger(fileNumber_);
}

void TkrBaseAutoIncDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetAutoIncEngineName(reader.ReadString());
  // Set without a range check, as in the record and BLOB readers; CheckValid makes up for it.
  fileNumber_ = reader.ReadInteger();
}

// ---- TkrAdvAutoIncDescriptor ------------------------------------------------------------

void TkrAdvAutoIncDescriptor::SetStartValue(int32_t value) {
  BeforeChange();
  startValue_ = value;
}

void TkrAdvAutoIncDescriptor::SetIncrement(int32_t value) {
  BeforeChange();
  increment_ = value;
}

bool TkrAdvAutoIncDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseAutoIncDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrAdvAutoIncDescriptor*>(other);
  return startValue_ == o->startValue_ && increment_ == o->increment_;
}

void TkrAdvAutoIncDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseAutoIncDescriptor::WriteToWriter(writer, targetVersion);
  // Version 2 marks the first integer as the start value itself. The layout equals that of version
  // 1, so this number alone tells the reader how to interpret it.
  writer.WriteInteger(2);
  writer.WriteInteger(startValue_);
  writer.WriteInteger(increment_);
}

void TkrAdvAutoIncDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseAutoIncDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  // Both integers must be read before the start value can be worked out. With 100 and 10 in the
  // stream, version 1 gives a start value of 110 and version 2 gives 100. The sum is formed in
  // unsigned arithmetic, so a large seed wraps around and does not cause signed overflow.
  const int32_t first = reader.ReadInteger();
  const int32_t increment = reader.ReadInteger();
  // Version 1 held the seed before the first value.
  SetStartValue(version == 1 ? static_cast<int32_t>(static_cast<uint32_t>(first) +
                                                    static_cast<uint32_t>(increment))
                             : first);
  SetIncrement(increment);
}

}  // namespace kr
