/*
 * Implements the descriptors that tie a table's fields to an index of a target table, with their
 * checks, comparison and stream form. A TkrRefIntegrityDescriptor owns references, and each
 * reference owns one target cursor, a list of sources and a list of actions. Every class streams
 * its base part first and then its own part behind a version number, so a reader has to call the
 * bases in the same order as the writer. Class names go ahead of the objects whose class can vary,
 * so that reading can create the right class before it reads the body. The look-up functions near
 * the end find or create the descriptor of a table, and the start-up functions register the
 * concrete classes.
 */
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"

#include <iterator>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The name a table descriptor is known by: a nested table's name, the dictionary's table
// name.
std::string TableNameOf(const TkrBaseTableDescriptor* table) {
  if (const auto* nested = dynamic_cast<const TkrNestedTableDescriptor*>(table))
    return nested->Name();
  if (const auto* dictionary = dynamic_cast<const TkrDataDictionary*>(table))
    return dictionary->TableName();
  // Any other kind of table, and null, gives an empty name, which DependsOn takes as no target.
  return std::string();
}

// The version of a base that an old target cannot hold with its flag set.
void WriteFlagPart(const TkrDictionaryItem& item, TkrWriter& writer, int32_t targetVersion,
                   bool flag) {
  // An old target gets the bare version 1, which has no room for the flag, so a set flag raises
  // instead of being dropped silently. A newer target gets 2 followed by the Boolean.
  if (targetVersion < krMinVersion2Dictionary) {
    if (flag) item.RaiseError(krErrIncompatibleVersion);
    writer.WriteInteger(1);
    return;
  }
  writer.WriteInteger(2);
  writer.WriteBoolean(flag);
}

// Version 1 has no Boolean behind it, so one is read only for version 2. Reading it regardless
// would consume the first value of the next part.
bool ReadFlagPart(const TkrDictionaryItem& item, TkrReader& reader) {
  return item.ReadVersion(reader, 1, 2) == 2 ? item.ReadBool(reader) : false;
}

}  // namespace

// ---- Target cursors ----------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseTargetCursorDescriptor::Registry() {
  // Created on the first call, so registration does not depend on the order in which static
  // objects are constructed. Target cursors, sources, actions and references each have a registry
  // of their own.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseTableDescriptor* TkrBaseTargetCursorDescriptor::OwningTable() const {
  return FindParent<TkrBaseTableDescriptor>();
}

// The match is by table name, not by object identity, so it works without holding a pointer to the
// target. Items that are not tables give false, and so does an empty target name, which would
// otherwise equal the empty name of an unnamed table.
bool TkrBaseTargetCursorDescriptor::DependsOn(const TkrDictionaryItem* item) const {
  const auto* table = dynamic_cast<const TkrBaseTableDescriptor*>(item);
  if (!table) return false;
  std::string target;
  try {
    GetTargetTableName(target);
  } catch (const EkrBaseException&) {
    // A target that does not resolve depends on nothing.
    return false;
  }
  return !target.empty() && rtl::SameText(target, TableNameOf(table));
}

void TkrBaseTargetCursorDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrBaseTargetCursorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// The target is the very table that holds the reference, so there is nothing to store, and this
// class adds only a version number to the stream.
void TkrCloneTargetCursorDescriptor::GetTargetTableName(std::string& name) const {
  name = TableNameOf(OwningTable());
}

void TkrCloneTargetCursorDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrCloneTargetCursorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTargetCursorDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
}

// The path is checked before BeforeChange, so a rejected name leaves the old one in place and
// announces no change.
void TkrTableTargetCursorDescriptor::SetTableName(std::string_view name) {
  const int32_t rc = krCheckTableNamePath(name, true, false);
  if (rc != 0) RaiseError(rc, gkrThreadErrorMessage());
  BeforeChange();
  tableName_ = name;
}

void TkrTableTargetCursorDescriptor::SetPassword(std::string_view password) {
  BeforeChange();
  password_ = password;
}

// The check of SetTableName is repeated here because ReadFromReader stores a name without checking
// it.
void TkrTableTargetCursorDescriptor::CheckValid() {
  TkrBaseTargetCursorDescriptor::CheckValid();
  const int32_t rc = krCheckTableNamePath(tableName_, true, false);
  if (rc != 0) RaiseError(rc, gkrThreadErrorMessage());
}

// The base comparison has to come first: the cast is valid only once other is known to be an
// object of this class.
bool TkrTableTargetCursorDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTargetCursorDescriptor::IsEqual(other) &&
         rtl::SameText(tableName_,
                       static_cast<const TkrTableTargetCursorDescriptor*>(other)->tableName_);
}

void TkrTableTargetCursorDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  const bool oldTarget = targetVersion < krMinVersion2Dictionary;
  // Tested before the base part is written, so a password that an old target cannot hold raises
  // before this item has put anything into the stream. Without a password the old form is 1 and
  // the name; the new form is 2, the name and the password.
  if (oldTarget && !password_.empty()) RaiseError(krErrIncompatibleVersion);
  TkrBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  if (oldTarget) {
    writer.WriteInteger(1);
    writer.WriteString(tableName_);
    return;
  }
  writer.WriteInteger(2);
  writer.WriteString(tableName_);
  writer.WriteString(password_);
}

void TkrTableTargetCursorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTargetCursorDescriptor::ReadFromReader(reader);
  const int32_t version = ReadVersion(reader, 1, 2);
  // Both strings are read into locals first. If the stream fails between them, the stored name and
  // password still belong together. Version 1 carries no password, so reading it clears any
  // earlier one.
  std::string name = reader.ReadString();
  std::string password = version == 2 ? reader.ReadString() : std::string();
  // As stored: the name is checked with the dictionary, not while it is read.
  BeforeChange();
  tableName_ = std::move(name);
  password_ = std::move(password);
}

// Takes the path as it is; its parts are checked, and the path resolved, only in CheckValid.
void TkrRelativeTargetCursorDescriptor::SetTableName(std::string_view name) {
  BeforeChange();
  tableName_ = name;
}

// The first character picks the starting point. A path such as ".:Items" or "..:Items" starts at
// the table that owns the reference, while "Items" starts at the dictionary, as does an empty
// path. Without a starting table, for instance when the item is not yet placed under one,
// krErrTableDoesNotExist is raised.
TkrBaseTableDescriptor* TkrRelativeTargetCursorDescriptor::ResolveTarget() const {
  TkrBaseTableDescriptor* from = nullptr;
  if (!tableName_.empty() && tableName_.front() == '.')
    from = OwningTable();
  else
    from = Dictionary();
  if (!from) RaiseError(krErrTableDoesNotExist);
  return from->ResolveTablePath(tableName_);
}

void TkrRelativeTargetCursorDescriptor::GetTargetTableName(std::string& name) const {
  name = TableNameOf(ResolveTarget());
}

// Checks the spelling first and then whether the path leads anywhere. The path is split at colons,
// so "..:Orders:Items" gives "..", "Orders" and "Items"; the first is accepted as a step and the
// other two must pass as identifiers.
void TkrRelativeTargetCursorDescriptor::CheckValid() {
  TkrBaseTargetCursorDescriptor::CheckValid();
  std::string_view rest = tableName_;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (part != "." && part != "..") CheckIdentifier(part, krErrInvalidTableName, false, true);
    // Must stay ahead of the next substr: npos + 1 wraps to 0, which would hand back the same rest
    // and loop forever.
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  // Called for its exception alone; the table it returns is not needed.
  ResolveTarget();
}

bool TkrRelativeTargetCursorDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseTargetCursorDescriptor::IsEqual(other) &&
         rtl::SameText(tableName_,
                       static_cast<const TkrRelativeTargetCursorDescriptor*>(other)->tableName_);
}

void TkrRelativeTargetCursorDescriptor::WriteToWriter(TkrWriter& writer,
                                                      int32_t targetVersion) const {
  TkrBaseTargetCursorDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteString(tableName_);
}

void TkrRelativeTargetCursorDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseTargetCursorDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // Goes through the setter, so the change is announced, and only after the string has been read
  // successfully.
  SetTableName(reader.ReadString());
}

// ---- Sources -----------------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseSourceDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseSourceDescriptor::SetSkipOnNull(bool value) {
  BeforeChange();
  skipIfNull_ = value;
}

bool TkrBaseSourceDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         skipIfNull_ == static_cast<const TkrBaseSourceDescriptor*>(other)->skipIfNull_;
}

void TkrBaseSourceDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // WriteFlagPart makes the same test, but by then the base part would already be in the stream.
  // Raising here leaves nothing of this item written.
  if (targetVersion < krMinVersion2Dictionary && skipIfNull_) RaiseError(krErrIncompatibleVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  WriteFlagPart(*this, writer, targetVersion, skipIfNull_);
}

void TkrBaseSourceDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  SetSkipOnNull(ReadFlagPart(*this, reader));
}

