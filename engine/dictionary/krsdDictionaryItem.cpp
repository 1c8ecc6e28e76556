/*
 * Implements the common base of the items that form a data dictionary's tree, together with the
 * locale descriptor and the items that may own one. Construction links an item to its parent and
 * destruction undoes the links; lookups climb the parent pointers, while caching and iteration go
 * down the children. Property setters call BeforeChange, which reaches the dictionary, before they
 * alter a value. Items stream themselves in versioned parts whose read order must mirror the write
 * order, and Assign copies through the same streams. After a load, krCheckStreamItemIDs settles
 * the IDs across the tree.
 */
#include "engine/dictionary/krsdDictionaryItem.h"

#include "platform/rtl/CountLimits.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/Locales.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A depth count rather than a flag, so nested Assign calls work; per thread, so a copy in one
// thread does not make a load in another drop its IDs.
thread_local int32_t tIgnoreItemIDs = 0;

// Names the container whose numbering an item follows for the kind. Index leaves the switch and
// shares the final return.
rtl::TClass NotifierClass(TkrNumberKind kind) {
  switch (kind) {
    case TkrNumberKind::Field:
      return TkrFieldsDescriptor::StaticClassInfo();
    case TkrNumberKind::File:
      return TkrFilesDescriptor::StaticClassInfo();
    case TkrNumberKind::Index:
      break;
  }
  return TkrMainIndicesDescriptor::StaticClassInfo();
}

}  // namespace

int32_t& gkrIgnoreItemIDs() {
  return tIgnoreItemIDs;
}

// ---- TkrDictionaryItem ------------------------------------------------------------------

TkrDictionaryItem::TkrDictionaryItem(rtl::TPersistent* owner) : parent_(owner) {
  if (TkrDataDictionary* dictionary = FindParent<TkrDataDictionary>()) id_ = dictionary->NextID();
  // Runs while just the base part of this item exists, so an override of ChildAdd must not rely on
  // the item's derived type.
  if (TkrDictionaryItem* p = ParentItem()) p->ChildAdd(this);
}

TkrDictionaryItem::~TkrDictionaryItem() {
  // Subscribers are released first so that none keeps a pointer to this item; then its own
  // subscriptions go, so that no notifier calls it later.
  DetachSubscribers();
  for (TkrNumberKind kind : {TkrNumberKind::Field, TkrNumberKind::File, TkrNumberKind::Index})
    NumberNotifyRemove(kind);
  // The parent is still called from here, so an item has to be destroyed before its owner's
  // dictionary-item part is gone.
  TkrDictionaryItem* p = ParentItem();
  if (p) p->ChildRemove(this);
  if (!constraintName_.empty() && p) {
    try {
      p->ConstraintNameRemove(this, constraintName_);
    } catch (...) {
      // Unregistering a name does not fail; a destructor never throws.
    }
  }
}

// Null without an owner and also when the owner is some other persistent object; upward calls end
// there.
TkrDictionaryItem* TkrDictionaryItem::ParentItem() const {
  return dynamic_cast<TkrDictionaryItem*>(parent_);
}

TkrExceptionClass TkrDictionaryItem::ExceptionClass() const {
  return EkrDictionaryItemException::StaticClassInfo();
}

void TkrDictionaryItem::RaiseError(int32_t code) const {
  // The virtual ExceptionClass lets a derived item raise its own exception type from the shared
  // helpers. Raise must not return, as the compiler is told that the next point is never reached.
  ExceptionClass()->createCode(code)->Raise();
  __builtin_unreachable();
}

void TkrDictionaryItem::RaiseError(int32_t code, std::string_view msg) const {
  ExceptionClass()->createMsg(code, msg)->Raise();
  __builtin_unreachable();
}

void TkrDictionaryItem::RaiseErrorFmt(int32_t code, std::string_view fmt,
                                      rtl::ArrayOfConst args) const {
  RaiseError(code, rtl::Format(fmt, args));
}

void TkrDictionaryItem::CheckIdentifier(std::string_view name, int32_t code, bool allowEmpty,
                                        bool allowReserved) const {
  if (krValidateIdentifier(name, code, allowEmpty, allowReserved) != 0) RaiseError(code);
}

