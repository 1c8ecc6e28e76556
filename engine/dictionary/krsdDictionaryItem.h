// The base of every node of a data dictionary: ownership of child items, item IDs,
// extra strings, constraint names, change control against a read-only dictionary,
// cached values, renumbering notifications, copying through the dictionary stream and
// structural comparison; the localized item and the locale descriptor; the exception
// classes of the dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/foundation/krllStreams.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

// ---- Versions and codes ----------------------------------------------------------------

// Targets below this version get the legacy dictionary layout.
constexpr int32_t krMinVersion2Dictionary = 20000;
// Targets below this version cannot hold the index duplicates mode 1.
constexpr int32_t krMinVersionIndexDupsMode = 20400;

// A field number that stands for the owning field (field-level key fields).
constexpr int32_t krOwningFieldNumber = INT32_MIN;

// ---- Exceptions ------------------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrBaseDictionaryException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrDictionaryItemException, EkrBaseDictionaryException);
KR_DECLARE_EXCEPTION(EkrFileDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFilesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrLocaleDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseIndicesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldsDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseDefaultValueDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseFieldValidationDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldValidationsDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrLocaleizedDictionaryItemException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseKeyDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrIndexDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseBlockHeapDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseHeapDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseRecordDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseRecordCompressionDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseBlobDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseAutoIncDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseStreamDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseCustomDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrCustomDescsDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTablesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTableDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrDataDictionaryException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrMainIndicesDescriptorException, EkrBaseIndicesDescriptorException);
KR_DECLARE_EXCEPTION(EkrConstDefaultValueDescriptorException,
                     EkrBaseDefaultValueDescriptorException);
KR_DECLARE_EXCEPTION(EkrMinMaxValidationDescriptorException,
                     EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrNoChangeValidationDescriptorException,
                     EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrSqlCheckValidationDescriptorException,
                     EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrFieldDescriptorException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrKeyFieldDescriptorException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTextKeyFieldDescriptorException, EkrKeyFieldDescriptorException);
KR_DECLARE_EXCEPTION(EkrExtTextKeyFieldDescriptorException, EkrTextKeyFieldDescriptorException);
KR_DECLARE_EXCEPTION(EkrRefKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrCompKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrNoNullCompKeyDescriptorException, EkrCompKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrHeapRecordDescriptorException, EkrBaseRecordDescriptorException);
KR_DECLARE_EXCEPTION(EkrHeapBlobDescriptorException, EkrBaseBlobDescriptorException);
KR_DECLARE_EXCEPTION(EkrAdvAutoIncDescriptorException, EkrBaseAutoIncDescriptorException);
KR_DECLARE_EXCEPTION(EkrNestedTableDescriptorException, EkrBaseTableDescriptorException);

// Gives a dictionary item class the exception class its failures raise.
#define KR_ITEM_EXCEPTION(Ecls)                             \
 public:                                                    \
  ::kr::TkrExceptionClass ExceptionClass() const override { \
    return Ecls::StaticClassInfo();                         \
  }                                                         \
                                                            \
 private:

// ---- Metaclasses -----------------------------------------------------------------------

// The metaclass of a family of dictionary items whose virtual constructor takes Args:
// Create builds an instance of the class it describes (two-phase, see rtl::Create).
// Abstract classes have no factory; creating one is an assertion failure.
template <class Family, class... Args>
struct TkrItemClassInfo : TkrRegisterableDescriptorClassInfo {
  Family* (*create)(Args...) = nullptr;

  template <class Cls>
  TkrItemClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableDescriptorClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](Args... a) -> Family* { return rtl::Create<Cls>(a...); };
  }

  Family* Create(Args... a) const {
    if (!create) rtl::AssertFailed("krsdDictionaryItem", "Create of an abstract class", __LINE__);
    return create(a...);
  }
};

// ---- Items -----------------------------------------------------------------------------

class TkrDictionaryItem;
class TkrLocalizedDictionaryItem;
class TkrLocaleDescriptor;
class TkrDataDictionary;