// Signs up for changes of field numbers, which arrive in FieldNumberChanged. The source stores a
// position and not a pointer, so without the notice it would point at another field once fields
// are moved or removed.
TkrFieldSourceDescriptor::TkrFieldSourceDescriptor(rtl::TPersistent* owner)
    : TkrBaseSourceDescriptor(owner) {
  FieldNumberNotifyAdd();
}

// Accepts any number. FieldDescriptor answers null for one out of range, and CheckValid raises for
// it.
void TkrFieldSourceDescriptor::SetFieldNumber(int32_t number) {
  BeforeChange();
  fieldNumber_ = number;
}

// Resolves the number at each call against the present field list. With three fields, 0 to 2 give
// a field; -1, 3 or a missing field list give null.
TkrFieldDescriptor* TkrFieldSourceDescriptor::FieldDescriptor() const {
  const auto* fields = Related<TkrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount()) return nullptr;
  return fields->Field(fieldNumber_);
}

// Called in two phases. The call with before set may only object: a negative newNumber means
// removal, and removing the field this source uses raises krErrObjectInUse while fieldNumber_ is
// still unchanged. For fieldNumber_ 2, the call (true, 2, -1) raises and (true, 4, -1) returns.
// The later call, with before false, adjusts the stored number.
void TkrFieldSourceDescriptor::FieldNumberChanged(bool before, int32_t oldNumber,
                                                  int32_t newNumber) {
  if (before) {
    if (oldNumber == fieldNumber_ && newNumber < 0) {
      const TkrFieldDescriptor* field = FieldDescriptor();
      RaiseErrorFmt(krErrObjectInUse,
                    "Cannot remove field %s because it is still referenced by an index",
                    {field ? field->fdName() : rtl::IntToStr(fieldNumber_)});
    }
    return;
  }
  Renumber(fieldNumber_, oldNumber, newNumber);
}

// Tests the range itself instead of relying on FieldDescriptor, so that the message can give the
// offending number.
void TkrFieldSourceDescriptor::CheckValid() {
  TkrBaseSourceDescriptor::CheckValid();
  const auto* fields = Related<TkrFieldsDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->FieldCount())
    RaiseErrorFmt(krErrInvalidDescriptor, "Invalid field number: %d", {fieldNumber_});
}

bool TkrFieldSourceDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrBaseSourceDescriptor::IsEqual(other) &&
         fieldNumber_ == static_cast<const TkrFieldSourceDescriptor*>(other)->fieldNumber_;
}

void TkrFieldSourceDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseSourceDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

// The number is not compared with the field list here; a stream with a number out of range reads
// through and is reported by CheckValid.
void TkrFieldSourceDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseSourceDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  SetFieldNumber(reader.ReadInteger());
}

// ---- Actions -----------------------------------------------------------------------------

TkrDescriptorRegistry& TkrBaseActionDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

void TkrBaseActionDescriptor::SetSkipOnNull(bool value) {
  BeforeChange();
  skipIfNull_ = value;
}

bool TkrBaseActionDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  return TkrDictionaryItem::IsEqual(other) &&
         skipIfNull_ == static_cast<const TkrBaseActionDescriptor*>(other)->skipIfNull_;
}

void TkrBaseActionDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  // As with sources, a set flag is refused for an old target before any part of the action is
  // written.
  if (targetVersion < krMinVersion2Dictionary && skipIfNull_) RaiseError(krErrIncompatibleVersion);
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  WriteFlagPart(*this, writer, targetVersion, skipIfNull_);
}

void TkrBaseActionDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  SetSkipOnNull(ReadFlagPart(*this, reader));
}

// Defines the stream pair of an action class that has no data of its own: the base part, then
// version 1. Generating both methods together keeps writer and reader in step. An action class
// that gains a stored value needs its own pair and a higher version number instead of this macro.
#define KR_REF_ACTION_STREAM(Cls)                                           \
  void Cls::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const { \
    TkrBaseActionDescriptor::WriteToWriter(writer, targetVersion);          \
    writer.WriteInteger(1);                                                 \
  }                                                                         \
  void Cls::ReadFromReader(TkrReader& reader) {                             \
    TkrBaseActionDescriptor::ReadFromReader(reader);                        \
    ReadVersion(reader, 1, 1);                                              \
  }