// Copies by writing the source to memory and reading it back, so a derived class needs just its
// stream methods to be assignable. The item keeps its own ID, and its children are covered as far
// as those methods stream them.
void TkrDictionaryItem::Assign(const rtl::TPersistent* source) {
  // The classes must match exactly, because the stream has the layout of the source's class.
  if (source && source->ClassType() == ClassType()) {
    const auto* src = static_cast<const TkrDictionaryItem*>(source);
    BeforeChange();
    TkrMemoryStream stream;
    {
      TkrWriter writer(stream);
      src->WriteToWriter(writer, krEngineVersion);
      // The writer buffers its output, so it has to be flushed before the stream is rewound and
      // read.
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // A guard object lowers the count even when the read throws; otherwise this thread would go on
    // ignoring stream IDs.
    struct IgnoreIDs {
      IgnoreIDs() { ++tIgnoreItemIDs; }
      ~IgnoreIDs() { --tIgnoreItemIDs; }
    } ignore;
    TkrReader reader(stream);
    ReadChild(this, reader);
    return;
  }
  TkrBaseRegisterableDescriptor::Assign(source);
}

rtl::TStringList& TkrDictionaryItem::GetExtraStrings() {
  if (!extraStrings_) extraStrings_ = std::make_unique<rtl::TStringList>();
  return *extraStrings_;
}

// Registers the new name before giving up the old one, so a refused name leaves the item as it
// was. An empty name is valid and just removes the current one.
void TkrDictionaryItem::SetConstraintName(std::string_view name) {
  CheckIdentifier(name, krErrInvalidName, true, true);
  if (name == constraintName_) return;
  BeforeChange();
  const std::string newName(name);
  TkrDictionaryItem* p = ParentItem();
  if (p && !newName.empty()) p->ConstraintNameAdd(this, newName);
  if (p && !constraintName_.empty()) {
    try {
      p->ConstraintNameRemove(this, constraintName_);
    } catch (...) {
      // The old name could not be removed and stays in force, so the new registration is taken
      // back before the error goes on. A second failure is swallowed to keep the first one.
      if (!newName.empty()) {
        try {
          p->ConstraintNameRemove(this, newName);
        } catch (...) {
        }
      }
      throw;
    }
  }
  constraintName_ = newName;
}

// The search starts at the owner, so an item does not find itself. An owner that is not a
// dictionary item can still match, but the climb ends there because its own owner is not known
// here.
bool TkrDictionaryItem::FindParentOfClass(rtl::TClass cls, rtl::TObject*& item) const {
  rtl::TPersistent* p = parent_;
  while (p) {
    if (p->InheritsFrom(cls)) {
      item = p;
      return true;
    }
    auto* pi = dynamic_cast<TkrDictionaryItem*>(p);
    p = pi ? pi->parent_ : nullptr;
  }
  item = nullptr;
  return false;
}

rtl::TObject* TkrDictionaryItem::GetParentOfClass(rtl::TClass cls) const {
  rtl::TObject* item = nullptr;
  if (!FindParentOfClass(cls, item))
    RaiseErrorFmt(krErrObjectNotFound, "No Parent of type %s could be found", {cls->name});
  return item;
}

TkrDictionaryItem* TkrDictionaryItem::GetRelatedDescriptor(rtl::TClass cls) const {
  TkrDictionaryItem* item = nullptr;
  // The item is tested as well as the answer: a localized item answers True with a null item when
  // no locale is in force.
  if (!FindRelatedDescriptor(cls, item, nullptr) || !item)
    RaiseErrorFmt(krErrObjectNotFound, "No related Descriptor of type %s could be found",
                  {cls->name});
  return item;
}

TkrDataDictionary* TkrDictionaryItem::Dictionary() const {
  // FindParent begins with the owner, so the dictionary has to recognize itself first.
  if (InheritsFrom(TkrDataDictionary::StaticClassInfo()))
    return static_cast<TkrDataDictionary*>(const_cast<TkrDictionaryItem*>(this));
  return FindParent<TkrDataDictionary>();
}

namespace {

// Walks the children; answers True when a callback answered 1.
bool IterateInto(const TkrDictionaryItem& self, TkrDictionaryItem* item, bool recursive,
                 TkrIterateChildrenCallback callback, void* data, int32_t& last) {
  // Works on a copy, so a callback may add or remove children. It must not free the child it is
  // given or one still to be visited, since the loop goes on using those pointers.
  const std::vector<TkrDictionaryItem*> children = self.Children();
  for (TkrDictionaryItem* child : children) {
    if (child->DependsOn(item)) {
      last = callback(data, child, item);
      if (last == 1) return true;
    }
    // Descends even into a child that does not depend on the item, because something below it may.
    if (recursive && IterateInto(*child, item, true, callback, data, last)) return true;
  }
  return false;
}

}  // namespace

// Returns the answer of the last callback made, or 0 when none was. Answers 0, 2, 1 stop at the
// third and return 1; answers 2, 0 run to the end and return 0.
int32_t TkrDictionaryItem::IterateChildren(TkrDictionaryItem* item, bool recursive,
                                           TkrIterateChildrenCallback callback, void* data) {
  int32_t last = 0;
  IterateInto(*this, item, recursive, callback, data, last);
  return last;
}

// ---- Renumbering subscriptions ----

void TkrDictionaryItem::NumberNotifyAdd(TkrNumberKind kind) {
  TkrDictionaryItem* notifier = nullptr;
  // With no container of that kind in reach, an existing subscription stays as it is.
  if (!FindRelatedDescriptor(NotifierClass(kind), notifier, nullptr) || !notifier) return;
  TkrDictionaryItem*& current = notifiers_[static_cast<int>(kind)];
  if (current == notifier) return;
  NumberNotifyRemove(kind);
  if (!notifier->subscribers_)
    notifier->subscribers_ = std::make_unique<std::vector<TkrDictionaryItem*>>();
  // The link is held on both sides, in the notifier's list and in this item's slot, so that
  // whichever goes first can clear the other's pointer.
  notifier->subscribers_->push_back(this);
  current = notifier;
}

void TkrDictionaryItem::NumberNotifyRemove(TkrNumberKind kind) {
  TkrDictionaryItem*& current = notifiers_[static_cast<int>(kind)];
  if (!current) return;
  TkrDictionaryItem* notifier = current;
  // Cleared before the scan below, so that this slot does not count as a remaining link.
  current = nullptr;
  // Another kind may still link the two.
  for (TkrDictionaryItem* other : notifiers_)
    if (other == notifier) return;
  if (auto& list = notifier->subscribers_) {
    list->erase(std::remove(list->begin(), list->end(), this), list->end());
    // Dropping the empty list lets a null pointer stand for no subscribers.
    if (list->empty()) list.reset();
  }
}

// Clears the slots for every kind in each subscriber, so that their destructors do not reach back
// to this item once it is freed.
void TkrDictionaryItem::DetachSubscribers() {
  if (!subscribers_) return;
  for (TkrDictionaryItem* s : *subscribers_)
    for (TkrDictionaryItem*& n : s->notifiers_)
      if (n == this) n = nullptr;
  subscribers_.reset();
}

int32_t TkrDictionaryItem::SubscriberCount() const {
  return subscribers_ ? static_cast<int32_t>(subscribers_->size()) : 0;
}

void TkrDictionaryItem::NotifySubscribers(TkrNumberKind kind, bool before, int32_t oldNumber,
                                          int32_t newNumber) {
  if (!subscribers_) return;
  // A copy, because a subscriber may subscribe or unsubscribe while being told. One that leaves
  // meanwhile is still called, so it must not be freed during the round.
  const std::vector<TkrDictionaryItem*> list = *subscribers_;
  for (TkrDictionaryItem* s : list) {
    switch (kind) {
      case TkrNumberKind::Field:
        s->FieldNumberChanged(before, oldNumber, newNumber);
        break;
      case TkrNumberKind::File:
        s->FileNumberChanged(before, oldNumber, newNumber);
        break;
      case TkrNumberKind::Index:
        s->IndexNumberChanged(before, oldNumber, newNumber);
        break;
    }
  }
}

// Keeps a stored number n pointing at the same element after a move; a negative old number means
// insertion, a negative new one deletion. With n = 3, a move from 1 to 5 gives 2, a move from 5 to
// 1 gives 4, an insertion at 3 gives 4, and deleting 3 itself gives -1.
void TkrDictionaryItem::Renumber(int32_t& n, int32_t oldNumber, int32_t newNumber) {
  if (oldNumber == n)
    n = newNumber;
  else if (oldNumber >= 0 && oldNumber < n && (newNumber < 0 || newNumber >= n))
    --n;
  else if ((oldNumber < 0 || oldNumber > n) && newNumber >= 0 && newNumber <= n)
    ++n;
}

// ---- Virtual operations ----

void TkrDictionaryItem::BeforeChange() {
  // An item outside a dictionary has nobody to tell and may change freely.
  if (TkrDataDictionary* dictionary = FindParent<TkrDataDictionary>()) dictionary->BeforeChange();
}

void TkrDictionaryItem::CacheActivate() {
  if (cacheOn_) return;
  // Set before the children are visited, so that they already find this item's cached state when
  // they look upwards.
  cacheOn_ = true;
  const std::vector<TkrDictionaryItem*> children = children_;
  for (TkrDictionaryItem* child : children) child->CacheActivate();
}

void TkrDictionaryItem::CacheDeactivate() {
  if (!cacheOn_) return;
  cacheOn_ = false;
  const std::vector<TkrDictionaryItem*> children = children_;
  for (TkrDictionaryItem* child : children) child->CacheDeactivate();
}

void TkrDictionaryItem::ChildAdd(TkrDictionaryItem* item) {
  // Adding twice leaves one entry, and ChildRemove ignores an item that is not listed.
  if (std::find(children_.begin(), children_.end(), item) == children_.end())
    children_.push_back(item);
}

void TkrDictionaryItem::ChildRemove(TkrDictionaryItem* item) {
  children_.erase(std::remove(children_.begin(), children_.end(), item), children_.end());
}

// Hands the name upwards until an ancestor's override takes it; item remains the one that bears
// the name. Without such an ancestor nothing is recorded.
void TkrDictionaryItem::ConstraintNameAdd(TkrDictionaryItem* item, const std::string& name) {
  if (TkrDictionaryItem* p = ParentItem()) p->ConstraintNameAdd(item, name);
}

void TkrDictionaryItem::ConstraintNameRemove(TkrDictionaryItem* item, const std::string& name) {
  if (TkrDictionaryItem* p = ParentItem()) p->ConstraintNameRemove(item, name);
}

// Empty defaults, so a subscriber overrides just the kinds of number it stores.
void TkrDictionaryItem::FieldNumberChanged(bool, int32_t, int32_t) {}
void TkrDictionaryItem::FileNumberChanged(bool, int32_t, int32_t) {}
void TkrDictionaryItem::IndexNumberChanged(bool, int32_t, int32_t) {}

// Each level is asked through the virtual method, so an ancestor can answer with something it owns
// and not just with itself. The requester stays the item where the climb began.
bool TkrDictionaryItem::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                              const TkrDictionaryItem* requester) const {
  if (InheritsFrom(cls)) {
    item = const_cast<TkrDictionaryItem*>(this);
    return true;
  }
  if (TkrDictionaryItem* p = ParentItem())
    return p->FindRelatedDescriptor(cls, item, requester ? requester : this);
  item = nullptr;
  return false;
}

