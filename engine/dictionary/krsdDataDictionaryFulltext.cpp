/*
 * Holds a table's full-text settings as a tree of descriptors that can be edited, validated,
 * compared and streamed. A TkrFulltextDescriptor owns the full-text indices, an optional blob
 * descriptor and the optional token indices; a full-text index owns three hubs of named, numbered
 * items: token extractors, filters and token indices. Items refer to main indices and fields by
 * number and follow renumberings through notifications, while a bit-array token index finds its
 * forward and reverse index by a composed name. CheckValid is more than a test: it copies settings
 * onto the index keys and adds a missing storage handler or blob descriptor.
 */
#include "engine/dictionary/krsdDataDictionaryFulltext.h"

#include <iterator>

#include "platform/os/Collation.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdDataDictionaryFulltext";
// Replaces an empty name when a full-text index is added, and when an item is added to a hub whose
// EmptyNameIsDefault agrees.
constexpr std::string_view kDefaultName = "Default";
// Part of the name by which a reverse token index is looked up, so a changed text would no longer
// find reverse indices that already exist.
constexpr std::string_view kReverseSuffix = "Reverse";
constexpr std::string_view kIndexInUse =
    "Cannot remove index %s because it is still referenced by a fulltext index";

// Follows a renumbering of the fields or indices; an unset number (below 0) stays unset
// rather than taking the number of an inserted item.
void Follow(int32_t& n, int32_t oldNumber, int32_t newNumber,
            void (*renumber)(int32_t&, int32_t, int32_t)) {
  // 0 is the number of a real item and takes part in the renumbering; -1 does not.
  if (n >= 0) renumber(n, oldNumber, newNumber);
}

// Shared by the setters and the stream readers, so both accept the same range and differ just in
// the error they raise. Both ends are allowed: 1 and krMaxTokenSizeLimit pass, 0 and
// krMaxTokenSizeLimit + 1 do not.
bool ValidTokenSizeLimit(int32_t limit) {
  return limit >= 1 && limit <= krMaxTokenSizeLimit;
}

// The locale id and compare flags of an item's effective locale; 0 and 0 without one.
void EffectiveLocale(const TkrLocalizedDictionaryItem& item, int32_t& locale, uint32_t& flags) {
  const TkrLocaleDescriptor* descriptor = item.GetLocaleDescriptor();
  locale = descriptor ? descriptor->Locale() : 0;
  flags = descriptor ? descriptor->GetCompareFlags() : 0;
}

// The name of the main index n for a refusal, or the number when it cannot be found.
std::string MainIndexName(const TkrMainIndicesDescriptor* indices, int32_t n) {
  // The range is tested first so that wording a refusal cannot itself fail on a bad number and
  // hide the error being reported.
  if (indices && n >= 0 && n < indices->IndexCount()) return indices->Index(n)->Name();
  return rtl::IntToStr(n);
}

}  // namespace

// ---- TkrBaseFulltextDictionaryItem ------------------------------------------------------

TkrFulltextDescriptor* TkrBaseFulltextDictionaryItem::FulltextDescriptor() const {
  // Looked up on request and not cached. Callers test the result for null, since an item can exist
  // without such a parent.
  return FindParent<TkrFulltextDescriptor>();
}

TkrMainIndicesDescriptor* TkrBaseFulltextDictionaryItem::MainIndices() const {
  return Related<TkrMainIndicesDescriptor>();
}

// The streaming pattern of these classes: a class first lets its base write, then adds a version
// number of its own and its own fields. A class can thus extend its part without disturbing the
// parts of its base or its descendants. Even a class without fields writes the number, to have
// room for later ones.
void TkrBaseFulltextDictionaryItem::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrLocalizedDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

// Must mirror WriteToWriter step by step. The two numbers given to ReadVersion bound the versions
// this class level understands.
void TkrBaseFulltextDictionaryItem::ReadFromReader(TkrReader& reader) {
  TkrLocalizedDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// ---- TkrFulltextIndexDescriptor ---------------------------------------------------------

TkrDescriptorRegistry& TkrFulltextIndexDescriptor::Registry() {
  // A function-local static is built on the first call, so the registry exists no matter which
  // code asks for it first. Each family of descriptors here (full-text indices, extractors,
  // filters, storage handlers, token indices) has a registry of its own.
  static TkrDescriptorRegistry registry;
  return registry;
}

// A negative locationIndex asks for a suitable main index to be chosen. The member stays at -1
// until the number has been resolved and checked, and the object signs up for index renumberings
// last, so a refused name or location raises before any sign-up. If no main index qualifies, the
// error names -1.
TkrFulltextIndexDescriptor::TkrFulltextIndexDescriptor(rtl::TPersistent* owner,
                                                       std::string_view name, int32_t locationIndex)
    : TkrBaseFulltextDictionaryItem(owner), name_(name), locationIndex_(-1) {
  CheckIdentifier(name, krErrInvalidName, false, true);
  const int32_t number = ResolveLocationIndex(locationIndex);
  if (!IsValidLocationIndex(number)) RaiseInvalidLocation(number);
  locationIndex_ = number;
  IndexNumberNotifyAdd();
}

// The hubs are freed in the body, while name_ is still intact: a bit-array token index inside
// tokenIndices_ reads this index's name in its own destructor to find and remove its token
// indices.
TkrFulltextIndexDescriptor::~TkrFulltextIndexDescriptor() {
  rtl::FreeAndNil(tokenIndices_);
  rtl::FreeAndNil(filters_);
  rtl::FreeAndNil(extractors_);
}

// The hubs are made here and not in the constructor, so they are null until this has run.
// CheckValid and WriteToWriter use them without a null test and depend on it. Each hub gets this
// index as owner, which is how the items below find their full-text index.
void TkrFulltextIndexDescriptor::AfterConstruction() {
  TkrBaseFulltextDictionaryItem::AfterConstruction();
  extractors_ = rtl::Create<TkrTokenExtractorHubDescriptor>(this);
  filters_ = rtl::Create<TkrTokenFilterHubDescriptor>(this);
  tokenIndices_ = rtl::Create<TkrTokenIndexHubDescriptor>(this);
}

void TkrFulltextIndexDescriptor::RaiseInvalidLocation(int32_t number) const {
  RaiseErrorFmt(krErrInvalidDescriptor, "Invalid location index (%d)", {number});
}

// Tells whether a main index can identify the records for full-text entries. It must exist, pass
// the Duplicates test and have a composite key made of exactly one field of type krtWord32 or
// krtAutoInc. Without reachable main indices the answer is false, so no location is then
// acceptable.
bool TkrFulltextIndexDescriptor::IsValidLocationIndex(int32_t number) const {
  const TkrMainIndicesDescriptor* indices = MainIndices();
  if (!indices || number < 0 || number >= indices->IndexCount()) return false;
  const TkrIndexDescriptor* index = indices->Index(number);
  if (index->Duplicates() == 2) return false;
  // The cast gives null for another kind of key and for a missing key descriptor, so both are
  // refused by the next test. Only after that is GetKeyField(0) known to exist.
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
  if (!key || key->GetKeyFieldCount() != 1) return false;
  const TkrFieldDescriptor* field = key->GetKeyField(0)->GetField();
  return field && (field->fdType() == krtWord32 || field->fdType() == krtAutoInc);
}

// Turns a request into an index number. A number from 0 up is returned as it is, unchecked, so
// callers must still call IsValidLocationIndex. A negative one selects the default main index if
// that qualifies, otherwise the lowest one that does: with default 0 unsuitable, 1 unsuitable and
// 2 suitable, the result is 2. If none qualifies the result is -1.
int32_t TkrFulltextIndexDescriptor::ResolveLocationIndex(int32_t number) const {
  if (number >= 0) return number;
  const TkrMainIndicesDescriptor* indices = MainIndices();
  if (!indices) return -1;
  if (IsValidLocationIndex(indices->DefaultIndex())) return indices->DefaultIndex();
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (IsValidLocationIndex(i)) return i;
  return -1;
}

// Accepts a negative number as a request to choose, like the constructor. The old location stays
// in place when the new one is refused, because the member is assigned last.
void TkrFulltextIndexDescriptor::SetLocationIndex(int32_t number) {
  BeforeChange();
  number = ResolveLocationIndex(number);
  if (!IsValidLocationIndex(number)) RaiseInvalidLocation(number);
  locationIndex_ = number;
}

// Checks the stored number again, since the main index may have changed its key or fields after
// the number was set. The check also proves that MainIndices is not null for the line after it.
TkrIndexDescriptor* TkrFulltextIndexDescriptor::GetLocationIndex() const {
  if (!IsValidLocationIndex(locationIndex_)) RaiseInvalidLocation(locationIndex_);
  return MainIndices()->Index(locationIndex_);
}

// Called twice for a renumbering. The call with before set may still refuse it by raising and
// changes nothing; the second call adjusts the stored number. A newNumber below 0 means removal,
// so with locationIndex_ 2 the change 2 to -1 is refused, while 2 to 0 is let through and
// followed.
void TkrFulltextIndexDescriptor::IndexNumberChanged(bool before, int32_t oldNumber,
                                                    int32_t newNumber) {
  if (before) {
    if (locationIndex_ >= 0 && oldNumber == locationIndex_ && newNumber < 0)
      RaiseErrorFmt(krErrObjectInUse, kIndexInUse, {MainIndexName(MainIndices(), oldNumber)});
    return;
  }
  Follow(locationIndex_, oldNumber, newNumber, &Renumber);
}

// Raises on the first problem. The hubs come after the index's own name and location, and checking
// tokenIndices_ can alter the keys of the indices it stands for.
void TkrFulltextIndexDescriptor::CheckValid() {
  TkrBaseFulltextDictionaryItem::CheckValid();
  CheckIdentifier(name_, krErrInvalidName, false, true);
  if (!IsValidLocationIndex(locationIndex_)) RaiseInvalidLocation(locationIndex_);
  extractors_->CheckValid();
  filters_->CheckValid();
  tokenIndices_->CheckValid();
}

// The static_cast is valid only because the base comparison comes first and has to refuse null and
// objects of another class. The same order is kept in the other IsEqual methods.
bool TkrFulltextIndexDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseFulltextDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFulltextIndexDescriptor*>(other);
  return name_ == o->name_ && locationIndex_ == o->locationIndex_ &&
         krItemsEqual(extractors_, o->extractors_) && krItemsEqual(filters_, o->filters_) &&
         krItemsEqual(tokenIndices_, o->tokenIndices_);
}

