// The table descriptor (fields, record and BLOB storage, indices, auto-increment, custom
// descriptors, nested tables and the register of constraint names), the nested-table and
// custom-descriptor containers, and the data dictionary of one table with its defaults,
// validation and upgrade, comparison, copying, read-only use and its stream ("DICT").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

class TkrBaseTableDescriptor;
class TkrNestedTableDescriptor;

// The deepest nesting of tables a dictionary stream may hold.
constexpr int32_t krMaxTableNesting = 64;

// ---- Custom descriptors ----------------------------------------------------------------

// The base of the named custom descriptors of a table (referential integrity, full text).
class TkrBaseCustomDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseCustomDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseCustomDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseCustomDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10068, not empty).
  TkrBaseCustomDescriptor(rtl::TPersistent* owner, std::string_view name);

  const std::string& Name() const { return name_; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;

 private:
  std::string name_;
};
using TkrBaseCustomDescriptorClass = const TkrBaseCustomDescriptor::MetaClass*;

class TkrCustomDescsDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrCustomDescsDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrCustomDescsDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrCustomDescsDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrCustomDescsDescriptor(rtl::TPersistent* tableDescriptor)
      : TkrDictionaryItem(tableDescriptor) {}
  ~TkrCustomDescsDescriptor() override;

  int32_t CustomCount() const { return static_cast<int32_t>(customs_.size()); }
  TkrBaseCustomDescriptor* CustomDescriptor(int32_t index) const {
    return customs_[static_cast<size_t>(index)];
  }
  // 10068 invalid name; 10009 "Duplicated custom descriptor name: %s".
  TkrBaseCustomDescriptor* AddCustomDescriptor(std::string_view name,
                                               TkrBaseCustomDescriptorClass cls = nullptr);
  void RemoveCustomDescriptor(int32_t index);
  int32_t IndexOfCustomDescriptor(std::string_view name) const;
  void Clear();

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  friend class TkrDataDictionary;  // the legacy layout lists the custom descriptors itself
  void FreeCustoms();
  std::vector<TkrBaseCustomDescriptor*> customs_;  // owned
};

// ---- Nested tables ---------------------------------------------------------------------

class TkrTablesDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrTablesDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrTablesDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrTablesDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrTablesDescriptor(rtl::TPersistent* tableDescriptor)
      : TkrDictionaryItem(tableDescriptor) {}
  ~TkrTablesDescriptor() override;

  int32_t TableCount() const { return static_cast<int32_t>(tables_.size()); }
  TkrNestedTableDescriptor* Table(int32_t index) const {
    return tables_[static_cast<size_t>(index)];
  }
  using TkrNestedTableDescriptorClass =
      const TkrItemClassInfo<TkrNestedTableDescriptor, rtl::TPersistent*, std::string_view>*;
  // 10039 invalid name; 10009 "Duplicated table name: %s".
  TkrNestedTableDescriptor* AddTable(std::string_view name,
                                     TkrNestedTableDescriptorClass cls = nullptr);
  // 10024 when absent.
  TkrNestedTableDescriptor* GetTable(std::string_view name) const;
  int32_t TableIndexByName(std::string_view name) const;
  void GetTableNames(rtl::TStringList& list) const;
  void Clear();

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeTables();
  std::vector<TkrNestedTableDescriptor*> tables_;  // owned
};

// ---- Table descriptor ------------------------------------------------------------------