void TkrDictionaryItem::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // Writes header version 1 or 3; version 2, which has the ID but no constraint name, is still
  // accepted on reading.
  const int32_t version = targetVersion < krMinVersion2Dictionary ? 1 : 3;
  // The first version of the header has no constraint name.
  if (version == 1 && !constraintName_.empty()) RaiseError(krErrIncompatibleVersion);
  writer.WriteInteger(version);
  // The list marks are written even without strings, since the reader expects them in either case.
  writer.WriteListBegin();
  if (extraStrings_)
    for (int i = 0; i < extraStrings_->Count(); ++i) writer.WriteString(extraStrings_->Strings(i));
  writer.WriteListEnd();
  if (version >= 2) writer.WriteInteger(id_);
  if (version == 3) writer.WriteString(constraintName_);
}

void TkrDictionaryItem::ReadFromReader(TkrReader& reader) {
  const int32_t version = ReadVersion(reader, 1, 3);
  // Collected apart from the item's own list, so a failure while reading the strings leaves that
  // list untouched.
  std::vector<std::string> strings;
  reader.ReadListBegin();
  while (!reader.EndOfList()) strings.push_back(reader.ReadString());
  reader.ReadListEnd();
  // The item takes the stream's strings in place of its own.
  if (extraStrings_) extraStrings_->Clear();
  for (std::string& s : strings) GetExtraStrings().Add(std::move(s));
  if (version >= 2) {
    // The ID is read in any case to move past it; during an Assign it is then dropped.
    const int32_t id = reader.ReadInteger();
    if (tIgnoreItemIDs <= 0) {
      id_ = id;
      // Marks the ID as coming from the stream, for krCheckStreamItemIDs to tell it from one given
      // at construction.
      idFromStream_ = true;
    }
  }
  // Goes through the setter so that the name is validated and registered with the parent. Older
  // headers leave the present name in place.
  if (version == 3) SetConstraintName(reader.ReadString());
}