// Name and location index are not written here. TkrFulltextDescriptor writes them ahead of this
// part, because the reader needs them to construct the index before it can read the rest.
void TkrFulltextIndexDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseFulltextDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  extractors_->WriteToWriter(writer, targetVersion);
  filters_->WriteToWriter(writer, targetVersion);
  tokenIndices_->WriteToWriter(writer, targetVersion);
}

void TkrFulltextIndexDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseFulltextDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // Same order as in WriteToWriter. The hubs already exist from AfterConstruction, so the stream
  // supplies their contents and not the hubs themselves.
  ReadChild(extractors_, reader);
  ReadChild(filters_, reader);
  ReadChild(tokenIndices_, reader);
}

// ---- TkrBaseFulltextIndexDictionaryItem -------------------------------------------------

TkrFulltextIndexDescriptor* TkrBaseFulltextIndexDictionaryItem::FulltextIndex() const {
  return FindParent<TkrFulltextIndexDescriptor>();
}

void TkrBaseFulltextIndexDictionaryItem::WriteToWriter(TkrWriter& writer,
                                                       int32_t targetVersion) const {
  TkrBaseFulltextDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseFulltextIndexDictionaryItem::ReadFromReader(TkrReader& reader) {
  TkrBaseFulltextDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// ---- TkrNumberedFulltextIndexDictionaryItem ---------------------------------------------

std::string TkrNumberedFulltextIndexDictionaryItem::NameInHub() const {
  // An item does not store its name; the hub that owns it does. The result is empty when the owner
  // is not a hub, and also while the hub has not yet entered the item in its list.
  const auto* hub = dynamic_cast<const IkrFulltextHub*>(GetOwner());
  return hub ? hub->HubItemNameOf(this) : std::string();
}

void TkrNumberedFulltextIndexDictionaryItem::WriteToWriter(TkrWriter& writer,
                                                           int32_t targetVersion) const {
  TkrBaseFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(number_);
}

void TkrNumberedFulltextIndexDictionaryItem::ReadFromReader(TkrReader& reader) {
  TkrBaseFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // The number is known already, from the item's place in the hub when Add created it. The stored
  // copy serves as a consistency check: an item read as the third one must carry 2.
  const int32_t number = reader.ReadInteger();
  // A copy (Assign) carries the source's position, which need not be this item's.
  if (number != number_ && gkrIgnoreItemIDs() <= 0) RaiseIncompatibleStream();
}

// ---- TkrBaseTokenSourceDescriptor -------------------------------------------------------

void TkrBaseTokenSourceDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrNumberedFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseTokenSourceDescriptor::ReadFromReader(TkrReader& reader) {
  TkrNumberedFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// ---- Hubs -------------------------------------------------------------------------------

template <class Base>
TkrFulltextHubOf<Base>::~TkrFulltextHubOf() {
  // Done in this body, while entries_ and the hub interface are still there for the items being
  // destroyed.
  FreeItems();
}

template <class Base>
void TkrFulltextHubOf<Base>::FreeItems() {
  // Last first, each item freed while its entry still names it.
  while (!entries_.empty()) {
    // Destroying an item can lead back to this hub: a bit-array token index asks for its name to
    // find its token indices. If the entry were dropped first, the name would come back empty and
    // those indices would be left behind.
    Base* item = entries_.back().item;
    item->Free();
    entries_.pop_back();
  }
}

template <class Base>
Base* TkrFulltextHubOf<Base>::Item(int32_t position) const {
  // Reading a position outside 0 to Count() - 1 raises, whereas Remove passes over such a
  // position.
  if (position < 0 || position >= Count())
    this->RaiseErrorFmt(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {position});
  return entries_[static_cast<size_t>(position)].item;
}

template <class Base>
const std::string& TkrFulltextHubOf<Base>::ItemName(int32_t position) const {
  if (position < 0 || position >= Count())
    this->RaiseErrorFmt(krErrInvalidDescriptorNumber, "Index out of bounds: %d", {position});
  return entries_[static_cast<size_t>(position)].name;
}

template <class Base>
std::string TkrFulltextHubOf<Base>::HubItemNameOf(const TkrDictionaryItem* item) const {
  // Compares addresses, not contents, so two equal items keep their separate names. An item that
  // is not in the list gives an empty string.
  for (const Entry& e : entries_)
    if (e.item == item) return e.name;
  return std::string();
}

template <class Base>
int32_t TkrFulltextHubOf<Base>::IndexOfName(std::string_view name) const {
  // The comparison ignores case, so "Title" and "TITLE" count as one name. Add relies on this to
  // refuse the second.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (rtl::SameText(entries_[i].name, name)) return static_cast<int32_t>(i);
  return -1;
}

template <class Base>
Base* TkrFulltextHubOf<Base>::Add(std::string_view name, ItemClass cls) {
  // Everything that can be refused about the name is settled before the item is created. The empty
  // name is replaced first, so a second unnamed item meets the first "Default" and is refused as a
  // duplicate.
  this->BeforeChange();
  std::string itemName(name.empty() && EmptyNameIsDefault() ? kDefaultName : name);
  this->CheckIdentifier(itemName, krErrInvalidName, false, true);
  if (IndexOfName(itemName) >= 0) this->RaiseError(krErrNameNotUnique);
  if (!cls) cls = DefaultItemClass();
  Base* item = cls->Create(this);
  // Count() does not include the new item yet, so it equals the position the item is about to
  // take: 0 for the first, 2 for the third.
  static_cast<TkrNumberedFulltextIndexDictionaryItem*>(item)->number_ = Count();
  // Growing the list can fail for lack of memory. The item is not in the list then, so it has to
  // be freed here or nobody would free it.
  try {
    entries_.push_back({std::move(itemName), item});
  } catch (...) {
    item->Free();
    throw;
  }
  return item;
}

template <class Base>
void TkrFulltextHubOf<Base>::Remove(int32_t position) {
  this->BeforeChange();
  // A position out of range is ignored without an error, though BeforeChange has been called by
  // then.
  if (position < 0 || position >= Count()) return;
  // Freed before its entry is erased, so that the item can still learn its name while it is being
  // destroyed.
  entries_[static_cast<size_t>(position)].item->Free();
  entries_.erase(entries_.begin() + position);
  // Closes the gap so that number_ stays equal to the position, as the stream check in
  // ReadFromReader requires. After removing 1 from the items 0, 1, 2 and 3, the former 2 and 3
  // become 1 and 2; items before the gap are untouched.
  for (size_t i = static_cast<size_t>(position); i < entries_.size(); ++i)
    static_cast<TkrNumberedFulltextIndexDictionaryItem*>(entries_[i].item)->number_ =
        static_cast<int32_t>(i);
}

template <class Base>
void TkrFulltextHubOf<Base>::Clear() {
  this->BeforeChange();
  FreeItems();
}

template <class Base>
void TkrFulltextHubOf<Base>::CheckValid() {
  Base::CheckValid();
  // The names are checked in a pass of their own, so a bad name is reported before any item's
  // CheckValid gets the chance to change other descriptors.
  for (const Entry& e : entries_) this->CheckIdentifier(e.name, krErrInvalidName, false, true);
  for (const Entry& e : entries_) e.item->CheckValid();
}

template <class Base>
bool TkrFulltextHubOf<Base>::IsEqual(const TkrDictionaryItem* other) const {
  if (!Base::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFulltextHubOf<Base>*>(other);
  if (entries_.size() != o->entries_.size()) return false;
  // Order and exact spelling matter here: the same items in another order are unequal, and so are
  // "Title" and "TITLE", although Add treats those two as the same name.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name != o->entries_[i].name || !entries_[i].item->IsEqual(o->entries_[i].item))
      return false;
  return true;
}

template <class Base>
void TkrFulltextHubOf<Base>::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  Base::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const Entry& e : entries_) {
    // Name and class come before the item's data because the reader must pass both to Add before
    // there is an object that could read the rest. The list markers take the place of a count.
    writer.WriteString(e.name);
    Base::WriteClass(writer, *e.item);
    e.item->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
}

template <class Base>
void TkrFulltextHubOf<Base>::ReadFromReader(TkrReader& reader) {
  Base::ReadFromReader(reader);
  this->ReadVersion(reader, 1, 1);
  reader.ReadListBegin();
  // Reading replaces the contents. The old items go only once the version and the start of the
  // list have been accepted.
  Clear();
  // Hubs hold hubs: a stream nesting them deeper than any index does is damaged.
  int32_t depth = 0;
  // Counts this hub and the hubs above it. A filter hub inside an extractor of a full-text index
  // comes to 2: itself and the extractor hub.
  for (const TkrDictionaryItem* p = this; p; p = p->ParentItem())
    if (dynamic_cast<const IkrFulltextHub*>(p)) ++depth;
  while (!reader.EndOfList()) {
    // Tested inside the loop, so a hub at the limit is still accepted as long as it is empty. This
    // bounds the recursion that a stream can cause through ReadChild.
    if (depth >= krMaxFulltextNesting) this->RaiseIncompatibleStream();
    const std::string name = reader.ReadString();
    ItemClass cls = this->ReadClass(reader, Base::StaticClassInfo(), FamilyWord());
    // Add runs first, so the item has its owner, name and number when it starts to read. Names in
    // the stream pass the same identifier and duplicate checks as names given by a caller.
    Base::ReadChild(Add(name, cls), reader);
  }
  reader.ReadListEnd();
}

// The template's members are defined in this source file, so other units can link only against the
// instantiations made here. A hub for a further item family needs a line of its own.
template class TkrFulltextHubOf<TkrBaseTokenExtractorDescriptor>;
template class TkrFulltextHubOf<TkrBaseTokenFilterDescriptor>;
template class TkrFulltextHubOf<TkrBaseTokenIndexDescriptor>;

// Used by Add when the caller names no class. The extractor hub then makes a field extractor, the
// filter hub a single-character separator filter and the token index hub a bit-array index.
TkrTokenExtractorHubDescriptor::ItemClass TkrTokenExtractorHubDescriptor::DefaultItemClass() const {
  return TkrFieldTokenExtractorDescriptor::StaticClassInfo();
}

TkrTokenFilterHubDescriptor::ItemClass TkrTokenFilterHubDescriptor::DefaultItemClass() const {
  return TkrWideCharSeparatorTokenFilterDescriptor::StaticClassInfo();
}

TkrTokenIndexHubDescriptor::ItemClass TkrTokenIndexHubDescriptor::DefaultItemClass() const {
  return TkrBitArrayTokenIndexDescriptor::StaticClassInfo();
}

// ---- Token extractors -------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseTokenExtractorDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseTokenExtractorDescriptor::~TkrBaseTokenExtractorDescriptor() {
  rtl::FreeAndNil(filters_);
}

// An extractor has its own filter hub, apart from the one of the full-text index. CheckValid and
// the streaming methods use it without a null test, so this must have run before them.
void TkrBaseTokenExtractorDescriptor::AfterConstruction() {
  TkrBaseTokenSourceDescriptor::AfterConstruction();
  filters_ = rtl::Create<TkrTokenFilterHubDescriptor>(this);
}

void TkrBaseTokenExtractorDescriptor::CheckValid() {
  TkrBaseTokenSourceDescriptor::CheckValid();
  filters_->CheckValid();
}

bool TkrBaseTokenExtractorDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTokenSourceDescriptor::IsEqual(other) &&
         krItemsEqual(filters_,
                      static_cast<const TkrBaseTokenExtractorDescriptor*>(other)->filters_);
}

// The filter hub is written as part of the extractor, after the base part that carries the number.
// Descendants append their fields behind it.
void TkrBaseTokenExtractorDescriptor::WriteToWriter(TkrWriter& writer,
                                                    int32_t targetVersion) const {
  TkrBaseTokenSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  filters_->WriteToWriter(writer, targetVersion);
}

void TkrBaseTokenExtractorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenSourceDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  ReadChild(filters_, reader);
}

