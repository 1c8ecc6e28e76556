// Full-text descriptors: the "Fulltext" custom descriptor of a table with its full-text
// indices, the hubs of token extractors, token filters and token indices each index owns,
// the storage handlers of bit arrays, and the key descriptors of the token indices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllWideStringConv.h"

namespace kr {

// Targets below this version cannot hold the location in a main-index token key.
constexpr int32_t krMinVersionTokenKeyLocation = 20700;
// The longest token a token key keeps, in UTF-16 code units: the longest whose key stays
// within 65535 bytes.
constexpr int32_t krMaxTokenSizeLimit = 32764;
// The deepest nesting of hubs a stream may hold.
constexpr int32_t krMaxFulltextNesting = 32;

// The name of the full-text custom descriptor of a table.
inline constexpr std::string_view krFulltextDescriptorName = "Fulltext";
// The names of the full-text descriptor's BLOB and token indices descriptors.
inline constexpr std::string_view krFulltextBlobName = "Fulltext$Blob";
inline constexpr std::string_view krFulltextIndicesName = "Fulltext$Indices";

// ---- Exceptions ------------------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrFulltextDescriptorException, EkrBaseCustomDescriptorException);
KR_DECLARE_EXCEPTION(EkrTokenIndicesDescriptorException, EkrBaseIndicesDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextDictionaryItemException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFulltextIndexDescriptorException, EkrBaseFulltextDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextIndexDictionaryItemException,
                     EkrBaseFulltextDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrNumberedFulltextIndexDictionaryItemException,
                     EkrBaseFulltextIndexDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTokenSourceDescriptorException,
                     EkrNumberedFulltextIndexDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTokenExtractorDescriptorException,
                     EkrBaseTokenSourceDescriptorException);
KR_DECLARE_EXCEPTION(EkrTokenExtractorHubDescriptorException,
                     EkrBaseTokenExtractorDescriptorException);
KR_DECLARE_EXCEPTION(EkrFieldTokenExtractorDescriptorException,
                     EkrBaseTokenExtractorDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseTokenFilterDescriptorException, EkrBaseTokenSourceDescriptorException);
KR_DECLARE_EXCEPTION(EkrTokenFilterHubDescriptorException, EkrBaseTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseSeparatorTokenFilterDescriptorException,
                     EkrBaseTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrWideCharSeparatorTokenFilterDescriptorException,
                     EkrBaseSeparatorTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrCategorySeparatorTokenFilterDescriptorException,
                     EkrBaseSeparatorTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseLocaleMappingTokenFilterDescriptorException,
                     EkrBaseTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrLowercaseLocaleMappingTokenFilterDescriptorException,
                     EkrBaseLocaleMappingTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrUppercaseLocaleMappingTokenFilterDescriptorException,
                     EkrBaseLocaleMappingTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrCustomLocaleMappingTokenFilterDescriptorException,
                     EkrBaseLocaleMappingTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseFoldStringTokenFilterDescriptorException,
                     EkrBaseTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrPreComposeFoldStringTokenFilterDescriptorException,
                     EkrBaseFoldStringTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrDecomposeFoldStringTokenFilterDescriptorException,
                     EkrBaseFoldStringTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrCustomFoldStringTokenFilterDescriptorException,
                     EkrBaseFoldStringTokenFilterDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseTokenIndexDescriptorException,
                     EkrNumberedFulltextIndexDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTokenIndexHubDescriptorException, EkrBaseTokenIndexDescriptorException);
KR_DECLARE_EXCEPTION(EkrBitArrayTokenIndexDescriptorException,
                     EkrBaseTokenIndexDescriptorException);
KR_DECLARE_EXCEPTION(EkrMainIndexTokenIndexDescriptorException,
                     EkrBaseTokenIndexDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseBitArrayStorageHandlerDescriptorException,
                     EkrBaseFulltextIndexDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrSimpleBitArrayStorageHandlerDescriptorException,
                     EkrBaseBitArrayStorageHandlerDescriptorException);
KR_DECLARE_EXCEPTION(EkrBitArrayTokenKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrMainIndexTokenKeyDescriptorException, EkrBaseKeyDescriptorException);

class TkrFulltextDescriptor;
class TkrFulltextIndexDescriptor;
class TkrTokenExtractorHubDescriptor;
class TkrTokenFilterHubDescriptor;
class TkrTokenIndexHubDescriptor;

// ---- Token indices descriptor ----------------------------------------------------------

// Holds the index descriptors of the bit-array token indices.
class TkrTokenIndicesDescriptor : public TkrBaseIndicesDescriptor {
  KR_REGISTERABLE_CLASS(TkrTokenIndicesDescriptor, TkrBaseIndicesDescriptor)
  KR_ITEM_EXCEPTION(EkrTokenIndicesDescriptorException)
 public:
  using TkrBaseIndicesDescriptor::TkrBaseIndicesDescriptor;
};
using TkrTokenIndicesDescriptorClass = const TkrBaseIndicesDescriptor::MetaClass*;

// ---- Item bases ------------------------------------------------------------------------

class TkrBaseFulltextDictionaryItem : public TkrLocalizedDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrBaseFulltextDictionaryItem, TkrLocalizedDictionaryItem)
  KR_ITEM_EXCEPTION(EkrBaseFulltextDictionaryItemException)
 public:
  explicit TkrBaseFulltextDictionaryItem(rtl::TPersistent* owner)
      : TkrLocalizedDictionaryItem(owner) {}

  // The full-text descriptor above, or null.
  TkrFulltextDescriptor* FulltextDescriptor() const;
  // The table's main indices, or null.
  TkrMainIndicesDescriptor* MainIndices() const;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