void TkrDictionaryItem::CheckValid() {}

// The exact class match is what lets overrides cast the other item after calling this. IDs, names
// and extra strings are not compared.
bool TkrDictionaryItem::IsEqual(const TkrDictionaryItem* other) const {
  return other && other->ClassType() == ClassType();
}

// By default an item depends on nothing, so IterateChildren passes it over unless its class
// overrides this.
bool TkrDictionaryItem::DependsOn(const TkrDictionaryItem*) const {
  return false;
}

// ---- Stream helpers ----

void TkrDictionaryItem::ReadChild(TkrDictionaryItem* child, TkrReader& reader) {
  // Turns a low-level reading error into the child's incompatible-stream error; other exceptions
  // pass through unchanged.
  try {
    child->ReadFromReader(reader);
  } catch (const rtl::EFilerError&) {
    child->RaiseIncompatibleStream();
  }
}

void TkrDictionaryItem::WriteClass(TkrWriter& writer, const rtl::TObject& item) {
  writer.WriteString(item.ClassName());
}

const TkrRegisterableDescriptorClassInfo* TkrDictionaryItem::ReadClassInfo(
    TkrReader& reader, const TkrRegisterableDescriptorClassInfo* familyBase,
    std::string_view familyWord) const {
  const std::string name = reader.ReadString();
  const TkrRegisterableDescriptorClassInfo* cls = familyBase->FindDescriptorClass(name);
  // The family is checked as well as the name, because the caller goes on to use the class as a
  // member of that family.
  if (!cls || !cls->InheritsFrom(familyBase)) RaiseUnsupportedClass(familyWord, name);
  return cls;
}