TkrFieldTokenExtractorDescriptor::TkrFieldTokenExtractorDescriptor(rtl::TPersistent* owner)
    : TkrBaseTokenExtractorDescriptor(owner) {
  // Signs up for field renumberings, which arrive at FieldNumberChanged and keep fieldNumber_ on
  // the same field.
  FieldNumberNotifyAdd();
}

// Stores the number without a range check. Until it fits, GetField returns null, and CheckValid
// refuses the number if the table's fields can be reached.
void TkrFieldTokenExtractorDescriptor::SetFieldNumber(int32_t number) {
  BeforeChange();
  fieldNumber_ = number;
}

// Null means that the fields are out of reach or the number does not fit. Unlike
// MainIndexDescriptor it does not raise, which lets FieldNumberChanged call it while wording an
// error.
TkrFieldDescriptor* TkrFieldTokenExtractorDescriptor::GetField() const {
  const auto* fields = Related<TkrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount()) return nullptr;
  return fields->Field(fieldNumber_);
}

// Works like the index version: the first call may refuse, the second follows. Removing the field
// in use (newNumber below 0) is refused with the field's name or, if that cannot be found, its
// number. Removing another field goes ahead, and the stored number is then adjusted.
void TkrFieldTokenExtractorDescriptor::FieldNumberChanged(bool before, int32_t oldNumber,
                                                          int32_t newNumber) {
  if (before) {
    if (fieldNumber_ >= 0 && oldNumber == fieldNumber_ && newNumber < 0) {
      const TkrFieldDescriptor* field = GetField();
      RaiseErrorFmt(krErrObjectInUse,
                    "Cannot remove field %s because it is still referenced by an index",
                    {field ? field->fdName() : rtl::IntToStr(fieldNumber_)});
    }
    return;
  }
  Follow(fieldNumber_, oldNumber, newNumber, &Renumber);
}