// One full-text index: the fields it takes tokens from, how they are filtered and where
// they are stored; its location index gives each record its token location.
class TkrFulltextIndexDescriptor : public TkrBaseFulltextDictionaryItem {
 public:
  using MetaClass =
      TkrItemClassInfo<TkrFulltextIndexDescriptor, rtl::TPersistent*, std::string_view, int32_t>;
  RTL_CLASS_META(TkrFulltextIndexDescriptor, TkrBaseFulltextDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrFulltextIndexDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Checks the name (10068) and the location index (10004 "Invalid location index (%d)");
  // a location index below 0 takes the default index when it is valid, else the first
  // valid index.
  TkrFulltextIndexDescriptor(rtl::TPersistent* owner, std::string_view name, int32_t locationIndex);
  ~TkrFulltextIndexDescriptor() override;
  // Creates the three hubs.
  void AfterConstruction() override;

  const std::string& Name() const { return name_; }
  int32_t LocationIndex() const { return locationIndex_; }
  // 10004 "Invalid location index (%d)" unless number is a valid location index.
  void SetLocationIndex(int32_t number);
  TkrTokenExtractorHubDescriptor* TokenExtractorHub() const { return extractors_; }
  TkrTokenFilterHubDescriptor* TokenFilterHub() const { return filters_; }
  TkrTokenIndexHubDescriptor* TokenIndices() const { return tokenIndices_; }

  // The index descriptor of the location index (10004 when it is not valid).
  TkrIndexDescriptor* GetLocationIndex() const;
  // True when the main index of that number is unique enough and keyed by one Word32
  // or AutoInc field.
  bool IsValidLocationIndex(int32_t number) const;

  void IndexNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t ResolveLocationIndex(int32_t number) const;
  [[noreturn]] void RaiseInvalidLocation(int32_t number) const;

  std::string name_;
  int32_t locationIndex_;
  TkrTokenExtractorHubDescriptor* extractors_ = nullptr;  // owned
  TkrTokenFilterHubDescriptor* filters_ = nullptr;        // owned
  TkrTokenIndexHubDescriptor* tokenIndices_ = nullptr;    // owned
};
using TkrFulltextIndexDescriptorClass = const TkrFulltextIndexDescriptor::MetaClass*;

// The base of the items inside a full-text index.
class TkrBaseFulltextIndexDictionaryItem : public TkrBaseFulltextDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrBaseFulltextIndexDictionaryItem, TkrBaseFulltextDictionaryItem)
  KR_ITEM_EXCEPTION(EkrBaseFulltextIndexDictionaryItemException)
 public:
  using TkrBaseFulltextDictionaryItem::TkrBaseFulltextDictionaryItem;

  // The full-text index above, or null.
  TkrFulltextIndexDescriptor* FulltextIndex() const;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