void TkrDictionaryItem::RaiseUnsupportedClass(std::string_view familyWord,
                                              std::string_view name) const {
  RaiseErrorFmt(krErrUnsupportedClass, "%s class is not supported: %s", {familyWord, name});
}

int32_t TkrDictionaryItem::ReadVersion(TkrReader& reader, int32_t lo, int32_t hi) const {
  const int32_t version = reader.ReadInteger();
  if (version < lo || version > hi) RaiseIncompatibleStream();
  return version;
}

bool TkrDictionaryItem::ReadBool(TkrReader& reader) const {
  // Accepts just the two boolean tags; a number in this place is a stream error and not a truth
  // value.
  const rtl::TValueType value = reader.ReadValue();
  if (value == rtl::vaTrue) return true;
  if (value != rtl::vaFalse) RaiseIncompatibleStream();
  return false;
}

void TkrDictionaryItem::ReadExpectedIdent(TkrReader& reader, std::string_view ident) const {
  // The tag is looked at first, so ReadIdent is not called on another kind of value.
  if (reader.NextValue() != rtl::vaIdent || reader.ReadIdent() != ident) RaiseIncompatibleStream();
}

void TkrDictionaryItem::CheckRemaining(TkrReader& reader, int64_t n) const {
  if (!rtl::CountFitsIn(n, reader.Stream().Size() - reader.Position())) RaiseIncompatibleStream();
}

void TkrDictionaryItem::ReadRaw(TkrReader& reader, void* buffer, int64_t n) const {
  CheckRemaining(reader, n);
  if (n > 0) reader.Read(buffer, n);
}

rtl::TBytes TkrDictionaryItem::ReadRawBytes(TkrReader& reader, int64_t n) const {
  // Comes before the allocation, so a damaged count raises an error instead of requesting a huge
  // buffer.
  CheckRemaining(reader, n);
  rtl::TBytes bytes(static_cast<size_t>(n));
  if (n > 0) reader.Read(bytes.data(), n);
  return bytes;
}

void TkrDictionaryItem::CheckNewTarget(int32_t targetVersion) const {
  if (targetVersion < krMinVersion2Dictionary) RaiseError(krErrIncompatibleVersion);
}