class TkrBaseTableDescriptor : public TkrLocalizedDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrBaseTableDescriptor, TkrLocalizedDictionaryItem)
  KR_ITEM_EXCEPTION(EkrBaseTableDescriptorException)
 public:
  explicit TkrBaseTableDescriptor(rtl::TPersistent* owner) : TkrLocalizedDictionaryItem(owner) {}
  ~TkrBaseTableDescriptor() override;
  // Creates the fields, custom-descriptors and tables descriptors.
  void AfterConstruction() override;

  TkrFieldsDescriptor* FieldsDescriptor() const { return fields_; }
  TkrBaseBlobDescriptor* BlobDescriptor() const { return blob_; }
  TkrBaseRecordDescriptor* RecordDescriptor() const { return record_; }
  TkrMainIndicesDescriptor* IndicesDescriptor() const { return indices_; }
  TkrBaseAutoIncDescriptor* AutoIncDescriptor() const { return autoInc_; }
  TkrCustomDescsDescriptor* CustomDescsDescriptor() const { return customs_; }
  TkrTablesDescriptor* TablesDescriptor() const { return tables_; }

  // Each replaces the present sub-item by a new one of the class (defaults:
  // TkrBaseRecordDescriptor, TkrHeapBlobDescriptor, TkrBaseAutoIncDescriptor,
  // TkrMainIndicesDescriptor) with the section "Record", "Blob", "AutoInc" or "Indices".
  TkrBaseRecordDescriptor* AddRecordDescriptor(TkrBaseRecordDescriptorClass cls = nullptr);
  TkrBaseBlobDescriptor* AddBlobDescriptor(TkrBaseBlobDescriptorClass cls = nullptr);
  TkrBaseAutoIncDescriptor* AddAutoIncDescriptor(TkrBaseAutoIncDescriptorClass cls = nullptr);
  TkrMainIndicesDescriptor* AddIndicesDescriptor(TkrMainIndicesDescriptorClass cls = nullptr);
  void RemoveRecordDescriptor();
  void RemoveBlobDescriptor();
  void RemoveAutoIncDescriptor();
  // Clears the indices with notifications (a subscriber may refuse), then frees them.
  void RemoveIndicesDescriptor();
  TkrMainIndicesDescriptor* EnsureIndicesDescriptor();
  void ClearAll();

  TkrDictionaryItem* FindConstraint(std::string_view name) const;
  int32_t FieldIndexByName(std::string_view name) const;
  int32_t IndexNumberByName(std::string_view name) const;
  // "" is this table; "A:B" descends; "." is this table and ".." the owning one (10024).
  TkrBaseTableDescriptor* ResolveTablePath(std::string_view path);
  // 24 without indices; else 24 plus the key length (9999 "Index out of bounds: %d").
  int32_t GetBookmarkSize(int32_t indexNumber) const;
  int32_t GetKeyLength(int32_t indexNumber) const;

  // ---- Virtual operations, in slot order ----
  virtual void Clear(bool noDefaults);
  virtual void GetFullName(std::string& name) const = 0;
  virtual void AssignStructure(const TkrBaseTableDescriptor* source);
  virtual bool CanAccept(const TkrDictionaryItem* item) const;

  void ConstraintNameAdd(TkrDictionaryItem* item, const std::string& name) override;
  void ConstraintNameRemove(TkrDictionaryItem* item, const std::string& name) override;
  bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                             const TkrDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // The table-level clear: custom descriptors, indices (with notifications), fields
  // (without), record, BLOB, own locale, auto-inc and nested tables.
  void ClearTable();
  // Frees the sub-items without change checks (destruction).
  void FreeTable();

 private:
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return rtl::CompareText(a, b) < 0;
    }
  };

  void FreeRecord();
  void FreeBlob();
  void FreeAutoInc();
  void FreeIndices();

  TkrFieldsDescriptor* fields_ = nullptr;        // owned, always present
  TkrBaseBlobDescriptor* blob_ = nullptr;        // owned
  TkrBaseRecordDescriptor* record_ = nullptr;    // owned
  TkrMainIndicesDescriptor* indices_ = nullptr;  // owned
  TkrBaseAutoIncDescriptor* autoInc_ = nullptr;  // owned
  TkrCustomDescsDescriptor* customs_ = nullptr;  // owned, always present
  TkrTablesDescriptor* tables_ = nullptr;        // owned, always present
  std::unique_ptr<std::map<std::string, TkrDictionaryItem*, NameLess>> constraintNames_;
};

class TkrNestedTableDescriptor : public TkrBaseTableDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrNestedTableDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrNestedTableDescriptor, TkrBaseTableDescriptor, MetaClass)
  KR_ITEM_EXCEPTION(EkrNestedTableDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10039, not empty).
  TkrNestedTableDescriptor(rtl::TPersistent* owner, std::string_view name);

  const std::string& Name() const { return name_; }
  // The owning table's full name, ":" and Name (Name alone without an owning table).
  void GetFullName(std::string& name) const override;
  bool IsEqual(const TkrDictionaryItem* other) const override;

 private:
  std::string name_;
};
using TkrNestedTableDescriptorClass = const TkrNestedTableDescriptor::MetaClass*;

// ---- Data dictionary -------------------------------------------------------------------