template <class Base>
class TkrFulltextHubOf;

// What an item asks of the hub that holds it.
class IkrFulltextHub {
 public:
  virtual ~IkrFulltextHub() = default;
  // The name under which the hub holds item; empty when it does not hold it.
  virtual std::string HubItemNameOf(const TkrDictionaryItem* item) const = 0;
};

// An item with its position in its hub (0 for a hub that the owner holds directly).
class TkrNumberedFulltextIndexDictionaryItem : public TkrBaseFulltextIndexDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrNumberedFulltextIndexDictionaryItem, TkrBaseFulltextIndexDictionaryItem)
  KR_ITEM_EXCEPTION(EkrNumberedFulltextIndexDictionaryItemException)
 public:
  using TkrBaseFulltextIndexDictionaryItem::TkrBaseFulltextIndexDictionaryItem;

  int32_t Number() const { return number_; }
  // The item's name in the hub that holds it; empty outside a hub.
  std::string NameInHub() const;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  // The stored number must be the one the hub gave the item (15498).
  void ReadFromReader(TkrReader& reader) override;

 private:
  template <class Base>
  friend class TkrFulltextHubOf;
  int32_t number_ = 0;
};

class TkrBaseTokenSourceDescriptor : public TkrNumberedFulltextIndexDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrBaseTokenSourceDescriptor, TkrNumberedFulltextIndexDictionaryItem)
  KR_ITEM_EXCEPTION(EkrBaseTokenSourceDescriptorException)
 public:
  using TkrNumberedFulltextIndexDictionaryItem::TkrNumberedFulltextIndexDictionaryItem;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

// ---- Hubs ------------------------------------------------------------------------------

// A named list of items of one family, which it owns. Names are identifiers (10068),
// unique without regard to case (10009); an item's number is its position.
template <class Base>
class TkrFulltextHubOf : public Base, public IkrFulltextHub {
 public:
  using ItemClass = const typename Base::MetaClass*;

  using Base::Base;
  ~TkrFulltextHubOf() override;

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // 9999 "Index out of bounds: %d" outside the items.
  Base* Item(int32_t position) const;
  const std::string& ItemName(int32_t position) const;
  // The position of the item of that name (letter case ignored), or -1.
  int32_t IndexOfName(std::string_view name) const;
  // Appends a new item of cls (null: the hub's default class).
  Base* Add(std::string_view name, ItemClass cls = nullptr);
  // Frees the item at position and renumbers the items after it; nothing out of range.
  void Remove(int32_t position);
  void Clear();

  std::string HubItemNameOf(const TkrDictionaryItem* item) const override;

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 protected:
  // True where an empty name becomes "Default".
  virtual bool EmptyNameIsDefault() const = 0;
  virtual ItemClass DefaultItemClass() const = 0;
  // The family word of an unsupported class name.
  virtual std::string_view FamilyWord() const = 0;

 private:
  struct Entry {
    std::string name;
    Base* item;
  };
  void FreeItems();
  std::vector<Entry> entries_;  // items owned
};

// ---- Token extractors ------------------------------------------------------------------

class TkrBaseTokenExtractorDescriptor : public TkrBaseTokenSourceDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseTokenExtractorDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseTokenExtractorDescriptor, TkrBaseTokenSourceDescriptor, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseTokenExtractorDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseTokenExtractorDescriptor(rtl::TPersistent* owner)
      : TkrBaseTokenSourceDescriptor(owner) {}
  ~TkrBaseTokenExtractorDescriptor() override;
  // Creates the own filter hub.
  void AfterConstruction() override;

  TkrTokenFilterHubDescriptor* TokenFilterHub() const { return filters_; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  TkrTokenFilterHubDescriptor* filters_ = nullptr;  // owned
};
using TkrBaseTokenExtractorDescriptorClass = const TkrBaseTokenExtractorDescriptor::MetaClass*;

using TkrTokenExtractorHubBase = TkrFulltextHubOf<TkrBaseTokenExtractorDescriptor>;
extern template class TkrFulltextHubOf<TkrBaseTokenExtractorDescriptor>;