// Makes IDs unique after a load, with stream IDs taking precedence. With currentID 10, stream IDs
// 3 and 12 and a further item that was given 3 at construction, the highest is 12, the further
// item becomes 13 and currentID ends at 13.
void krCheckStreamItemIDs(TkrDictionaryItem& root, int32_t& currentID) {
  // Every item with whether the stream gave its ID; the marks are spent here.
  std::vector<std::pair<TkrDictionaryItem*, bool>> items;
  // A lambda cannot name itself, so it receives itself as a parameter in order to recurse.
  auto collect = [&items](auto& self, TkrDictionaryItem* item) -> void {
    items.emplace_back(item, item->idFromStream_);
    item->idFromStream_ = false;
    for (TkrDictionaryItem* child : item->Children()) self(self, child);
  };
  collect(collect, &root);
  std::vector<int32_t> streamIDs;
  int32_t highest = currentID;
  for (const auto& [item, fromStream] : items) {
    // Counts items from either source, so new numbers lie above every ID in the tree.
    highest = std::max(highest, item->id_);
    if (!fromStream) continue;
    if (item->id_ < 0)
      item->RaiseErrorFmt(krErrIncompatibleStream, "Invalid item ID: %d", {item->id_});
    streamIDs.push_back(item->id_);
  }
  // Sorting puts equal IDs side by side for the duplicate test and is required by the binary
  // search below. Both errors are raised before an ID is changed.
  std::sort(streamIDs.begin(), streamIDs.end());
  const auto twice = std::adjacent_find(streamIDs.begin(), streamIDs.end());
  if (twice != streamIDs.end())
    root.RaiseErrorFmt(krErrIncompatibleStream, "Duplicated item ID: %d", {*twice});
  for (const auto& [item, fromStream] : items)
    if (!fromStream && std::binary_search(streamIDs.begin(), streamIDs.end(), item->id_))
      item->id_ = ++highest;
  currentID = highest;
}

void krForgetStreamItemIDs(TkrDictionaryItem& root) {
  root.idFromStream_ = false;
  for (TkrDictionaryItem* child : root.Children()) krForgetStreamItemIDs(*child);
}

bool krItemsEqual(const TkrDictionaryItem* a, const TkrDictionaryItem* b) {
  // Two missing items are equal; a missing and a present one are not.
  if (!a || !b) return !a && !b;
  return a->IsEqual(b);
}

// ---- TkrLocaleDescriptor ----------------------------------------------------------------

TkrDescriptorRegistry& TkrLocaleDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrLocaleDescriptor::TkrLocaleDescriptor(rtl::TPersistent* owner)
    : TkrDictionaryItem(owner),
      locale_(static_cast<int32_t>(os::ConvertDefaultLocale(os::LOCALE_SYSTEM_DEFAULT))) {}

void TkrLocaleDescriptor::SetLocale(int32_t id) {
  BeforeChange();
  // Zero skips the conversion and stays zero, which the code page lookup and the validity check
  // treat as no locale.
  locale_ = id != 0 ? static_cast<int32_t>(os::ConvertDefaultLocale(static_cast<os::LCID>(id))) : 0;
}

void TkrLocaleDescriptor::SetCodePageOverride(uint16_t page) {
  BeforeChange();
  codePageOverride_ = page;
}

uint32_t TkrLocaleDescriptor::GetCompareFlags() const {
  uint32_t flags = 0;
  if (ignoreKanaType_) flags |= NORM_IGNOREKANATYPE;
  if (ignoreNonSpace_) flags |= NORM_IGNORENONSPACE;
  if (ignoreSymbols_) flags |= NORM_IGNORESYMBOLS;
  if (ignoreWidth_) flags |= NORM_IGNOREWIDTH;
  if (stringSort_) flags |= SORT_STRINGSORT;
  return flags;
}

// Bits other than these five are dropped, so GetCompareFlags may return less than was set.
void TkrLocaleDescriptor::SetCompareFlags(uint32_t flags) {
  BeforeChange();
  ignoreKanaType_ = (flags & NORM_IGNOREKANATYPE) != 0;
  ignoreNonSpace_ = (flags & NORM_IGNORENONSPACE) != 0;
  ignoreSymbols_ = (flags & NORM_IGNORESYMBOLS) != 0;
  ignoreWidth_ = (flags & NORM_IGNOREWIDTH) != 0;
  stringSort_ = (flags & SORT_STRINGSORT) != 0;
}

