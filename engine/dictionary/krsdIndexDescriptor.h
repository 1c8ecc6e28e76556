// Index and key descriptors: the table's list of indices, each naming its engine, file,
// duplicates rule and key; reference keys and composite keys of key fields, with the key
// length they imply.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterDescriptorBase.h"

namespace kr {

class TkrBaseTableDescriptor;
class TkrFileDescriptor;

// Where nulls of a key field go.
enum TkrNullBehaviour : uint8_t { nbTop, nbBottom, nbAsAscend, nbFilterNull, nbFilterNonNull };
// "nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull".
extern const std::array<std::string_view, 5> gkrNullBehaviourNames;
// Reads a name back (letter case ignored); False when no value has it.
bool krNullBehaviourFromName(std::string_view name, TkrNullBehaviour& value);

// The most indices a table may have.
constexpr int32_t krMaxIndexCount = 256;

// ---- Key fields ------------------------------------------------------------------------

class TkrKeyFieldDescriptor : public TkrLocalizedDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrKeyFieldDescriptor, rtl::TPersistent*, int32_t>;
  RTL_CLASS_META(TkrKeyFieldDescriptor, TkrLocalizedDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrKeyFieldDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Subscribes to field renumbering unless fieldNumber stands for the owning field.
  TkrKeyFieldDescriptor(rtl::TPersistent* owner, int32_t fieldNumber);

  int32_t FieldNumber() const { return fieldNumber_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view description);
  const std::string& KeyFieldEngineName() const { return keyFieldEngineName_; }
  void SetKeyFieldEngineName(std::string_view name);
  bool Ascending() const { return ascending_; }
  void SetAscending(bool ascending);
  int32_t BytesInKey() const { return bytesInKey_; }
  void SetBytesInKey(int32_t bytes);
  int32_t CharsInKey() const { return charsInKey_; }
  void SetCharsInKey(int32_t chars);
  TkrNullBehaviour NullBehaviour() const { return nullBehaviour_; }
  void SetNullBehaviour(TkrNullBehaviour value);

  // The referenced field (the owning field for krOwningFieldNumber), or null.
  TkrFieldDescriptor* GetField() const;
  // The characters a text key keeps; 0 for other types.
  int32_t GetKeyLengthChars() const;
  // The bytes the key field takes in a key.
  int32_t GetKeyFieldLength() const;

  virtual bool IsApplicableTo(const TkrBaseTableDescriptor* table) const;
  virtual bool CanBeNull() const;

  void FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  TkrLocaleDescriptor* GetInheritedLocaleDescriptor() const override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // True for the key fields whose legacy part carries their own locale.
  virtual bool WritesLegacyLocale() const { return false; }

 private:
  void KeyChanged();

  int32_t fieldNumber_;
  std::string description_;
  std::string keyFieldEngineName_;
  bool ascending_ = true;
  int32_t bytesInKey_ = 0;
  int32_t charsInKey_ = 0;
  TkrNullBehaviour nullBehaviour_ = nbTop;
};
using TkrKeyFieldDescriptorClass = const TkrKeyFieldDescriptor::MetaClass*;

class TkrTextKeyFieldDescriptor : public TkrKeyFieldDescriptor {
  KR_REGISTERABLE_CLASS(TkrTextKeyFieldDescriptor, TkrKeyFieldDescriptor)
  KR_ITEM_EXCEPTION(EkrTextKeyFieldDescriptorException)
 public:
  using TkrKeyFieldDescriptor::TkrKeyFieldDescriptor;

  bool IgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool ignoreCase);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  bool ignoreCase_ = false;
};

// Its compare options come from its locale descriptor.
class TkrExtTextKeyFieldDescriptor : public TkrTextKeyFieldDescriptor {
  KR_REGISTERABLE_CLASS(TkrExtTextKeyFieldDescriptor, TkrTextKeyFieldDescriptor)
  KR_ITEM_EXCEPTION(EkrExtTextKeyFieldDescriptorException)
 public:
  using TkrTextKeyFieldDescriptor::TkrTextKeyFieldDescriptor;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  bool WritesLegacyLocale() const override { return true; }
};

// ---- Key descriptors -------------------------------------------------------------------

class TkrBaseKeyDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseKeyDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseKeyDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseKeyDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseKeyDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}
  ~TkrBaseKeyDescriptor() override;

  // The key filter of a conditional index (owned), or null.
  TkrBaseFilterDescriptor* Filter() const { return filter_; }
  // Takes ownership of filter (null removes the present one).
  void SetFilter(TkrBaseFilterDescriptor* filter);

  virtual bool IsApplicableTo(const TkrBaseTableDescriptor* table) const;
  virtual int32_t GetKeyLength() const = 0;
  virtual bool KeyCanBeNull() const;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeFilter();
  TkrBaseFilterDescriptor* filter_ = nullptr;  // owned
};
using TkrBaseKeyDescriptorClass = const TkrBaseKeyDescriptor::MetaClass*;

// The key on the record's 64-bit reference number.
class TkrRefKeyDescriptor : public TkrBaseKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrRefKeyDescriptor, TkrBaseKeyDescriptor)
  KR_ITEM_EXCEPTION(EkrRefKeyDescriptorException)
 public:
  using TkrBaseKeyDescriptor::TkrBaseKeyDescriptor;

  int32_t GetKeyLength() const override { return 8; }
  bool KeyCanBeNull() const override { return false; }
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

class TkrCompKeyDescriptor : public TkrBaseKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrCompKeyDescriptor, TkrBaseKeyDescriptor)
  KR_ITEM_EXCEPTION(EkrCompKeyDescriptorException)
 public:
  using TkrBaseKeyDescriptor::TkrBaseKeyDescriptor;
  ~TkrCompKeyDescriptor() override;

  int32_t GetKeyFieldCount() const { return static_cast<int32_t>(keyFields_.size()); }
  TkrKeyFieldDescriptor* GetKeyField(int32_t position) const {
    return keyFields_[static_cast<size_t>(position)];
  }
  virtual TkrKeyFieldDescriptor* AddKeyField(int32_t fieldNumber,
                                             TkrKeyFieldDescriptorClass cls = nullptr);
  virtual TkrKeyFieldDescriptor* InsertKeyField(int32_t position, int32_t fieldNumber,
                                                TkrKeyFieldDescriptorClass cls = nullptr);
  virtual TkrKeyFieldDescriptorClass KeyFieldClass() const;
  void ClearKeyFields();

  // Sum of the key-field lengths and (count + 7) div 8 null-flag bytes.
  int32_t GetKeyLength() const override;
  bool KeyCanBeNull() const override;
  bool IsApplicableTo(const TkrBaseTableDescriptor* table) const override;
  // Forgets the cached key length (a key field changed).
  void KeyChanged() const { cachedKeyLength_ = -1; }

  void CacheActivate() override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // The sum of the key-field lengths.
  int32_t KeyFieldsLength() const;

 private:
  void FreeKeyFields();
  std::vector<TkrKeyFieldDescriptor*> keyFields_;  // owned
  mutable int32_t cachedKeyLength_ = -1;
};

// Keys without null flags; every key field's field must be required.
class TkrNoNullCompKeyDescriptor : public TkrCompKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrNoNullCompKeyDescriptor, TkrCompKeyDescriptor)
  KR_ITEM_EXCEPTION(EkrNoNullCompKeyDescriptorException)
 public:
  using TkrCompKeyDescriptor::TkrCompKeyDescriptor;

  int32_t GetKeyLength() const override;
  void CheckValid() override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

// ---- Indices ---------------------------------------------------------------------------

class TkrIndexDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrIndexDescriptor, rtl::TPersistent*, std::string_view,
                                     int32_t, TkrBaseKeyDescriptorClass>;
  RTL_CLASS_META(TkrIndexDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrIndexDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10022), subscribes to file renumbering and creates the key
  // descriptor (default class TkrCompKeyDescriptor).
  TkrIndexDescriptor(rtl::TPersistent* owner, std::string_view name, int32_t fileNumber,
                     TkrBaseKeyDescriptorClass keyClass);
  ~TkrIndexDescriptor() override;

  // An index without owner, to be copied into a table with AddIndexFrom.
  static TkrIndexDescriptor* CreateNumbered(int32_t number, TkrBaseKeyDescriptorClass keyClass,
                                            int32_t fileNumber, std::string_view name);

  const std::string& Name() const { return name_; }
  const std::string& IndexEngineName() const { return indexEngineName_; }
  void SetIndexEngineName(std::string_view name);
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view description);
  int32_t FileNumber() const { return fileNumber_; }
  TkrBaseKeyDescriptor* KeyDescriptor() const { return keyDescriptor_; }
  // 0: unique; 1: equal keys only with a null key field; 2: equal keys allowed.
  uint8_t Duplicates() const { return duplicates_; }
  void SetDuplicates(uint8_t mode);
  int32_t Number() const { return number_; }

  // The file descriptor at FileNumber, or null.
  TkrFileDescriptor* GetFileDescriptor() const;
  // The index as one unit: class names, number, name, file number and the index part.
  void WriteDefinition(TkrWriter& writer) const;
  virtual bool IsApplicableTo(const TkrBaseTableDescriptor* table) const;

  void FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  friend class TkrBaseIndicesDescriptor;
  std::string name_;
  std::string indexEngineName_;
  std::string description_;
  int32_t fileNumber_;
  TkrBaseKeyDescriptor* keyDescriptor_ = nullptr;  // owned, always present
  uint8_t duplicates_ = 0;
  int32_t number_ = 0;
};
using TkrIndexDescriptorClass = const TkrIndexDescriptor::MetaClass*;

class TkrBaseIndicesDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseIndicesDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrBaseIndicesDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseIndicesDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  TkrBaseIndicesDescriptor(rtl::TPersistent* owner, std::string_view sectionName);
  ~TkrBaseIndicesDescriptor() override;

  const std::string& SectionName() const { return sectionName_; }
  const std::string& IndicesEngineName() const { return indicesEngineName_; }
  void SetIndicesEngineName(std::string_view name);
  int32_t IndexCount() const { return static_cast<int32_t>(indexes_.size()); }
  TkrIndexDescriptor* Index(int32_t number) const { return indexes_[static_cast<size_t>(number)]; }
  TkrIndexDescriptor* IndexDescriptorByName(std::string_view name) const;
  int32_t IndexNumberByName(std::string_view name) const;

  virtual TkrBaseKeyDescriptorClass KeyDescriptorClass() const;
  virtual TkrIndexDescriptorClass IndexDescriptorClass() const;
  virtual void IndexNumberNotify(bool before, int32_t oldNumber, int32_t newNumber);
  virtual void Clear(bool notify);
  // 10022 invalid name, 10027 "Duplicated index name: %s", 9999 "Invalid file number: %d".
  virtual TkrIndexDescriptor* AddIndex(std::string_view name, int32_t fileNumber,
                                       uint8_t duplicates, std::string_view description,
                                       TkrBaseKeyDescriptorClass keyClass = nullptr,
                                       TkrIndexDescriptorClass indexClass = nullptr);
  virtual TkrIndexDescriptor* AddIndexAllowDups(std::string_view name, int32_t fileNumber,
                                                bool allowDups, std::string_view description,
                                                TkrBaseKeyDescriptorClass keyClass = nullptr,
                                                TkrIndexDescriptorClass indexClass = nullptr);
  // Adds a copy of source (engine, key fields, key filter, extra strings, constraint
  // name); source takes the new index's ID. A failure leaves the indices as they were.
  TkrIndexDescriptor* AddIndexFrom(TkrIndexDescriptor* source);
  void RemoveIndex(int32_t number);
  void RemoveIndexByName(std::string_view name);

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeIndexes();
  std::string sectionName_;
  std::vector<TkrIndexDescriptor*> indexes_;  // owned
  std::string indicesEngineName_;
};

class TkrMainIndicesDescriptor : public TkrBaseIndicesDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrMainIndicesDescriptor, rtl::TPersistent*, std::string_view>;
  RTL_CLASS_META(TkrMainIndicesDescriptor, TkrBaseIndicesDescriptor, MetaClass)
  KR_ITEM_EXCEPTION(EkrMainIndicesDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  TkrMainIndicesDescriptor(rtl::TPersistent* owner, std::string_view sectionName);

  int32_t DefaultIndex() const { return defaultIndex_; }
  // -1 without indices; a negative number gives 0; beyond the indices 9999
  // "Invalid default index number: %d".
  void SetDefaultIndex(int32_t number);

  void IndexNumberNotify(bool before, int32_t oldNumber, int32_t newNumber) override;
  void Clear(bool notify) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t defaultIndex_ = -1;
};
using TkrMainIndicesDescriptorClass = const TkrMainIndicesDescriptor::MetaClass*;

}  // namespace kr