void TkrFieldTokenExtractorDescriptor::CheckValid() {
  TkrBaseTokenExtractorDescriptor::CheckValid();
  // Without reachable fields there is nothing to compare with, so the range test is left out and
  // not counted as a failure.
  if (const auto* fields = Related<TkrFieldsDescriptor>()) {
    if (fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount())
      RaiseErrorFmt(krErrInvalidDescriptorNumber, "Invalid field number: %d", {fieldNumber_});
  }
}

bool TkrFieldTokenExtractorDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTokenExtractorDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TkrFieldTokenExtractorDescriptor*>(other)->fieldNumber_;
}

void TkrFieldTokenExtractorDescriptor::WriteToWriter(TkrWriter& writer,
                                                     int32_t targetVersion) const {
  TkrBaseTokenExtractorDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

void TkrFieldTokenExtractorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenExtractorDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // Goes through the setter, so BeforeChange runs for reading too. The number is not compared with
  // the fields here; that is left to CheckValid.
  SetFieldNumber(reader.ReadInteger());
}

// ---- Token filters ----------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseTokenFilterDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseTokenFilterDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseTokenSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenSourceDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// No range is enforced, here or in ReadFromReader, so zero and negative distances are stored as
// given.
void TkrBaseSeparatorTokenFilterDescriptor::SetSplitDistance(int32_t distance) {
  BeforeChange();
  splitDistance_ = distance;
}

bool TkrBaseSeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTokenFilterDescriptor::IsEqual(other) &&
         splitDistance_ ==
             static_cast<const TkrBaseSeparatorTokenFilterDescriptor*>(other)->splitDistance_;
}

void TkrBaseSeparatorTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                          int32_t targetVersion) const {
  TkrBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(splitDistance_);
}

void TkrBaseSeparatorTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetSplitDistance(reader.ReadInteger());
}

// A char16_t is one UTF-16 code unit, so a character outside the Basic Multilingual Plane, which
// takes two units, cannot be the split character.
void TkrWideCharSeparatorTokenFilterDescriptor::SetSplitChar(char16_t c) {
  BeforeChange();
  splitChar_ = c;
}

bool TkrWideCharSeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseSeparatorTokenFilterDescriptor::IsEqual(other) &&
         splitChar_ ==
             static_cast<const TkrWideCharSeparatorTokenFilterDescriptor*>(other)->splitChar_;
}

void TkrWideCharSeparatorTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                              int32_t targetVersion) const {
  TkrBaseSeparatorTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(splitChar_));
}

void TkrWideCharSeparatorTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseSeparatorTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t c = reader.ReadInteger();
  // The stream holds a 32-bit number. Without this test the cast would cut off the upper bits,
  // turning 0x10020 into 0x0020, a space.
  if (c < 0 || c > 0xFFFF) RaiseIncompatibleStream();
  SetSplitChar(static_cast<char16_t>(c));
}

// Gathers the separators, the opening, closing, quoting and other punctuation and the white space
// categories. The set is built afresh on each call, so a caller may change its copy.
TkrCharacterCategories TkrCategorySeparatorTokenFilterDescriptor::DefaultSplitCategories() {
  using enum TkrCharacterCategory;
  TkrCharacterCategories set;
  for (TkrCharacterCategory c :
       {ccSeparatorSpace, ccSeparatorLine, ccSeparatorParagraph, ccPunctuationOpen,
        ccPunctuationClose, ccPunctuationInitialQuote, ccPunctuationFinalQuote, ccPunctuationOther,
        ccSegmentSeparator, ccWhiteSpace, ccSpaceOther})
    set.Include(c);
  return set;
}

void TkrCategorySeparatorTokenFilterDescriptor::SetSplitCategories(
    const TkrCharacterCategories& categories) {
  BeforeChange();
  splitCategories_ = categories;
}

bool TkrCategorySeparatorTokenFilterDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseSeparatorTokenFilterDescriptor::IsEqual(other) &&
         splitCategories_ ==
             static_cast<const TkrCategorySeparatorTokenFilterDescriptor*>(other)->splitCategories_;
}

void TkrCategorySeparatorTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                              int32_t targetVersion) const {
  TkrBaseSeparatorTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // The set goes out as raw bytes with no length in front. Both the size of Bits and the bit given
  // to a category are therefore part of the stream format, and altering either calls for a new
  // version number.
  writer.Write(splitCategories_.Bits.data(), static_cast<int64_t>(splitCategories_.Bits.size()));
}

void TkrCategorySeparatorTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseSeparatorTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  TkrCharacterCategories categories;
  // Read into a local first, so a stream that ends early leaves the current set unchanged.
  ReadRaw(reader, categories.Bits.data(), static_cast<int64_t>(categories.Bits.size()));
  SetSplitCategories(categories);
}

void TkrBaseLocaleMappingTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                              int32_t targetVersion) const {
  TkrBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseLocaleMappingTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// The mapping filters differ only in the flags they return here. These are the LCMAP_ flags of the
// Windows function LCMapString; the custom variant returns what its user has set.
uint32_t TkrLowercaseLocaleMappingTokenFilterDescriptor::MapFlags() const {
  return os::LCMAP_LOWERCASE;
}

uint32_t TkrUppercaseLocaleMappingTokenFilterDescriptor::MapFlags() const {
  return os::LCMAP_UPPERCASE;
}

// The flags are stored as they come, with no check that they form a valid combination.
void TkrCustomLocaleMappingTokenFilterDescriptor::SetFlags(uint32_t flags) {
  BeforeChange();
  flags_ = flags;
}

bool TkrCustomLocaleMappingTokenFilterDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseLocaleMappingTokenFilterDescriptor::IsEqual(other) &&
         flags_ == static_cast<const TkrCustomLocaleMappingTokenFilterDescriptor*>(other)->flags_;
}

void TkrCustomLocaleMappingTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                                int32_t targetVersion) const {
  TkrBaseLocaleMappingTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // The stream knows signed integers only. The cast keeps the bit pattern and the reader casts it
  // back, so 0x80000000 is written as -2147483648 and returns as 0x80000000.
  writer.WriteInteger(static_cast<int32_t>(flags_));
}

void TkrCustomLocaleMappingTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseLocaleMappingTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetFlags(static_cast<uint32_t>(reader.ReadInteger()));
}

void TkrBaseFoldStringTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                           int32_t targetVersion) const {
  TkrBaseTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseFoldStringTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// The folding filters follow the scheme of the mapping ones, with the MAP_ flags of the Windows
// function FoldString. MAP_PRECOMPOSED joins a base letter and its accent into one character where
// one exists, and MAP_COMPOSITE, returned by the next class, splits them.
uint32_t TkrPreComposeFoldStringTokenFilterDescriptor::FoldFlags() const {
  return os::MAP_PRECOMPOSED;
}

uint32_t TkrDecomposeFoldStringTokenFilterDescriptor::FoldFlags() const {
  return os::MAP_COMPOSITE;
}

void TkrCustomFoldStringTokenFilterDescriptor::SetFlags(uint32_t flags) {
  BeforeChange();
  flags_ = flags;
}

bool TkrCustomFoldStringTokenFilterDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseFoldStringTokenFilterDescriptor::IsEqual(other) &&
         flags_ == static_cast<const TkrCustomFoldStringTokenFilterDescriptor*>(other)->flags_;
}

void TkrCustomFoldStringTokenFilterDescriptor::WriteToWriter(TkrWriter& writer,
                                                             int32_t targetVersion) const {
  TkrBaseFoldStringTokenFilterDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(static_cast<int32_t>(flags_));
}

void TkrCustomFoldStringTokenFilterDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseFoldStringTokenFilterDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetFlags(static_cast<uint32_t>(reader.ReadInteger()));
}

