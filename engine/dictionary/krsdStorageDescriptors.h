// Storage descriptors: the table's files with their block sizes and growth, and the
// descriptors that name the engines of named streams, records (plain or over a heap,
// with optional compression), BLOBs (plain or over a heap) and auto-increment values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"

namespace kr {

// The default engine of every storage family.
inline constexpr std::string_view krDefaultEngineName = "je3aSpwneng";
// The default record-compression engine.
inline constexpr std::string_view krDefaultCompressionEngineName = "Smart";

// The block size of a block-size index 0..4: 4096 shifted left by the index.
constexpr int32_t krBlockSizeBytes(uint8_t index) {
  // The shift does no range check of its own, so the index must already be 0..4: index 0 gives
  // 4096, index 3 gives 32768 and index 4 gives 65536 bytes.
  return 4096 << index;
}
// The index of a block size in bytes, or -1 when it is none of the five sizes.
int32_t krBlockSizeIndex(int64_t bytes);

// ---- Files -----------------------------------------------------------------------------

class TkrFileDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrFileDescriptor, rtl::TPersistent*, std::string_view>;
  // The argument types that MetaClass lists after the class name are those of the constructor
  // below, owner and extension. The other descriptor families in this header follow the same
  // pattern, so a changed constructor signature has to be matched in the alias.
  RTL_CLASS_META(TkrFileDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFileDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  TkrFileDescriptor(rtl::TPersistent* owner, std::string_view extension);

  // Returns a reference to the member, so a caller that needs the text after the descriptor is
  // freed must take a copy. The name getters of the other descriptors work the same way.
  const std::string& Extension() const { return extension_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view description);
  // This is the index 0..4, not a size in bytes; use GetBlockSizeBytes for the latter. Mixing the
  // two up compiles without complaint, since both are integers.
  uint8_t BlockSize() const { return blockSize_; }
  // Stores a new index (0..4) after the change check.
  void SetBlockSize(uint8_t index);
  // 10004 "%d is not a valid BlockSize" unless bytes is one of the five sizes.
  void SetBlockSizeBytes(int64_t bytes);
  // Computed from the index on each call, so it cannot drift from blockSize_. Unlike
  // GetDictionaryBlockSize it needs no owning dictionary.
  int32_t GetBlockSizeBytes() const { return krBlockSizeBytes(blockSize_); }
  // The owning dictionary's BlockSizeToBytes of the index (8712 without a dictionary).
  int32_t GetDictionaryBlockSize() const;
  // Counted in blocks, not bytes: the default of 4 at the default 4096-byte block size stands for
  // 16384 bytes, and the same 4 at index 1 stands for 32768.
  uint32_t InitialBlocks() const { return initialBlocks_; }
  void SetInitialBlocks(uint32_t blocks);
  uint32_t GrowBlocks() const { return growBlocks_; }
  void SetGrowBlocks(uint32_t blocks);
  // There is no public setter. The number belongs to the file's place in the list, and
  // TkrFilesDescriptor can reach it through the friend declaration below.
  int32_t Number() const { return number_; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  // The writer side is told which version to produce, while ReadFromReader takes no version
  // argument, so whatever it must know about the layout has to come from the reader or the object
  // itself. The two methods must agree on the fields and their order.
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  friend class TkrFilesDescriptor;
  std::string extension_;
  std::string description_;
  // An index into the five sizes; 0 makes a new file start with 4096-byte blocks.
  uint8_t blockSize_ = 0;
  uint32_t initialBlocks_ = 4;
  uint32_t growBlocks_ = 1;
  int32_t number_ = 0;
};
using TkrFileDescriptorClass = const TkrFileDescriptor::MetaClass*;

// Owns the table's file descriptors and is where files are looked up by index or by extension.
// Records, BLOBs and auto-increment values refer to their file by an integer number rather than by
// pointer, which is why changes in the numbering matter outside this class.
class TkrFilesDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrFilesDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrFilesDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFilesDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrFilesDescriptor(rtl::TPersistent* dictionary);
  // The vector holds raw pointers and would release just its own storage, so the owned descriptors
  // need explicit freeing.
  ~TkrFilesDescriptor() override;

  // File 0 has no extension, every later file a valid, unique one (10042, 10009).
  TkrFileDescriptor* AddFile(std::string_view extension, uint8_t blockSizeIndex,
                             std::string_view description, TkrFileDescriptorClass cls = nullptr);
  int32_t FileIndexByExtension(std::string_view extension) const;
  virtual void Clear(bool notify);

  int32_t FileCount() const { return static_cast<int32_t>(files_.size()); }
  // No bounds check: index must be 0..FileCount() - 1. A negative index turns into a huge size_t
  // in the cast, so -1 must be ruled out before the call. The returned descriptor stays owned by
  // this list and must not be deleted by the caller.
  TkrFileDescriptor* File(int32_t index) const { return files_[static_cast<size_t>(index)]; }

  void CheckValid() override;
  // The parameter is the common base type, so a descriptor of another class, with no file list at
  // all, can be passed in; the actual class has to be settled before any member is compared.
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Takes no notify flag, unlike Clear.
  void FreeFiles();
  std::vector<TkrFileDescriptor*> files_;  // owned
};
using TkrFilesDescriptorClass = const TkrFilesDescriptor::MetaClass*;

// ---- Named streams ---------------------------------------------------------------------

class TkrBaseStreamDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseStreamDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseStreamDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseStreamDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Takes the section name once; there is no setter for it. Unlike the record, BLOB and
  // auto-increment descriptors, a stream descriptor holds no file number and does not override
  // FileNumberChanged.
  TkrBaseStreamDescriptor(rtl::TPersistent* dictionary, std::string_view sectionName);