class TkrTokenExtractorHubDescriptor : public TkrTokenExtractorHubBase {
  KR_REGISTERABLE_CLASS(TkrTokenExtractorHubDescriptor, TkrTokenExtractorHubBase)
  KR_ITEM_EXCEPTION(EkrTokenExtractorHubDescriptorException)
 public:
  using TkrTokenExtractorHubBase::TkrTokenExtractorHubBase;

  TkrBaseTokenExtractorDescriptor* GetExtractor(int32_t position) const { return Item(position); }
  int32_t GetExtractorCount() const { return Count(); }
  const std::string& GetExtractorName(int32_t position) const { return ItemName(position); }

 protected:
  bool EmptyNameIsDefault() const override { return false; }
  ItemClass DefaultItemClass() const override;
  std::string_view FamilyWord() const override { return "TokenExtractorDescriptor"; }
};

// Tokens from one field of the table.
class TkrFieldTokenExtractorDescriptor : public TkrBaseTokenExtractorDescriptor {
  KR_REGISTERABLE_CLASS(TkrFieldTokenExtractorDescriptor, TkrBaseTokenExtractorDescriptor)
  KR_ITEM_EXCEPTION(EkrFieldTokenExtractorDescriptorException)
 public:
  // Subscribes to field renumbering.
  explicit TkrFieldTokenExtractorDescriptor(rtl::TPersistent* owner);

  int32_t FieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field at FieldNumber, or null.
  TkrFieldDescriptor* GetField() const;

  void FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
};

// ---- Token filters ---------------------------------------------------------------------

class TkrBaseTokenFilterDescriptor : public TkrBaseTokenSourceDescriptor {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseTokenFilterDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseTokenFilterDescriptor, TkrBaseTokenSourceDescriptor, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseTokenFilterDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseTokenFilterDescriptor(rtl::TPersistent* owner)
      : TkrBaseTokenSourceDescriptor(owner) {}

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};
using TkrBaseTokenFilterDescriptorClass = const TkrBaseTokenFilterDescriptor::MetaClass*;

using TkrTokenFilterHubBase = TkrFulltextHubOf<TkrBaseTokenFilterDescriptor>;
extern template class TkrFulltextHubOf<TkrBaseTokenFilterDescriptor>;

class TkrTokenFilterHubDescriptor : public TkrTokenFilterHubBase {
  KR_REGISTERABLE_CLASS(TkrTokenFilterHubDescriptor, TkrTokenFilterHubBase)
  KR_ITEM_EXCEPTION(EkrTokenFilterHubDescriptorException)
 public:
  using TkrTokenFilterHubBase::TkrTokenFilterHubBase;

  TkrBaseTokenFilterDescriptor* GetFilter(int32_t position) const { return Item(position); }
  int32_t GetFilterCount() const { return Count(); }
  const std::string& GetFilterName(int32_t position) const { return ItemName(position); }

 protected:
  bool EmptyNameIsDefault() const override { return true; }
  ItemClass DefaultItemClass() const override;
  std::string_view FamilyWord() const override { return "TokenFilterDescriptor"; }
};

// Splits tokens at separators.
class TkrBaseSeparatorTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseSeparatorTokenFilterDescriptor, TkrBaseTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrBaseSeparatorTokenFilterDescriptorException)
 public:
  using TkrBaseTokenFilterDescriptor::TkrBaseTokenFilterDescriptor;

  int32_t SplitDistance() const { return splitDistance_; }
  void SetSplitDistance(int32_t distance);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t splitDistance_ = 1;
};

class TkrWideCharSeparatorTokenFilterDescriptor : public TkrBaseSeparatorTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrWideCharSeparatorTokenFilterDescriptor,
                        TkrBaseSeparatorTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrWideCharSeparatorTokenFilterDescriptorException)
 public:
  using TkrBaseSeparatorTokenFilterDescriptor::TkrBaseSeparatorTokenFilterDescriptor;

  char16_t SplitChar() const { return splitChar_; }
  void SetSplitChar(char16_t c);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  char16_t splitChar_ = u' ';
};