// ---- Bit-array storage handlers ---------------------------------------------------------

TkrDescriptorRegistry& TkrBaseBitArrayStorageHandlerDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

// Makes sure there is a blob descriptor to store into, adding the default one if none is there, so
// this check can change the dictionary. An existing blob descriptor of whatever class is kept. A
// handler outside a full-text descriptor has nowhere to add one and passes.
void TkrSimpleBitArrayStorageHandlerDescriptor::CheckValid() {
  TkrBaseBitArrayStorageHandlerDescriptor::CheckValid();
  TkrFulltextDescriptor* fulltext = FulltextDescriptor();
  if (fulltext && !fulltext->BlobDescriptor()) fulltext->AddBlobDescriptor();
}

// ---- Token indices ----------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseTokenIndexDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseTokenIndexDescriptor::~TkrBaseTokenIndexDescriptor() {
  rtl::FreeAndNil(filters_);
}

void TkrBaseTokenIndexDescriptor::AfterConstruction() {
  TkrNumberedFulltextIndexDictionaryItem::AfterConstruction();
  // As with extractors, a token index has filters of its own, created after construction and used
  // below without a null test.
  filters_ = rtl::Create<TkrTokenFilterHubDescriptor>(this);
}

void TkrBaseTokenIndexDescriptor::CheckValid() {
  TkrNumberedFulltextIndexDictionaryItem::CheckValid();
  filters_->CheckValid();
}

bool TkrBaseTokenIndexDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrNumberedFulltextIndexDictionaryItem::IsEqual(other) &&
         krItemsEqual(filters_, static_cast<const TkrBaseTokenIndexDescriptor*>(other)->filters_);
}

void TkrBaseTokenIndexDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrNumberedFulltextIndexDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  filters_->WriteToWriter(writer, targetVersion);
}

void TkrBaseTokenIndexDescriptor::ReadFromReader(TkrReader& reader) {
  TkrNumberedFulltextIndexDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  ReadChild(filters_, reader);
}

// ---- TkrBitArrayTokenIndexDescriptor ----

TkrBitArrayTokenIndexDescriptor::~TkrBitArrayTokenIndexDescriptor() {
  // The handler is a child of this object and goes before the token indices are looked up.
  FreeHandler();
  // Removing an index can raise, and an exception must not leave a destructor, since that would
  // end the program. The lookups work here because the hub and the full-text index free this item
  // while their names can still be read.
  try {
    TkrFulltextDescriptor* fulltext = FulltextDescriptor();
    TkrTokenIndicesDescriptor* indices = fulltext ? fulltext->IndicesDescriptor() : nullptr;
    if (indices) {
      // The forward index is looked up only after the reverse one is gone. Removing an index can
      // shift the numbers of others, so a Number fetched earlier might point at the wrong index.
      if (TkrIndexDescriptor* reverse = GetReverseIndex()) indices->RemoveIndex(reverse->Number());
      if (TkrIndexDescriptor* forward = GetForwardIndex()) indices->RemoveIndex(forward->Number());
    }
  } catch (...) {
    // The token indices go with their owner when it cannot change any more.
  }
}

void TkrBitArrayTokenIndexDescriptor::FreeHandler() {
  rtl::FreeAndNil(handler_);
}

void TkrBitArrayTokenIndexDescriptor::SetTokenSizeLimit(int32_t limit) {
  // Checked before BeforeChange, so a bad limit is refused without announcing a change. The new
  // limit reaches the keys of the token indices at the next CheckValid, not at once.
  if (!ValidTokenSizeLimit(limit)) RaiseError(krErrInvalidParameter);
  BeforeChange();
  tokenSizeLimit_ = limit;
}

// This switch is also part of the key: CheckValid hands it to the keys of the forward and reverse
// index, where it adds 2 to the key length.
void TkrBitArrayTokenIndexDescriptor::SetIndexPerField(bool value) {
  BeforeChange();
  indexPerField_ = value;
}

void TkrBitArrayTokenIndexDescriptor::SetIndexPerLocation(bool value) {
  BeforeChange();
  indexPerLocation_ = value;
}

void TkrBitArrayTokenIndexDescriptor::SetIndexPerSegment(bool value) {
  BeforeChange();
  indexPerSegment_ = value;
}

// Replaces the current handler, so a pointer from an earlier call must not be used afterwards. The
// old one is freed and the member cleared before the new one is created; if creation fails, the
// index is left without a handler and not with a dangling one. The new handler belongs to this
// index, and a null cls selects the simple handler.
TkrBaseBitArrayStorageHandlerDescriptor* TkrBitArrayTokenIndexDescriptor::AddStorageHandler(
    TkrBaseBitArrayStorageHandlerDescriptorClass cls) {
  BeforeChange();
  FreeHandler();
  if (!cls) cls = TkrSimpleBitArrayStorageHandlerDescriptor::StaticClassInfo();
  handler_ = cls->Create(this);
  return handler_;
}

void TkrBitArrayTokenIndexDescriptor::RemoveStorageHandler() {
  BeforeChange();
  FreeHandler();
}

// Joins the full-text index name, this item's name in its hub and an optional suffix with '$'.
// Item "Words" of index "Default" gives "Default$Words" for the forward index and
// "Default$Words$Reverse" for the reverse one. These names are the only link to the token indices,
// so whoever adds one must name it the same way.
std::string TkrBitArrayTokenIndexDescriptor::IndexName(std::string_view suffix) const {
  const TkrFulltextIndexDescriptor* fulltextIndex = FulltextIndex();
  std::string name = fulltextIndex ? fulltextIndex->Name() : std::string();
  name += '$';
  name += NameInHub();
  if (!suffix.empty()) {
    name += '$';
    name += suffix;
  }
  return name;
}

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::TokenIndexDescriptor(
    std::string_view suffix) const {
  const TkrFulltextDescriptor* fulltext = FulltextDescriptor();
  const TkrBaseIndicesDescriptor* indices = fulltext ? fulltext->IndicesDescriptor() : nullptr;
  // Outside a full-text index or a hub the item has no token indices.
  if (!indices || !FulltextIndex() || NameInHub().empty()) return nullptr;
  // Searched for on each call, with no pointer kept, so an index that has been removed or replaced
  // is noticed. Null also covers the ordinary case that no index of that name was added.
  return indices->IndexDescriptorByName(IndexName(suffix));
}

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::GetForwardIndex() const {
  return TokenIndexDescriptor({});
}

TkrIndexDescriptor* TkrBitArrayTokenIndexDescriptor::GetReverseIndex() const {
  return TokenIndexDescriptor(kReverseSuffix);
}

// Brings the token indices in line with this descriptor as well as checking them. Both indices are
// optional and are not created here. For those that exist, the size limit, the per-field switch,
// the direction and the effective locale are copied to the key, which makes this descriptor the
// place to change them.
void TkrBitArrayTokenIndexDescriptor::CheckValid() {
  TkrBaseTokenIndexDescriptor::CheckValid();
  int32_t locale = 0;
  uint32_t flags = 0;
  EffectiveLocale(*this, locale, flags);
  TkrIndexDescriptor* forward = GetForwardIndex();
  TkrIndexDescriptor* reverse = GetReverseIndex();
  for (TkrIndexDescriptor* index : {forward, reverse}) {
    if (!index) continue;
    // A token index found by name must have a bit-array token key. Another key type, or none, is
    // an error, since the settings below would have nowhere to go.
    auto* key = dynamic_cast<TkrBitArrayTokenKeyDescriptor*>(index->KeyDescriptor());
    if (!key) RaiseError(krErrInvalidDescriptor);
    // Null entries were skipped above, so a match with reverse means the reverse index is really
    // there. With no reverse index the forward one compares unequal and gets false.
    const bool isReverse = index == reverse;
    // The setters are called only on a difference, because each of them calls BeforeChange.
    // Validating keys that already agree therefore changes nothing.
    if (key->IndexPerField() != indexPerField_) key->SetIndexPerField(indexPerField_);
    if (key->TokenSizeLimit() != tokenSizeLimit_) key->SetTokenSizeLimit(tokenSizeLimit_);
    if (key->Reverse() != isReverse) key->SetReverse(isReverse);
    if (key->Locale() != locale) key->SetLocale(locale);
    if (key->CompareFlags() != flags) key->SetCompareFlags(flags);
  }
  // A handler is needed as soon as one of the two indices exists. Without them none is added, but
  // a handler set earlier is still checked, and the simple one may then add the blob descriptor.
  if ((forward || reverse) && !handler_) AddStorageHandler();
  if (handler_) handler_->CheckValid();
}

bool TkrBitArrayTokenIndexDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBitArrayTokenIndexDescriptor*>(other);
  return tokenSizeLimit_ == o->tokenSizeLimit_ && indexPerField_ == o->indexPerField_ &&
         indexPerLocation_ == o->indexPerLocation_ && indexPerSegment_ == o->indexPerSegment_ &&
         krItemsEqual(handler_, o->handler_);
}

void TkrBitArrayTokenIndexDescriptor::WriteToWriter(TkrWriter& writer,
                                                    int32_t targetVersion) const {
  TkrBaseTokenIndexDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(tokenSizeLimit_);
  writer.WriteBoolean(indexPerField_);
  writer.WriteBoolean(indexPerLocation_);
  writer.WriteBoolean(indexPerSegment_);
}

void TkrBitArrayTokenIndexDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenIndexDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t limit = reader.ReadInteger();
  // Tested here and not through the setter, so that a bad value is reported as an incompatible
  // stream and not as a wrong parameter.
  if (!ValidTokenSizeLimit(limit)) RaiseIncompatibleStream();
  const bool perField = ReadBool(reader);
  const bool perLocation = ReadBool(reader);
  const bool perSegment = ReadBool(reader);
  // The settings have been read completely by now and are taken over together, so a failure while
  // reading them leaves the previous four values standing.
  BeforeChange();
  tokenSizeLimit_ = limit;
  indexPerField_ = perField;
  indexPerLocation_ = perLocation;
  indexPerSegment_ = perSegment;
}

// ---- TkrMainIndexTokenIndexDescriptor ----

TkrMainIndexTokenIndexDescriptor::TkrMainIndexTokenIndexDescriptor(rtl::TPersistent* owner)
    : TkrBaseTokenIndexDescriptor(owner) {
  // Signs up for renumberings of the main indices, so that mainIndex_ keeps pointing at the same
  // index when others are added or removed.
  IndexNumberNotifyAdd();
}

// The number is stored unchecked. MainIndexDescriptor raises for one that does not fit, and
// CheckValid goes through it.
void TkrMainIndexTokenIndexDescriptor::SetMainIndex(int32_t number) {
  BeforeChange();
  mainIndex_ = number;
}

void TkrMainIndexTokenIndexDescriptor::SetIgnoreCase(bool value) {
  BeforeChange();
  ignoreCase_ = value;
}

// Raises where the bit-array lookups return null: this kind of token index cannot do without its
// main index, whereas forward and reverse indices are optional. CheckValid relies on this and uses
// the result directly.
TkrIndexDescriptor* TkrMainIndexTokenIndexDescriptor::MainIndexDescriptor() const {
  const TkrMainIndicesDescriptor* indices = MainIndices();
  if (!indices || mainIndex_ < 0 || mainIndex_ >= indices->IndexCount())
    RaiseError(krErrIndexDoesNotExist);
  return indices->Index(mainIndex_);
}

// Refuses the removal of the referenced main index in the first call and follows other
// renumberings in the second, in the same way as the location index of TkrFulltextIndexDescriptor.
void TkrMainIndexTokenIndexDescriptor::IndexNumberChanged(bool before, int32_t oldNumber,
                                                          int32_t newNumber) {
  if (before) {
    if (mainIndex_ >= 0 && oldNumber == mainIndex_ && newNumber < 0)
      RaiseErrorFmt(krErrObjectInUse, kIndexInUse, {MainIndexName(MainIndices(), oldNumber)});
    return;
  }
  Follow(mainIndex_, oldNumber, newNumber, &Renumber);
}

// Copies the effective locale and compare flags to the key of the main index, so validation can
// alter a main index too. The key's token size limit and location switch are left as they are. The
// key must be a TkrMainIndexTokenKeyDescriptor, since these settings have no place in another
// type.
void TkrMainIndexTokenIndexDescriptor::CheckValid() {
  TkrBaseTokenIndexDescriptor::CheckValid();
  auto* key = dynamic_cast<TkrMainIndexTokenKeyDescriptor*>(MainIndexDescriptor()->KeyDescriptor());
  if (!key)
    RaiseError(krErrInvalidDescriptor, "Index must use a TkrMainIndexTokenIndexKeyDescriptor");
  int32_t locale = 0;
  uint32_t flags = 0;
  EffectiveLocale(*this, locale, flags);
  // Adds to the flags of the locale and does not replace them. With ignoreCase_ off, case is still
  // ignored if the locale's own flags say so; with it on and no locale descriptor, the key gets
  // locale 0 and NORM_IGNORECASE alone.
  if (ignoreCase_) flags |= os::NORM_IGNORECASE;
  if (key->Locale() != locale) key->SetLocale(locale);
  if (key->CompareFlags() != flags) key->SetCompareFlags(flags);
}

bool TkrMainIndexTokenIndexDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseTokenIndexDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrMainIndexTokenIndexDescriptor*>(other);
  return mainIndex_ == o->mainIndex_ && ignoreCase_ == o->ignoreCase_;
}

void TkrMainIndexTokenIndexDescriptor::WriteToWriter(TkrWriter& writer,
                                                     int32_t targetVersion) const {
  TkrBaseTokenIndexDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(mainIndex_);
  writer.WriteBoolean(ignoreCase_);
}

void TkrMainIndexTokenIndexDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTokenIndexDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t mainIndex = reader.ReadInteger();
  const bool ignoreCase = ReadBool(reader);
  // Both values are read before either is stored, so a stream that breaks off between them leaves
  // the old pair.
  BeforeChange();
  mainIndex_ = mainIndex;
  ignoreCase_ = ignoreCase;
}

// ---- Token key descriptors --------------------------------------------------------------

void TkrBitArrayTokenKeyDescriptor::SetTokenSizeLimit(int32_t limit) {
  // Same range as in the token index, whose CheckValid passes its own limit on to here. The limit
  // decides the key length, so 0 and values above the maximum must not get in.
  if (!ValidTokenSizeLimit(limit)) RaiseError(krErrInvalidParameter);
  BeforeChange();
  tokenSizeLimit_ = limit;
}

void TkrBitArrayTokenKeyDescriptor::SetIndexPerField(bool value) {
  BeforeChange();
  indexPerField_ = value;
}

void TkrBitArrayTokenKeyDescriptor::SetReverse(bool value) {
  BeforeChange();
  reverse_ = value;
}

// Locale and compare flags are normally set by the CheckValid of the owning token index. A value
// set here directly is overwritten there if it differs from the item's effective locale.
void TkrBitArrayTokenKeyDescriptor::SetLocale(int32_t locale) {
  BeforeChange();
  locale_ = locale;
}

void TkrBitArrayTokenKeyDescriptor::SetCompareFlags(uint32_t flags) {
  BeforeChange();
  compareFlags_ = flags;
}

int32_t TkrBitArrayTokenKeyDescriptor::GetKeyLength() const {
  // The length depends on the settings and is computed afresh on each call. A limit of 20 gives 2
  // * 20 + 4 = 44, and 46 with one index per field. Direction, locale and compare flags do not
  // affect it.
  return 2 * tokenSizeLimit_ + 4 + (indexPerField_ ? 2 : 0);
}

bool TkrBitArrayTokenKeyDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseKeyDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrBitArrayTokenKeyDescriptor*>(other);
  return tokenSizeLimit_ == o->tokenSizeLimit_ && indexPerField_ == o->indexPerField_ &&
         reverse_ == o->reverse_ && locale_ == o->locale_ && compareFlags_ == o->compareFlags_;
}

void TkrBitArrayTokenKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // The order of these five fields is the format; ReadFromReader takes them in the same sequence.
  writer.WriteInteger(tokenSizeLimit_);
  writer.WriteBoolean(indexPerField_);
  writer.WriteBoolean(reverse_);
  writer.WriteInteger(locale_);
  writer.WriteInteger(static_cast<int32_t>(compareFlags_));
}

void TkrBitArrayTokenKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseKeyDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  const int32_t limit = reader.ReadInteger();
  if (!ValidTokenSizeLimit(limit)) RaiseIncompatibleStream();
  const bool perField = ReadBool(reader);
  const bool reverse = ReadBool(reader);
  const int32_t locale = reader.ReadInteger();
  const auto flags = static_cast<uint32_t>(reader.ReadInteger());
  // The limit has been checked and the remaining values read at this point, so the key changes
  // from one complete set of settings to another and is not left half updated by a broken stream.
  BeforeChange();
  tokenSizeLimit_ = limit;
  indexPerField_ = perField;
  reverse_ = reverse;
  locale_ = locale;
  compareFlags_ = flags;
}

void TkrMainIndexTokenKeyDescriptor::SetTokenSizeLimit(int32_t limit) {
  if (!ValidTokenSizeLimit(limit)) RaiseError(krErrInvalidParameter);
  BeforeChange();
  tokenSizeLimit_ = limit;
}

// Affects both key length and format: the key grows by 4, and the descriptor needs version 2 in a
// stream.
void TkrMainIndexTokenKeyDescriptor::SetWithLocation(bool value) {
  BeforeChange();
  withLocation_ = value;
}

void TkrMainIndexTokenKeyDescriptor::SetLocale(int32_t locale) {
  BeforeChange();
  locale_ = locale;
}

void TkrMainIndexTokenKeyDescriptor::SetCompareFlags(uint32_t flags) {
  BeforeChange();
  compareFlags_ = flags;
}

int32_t TkrMainIndexTokenKeyDescriptor::GetKeyLength() const {
  // A limit of 20 gives 2 * 20 + 2 = 42, or 46 with the location included.
  return 2 * tokenSizeLimit_ + 2 + (withLocation_ ? 4 : 0);
}

bool TkrMainIndexTokenKeyDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseKeyDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrMainIndexTokenKeyDescriptor*>(other);
  return tokenSizeLimit_ == o->tokenSizeLimit_ && withLocation_ == o->withLocation_ &&
         locale_ == o->locale_ && compareFlags_ == o->compareFlags_;
}

void TkrMainIndexTokenKeyDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // Writes the lowest version that can express the settings. A key without location stays at
  // version 1 and so remains readable where version 2 is unknown.
  const int32_t version = withLocation_ ? 2 : 1;
  // A target too old for the location switch is refused before a byte of this descriptor is
  // written. Leaving the switch out instead would produce a key of a different length on the
  // reading side.
  if (version == 2 && targetVersion < krMinVersionTokenKeyLocation)
    RaiseError(krErrIncompatibleVersion);
  TkrBaseKeyDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(version);
  writer.WriteInteger(tokenSizeLimit_);
  writer.WriteInteger(locale_);
  writer.WriteInteger(static_cast<int32_t>(compareFlags_));
  if (version == 2) writer.WriteBoolean(withLocation_);
}

void TkrMainIndexTokenKeyDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseKeyDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  const int32_t limit = reader.ReadInteger();
  if (!ValidTokenSizeLimit(limit)) RaiseIncompatibleStream();
  const int32_t locale = reader.ReadInteger();
  const auto flags = static_cast<uint32_t>(reader.ReadInteger());
  // The switch is in the stream only from version 2 on. The short-circuit keeps ReadBool from
  // consuming a value that belongs to whatever follows a version 1 key, which counts as having no
  // location.
  const bool withLocation = version == 2 && ReadBool(reader);
  BeforeChange();
  tokenSizeLimit_ = limit;
  locale_ = locale;
  compareFlags_ = flags;
  withLocation_ = withLocation;
}

// ---- TkrFulltextDescriptor --------------------------------------------------------------

TkrFulltextDescriptor::~TkrFulltextDescriptor() {
  // The full-text indices must go first. The destructor of a bit-array token index reaches through
  // this descriptor to tokenIndices_ and removes its entries there, so that object has to be alive
  // until the last index is gone.
  FreeIndices();
  rtl::FreeAndNil(blob_);
  rtl::FreeAndNil(tokenIndices_);
}

void TkrFulltextDescriptor::FreeIndices() {
  while (!indices_.empty()) {
    // Taken off the list before it is freed, so the list holds no pointer to an index under
    // destruction. The hubs do it the other way round because their entries carry the names; a
    // full-text index carries its own.
    TkrFulltextIndexDescriptor* index = indices_.back();
    indices_.pop_back();
    index->Free();
  }
}

int32_t TkrFulltextDescriptor::IndexOfFulltextIndex(std::string_view name) const {
  return krIndexOfName(indices_, name);
}

TkrFulltextIndexDescriptor* TkrFulltextDescriptor::AddFulltextIndex(
    std::string_view name, TkrFulltextIndexDescriptorClass cls, int32_t locationIndex) {
  // An empty name becomes "Default", so only one index can be added without a name. The name is
  // checked before the object is created; the location is checked by the constructor, and if that
  // raises, nothing has been added. A negative locationIndex lets the constructor choose.
  BeforeChange();
  const std::string indexName(name.empty() ? kDefaultName : name);
  CheckIdentifier(indexName, krErrInvalidName, false, true);
  if (IndexOfFulltextIndex(indexName) >= 0) RaiseError(krErrNameNotUnique);
  if (!cls) cls = TkrFulltextIndexDescriptor::StaticClassInfo();
  TkrFulltextIndexDescriptor* index = cls->Create(this, indexName, locationIndex);
  // Until the list has taken it, the index belongs to nobody, so it is freed here if the list
  // cannot grow.
  try {
    indices_.push_back(index);
  } catch (...) {
    index->Free();
    throw;
  }
  return index;
}

void TkrFulltextDescriptor::RemoveFulltextIndex(int32_t position) {
  BeforeChange();
  krRemoveItemAt(indices_, position);
}

void TkrFulltextDescriptor::ClearFulltextIndices() {
  BeforeChange();
  FreeIndices();
}

// Replaces the current blob descriptor. The old one is freed first, so the two do not exist side
// by side under the one fixed name, and blob_ is null if creating the new one fails. The result
// belongs to this descriptor.
TkrBaseBlobDescriptor* TkrFulltextDescriptor::AddBlobDescriptor(TkrBaseBlobDescriptorClass cls) {
  BeforeChange();
  rtl::FreeAndNil(blob_);
  if (!cls) cls = TkrHeapBlobDescriptor::StaticClassInfo();
  blob_ = cls->Create(this, krFulltextBlobName);
  return blob_;
}

TkrTokenIndicesDescriptor* TkrFulltextDescriptor::AddIndicesDescriptor(
    TkrTokenIndicesDescriptorClass cls) {
  if (!cls) cls = TkrTokenIndicesDescriptor::StaticClassInfo();
  // Create returns a more general type, and the static_cast below does not check it. The class
  // therefore has to derive from TkrTokenIndicesDescriptor, which is asserted before the old
  // descriptor is given up.
  RTL_ASSERT(kUnit, cls->InheritsFrom(TkrTokenIndicesDescriptor::StaticClassInfo()));
  BeforeChange();
  rtl::FreeAndNil(tokenIndices_);
  tokenIndices_ = static_cast<TkrTokenIndicesDescriptor*>(cls->Create(this, krFulltextIndicesName));
  return tokenIndices_;
}

void TkrFulltextDescriptor::RemoveBlobDescriptor() {
  BeforeChange();
  rtl::FreeAndNil(blob_);
}

void TkrFulltextDescriptor::RemoveIndicesDescriptor() {
  BeforeChange();
  rtl::FreeAndNil(tokenIndices_);
}