KR_REF_ACTION_STREAM(TkrCascadeDeleteActionDescriptor)
KR_REF_ACTION_STREAM(TkrClearDeleteActionDescriptor)
KR_REF_ACTION_STREAM(TkrSetDefaultDeleteActionDescriptor)
KR_REF_ACTION_STREAM(TkrBlockDeleteActionDescriptor)
KR_REF_ACTION_STREAM(TkrCascadeModifyActionDescriptor)
KR_REF_ACTION_STREAM(TkrClearModifyActionDescriptor)
KR_REF_ACTION_STREAM(TkrSetDefaultModifyActionDescriptor)
KR_REF_ACTION_STREAM(TkrBlockModifyActionDescriptor)
KR_REF_ACTION_STREAM(TkrTargetRequiredActionDescriptor)

#undef KR_REF_ACTION_STREAM

// ---- References --------------------------------------------------------------------------

TkrDescriptorRegistry& TkrReferenceDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

// Without a class the target is a table named by path. The target cursor is created here, and the
// other methods use it without a null test. Its class is settled at construction, so whoever
// creates a reference from a stream must know that class beforehand.
TkrReferenceDescriptor::TkrReferenceDescriptor(rtl::TPersistent* owner,
                                               TkrBaseTargetCursorDescriptorClass targetCursorClass)
    : TkrDictionaryItem(owner) {
  if (!targetCursorClass) targetCursorClass = TkrTableTargetCursorDescriptor::StaticClassInfo();
  targetCursor_ = targetCursorClass->Create(this);
}

// The reference owns its actions, sources and target cursor, so pointers obtained from it end with
// it.
TkrReferenceDescriptor::~TkrReferenceDescriptor() {
  FreeLists();
  rtl::FreeAndNil(targetCursor_);
}

void TkrReferenceDescriptor::FreeLists() {
  krFreeItems(actions_);
  krFreeItems(sources_);
}

void TkrReferenceDescriptor::SetTargetIndex(std::string_view name) {
  BeforeChange();
  targetIndex_ = name;
}

TkrBaseSourceDescriptor* TkrReferenceDescriptor::AddSource(TkrBaseSourceDescriptorClass cls) {
  BeforeChange();
  if (!cls) cls = TkrFieldSourceDescriptor::StaticClassInfo();
  // Room is made before the object exists, so the push_back below cannot throw. Otherwise a failed
  // growth of the vector would leave a new source that the list does not hold.
  sources_.reserve(sources_.size() + 1);
  TkrBaseSourceDescriptor* source = cls->Create(this);
  sources_.push_back(source);
  return source;
}

TkrBaseActionDescriptor* TkrReferenceDescriptor::AddAction(TkrBaseActionDescriptorClass cls) {
  BeforeChange();
  // Without a class the action is the one that blocks a delete.
  if (!cls) cls = TkrBlockDeleteActionDescriptor::StaticClassInfo();
  actions_.reserve(actions_.size() + 1);
  TkrBaseActionDescriptor* action = cls->Create(this);
  actions_.push_back(action);
  return action;
}

// Checks the target before the sources and actions; the first part that raises ends the check, so
// one error is reported at a time.
void TkrReferenceDescriptor::CheckValid() {
  TkrDictionaryItem::CheckValid();
  targetCursor_->CheckValid();
  for (TkrBaseSourceDescriptor* s : sources_) s->CheckValid();
  for (TkrBaseActionDescriptor* a : actions_) a->CheckValid();
}

// Order counts in both lists: sources for fields 0, 1 and for fields 1, 0 are different
// references. The sizes are compared before the loops, which therefore cannot index past the end
// of the other object's lists.
bool TkrReferenceDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrDictionaryItem::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrReferenceDescriptor*>(other);
  if (!krItemsEqual(targetCursor_, o->targetCursor_) ||
      !rtl::SameText(targetIndex_, o->targetIndex_) || sources_.size() != o->sources_.size() ||
      actions_.size() != o->actions_.size())
    return false;
  for (size_t i = 0; i < sources_.size(); ++i)
    if (!sources_[i]->IsEqual(o->sources_[i])) return false;
  for (size_t i = 0; i < actions_.size(); ++i)
    if (!actions_[i]->IsEqual(o->actions_[i])) return false;
  return true;
}

// A reference depends only on an index, and two things must match: the index name and the table it
// belongs to. An index of the same name in another table does not count. The table is found from
// the index itself and handed to the target cursor, which compares names.
bool TkrReferenceDescriptor::DependsOn(const TkrDictionaryItem* item) const {
  const auto* index = dynamic_cast<const TkrIndexDescriptor*>(item);
  if (!index || !rtl::SameText(index->Name(), targetIndex_)) return false;
  const auto* table = index->FindParent<TkrBaseTableDescriptor>();
  return table && targetCursor_->DependsOn(table);
}

void TkrReferenceDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  // The cursor's class name is not written here. TkrRefIntegrityDescriptor writes it ahead of the
  // whole reference, because the reader needs it to construct the reference.
  targetCursor_->WriteToWriter(writer, targetVersion);
  writer.WriteString(targetIndex_);
  // The lists carry no count; the end marker tells the reader when to stop, and the class name
  // before each element tells it what to create.
  writer.WriteListBegin();
  for (const TkrBaseSourceDescriptor* s : sources_) {
    WriteClass(writer, *s);
    s->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
  writer.WriteListBegin();
  for (const TkrBaseActionDescriptor* a : actions_) {
    WriteClass(writer, *a);
    a->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
}

void TkrReferenceDescriptor::ReadFromReader(TkrReader& reader) {
  TkrDictionaryItem::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  // Reads into the target cursor made by the constructor, so its class must already be the one
  // that was written.
  ReadChild(targetCursor_, reader);
  SetTargetIndex(reader.ReadString());
  BeforeChange();
  // The lists are emptied before reading, so a descriptor that already had sources and actions is
  // replaced and not extended.
  FreeLists();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    TkrBaseSourceDescriptorClass cls =
        ReadClass(reader, TkrBaseSourceDescriptor::StaticClassInfo(), "SourceDescriptor");
    // AddSource puts the new source into the list before its body is read. If reading raises, the
    // reference already owns the source and frees it.
    ReadChild(AddSource(cls), reader);
  }
  reader.ReadListEnd();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    TkrBaseActionDescriptorClass cls =
        ReadClass(reader, TkrBaseActionDescriptor::StaticClassInfo(), "ActionDescriptor");
    ReadChild(AddAction(cls), reader);
  }
  reader.ReadListEnd();
}

// ---- TkrRefIntegrityDescriptor -----------------------------------------------------------

TkrRefIntegrityDescriptor::~TkrRefIntegrityDescriptor() {
  FreeReferences();
}

void TkrRefIntegrityDescriptor::FreeReferences() {
  krFreeItems(references_);
}

// Either class may be null. A null reference class is replaced here, while a null target class is
// passed on and replaced in the constructor of the reference.
TkrReferenceDescriptor* TkrRefIntegrityDescriptor::AddReference(
    TkrReferenceDescriptorClass referenceClass,
    TkrBaseTargetCursorDescriptorClass targetCursorClass) {
  BeforeChange();
  if (!referenceClass) referenceClass = TkrReferenceDescriptor::StaticClassInfo();
  // Reserved first for the same reason as in AddSource: once the reference exists, storing its
  // pointer must not fail.
  references_.reserve(references_.size() + 1);
  TkrReferenceDescriptor* reference = referenceClass->Create(this, targetCursorClass);
  references_.push_back(reference);
  return reference;
}

void TkrRefIntegrityDescriptor::DeleteReference(int32_t index) {
  BeforeChange();
  krRemoveItemAt(references_, index);
}

void TkrRefIntegrityDescriptor::CheckValid() {
  TkrBaseCustomDescriptor::CheckValid();
  for (TkrReferenceDescriptor* r : references_) r->CheckValid();
}

// References are compared pairwise in list order, so the same references in another order are
// unequal.
bool TkrRefIntegrityDescriptor::IsEqual(const TkrDictionaryItem* other) const {
  if (!TkrBaseCustomDescriptor::IsEqual(other)) return false;
  const auto* o = static_cast<const TkrRefIntegrityDescriptor*>(other);
  if (references_.size() != o->references_.size()) return false;
  for (size_t i = 0; i < references_.size(); ++i)
    if (!references_[i]->IsEqual(o->references_[i])) return false;
  return true;
}

void TkrRefIntegrityDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseCustomDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const TkrReferenceDescriptor* r : references_) {
    WriteClass(writer, *r);
    // Written between the reference's class and its body, because AddReference needs both classes
    // before there is an object that can read the body.
    WriteClass(writer, *r->TargetCursor());
    r->WriteToWriter(writer, targetVersion);
  }
  writer.WriteListEnd();
}