class TkrCategorySeparatorTokenFilterDescriptor : public TkrBaseSeparatorTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrCategorySeparatorTokenFilterDescriptor,
                        TkrBaseSeparatorTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrCategorySeparatorTokenFilterDescriptorException)
 public:
  // Space, line and paragraph separators; open, close, quote and other punctuation;
  // segment separators, white space and other spaces.
  static TkrCharacterCategories DefaultSplitCategories();

  explicit TkrCategorySeparatorTokenFilterDescriptor(rtl::TPersistent* owner)
      : TkrBaseSeparatorTokenFilterDescriptor(owner), splitCategories_(DefaultSplitCategories()) {}

  const TkrCharacterCategories& SplitCategories() const { return splitCategories_; }
  void SetSplitCategories(const TkrCharacterCategories& categories);

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  TkrCharacterCategories splitCategories_;
};

// Maps tokens with the locale's string mapping.
class TkrBaseLocaleMappingTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseLocaleMappingTokenFilterDescriptor, TkrBaseTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrBaseLocaleMappingTokenFilterDescriptorException)
 public:
  using TkrBaseTokenFilterDescriptor::TkrBaseTokenFilterDescriptor;

  // The string-mapping flags (LCMAP_*).
  virtual uint32_t MapFlags() const = 0;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

class TkrLowercaseLocaleMappingTokenFilterDescriptor
    : public TkrBaseLocaleMappingTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrLowercaseLocaleMappingTokenFilterDescriptor,
                        TkrBaseLocaleMappingTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrLowercaseLocaleMappingTokenFilterDescriptorException)
 public:
  using TkrBaseLocaleMappingTokenFilterDescriptor::TkrBaseLocaleMappingTokenFilterDescriptor;
  uint32_t MapFlags() const override;
};

class TkrUppercaseLocaleMappingTokenFilterDescriptor
    : public TkrBaseLocaleMappingTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrUppercaseLocaleMappingTokenFilterDescriptor,
                        TkrBaseLocaleMappingTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrUppercaseLocaleMappingTokenFilterDescriptorException)
 public:
  using TkrBaseLocaleMappingTokenFilterDescriptor::TkrBaseLocaleMappingTokenFilterDescriptor;
  uint32_t MapFlags() const override;
};

class TkrCustomLocaleMappingTokenFilterDescriptor
    : public TkrBaseLocaleMappingTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrCustomLocaleMappingTokenFilterDescriptor,
                        TkrBaseLocaleMappingTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrCustomLocaleMappingTokenFilterDescriptorException)
 public:
  using TkrBaseLocaleMappingTokenFilterDescriptor::TkrBaseLocaleMappingTokenFilterDescriptor;

  uint32_t Flags() const { return flags_; }
  void SetFlags(uint32_t flags);
  uint32_t MapFlags() const override { return flags_; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  uint32_t flags_ = 0;
};

// Folds tokens with the string folding.
class TkrBaseFoldStringTokenFilterDescriptor : public TkrBaseTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseFoldStringTokenFilterDescriptor, TkrBaseTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrBaseFoldStringTokenFilterDescriptorException)
 public:
  using TkrBaseTokenFilterDescriptor::TkrBaseTokenFilterDescriptor;

  // The string-folding flags (MAP_*).
  virtual uint32_t FoldFlags() const = 0;

  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

class TkrPreComposeFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrPreComposeFoldStringTokenFilterDescriptor,
                        TkrBaseFoldStringTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrPreComposeFoldStringTokenFilterDescriptorException)
 public:
  using TkrBaseFoldStringTokenFilterDescriptor::TkrBaseFoldStringTokenFilterDescriptor;
  uint32_t FoldFlags() const override;
};

class TkrDecomposeFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrDecomposeFoldStringTokenFilterDescriptor,
                        TkrBaseFoldStringTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrDecomposeFoldStringTokenFilterDescriptorException)
 public:
  using TkrBaseFoldStringTokenFilterDescriptor::TkrBaseFoldStringTokenFilterDescriptor;
  uint32_t FoldFlags() const override;
};

class TkrCustomFoldStringTokenFilterDescriptor : public TkrBaseFoldStringTokenFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrCustomFoldStringTokenFilterDescriptor,
                        TkrBaseFoldStringTokenFilterDescriptor)
  KR_ITEM_EXCEPTION(EkrCustomFoldStringTokenFilterDescriptorException)
 public:
  using TkrBaseFoldStringTokenFilterDescriptor::TkrBaseFoldStringTokenFilterDescriptor;

  uint32_t Flags() const { return flags_; }
  void SetFlags(uint32_t flags);
  uint32_t FoldFlags() const override { return flags_; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  uint32_t flags_ = 0;
};