  const std::string& StreamEngineName() const { return streamEngineName_; }
  void SetStreamEngineName(std::string_view name);
  const std::string& SectionName() const { return sectionName_; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Braces are needed here: the std::string constructor that takes a string_view is explicit, so
  // initialising with "=" would not compile.
  std::string streamEngineName_{krDefaultEngineName};
  std::string sectionName_;
};
using TkrBaseStreamDescriptorClass = const TkrBaseStreamDescriptor::MetaClass*;

// ---- Heaps -----------------------------------------------------------------------------

class TkrBaseBlockHeapDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseBlockHeapDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseBlockHeapDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseBlockHeapDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Passes on just the owner; the engine name comes from its member initialiser, so a new
  // descriptor names the default engine until it is set or read.
  explicit TkrBaseBlockHeapDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}

  const std::string& BlockHeapEngineName() const { return blockHeapEngineName_; }
  void SetBlockHeapEngineName(std::string_view name);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  std::string blockHeapEngineName_{krDefaultEngineName};
};
using TkrBaseBlockHeapDescriptorClass = const TkrBaseBlockHeapDescriptor::MetaClass*;

// The middle link of an ownership chain: a heap record or heap BLOB descriptor owns one of these,
// and this one owns a block-heap descriptor. Each level names its own engine, so the heap and
// block-heap engines can be chosen separately.
class TkrBaseHeapDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseHeapDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseHeapDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseHeapDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseHeapDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}
  ~TkrBaseHeapDescriptor() override;

  const std::string& HeapEngineName() const { return heapEngineName_; }
  void SetHeapEngineName(std::string_view name);
  // Null after construction, until AddBlockHeapDescriptor or CheckValid supplies a descriptor, so
  // test it when validation may not have run. The pointer is borrowed and must not be kept across
  // a removal.
  TkrBaseBlockHeapDescriptor* BlockHeapDescriptor() const { return blockHeap_; }
  TkrBaseBlockHeapDescriptor* AddBlockHeapDescriptor(TkrBaseBlockHeapDescriptorClass cls = nullptr);
  void RemoveBlockHeapDescriptor();

  // A missing block-heap descriptor is added with the default class.
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeBlockHeap();
  std::string heapEngineName_{krDefaultEngineName};
  TkrBaseBlockHeapDescriptor* blockHeap_ = nullptr;  // owned
};
using TkrBaseHeapDescriptorClass = const TkrBaseHeapDescriptor::MetaClass*;

// ---- Records ---------------------------------------------------------------------------

class TkrBaseRecordCompressionDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseRecordCompressionDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseRecordCompressionDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseRecordCompressionDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseRecordCompressionDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}

  const std::string& CompressionEngineName() const { return compressionEngineName_; }
  void SetCompressionEngineName(std::string_view name);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Starts from the compression default, not from the engine name shared by the other families.
  std::string compressionEngineName_{krDefaultCompressionEngineName};
};
using TkrBaseRecordCompressionDescriptorClass =
    const TkrBaseRecordCompressionDescriptor::MetaClass*;

class TkrBaseRecordDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseRecordDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseRecordDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseRecordDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Subscribes to file renumbering.
  TkrBaseRecordDescriptor(rtl::TPersistent* owner, std::string_view sectionName);

  // A file number as kept by TkrFilesDescriptor; 0, the initial value, is the file without an
  // extension.
  int32_t FileNumber() const { return fileNumber_; }
  // 9999 "Invalid file number: %d" outside the related files.
  void SetFileNumber(int32_t number);
  const std::string& RecordEngineName() const { return recordEngineName_; }
  void SetRecordEngineName(std::string_view name);
  const std::string& SectionName() const { return sectionName_; }

  // The descriptor stores a number, not a pointer, so it has to follow its file when files are
  // renumbered: if file 3 becomes file 2, a descriptor still holding 3 would name another file or
  // none. The BLOB and auto-increment families override this hook separately, so a change in the
  // handling has to be made in all three.
  void FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t fileNumber_ = 0;
  std::string recordEngineName_{krDefaultEngineName};
  std::string sectionName_;
};
using TkrBaseRecordDescriptorClass = const TkrBaseRecordDescriptor::MetaClass*;

class TkrHeapRecordDescriptor : public TkrBaseRecordDescriptor {
  // Inherits the base constructors, so it is built from the same owner and section name that the
  // family's MetaClass lists and can stand wherever a record descriptor of the family is created.
  KR_REGISTERABLE_CLASS(TkrHeapRecordDescriptor, TkrBaseRecordDescriptor)
  KR_ITEM_EXCEPTION(EkrHeapRecordDescriptorException)
 public:
  using TkrBaseRecordDescriptor::TkrBaseRecordDescriptor;
  ~TkrHeapRecordDescriptor() override;