// Unlike the setters, takes the locale as given, without converting it and without calling
// BeforeChange.
void TkrLocaleDescriptor::LoadSettings(int32_t locale, uint32_t compareFlags,
                                       uint16_t codePageOverride) {
  locale_ = locale;
  ignoreKanaType_ = (compareFlags & NORM_IGNOREKANATYPE) != 0;
  ignoreNonSpace_ = (compareFlags & NORM_IGNORENONSPACE) != 0;
  ignoreSymbols_ = (compareFlags & NORM_IGNORESYMBOLS) != 0;
  ignoreWidth_ = (compareFlags & NORM_IGNOREWIDTH) != 0;
  stringSort_ = (compareFlags & SORT_STRINGSORT) != 0;
  codePageOverride_ = codePageOverride;
}

uint16_t TkrLocaleDescriptor::GetLocaleCodePage() const {
  if (locale_ == 0) return 0;
  std::array<char, 16> text{};
  const int n =
      os::GetLocaleInfoA(static_cast<os::LCID>(locale_),
                         os::LOCALE_IDEFAULTANSICODEPAGE | os::LOCALE_NOUSEROVERRIDE, text);
  // Zero means the system call failed, for instance on an unknown locale, and becomes an OS error.
  if (n <= 0) krRaiseLastOSError();
  // The page arrives as text, and the length includes the closing zero: for "1252" n is 5, the
  // last character is zero, and four digits remain.
  const std::string_view digits(text.data(), static_cast<size_t>(n) - (text[n - 1] ? 0 : 1));
  int32_t page = 0;
  if (!rtl::TryStrToInt(digits, page) || page < 0 || page > 0xFFFF) return 0;
  return static_cast<uint16_t>(page);
}

uint16_t TkrLocaleDescriptor::GetStorageCodePage() const {
  // With an override the locale is not queried at all, so that query cannot raise.
  return codePageOverride_ != 0 ? codePageOverride_ : GetLocaleCodePage();
}

void TkrLocaleDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  if (locale_ != 0 && !krIsValidLocale(static_cast<uint32_t>(locale_)))
    RaiseErrorFmt(krErrInvalidLanguageDriver, "Locale not supported/installed: %d", {locale_});
  if (codePageOverride_ != 0 && !krIsValidCodePage(codePageOverride_))
    RaiseErrorFmt(krErrInvalidLanguageDriver, "Invalid codepage: %d",
                  {static_cast<int32_t>(codePageOverride_)});
}

bool TkrLocaleDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrLocaleDescriptor*>(other);
  return locale_ == o->locale_ && GetCompareFlags() == o->GetCompareFlags() &&
         codePageOverride_ == o->codePageOverride_;
}

void TkrLocaleDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  // The version of this class's own part, separate from the header's; a change to the fields below
  // needs the same change in ReadFromReader.
  writer.WriteInteger(1);
  writer.WriteInteger(locale_);
  writer.WriteBoolean(ignoreKanaType_);
  writer.WriteBoolean(ignoreNonSpace_);
  writer.WriteBoolean(ignoreSymbols_);
  writer.WriteBoolean(ignoreWidth_);
  writer.WriteBoolean(stringSort_);
  writer.WriteInteger(static_cast<int32_t>(codePageOverride_));
}

void TkrLocaleDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  BeforeChange();
  locale_ = reader.ReadInteger();
  ignoreKanaType_ = ReadBool(reader);
  ignoreNonSpace_ = ReadBool(reader);
  ignoreSymbols_ = ReadBool(reader);
  ignoreWidth_ = ReadBool(reader);
  stringSort_ = ReadBool(reader);
  const int32_t page = reader.ReadInteger();
  // Checked before narrowing, as 65537 would otherwise turn into page 1.
  if (page < 0 || page > 0xFFFF) RaiseIncompatibleStream();
  codePageOverride_ = static_cast<uint16_t>(page);
}

// ---- TkrLocalizedDictionaryItem ---------------------------------------------------------

TkrLocalizedDictionaryItem::~TkrLocalizedDictionaryItem() {
  // Done here rather than left to the base, because the locale's destructor still calls
  // ChildRemove on this item.
  FreeLocaleDescriptor();
}

// Both pointers are cleared before the free, so nothing met during the destruction can reach the
// dying descriptor through them. An inherited effective locale is kept, as it is not owned here.
void TkrLocalizedDictionaryItem::FreeLocaleDescriptor() {
  TkrLocaleDescriptor* own = localeDescriptor_;
  localeDescriptor_ = nullptr;
  if (effectiveLocale_ == own) effectiveLocale_ = nullptr;
  if (own) own->Free();
}