// ---- Bit-array storage handlers --------------------------------------------------------

class TkrBaseBitArrayStorageHandlerDescriptor : public TkrBaseFulltextIndexDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseBitArrayStorageHandlerDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseBitArrayStorageHandlerDescriptor, TkrBaseFulltextIndexDictionaryItem,
                 MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseBitArrayStorageHandlerDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseBitArrayStorageHandlerDescriptor(rtl::TPersistent* owner)
      : TkrBaseFulltextIndexDictionaryItem(owner) {}
};
using TkrBaseBitArrayStorageHandlerDescriptorClass =
    const TkrBaseBitArrayStorageHandlerDescriptor::MetaClass*;

// Bit arrays kept in the full-text descriptor's BLOB.
class TkrSimpleBitArrayStorageHandlerDescriptor : public TkrBaseBitArrayStorageHandlerDescriptor {
  KR_REGISTERABLE_CLASS(TkrSimpleBitArrayStorageHandlerDescriptor,
                        TkrBaseBitArrayStorageHandlerDescriptor)
  KR_ITEM_EXCEPTION(EkrSimpleBitArrayStorageHandlerDescriptorException)
 public:
  using TkrBaseBitArrayStorageHandlerDescriptor::TkrBaseBitArrayStorageHandlerDescriptor;

  // Adds the full-text descriptor's default BLOB descriptor when it has none.
  void CheckValid() override;
};

// ---- Token indices ---------------------------------------------------------------------

class TkrBaseTokenIndexDescriptor : public TkrNumberedFulltextIndexDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseTokenIndexDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseTokenIndexDescriptor, TkrNumberedFulltextIndexDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseTokenIndexDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseTokenIndexDescriptor(rtl::TPersistent* owner)
      : TkrNumberedFulltextIndexDictionaryItem(owner) {}
  ~TkrBaseTokenIndexDescriptor() override;
  // Creates the own filter hub.
  void AfterConstruction() override;

  TkrTokenFilterHubDescriptor* TokenFilterHub() const { return filters_; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  TkrTokenFilterHubDescriptor* filters_ = nullptr;  // owned
};
using TkrBaseTokenIndexDescriptorClass = const TkrBaseTokenIndexDescriptor::MetaClass*;

using TkrTokenIndexHubBase = TkrFulltextHubOf<TkrBaseTokenIndexDescriptor>;
extern template class TkrFulltextHubOf<TkrBaseTokenIndexDescriptor>;

class TkrTokenIndexHubDescriptor : public TkrTokenIndexHubBase {
  KR_REGISTERABLE_CLASS(TkrTokenIndexHubDescriptor, TkrTokenIndexHubBase)
  KR_ITEM_EXCEPTION(EkrTokenIndexHubDescriptorException)
 public:
  using TkrTokenIndexHubBase::TkrTokenIndexHubBase;

  TkrBaseTokenIndexDescriptor* GetTokenIndex(int32_t position) const { return Item(position); }
  int32_t GetTokenIndexCount() const { return Count(); }
  const std::string& GetTokenIndexName(int32_t position) const { return ItemName(position); }

 protected:
  bool EmptyNameIsDefault() const override { return true; }
  ItemClass DefaultItemClass() const override;
  std::string_view FamilyWord() const override { return "TokenIndexDescriptor"; }
};

// Tokens mapped to bit arrays of record locations; the tokens themselves are kept in the
// index descriptors <full-text index>$<token index> and ...$Reverse of the full-text
// descriptor's token indices.
class TkrBitArrayTokenIndexDescriptor : public TkrBaseTokenIndexDescriptor {
  KR_REGISTERABLE_CLASS(TkrBitArrayTokenIndexDescriptor, TkrBaseTokenIndexDescriptor)
  KR_ITEM_EXCEPTION(EkrBitArrayTokenIndexDescriptorException)
 public:
  using TkrBaseTokenIndexDescriptor::TkrBaseTokenIndexDescriptor;
  // Removes the two index descriptors from the token indices.
  ~TkrBitArrayTokenIndexDescriptor() override;