// While above 0, items read from a stream drop the stored item IDs (per thread).
int32_t& gkrIgnoreItemIDs();

// After a dictionary stream was read into the tree under root. The IDs the stream gave its
// items must be unique and not negative, since the storage engines own their blocks by item
// ID: a negative one raises its item's 15498, one given twice the root's 15498. An item
// made during the reading (not read) that holds an ID the stream gave another item gets a
// new one. currentID becomes at least the highest ID of the tree.
void krCheckStreamItemIDs(TkrDictionaryItem& root, int32_t& currentID);
// Drops the marks of IDs read from a stream in the tree of root (a reading that failed).
void krForgetStreamItemIDs(TkrDictionaryItem& root);

// What an item's number subscription follows.
enum class TkrNumberKind : uint8_t { Field, File, Index };

// Called for each dependent child by IterateChildren; answering 1 ends the walk.
using TkrIterateChildrenCallback = int32_t (*)(void* data, TkrDictionaryItem* child,
                                               TkrDictionaryItem* item);

// One node of a data dictionary. Items are made with rtl::Create (or a class's factory)
// and freed with Free by their owner.
class TkrDictionaryItem : public TkrBaseRegisterableDescriptor {
  KR_REGISTERABLE_CLASS(TkrDictionaryItem, TkrBaseRegisterableDescriptor)
 public:
  // Owner may be null or any persistent object; the item joins a dictionary found above.
  explicit TkrDictionaryItem(rtl::TPersistent* owner);
  ~TkrDictionaryItem() override;

  rtl::TPersistent* GetOwner() const { return parent_; }
  // The owner when it is a dictionary item, else null.
  TkrDictionaryItem* ParentItem() const;
  const std::vector<TkrDictionaryItem*>& Children() const { return children_; }

  // Same class: copies every setting through the dictionary stream, keeping this item's
  // ID. Otherwise the persistent assign (EConvertError for unrelated classes).
  void Assign(const rtl::TPersistent* source) override;

  rtl::TStringList& GetExtraStrings();
  // Null until the list is first used.
  const rtl::TStringList* ExtraStrings() const { return extraStrings_.get(); }
  int32_t ID() const { return id_; }
  void SetID(int32_t id) { id_ = id; }
  const std::string& ConstraintName() const { return constraintName_; }
  void SetConstraintName(std::string_view name);
  bool CacheOn() const { return cacheOn_; }

  bool FindParentOfClass(rtl::TClass cls, rtl::TObject*& item) const;
  template <class T>
  T* FindParent() const {
    rtl::TObject* o = nullptr;
    return FindParentOfClass(T::StaticClassInfo(), o) ? static_cast<T*>(o) : nullptr;
  }
  // 8712 "No Parent of type %s could be found" when there is none.
  rtl::TObject* GetParentOfClass(rtl::TClass cls) const;
  // 8712 "No related Descriptor of type %s could be found" when there is none.
  TkrDictionaryItem* GetRelatedDescriptor(rtl::TClass cls) const;
  // The related descriptor of the class, or null.
  template <class T>
  T* Related() const {
    TkrDictionaryItem* item = nullptr;
    return FindRelatedDescriptor(T::StaticClassInfo(), item, nullptr) ? static_cast<T*>(item)
                                                                      : nullptr;
  }
  // The dictionary this item belongs to, or null.
  TkrDataDictionary* Dictionary() const;

  int32_t IterateChildren(TkrDictionaryItem* item, bool recursive,
                          TkrIterateChildrenCallback callback, void* data);

  // Subscriptions to the renumbering of fields, files and indices of the related fields,
  // files or main indices descriptor (nothing happens when there is none).
  void FieldNumberNotifyAdd() { NumberNotifyAdd(TkrNumberKind::Field); }
  void FileNumberNotifyAdd() { NumberNotifyAdd(TkrNumberKind::File); }
  void IndexNumberNotifyAdd() { NumberNotifyAdd(TkrNumberKind::Index); }
  void FieldNumberNotifyRemove() { NumberNotifyRemove(TkrNumberKind::Field); }
  void FileNumberNotifyRemove() { NumberNotifyRemove(TkrNumberKind::File); }
  void IndexNumberNotifyRemove() { NumberNotifyRemove(TkrNumberKind::Index); }
  // The items subscribed to this item's numbers (a notifier's view).
  int32_t SubscriberCount() const;