TkrLocaleDescriptor* TkrLocalizedDictionaryItem::AddLocaleDescriptor(TkrLocaleDescriptorClass cls) {
  BeforeChange();
  FreeLocaleDescriptor();
  if (!cls) cls = TkrLocaleDescriptor::StaticClassInfo();
  // Creating it with this item as owner also enters it among the children, but localeDescriptor_
  // is the pointer through which it is freed.
  localeDescriptor_ = cls->Create(this);
  return localeDescriptor_;
}

void TkrLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  BeforeChange();
  FreeLocaleDescriptor();
}

TkrLocaleDescriptor* TkrLocalizedDictionaryItem::GetLocaleDescriptor() const {
  // While the cache is on, the answer is the one worked out at activation, null included.
  if (CacheOn()) return effectiveLocale_;
  return localeDescriptor_ ? localeDescriptor_ : GetInheritedLocaleDescriptor();
}

TkrLocaleDescriptor* TkrLocalizedDictionaryItem::InheritedLocaleFromOwners() const {
  TkrDictionaryItem* item = nullptr;
  // The qualified call bypasses this class's override, which would ask GetLocaleDescriptor again
  // and recurse without end.
  if (!TkrDictionaryItem::FindRelatedDescriptor(TkrLocaleDescriptor::StaticClassInfo(), item,
                                                nullptr))
    return nullptr;
  // The answer is this item itself only when it is a locale descriptor, which it is not.
  return item == this ? nullptr : static_cast<TkrLocaleDescriptor*>(item);
}

TkrLocaleDescriptor* TkrLocalizedDictionaryItem::GetInheritedLocaleDescriptor() const {
  return InheritedLocaleFromOwners();
}

uint16_t TkrLocalizedDictionaryItem::GetStorageCodePage() const {
  if (CacheOn()) return effectiveCodePage_;
  const TkrLocaleDescriptor* locale = GetLocaleDescriptor();
  return locale ? locale->GetStorageCodePage() : 0;
}

void TkrLocalizedDictionaryItem::WriteLocale(TkrWriter& writer, int32_t targetVersion) const {
  CheckNewTarget(targetVersion);
  writer.WriteInteger(1);
  writer.WriteBoolean(localeDescriptor_ != nullptr);
  if (localeDescriptor_) {
    // The class name precedes the contents, because the reader has to create the descriptor before
    // it can fill it.
    WriteClass(writer, *localeDescriptor_);
    localeDescriptor_->WriteToWriter(writer, targetVersion);
  }
}

void TkrLocalizedDictionaryItem::ReadLocale(TkrReader& reader) {
  ReadVersion(reader, 1, 1);
  if (ReadBool(reader)) {
    TkrLocaleDescriptorClass cls =
        ReadClass(reader, TkrLocaleDescriptor::StaticClassInfo(), "LocaleDescriptor");
    ReadChild(AddLocaleDescriptor(cls), reader);
  } else if (localeDescriptor_) {
    // A stream without a locale takes away the present one, so the item then inherits as the
    // source did.
    RemoveLocaleDescriptor();
  }
}

void TkrLocalizedDictionaryItem::CacheActivate() {
  if (!CacheOn()) {
    // Has to come before the base call: once the cache is on, the getters return these very
    // members. The children, activated by the base, can then rely on them.
    TkrLocaleDescriptor* locale = GetLocaleDescriptor();
    effectiveCodePage_ = locale ? locale->GetStorageCodePage() : 0;
    effectiveLocale_ = locale;
  }
  TkrDictionaryItem::CacheActivate();
}

bool TkrLocalizedDictionaryItem::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                                       const TkrDictionaryItem* requester) const {
  if (cls->InheritsFrom(TkrLocaleDescriptor::StaticClassInfo())) {
    item = GetLocaleDescriptor();
    // True even when no locale was found: GetLocaleDescriptor has already consulted the owners, so
    // climbing further would add nothing.
    return true;
  }
  return TkrDictionaryItem::FindRelatedDescriptor(cls, item, requester);
}

void TkrLocalizedDictionaryItem::CheckValid() {
  TkrDictionaryItem::CheckValid();
  // An inherited locale is not checked here, since it belongs to another item.
  if (localeDescriptor_) localeDescriptor_->CheckValid();
}

bool TkrLocalizedDictionaryItem::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  // Compares the items' own locales, so two items that inherit different ones still count as
  // equal.
  return krItemsEqual(localeDescriptor_,
                      static_cast<const TkrLocalizedDictionaryItem*>(other)->localeDescriptor_);
}

}  // namespace kr