  int32_t TokenSizeLimit() const { return tokenSizeLimit_; }
  // 9986 outside 1 .. krMaxTokenSizeLimit.
  void SetTokenSizeLimit(int32_t limit);
  bool IndexPerField() const { return indexPerField_; }
  void SetIndexPerField(bool value);
  bool IndexPerLocation() const { return indexPerLocation_; }
  void SetIndexPerLocation(bool value);
  bool IndexPerSegment() const { return indexPerSegment_; }
  void SetIndexPerSegment(bool value);
  TkrBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandler() const { return handler_; }
  // Replaces the storage handler (default class TkrSimpleBitArrayStorageHandlerDescriptor).
  TkrBaseBitArrayStorageHandlerDescriptor* AddStorageHandler(
      TkrBaseBitArrayStorageHandlerDescriptorClass cls = nullptr);
  void RemoveStorageHandler();

  // <full-text index name>$<name in the hub>, and "$" and suffix when suffix is not empty.
  std::string IndexName(std::string_view suffix) const;
  TkrIndexDescriptor* GetForwardIndex() const;
  TkrIndexDescriptor* GetReverseIndex() const;

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  TkrIndexDescriptor* TokenIndexDescriptor(std::string_view suffix) const;
  void FreeHandler();

  int32_t tokenSizeLimit_ = 20;
  bool indexPerField_ = false;
  bool indexPerLocation_ = true;
  bool indexPerSegment_ = false;
  TkrBaseBitArrayStorageHandlerDescriptor* handler_ = nullptr;  // owned
};

// Tokens kept in an index of the table's main indices.
class TkrMainIndexTokenIndexDescriptor : public TkrBaseTokenIndexDescriptor {
  KR_REGISTERABLE_CLASS(TkrMainIndexTokenIndexDescriptor, TkrBaseTokenIndexDescriptor)
  KR_ITEM_EXCEPTION(EkrMainIndexTokenIndexDescriptorException)
 public:
  // Subscribes to index renumbering.
  explicit TkrMainIndexTokenIndexDescriptor(rtl::TPersistent* owner);

  int32_t MainIndex() const { return mainIndex_; }
  void SetMainIndex(int32_t number);
  bool IgnoreCase() const { return ignoreCase_; }
  void SetIgnoreCase(bool value);
  // The main index at MainIndex (9997 when there is none).
  TkrIndexDescriptor* MainIndexDescriptor() const;

  void IndexNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t mainIndex_ = -1;
  bool ignoreCase_ = true;
};

// ---- Token key descriptors -------------------------------------------------------------

// The key of a bit-array token index: segment, token length, token and, per field, the
// field number.
class TkrBitArrayTokenKeyDescriptor : public TkrBaseKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrBitArrayTokenKeyDescriptor, TkrBaseKeyDescriptor)
  KR_ITEM_EXCEPTION(EkrBitArrayTokenKeyDescriptorException)
 public:
  using TkrBaseKeyDescriptor::TkrBaseKeyDescriptor;

  int32_t TokenSizeLimit() const { return tokenSizeLimit_; }
  // 9986 outside 1 .. krMaxTokenSizeLimit.
  void SetTokenSizeLimit(int32_t limit);
  bool IndexPerField() const { return indexPerField_; }
  void SetIndexPerField(bool value);
  bool Reverse() const { return reverse_; }
  void SetReverse(bool value);
  int32_t Locale() const { return locale_; }
  void SetLocale(int32_t locale);
  uint32_t CompareFlags() const { return compareFlags_; }
  void SetCompareFlags(uint32_t flags);

  // 2 x TokenSizeLimit + 4, and 2 more with IndexPerField.
  int32_t GetKeyLength() const override;
  bool KeyCanBeNull() const override { return false; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t tokenSizeLimit_ = 20;
  bool indexPerField_ = false;
  bool reverse_ = false;
  int32_t locale_ = 0;
  uint32_t compareFlags_ = 0;
};

// The key of a main-index token index: token length, token and, with WithLocation, the
// token's location.
class TkrMainIndexTokenKeyDescriptor : public TkrBaseKeyDescriptor {
  KR_REGISTERABLE_CLASS(TkrMainIndexTokenKeyDescriptor, TkrBaseKeyDescriptor)
  KR_ITEM_EXCEPTION(EkrMainIndexTokenKeyDescriptorException)
 public:
  using TkrBaseKeyDescriptor::TkrBaseKeyDescriptor;