// Takes each entry in the order it was written: reference class, target class, body. The
// references held before are freed first, so pointers to them are no longer valid after a read.
void TkrRefIntegrityDescriptor::ReadFromReader(TkrReader& reader) {
  TkrBaseCustomDescriptor::ReadFromReader(reader);
  ReadVersion(reader, 1, 1);
  BeforeChange();
  FreeReferences();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    TkrReferenceDescriptorClass referenceClass =
        ReadClass(reader, TkrReferenceDescriptor::StaticClassInfo(), "ReferenceDescriptor");
    TkrBaseTargetCursorDescriptorClass targetClass = ReadClass(
        reader, TkrBaseTargetCursorDescriptor::StaticClassInfo(), "TargetCursorDescriptor");
    ReadChild(AddReference(referenceClass, targetClass), reader);
  }
  reader.ReadListEnd();
}

// ---- Look-ups ----------------------------------------------------------------------------

TkrRefIntegrityDescriptor* krFindRefIntegrityDescriptor(const TkrBaseTableDescriptor* table) {
  if (!table || !table->CustomDescsDescriptor()) return nullptr;
  const TkrCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
  const int32_t i = customs->IndexOfCustomDescriptor(krRefIntegrityDescriptorName);
  if (i < 0) return nullptr;
  return dynamic_cast<TkrRefIntegrityDescriptor*>(customs->CustomDescriptor(i));
}

// Finds the descriptor or adds it, so a call may change the table; use
// krFindRefIntegrityDescriptor to look only. The table must not be null, and an entry of the right
// name but another class raises instead of being replaced.
TkrRefIntegrityDescriptor* krGetRefIntegrityDescriptor(TkrBaseTableDescriptor* table) {
  RTL_ASSERT("krsdRefIntegrityDescriptor", table != nullptr);
  TkrCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
  const int32_t i = customs->IndexOfCustomDescriptor(krRefIntegrityDescriptorName);
  if (i >= 0) {
    auto* found = dynamic_cast<TkrRefIntegrityDescriptor*>(customs->CustomDescriptor(i));
    if (!found)
      customs->RaiseErrorFmt(krErrInvalidDescriptor, "Invalid %s descriptor",
                             {krRefIntegrityDescriptorName});
    return found;
  }
  // A static cast is enough here, since the class to create is given in the same call.
  return static_cast<TkrRefIntegrityDescriptor*>(customs->AddCustomDescriptor(
      krRefIntegrityDescriptorName, TkrRefIntegrityDescriptor::StaticClassInfo()));
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

// The single list that both start-up and shutdown walk, so what is registered and what is
// unregistered cannot drift apart. The abstract bases are left out, as no object is made of them.
// A new concrete class has to be added here to take part.
const TkrRegisterableDescriptorClassInfo* const* DescriptorClasses(size_t& count) {
  static const TkrRegisterableDescriptorClassInfo* const classes[] = {
      TkrRefIntegrityDescriptor::StaticClassInfo(),
      TkrReferenceDescriptor::StaticClassInfo(),
      TkrCloneTargetCursorDescriptor::StaticClassInfo(),
      TkrTableTargetCursorDescriptor::StaticClassInfo(),
      TkrRelativeTargetCursorDescriptor::StaticClassInfo(),
      TkrFieldSourceDescriptor::StaticClassInfo(),
      TkrCascadeDeleteActionDescriptor::StaticClassInfo(),
      TkrClearDeleteActionDescriptor::StaticClassInfo(),
      TkrSetDefaultDeleteActionDescriptor::StaticClassInfo(),
      TkrBlockDeleteActionDescriptor::StaticClassInfo(),
      TkrCascadeModifyActionDescriptor::StaticClassInfo(),
      TkrClearModifyActionDescriptor::StaticClassInfo(),
      TkrSetDefaultModifyActionDescriptor::StaticClassInfo(),
      TkrBlockModifyActionDescriptor::StaticClassInfo(),
      TkrTargetRequiredActionDescriptor::StaticClassInfo(),
  };
  count = std::size(classes);
  return classes;
}

}  // namespace

void krsdRefIntegrityDescriptor_Initialize() {
  size_t count = 0;
  const auto* const* classes = DescriptorClasses(count);
  for (size_t i = 0; i < count; ++i) classes[i]->RegisterDescriptor();
}

void krsdRefIntegrityDescriptor_Finalize() {
  size_t count = 0;
  const auto* const* classes = DescriptorClasses(count);
  // Unregisters in the reverse order of registration. The index runs from count down to 1 and is
  // used less one, because an unsigned i cannot drop below 0 to end the loop; the 15 classes go
  // from 14 down to 0.
  for (size_t i = count; i > 0; --i) classes[i - 1]->UnregisterDescriptor();
}

}  // namespace kr