  // ---- Virtual operations, in slot order ----
  virtual void BeforeChange();
  virtual void CacheActivate();
  virtual void CacheDeactivate();
  virtual void ChildAdd(TkrDictionaryItem* item);
  virtual void ChildRemove(TkrDictionaryItem* item);
  virtual void ConstraintNameAdd(TkrDictionaryItem* item, const std::string& name);
  virtual void ConstraintNameRemove(TkrDictionaryItem* item, const std::string& name);
  virtual void FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber);
  virtual void FileNumberChanged(bool before, int32_t oldNumber, int32_t newNumber);
  virtual void IndexNumberChanged(bool before, int32_t oldNumber, int32_t newNumber);
  virtual bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                     const TkrDictionaryItem* requester) const;
  virtual void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const;
  virtual void ReadFromReader(TkrReader& reader);
  virtual void CheckValid();
  virtual bool IsEqual(const TkrDictionaryItem* other) const;
  virtual bool DependsOn(const TkrDictionaryItem* item) const;

  // The exception class of this item's failures.
  virtual TkrExceptionClass ExceptionClass() const;
  [[noreturn]] void RaiseError(int32_t code) const;
  [[noreturn]] void RaiseError(int32_t code, std::string_view msg) const;
  [[noreturn]] void RaiseErrorFmt(int32_t code, std::string_view fmt, rtl::ArrayOfConst args) const;
  // Raises code with the text the identifier check stored when check is not 0.
  void CheckIdentifier(std::string_view name, int32_t code, bool allowEmpty,
                       bool allowReserved) const;

  // ---- Stream helpers shared by the item parts ----
  // Reads the child's part; a value the typed reader refuses becomes the child's 15498.
  static void ReadChild(TkrDictionaryItem* child, TkrReader& reader);
  // Writes the class name of an item (a "Class" value).
  static void WriteClass(TkrWriter& writer, const rtl::TObject& item);
  // Reads a class name and looks it up in the family of familyBase: 15499 "%s class is not
  // supported: %s" when no class of the family is registered under it.
  template <class Meta>
  const Meta* ReadClass(TkrReader& reader, const Meta* familyBase,
                        std::string_view familyWord) const {
    const auto* cls = static_cast<const Meta*>(ReadClassInfo(reader, familyBase, familyWord));
    // A class the family cannot build (an abstract one) is no more usable than an unknown one.
    if constexpr (requires { cls->create; })
      if (!cls->create) RaiseUnsupportedClass(familyWord, cls->name);
    return cls;
  }
  [[noreturn]] void RaiseUnsupportedClass(std::string_view familyWord, std::string_view name) const;
  // A version integer within [lo, hi], else 15498.
  int32_t ReadVersion(TkrReader& reader, int32_t lo, int32_t hi) const;
  // A Boolean value (codes 8 and 9 only), else 15498.
  bool ReadBool(TkrReader& reader) const;
  // An identifier equal to ident (letter case ignored), else 15498.
  void ReadExpectedIdent(TkrReader& reader, std::string_view ident) const;
  // n bytes, checked against what the stream still holds first (15498).
  void ReadRaw(TkrReader& reader, void* buffer, int64_t n) const;
  rtl::TBytes ReadRawBytes(TkrReader& reader, int64_t n) const;
  // 15498 unless the stream still holds at least n bytes.
  void CheckRemaining(TkrReader& reader, int64_t n) const;
  // 12039 for a target below the version-2 dictionary.
  void CheckNewTarget(int32_t targetVersion) const;
  [[noreturn]] void RaiseIncompatibleStream() const { RaiseError(krErrIncompatibleStream); }

 protected:
  // Sends a renumbering notification to every subscriber (over a copy of the list).
  void NotifySubscribers(TkrNumberKind kind, bool before, int32_t oldNumber, int32_t newNumber);
  // The renumbering rule for an item that refers to number n, after a change.
  static void Renumber(int32_t& n, int32_t oldNumber, int32_t newNumber);

 private:
  const TkrRegisterableDescriptorClassInfo* ReadClassInfo(
      TkrReader& reader, const TkrRegisterableDescriptorClassInfo* familyBase,
      std::string_view familyWord) const;
  void NumberNotifyAdd(TkrNumberKind kind);
  void NumberNotifyRemove(TkrNumberKind kind);
  void DetachSubscribers();
  friend void krCheckStreamItemIDs(TkrDictionaryItem& root, int32_t& currentID);
  friend void krForgetStreamItemIDs(TkrDictionaryItem& root);

  rtl::TPersistent* parent_;
  std::vector<TkrDictionaryItem*> children_;
  std::unique_ptr<rtl::TStringList> extraStrings_;
  int32_t id_ = 0;
  // The ID came from a stream and krCheckStreamItemIDs has not looked at it yet.
  bool idFromStream_ = false;
  std::string constraintName_;
  bool cacheOn_ = false;
  // Items told about this item's numbers; created on first subscriber.
  std::unique_ptr<std::vector<TkrDictionaryItem*>> subscribers_;
  // The notifiers this item subscribed to, by kind.
  TkrDictionaryItem* notifiers_[3] = {nullptr, nullptr, nullptr};

  friend class TkrLocalizedDictionaryItem;
};