  int32_t TokenSizeLimit() const { return tokenSizeLimit_; }
  // 9986 outside 1 .. krMaxTokenSizeLimit.
  void SetTokenSizeLimit(int32_t limit);
  bool WithLocation() const { return withLocation_; }
  void SetWithLocation(bool value);
  int32_t Locale() const { return locale_; }
  void SetLocale(int32_t locale);
  uint32_t CompareFlags() const { return compareFlags_; }
  void SetCompareFlags(uint32_t flags);

  // 2 x TokenSizeLimit + 2, and 4 more with WithLocation.
  int32_t GetKeyLength() const override;
  bool KeyCanBeNull() const override { return false; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  // The location needs a target of at least 20700 (12039).
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t tokenSizeLimit_ = 20;
  bool withLocation_ = false;
  int32_t locale_ = 0;
  uint32_t compareFlags_ = 0;
};

// ---- Full-text descriptor --------------------------------------------------------------

// The "Fulltext" custom descriptor of a table.
class TkrFulltextDescriptor : public TkrBaseCustomDescriptor {
  KR_REGISTERABLE_CLASS(TkrFulltextDescriptor, TkrBaseCustomDescriptor)
  KR_ITEM_EXCEPTION(EkrFulltextDescriptorException)
 public:
  using TkrBaseCustomDescriptor::TkrBaseCustomDescriptor;
  ~TkrFulltextDescriptor() override;

  int32_t FulltextIndexCount() const { return static_cast<int32_t>(indices_.size()); }
  TkrFulltextIndexDescriptor* FulltextIndex(int32_t position) const {
    return indices_[static_cast<size_t>(position)];
  }
  // The position of the full-text index of that name (letter case ignored), or -1.
  int32_t IndexOfFulltextIndex(std::string_view name) const;
  // Appends a full-text index (default class TkrFulltextIndexDescriptor); an empty name
  // becomes "Default"; 10068 for an invalid name, 10009 for one in use.
  TkrFulltextIndexDescriptor* AddFulltextIndex(std::string_view name,
                                               TkrFulltextIndexDescriptorClass cls = nullptr,
                                               int32_t locationIndex = -1);
  // Frees the full-text index at position; nothing out of range.
  void RemoveFulltextIndex(int32_t position);
  void ClearFulltextIndices();

  TkrBaseBlobDescriptor* BlobDescriptor() const { return blob_; }
  TkrTokenIndicesDescriptor* IndicesDescriptor() const { return tokenIndices_; }
  // Each replaces the present one: a BLOB descriptor named "Fulltext$Blob" (default class
  // TkrHeapBlobDescriptor), token indices named "Fulltext$Indices" (default class
  // TkrTokenIndicesDescriptor).
  TkrBaseBlobDescriptor* AddBlobDescriptor(TkrBaseBlobDescriptorClass cls = nullptr);
  TkrTokenIndicesDescriptor* AddIndicesDescriptor(TkrTokenIndicesDescriptorClass cls = nullptr);
  void RemoveBlobDescriptor();
  void RemoveIndicesDescriptor();

  bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                             const TkrDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeIndices();
  std::vector<TkrFulltextIndexDescriptor*> indices_;   // owned
  TkrBaseBlobDescriptor* blob_ = nullptr;              // owned
  TkrTokenIndicesDescriptor* tokenIndices_ = nullptr;  // owned
};
using TkrFulltextDescriptorClass = const TkrBaseCustomDescriptor::MetaClass*;

// The custom descriptor "Fulltext" of the table, or null when it has none; one that is not
// of cls (null: TkrFulltextDescriptor) raises EInvalidCast.
TkrFulltextDescriptor* krFulltextDescriptorOf(const TkrBaseTableDescriptor* table,
                                              TkrFulltextDescriptorClass cls = nullptr);

// Unit start-up: registers the full-text descriptor classes.
void krsdDataDictionaryFulltext_Initialize();
void krsdDataDictionaryFulltext_Finalize();

}  // namespace kr