// The header-format signatures of table files.
inline constexpr std::string_view krHeaderSignatureCurrent = "KR!2";
inline constexpr std::string_view krHeaderSignatureOld = "KR!1";

class TkrDataDictionary : public TkrBaseTableDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrDataDictionary>;
  RTL_CLASS_META(TkrDataDictionary, TkrBaseTableDescriptor, MetaClass)
  KR_ITEM_EXCEPTION(EkrDataDictionaryException)
 public:
  explicit TkrDataDictionary(rtl::TPersistent* owner = nullptr);
  ~TkrDataDictionary() override;
  // Creates the files descriptor and the defaults of a new dictionary.
  void AfterConstruction() override;

  int32_t Version() const { return version_; }
  int32_t CurrentID() const { return currentID_; }
  int32_t NextID() { return ++currentID_; }
  const std::string& TableName() const { return tableName_; }
  void SetTableName(std::string_view name) { tableName_ = name; }
  bool ReadOnly() const { return readOnly_; }
  TkrFilesDescriptor* FilesDescriptor() const { return files_; }
  TkrBaseStreamDescriptor* StreamDescriptor() const { return stream_; }
  // Four bytes: "KR!2" or "KR!1".
  const std::string& HeaderFormatSignature() const { return headerSignature_; }
  void SetHeaderFormatSignature(std::string_view signature);
  const std::string& EncryptionEngineName() const { return encryptionEngineName_; }
  void SetEncryptionEngineName(std::string_view name);

  TkrBaseStreamDescriptor* AddStreamDescriptor(TkrBaseStreamDescriptorClass cls = nullptr);
  void RemoveStreamDescriptor();
  // Refuses every later change (15500) and caches the derived values of the whole tree.
  void MakeReadOnly();
  // Allows changes again (a server adds or drops an index of an open table) and drops the
  // cached values, which a change would leave stale.
  void MakeWritable();

  // Writes the dictionary stream for a reader of targetVersion.
  void SaveToStream(rtl::TStream& stream, int32_t targetVersion) const;
  // Reads a dictionary stream; on failure the defaults come back and the error
  // propagates. Answers 0.
  int32_t LoadFromStream(rtl::TStream& stream, std::string_view tableName);

  // Another dictionary: a whole copy through the stream (IDs, version and signature
  // included); other items: the item assign.
  void Assign(const rtl::TPersistent* source) override;

  // ---- Virtual operations after the table descriptor's ----
  // Upgrade raises version 1 and 2 to 3 and "KR!1" to "KR!2"; then checks the tree.
  virtual void Validate(bool upgrade);
  // 4096, 8192, 16384, 32768, 65536 for the indices 0..4.
  virtual int32_t BlockSizeToBytes(int32_t blockSizeIndex) const;

  void BeforeChange() override;
  void Clear(bool noDefaults) override;
  void GetFullName(std::string& name) const override { name = tableName_; }
  void AssignStructure(const TkrBaseTableDescriptor* source) override;
  bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                             const TkrDictionaryItem* requester) const override;
  bool IsEqual(const TkrDictionaryItem* other) const override;

 private:
  void WriteDictionary(TkrWriter& writer, int32_t targetVersion) const;
  // False when the legacy layout (versions 1 and 2) cannot hold a part of the dictionary:
  // nested tables, record validations, an auto-increment in another file than the first or
  // with a start or step other than 1.
  bool LegacyLayoutHolds() const;
  void WriteLegacy(TkrWriter& writer, int32_t targetVersion, int32_t version) const;
  void ReadDictionary(TkrReader& reader);
  void ReadLegacy(TkrReader& reader);
  void FreeStream();
  void FreeFiles();

  int32_t version_ = 3;
  int32_t currentID_ = 0;
  std::string tableName_;
  bool readOnly_ = false;
  TkrFilesDescriptor* files_ = nullptr;        // owned, always present
  TkrBaseStreamDescriptor* stream_ = nullptr;  // owned
  std::string headerSignature_{krHeaderSignatureCurrent};
  std::string encryptionEngineName_;
};
using TkrDataDictionaryClass = const TkrDataDictionary::MetaClass*;

// Unit start-up: registers the descriptor classes of the dictionary.
void krsdDataDictionary_Initialize();
void krsdDataDictionary_Finalize();

}  // namespace kr