// Answers requests from items below for token indices or a blob with this descriptor's own
// members. The result is true even if the member is null, so the requester learns that there is
// none and the base class is not asked. Requests for other classes, such as the main indices or
// the fields, go on to the base.
bool TkrFulltextDescriptor::FindRelatedDescriptor(rtl::TClass cls, TkrDictionaryItem*& item,
                                                  const TkrDictionaryItem* requester) const {
  if (cls->InheritsFrom(TkrTokenIndicesDescriptor::StaticClassInfo())) {
    item = tokenIndices_;
    return true;
  }
  if (cls->InheritsFrom(TkrBaseBlobDescriptor::StaticClassInfo())) {
    item = blob_;
    return true;
  }
  return TkrBaseCustomDescriptor::FindRelatedDescriptor(cls, item, requester);
}

void TkrFulltextDescriptor::CheckValid() {
  TkrBaseCustomDescriptor::CheckValid();
  // The indices come first because their checks can set values on the token index keys and add a
  // blob descriptor. The two checks below then see the adjusted state, including a blob added a
  // moment ago.
  for (TkrFulltextIndexDescriptor* index : indices_) index->CheckValid();
  if (blob_) blob_->CheckValid();
  if (tokenIndices_) tokenIndices_->CheckValid();
}

bool TkrFulltextDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseCustomDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrFulltextDescriptor*>(other);
  // The sizes are compared before the loop, which uses one index for both lists. Order counts: the
  // same full-text indices in another sequence are unequal.
  if (indices_.size() != o->indices_.size()) return false;
  for (size_t i = 0; i < indices_.size(); ++i)
    if (!indices_[i]->IsEqual(o->indices_[i])) return false;
  return krItemsEqual(blob_, o->blob_) && krItemsEqual(tokenIndices_, o->tokenIndices_);
}

void TkrFulltextDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseCustomDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const TkrFulltextIndexDescriptor* index : indices_) {
    // Class, name and location come first because they are the arguments of AddFulltextIndex,
    // which the reader calls before the index can read its own part.
    WriteClass(writer, *index);
    writer.WriteString(index->Name());
    writer.WriteInteger(index->LocationIndex());
    index->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
  // The optional parts are preceded by a flag, so that the reader knows whether a class and its
  // data follow.
  writer.WriteBoolean(blob_ != nullptr);
  if (blob_) {
    WriteClass(writer, *blob_);
    blob_->WriteToWriter(writer, targetVersion);
  }
  writer.WriteBoolean(tokenIndices_ != nullptr);
  if (tokenIndices_) {
    WriteClass(writer, *tokenIndices_);
    tokenIndices_->WriteToWriter(writer, targetVersion);
  }
}

void TkrFulltextDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseCustomDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  reader.ReadListBegin();
  // Done while the old tokenIndices_ is still in place, so bit-array items that are freed can
  // remove their entries from it.
  ClearFulltextIndices();
  while (!reader.EndOfList()) {
    TkrFulltextIndexDescriptorClass cls =
        ReadClass(reader, TkrFulltextIndexDescriptor::StaticClassInfo(), "FulltextIndexDescriptor");
    const std::string name = reader.ReadString();
    const int32_t locationIndex = reader.ReadInteger();
    // The constructor checks the location against the main indices straight away, so those have to
    // be in the dictionary before this list is read.
    ReadChild(AddFulltextIndex(name, cls, locationIndex), reader);
  }
  reader.ReadListEnd();
  if (ReadBool(reader)) {
    TkrBaseBlobDescriptorClass cls =
        ReadClass(reader, TkrBaseBlobDescriptor::StaticClassInfo(), "BlobDescriptor");
    ReadChild(AddBlobDescriptor(cls), reader);
  } else if (blob_) {
    RemoveBlobDescriptor();
  }
  if (ReadBool(reader)) {
    TkrTokenIndicesDescriptorClass cls =
        ReadClass(reader, TkrTokenIndicesDescriptor::StaticClassInfo(), "IndicesDescriptor");
    // Read after the full-text indices. Nothing is lost by that, since a bit-array item looks its
    // token indices up by name when it needs them and holds no reference that would have to be
    // restored.
    ReadChild(AddIndicesDescriptor(cls), reader);
  } else if (tokenIndices_) {
    RemoveIndicesDescriptor();
  }
}

// Finds the full-text descriptor among a table's custom descriptors by its fixed name. Null means
// that the table is null or has none, which is not an error. A descriptor of the wrong class under
// that name raises, so a non-null result is of class cls or derived from it; a null cls asks for
// the base class.
TkrFulltextDescriptor* krFulltextDescriptorOf(const TkrBaseTableDescriptor* table,
                                              TkrFulltextDescriptorClass cls) {
  const TkrCustomDescsDescriptor* customs = table ? table->CustomDescsDescriptor() : nullptr;
  if (!customs) return nullptr;
  const int32_t i = customs->IndexOfCustomDescriptor(krFulltextDescriptorName);
  if (i < 0) return nullptr;
  TkrBaseCustomDescriptor* custom = customs->CustomDescriptor(i);
  if (!cls) cls = TkrFulltextDescriptor::StaticClassInfo();
  auto* fulltext = dynamic_cast<TkrFulltextDescriptor*>(custom);
  // Two tests are needed: dynamic_cast secures the C++ type of the returned pointer, and
  // InheritsFrom compares with cls, which is known only at run time. The first also catches a null
  // entry before it is used.
  if (!fulltext || !custom->InheritsFrom(cls)) throw rtl::EInvalidCast("Invalid class typecast");
  return fulltext;
}

// ---- Start-up ---------------------------------------------------------------------------

namespace {

// The full-text descriptor classes in registration order.
const TkrRegisterableDescriptorClassInfo* const* RegisteredClasses(size_t& count) {
  // Filled on the first call and shared by start-up and shut-down, so both work from the same
  // list. It names the classes that can be created, not their TkrBase ancestors. A new descriptor
  // class has to be added here to be registered.
  static const TkrRegisterableDescriptorClassInfo* const classes[] = {
      TkrFulltextDescriptor::StaticClassInfo(),
      TkrTokenIndicesDescriptor::StaticClassInfo(),
      TkrFulltextIndexDescriptor::StaticClassInfo(),
      TkrTokenExtractorHubDescriptor::StaticClassInfo(),
      TkrFieldTokenExtractorDescriptor::StaticClassInfo(),
      TkrTokenFilterHubDescriptor::StaticClassInfo(),
      TkrWideCharSeparatorTokenFilterDescriptor::StaticClassInfo(),
      TkrCategorySeparatorTokenFilterDescriptor::StaticClassInfo(),
      TkrLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
      TkrUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
      TkrCustomLocaleMappingTokenFilterDescriptor::StaticClassInfo(),
      TkrPreComposeFoldStringTokenFilterDescriptor::StaticClassInfo(),
      TkrDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo(),
      TkrCustomFoldStringTokenFilterDescriptor::StaticClassInfo(),
      TkrTokenIndexHubDescriptor::StaticClassInfo(),
      TkrBitArrayTokenKeyDescriptor::StaticClassInfo(),
      TkrMainIndexTokenKeyDescriptor::StaticClassInfo(),
      TkrSimpleBitArrayStorageHandlerDescriptor::StaticClassInfo(),
      TkrBitArrayTokenIndexDescriptor::StaticClassInfo(),
      TkrMainIndexTokenIndexDescriptor::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

// Has to run before code that depends on the registered classes, such as the reading of a
// dictionary that contains full-text descriptors.
void krsdDataDictionaryFulltext_Initialize() {
  size_t count = 0;
  const auto* const* classes = RegisteredClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterDescriptor();
}

void krsdDataDictionaryFulltext_Finalize() {
  size_t count = 0;
  const auto* const* classes = RegisteredClasses(count);
  // Runs backwards, undoing the registration in reverse. The index is unsigned, so the loop counts
  // from count down to 1 and uses i - 1; a test for i >= 0 would never end it.
  for (size_t i = count; i > 0; --i) classes[i - 1]->UnregisterDescriptor();
}

}  // namespace kr