// True when both are null, or both present and equal.
bool krItemsEqual(const TkrDictionaryItem* a, const TkrDictionaryItem* b);

// ---- Lists of owned child items --------------------------------------------------------
// The containers keep their children in a vector of raw pointers; each child unlinks itself
// from its owner when freed.

// Frees every item; the list is emptied first so that the children's unlinking finds it empty.
template <class T>
void krFreeItems(std::vector<T*>& items) {
  std::vector<T*> list;
  list.swap(items);
  for (T* item : list) item->Free();
}

// Takes the item at index out of the list and frees it; an index out of range does nothing.
template <class T>
void krRemoveItemAt(std::vector<T*>& items, int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(items.size())) return;
  T* item = items[static_cast<size_t>(index)];
  items.erase(items.begin() + index);
  item->Free();
}

// The position of the first item whose Name() matches name (case-insensitive), or -1.
template <class T>
int32_t krIndexOfName(const std::vector<T*>& items, std::string_view name) {
  for (size_t i = 0; i < items.size(); ++i)
    if (rtl::SameText(items[i]->Name(), name)) return static_cast<int32_t>(i);
  return -1;
}

// Raises krErrNameNotUnique through owner (fmt takes the name) when two items share a name,
// then checks every item.
template <class T>
void krCheckItemList(const TkrDictionaryItem& owner, const std::vector<T*>& items,
                     std::string_view fmt) {
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (rtl::SameText(items[i]->Name(), items[j]->Name()))
        owner.RaiseErrorFmt(krErrNameNotUnique, fmt, {items[i]->Name()});
  for (T* item : items) item->CheckValid();
}

// True when both lists have the same length and their items are pairwise equal.
template <class T>
bool krItemListsEqual(const std::vector<T*>& a, const std::vector<T*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(b[i])) return false;
  return true;
}

// ---- Locale descriptor -----------------------------------------------------------------

class TkrLocaleDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrLocaleDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrLocaleDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrLocaleDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // Compare flags of the five options.
  static constexpr uint32_t NORM_IGNORENONSPACE = 0x2;
  static constexpr uint32_t NORM_IGNORESYMBOLS = 0x4;
  static constexpr uint32_t SORT_STRINGSORT = 0x1000;
  static constexpr uint32_t NORM_IGNOREKANATYPE = 0x10000;
  static constexpr uint32_t NORM_IGNOREWIDTH = 0x20000;

  // The machine's default locale (the system default locale converted).
  explicit TkrLocaleDescriptor(rtl::TPersistent* owner);

  int32_t Locale() const { return locale_; }
  // Stores the converted default locale of a non-zero id.
  void SetLocale(int32_t id);
  bool IgnoreKanaType() const { return ignoreKanaType_; }
  bool IgnoreNonSpace() const { return ignoreNonSpace_; }
  bool IgnoreSymbols() const { return ignoreSymbols_; }
  bool IgnoreWidth() const { return ignoreWidth_; }
  bool StringSort() const { return stringSort_; }
  uint16_t CodePageOverride() const { return codePageOverride_; }
  void SetCodePageOverride(uint16_t page);
  uint32_t GetCompareFlags() const;
  void SetCompareFlags(uint32_t flags);
  // 0 for locale 0; else the locale's default ANSI code page (the last OS error when the
  // system gives none).
  uint16_t GetLocaleCodePage() const;
  uint16_t GetStorageCodePage() const;

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

  // Sets the fields as a stream read them (no conversion, no change check).
  void LoadSettings(int32_t locale, uint32_t compareFlags, uint16_t codePageOverride);

  // Set only on the descriptor a server session makes from its "SQL_DEFAULT_LOCALE"
  // option: the default locale of string literals. Not stored.
  bool IsLiteralDefaultLocale() const { return isLiteralDefaultLocale_; }
  void SetIsLiteralDefaultLocale(bool value) { isLiteralDefaultLocale_ = value; }

 private:
  bool isLiteralDefaultLocale_ = false;
  int32_t locale_ = 0;
  bool ignoreKanaType_ = false;
  bool ignoreNonSpace_ = false;
  bool ignoreSymbols_ = false;
  bool ignoreWidth_ = false;
  bool stringSort_ = false;
  uint16_t codePageOverride_ = 0;
};
using TkrLocaleDescriptorClass = const TkrLocaleDescriptor::MetaClass*;

// ---- Localized items -------------------------------------------------------------------

// An item that may carry its own locale; without one it inherits its owner's.
class TkrLocalizedDictionaryItem : public TkrDictionaryItem {
  KR_REGISTERABLE_CLASS(TkrLocalizedDictionaryItem, TkrDictionaryItem)
  KR_ITEM_EXCEPTION(EkrLocaleizedDictionaryItemException)
 public:
  explicit TkrLocalizedDictionaryItem(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}
  ~TkrLocalizedDictionaryItem() override;

  // The own locale descriptor (null when none).
  TkrLocaleDescriptor* OwnLocaleDescriptor() const { return localeDescriptor_; }
  TkrLocaleDescriptor* AddLocaleDescriptor(TkrLocaleDescriptorClass cls = nullptr);
  void RemoveLocaleDescriptor();
  // The effective storage code page; 0 without locale.
  uint16_t GetStorageCodePage() const;

  // The cached locale while CacheOn; else the own one, else the inherited one.
  virtual TkrLocaleDescriptor* GetLocaleDescriptor() const;
  virtual TkrLocaleDescriptor* GetInheritedLocaleDescriptor() const;
  // The locale part of the stream.
  virtual void WriteLocale(TkrWriter& writer, int32_t targetVersion) const;
  virtual void ReadLocale(TkrReader& reader);

  void CacheActivate() override;
  bool FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                             const TkrDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;

 protected:
  // Frees the own locale without a change check (clearing and destruction).
  void FreeLocaleDescriptor();
  // The base lookup for a locale, skipping this item's own answer.
  TkrLocaleDescriptor* InheritedLocaleFromOwners() const;

 private:
  TkrLocaleDescriptor* localeDescriptor_ = nullptr;  // owned
  TkrLocaleDescriptor* effectiveLocale_ = nullptr;
  uint16_t effectiveCodePage_ = 0;
};

}  // namespace kr