  TkrBaseHeapDescriptor* HeapDescriptor() const { return heap_; }
  TkrBaseHeapDescriptor* AddHeapDescriptor(TkrBaseHeapDescriptorClass cls = nullptr);
  void RemoveHeapDescriptor();
  // Null means that no compression descriptor has been added, which is a valid state. The heap
  // descriptor differs: CheckValid fills it in when it is missing.
  TkrBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const { return compression_; }
  TkrBaseRecordCompressionDescriptor* AddRecordCompression(
      TkrBaseRecordCompressionDescriptorClass cls = nullptr);
  void RemoveRecordCompression();

  // A missing heap descriptor is added with the default class.
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  // The file number, engine name and section name are private to the base, so this class has to go
  // through the base's methods for them and add its own children. Reading must take the parts in
  // the order in which they were written.
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Separate helpers, because compression can be removed while the heap stays.
  void FreeHeap();
  void FreeCompression();
  TkrBaseHeapDescriptor* heap_ = nullptr;                      // owned
  TkrBaseRecordCompressionDescriptor* compression_ = nullptr;  // owned
};

// ---- BLOBs -----------------------------------------------------------------------------

class TkrBaseBlobDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseBlobDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseBlobDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseBlobDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Subscribes to file renumbering.
  TkrBaseBlobDescriptor(rtl::TPersistent* owner, std::string_view sectionName);

  int32_t FileNumber() const { return fileNumber_; }
  void SetFileNumber(int32_t number);
  const std::string& BlobEngineName() const { return blobEngineName_; }
  void SetBlobEngineName(std::string_view name);
  const std::string& SectionName() const { return sectionName_; }

  void FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Friendship lets the dictionary assign fileNumber_ without going through SetFileNumber.
  friend class TkrDataDictionary;  // the legacy reader names the BLOB file
  int32_t fileNumber_ = 0;
  std::string blobEngineName_{krDefaultEngineName};
  std::string sectionName_;
};
using TkrBaseBlobDescriptorClass = const TkrBaseBlobDescriptor::MetaClass*;

// The BLOB counterpart of TkrHeapRecordDescriptor: it owns the same kind of heap descriptor, but
// has no compression child.
class TkrHeapBlobDescriptor : public TkrBaseBlobDescriptor {
  KR_REGISTERABLE_CLASS(TkrHeapBlobDescriptor, TkrBaseBlobDescriptor)
  KR_ITEM_EXCEPTION(EkrHeapBlobDescriptorException)
 public:
  using TkrBaseBlobDescriptor::TkrBaseBlobDescriptor;
  ~TkrHeapBlobDescriptor() override;

  // Null until a heap descriptor is added; the object remains owned by this descriptor.
  TkrBaseHeapDescriptor* HeapDescriptor() const { return heap_; }
  TkrBaseHeapDescriptor* AddHeapDescriptor(TkrBaseHeapDescriptorClass cls = nullptr);
  void RemoveHeapDescriptor();

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeHeap();
  TkrBaseHeapDescriptor* heap_ = nullptr;  // owned
};

// ---- Auto-increment --------------------------------------------------------------------

class TkrBaseAutoIncDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseAutoIncDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseAutoIncDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseAutoIncDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Subscribes to file renumbering.
  TkrBaseAutoIncDescriptor(rtl::TPersistent* owner, std::string_view sectionName);

  int32_t FileNumber() const { return fileNumber_; }
  void SetFileNumber(int32_t number);
  const std::string& AutoIncEngineName() const { return autoIncEngineName_; }
  void SetAutoIncEngineName(std::string_view name);
  const std::string& SectionName() const { return sectionName_; }

  void FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Kept apart from the record and BLOB file numbers, so auto-increment values may be assigned to
  // a different file than the data they belong to.
  int32_t fileNumber_ = 0;
  std::string autoIncEngineName_{krDefaultEngineName};
  std::string sectionName_;
};
using TkrBaseAutoIncDescriptorClass = const TkrBaseAutoIncDescriptor::MetaClass*;

class TkrAdvAutoIncDescriptor : public TkrBaseAutoIncDescriptor {
  KR_REGISTERABLE_CLASS(TkrAdvAutoIncDescriptor, TkrBaseAutoIncDescriptor)
  KR_ITEM_EXCEPTION(EkrAdvAutoIncDescriptorException)
 public:
  using TkrBaseAutoIncDescriptor::TkrBaseAutoIncDescriptor;

  int32_t StartValue() const { return startValue_; }
  void SetStartValue(int32_t value);
  int32_t Increment() const { return increment_; }
  void SetIncrement(int32_t value);

  // Has to take in both the base's fields and the two values below; descriptors that differ just
  // in increment, say 1 and 5, would otherwise count as equal.
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  // Both values are signed 32-bit, so the type itself also admits zero and negative numbers.
  int32_t startValue_ = 1;
  int32_t increment_ = 1;
};

}  // namespace kr
