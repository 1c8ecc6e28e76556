/*
 * Keeps the field and index definitions of a dataset and builds live fields from them. Definitions
 * add themselves to their owning collection when constructed, and the collection holds them from
 * then on. Names are matched without regard to case by a linear search, and the duplicate checks
 * rest on that search. The Find methods raise a database error where the plain lookups answer -1
 * or null. Both Update methods let the dataset fill the collection, and index lookup by fields
 * calls its own first.
 */
#include "platform/db/FieldDefs.h"

#include <string>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"
#include "platform/rtl/SysUtils.h"

namespace vcl {

// ---- TDefCollection ---------------------------------------------------------------------

template <class Item>
Item* TDefCollection<Item>::Items(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)].get();
}

template <class Item>
int TDefCollection<Item>::IndexOf(std::string_view name) const {
  // Linear and case-insensitive; the first match in collection order wins, and -1 means that there
  // is none.
  for (size_t i = 0; i < items_.size(); ++i)
    if (rtl::AnsiCompareText(items_[i]->Name(), name) == 0) return static_cast<int>(i);
  return -1;
}

template <class Item>
int TDefCollection<Item>::IndexOfItem(const Item* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

// The member templates above are defined in this source file, so other units link against these
// instantiations. A further item type needs a line of its own here.
template class TDefCollection<TFieldDef>;
template class TDefCollection<TIndexDef>;

// ---- TFieldDef --------------------------------------------------------------------------

TFieldDef::TFieldDef(TFieldDefs* owner) : owner_(owner) {
  // The collection takes the new definition over here, so the pointer returned by AddFieldDef is
  // not the caller's to free.
  owner_->AddItem(this);
}

int TFieldDef::Index() const {
  return owner_->IndexOfItem(this);
}

void TFieldDef::SetName(const std::string& name) {
  // A change of case alone, such as Id to ID, skips the search, which would otherwise find this
  // definition itself. Empty names are not checked, so several definitions may be unnamed at once.
  if (!name.empty() && rtl::AnsiCompareText(name, name_) != 0 && owner_->IndexOf(name) >= 0)
    DatabaseErrorFmt(SDuplicateName, {name, owner_->ClassName()}, owner_->DataSet());
  name_ = name;
}

void TFieldDef::SetRequired(bool v) {
  if (v)
    attributes_.Include(faRequired);
  else
    attributes_.Exclude(faRequired);
}

TFieldClass TFieldDef::FieldClass() const {
  // An attached dataset can substitute its own field classes; a free-standing collection falls
  // back on the defaults.
  return owner_->DataSet() ? owner_->DataSet()->GetFieldClass(dataType_)
                           : DefaultFieldClass(dataType_);
}

TField* TFieldDef::CreateField(rtl::TComponent* owner, const std::string& fieldName) {
  TFieldClass cls = FieldClass();
  // A type without a class, or whose class cannot be instantiated, is refused before anything is
  // created.
  if (!cls || !cls->create) DatabaseErrorFmt(SUnknownFieldType, {name_});
  TField* field = static_cast<TField*>(cls->CreateInstance(owner));
  try {
    field->SetSize(size_);
    field->SetFieldName(fieldName.empty() ? name_ : fieldName);
    field->SetRequired(attributes_.Contains(faRequired));
    field->SetReadOnly(attributes_.Contains(faReadonly));
    field->SetFieldType(dataType_);
    if (auto* bcd = dynamic_cast<TBCDField*>(field)) bcd->SetPrecision(precision_);
    if (auto* text = dynamic_cast<TStringField*>(field))
      if (attributes_.Contains(faFixed) || dataType_ == ftFixedChar) text->SetFixedChar(true);
    if (internalCalcField_) field->SetFieldKind(fkInternalCalc);
    // Joins the dataset last, once name, type, size and kind are set. If this or an earlier step
    // throws, the half-built field is freed and the error passed on.
    field->SetDataSet(owner_->DataSet());
  } catch (...) {
    field->Free();
    throw;
  }
  return field;
}

// ---- TFieldDefs -------------------------------------------------------------------------

TFieldDef* TFieldDefs::AddFieldDef() {
  return rtl::Create<TFieldDef>(this);
}

void TFieldDefs::Add(const std::string& name, TFieldType dataType, int size, bool required) {
  // Both checks precede AddFieldDef, so a missing or duplicate name leaves no half-filled
  // definition in the collection.
  if (name.empty()) DatabaseError(SFieldNameMissing, DataSet());
  if (IndexOf(name) >= 0) DatabaseErrorFmt(SDuplicateName, {name, ClassName()}, DataSet());
  TFieldDef* def = AddFieldDef();
  // The new definition is already counted, so numbers start at 1: the fourth one added gets 4.
  def->SetFieldNo(Count());
  def->SetName(name);
  def->SetDataType(dataType);
  def->SetSize(size);
  def->SetRequired(required);
}

TFieldDef* TFieldDefs::Find(std::string_view name) const {
  TFieldDef* def = TDefCollection::Find(name);
  if (!def) DatabaseErrorFmt(SFieldNotFound, {name}, DataSet());
  return def;
}

void TFieldDefs::Update() {
  if (Updated() || !DataSet()) return;
  DataSet()->InitFieldDefs();
  // Set after InitFieldDefs has returned; if that throws, the collection stays marked as not
  // updated and the next call tries again.
  SetUpdated(true);
}

// ---- TIndexDef --------------------------------------------------------------------------

TIndexDef::TIndexDef(TIndexDefs* owner) : owner_(owner) {
  owner_->AddItem(this);
}

TIndexDef::TIndexDef(TIndexDefs* owner, const std::string& name, const std::string& fields,
                     TIndexOptions options)
    : owner_(owner), name_(name), fields_(fields), options_(options) {
  // The name is stored here without a duplicate check; TIndexDefs::Add makes that check before
  // constructing.
  owner_->AddItem(this);
}

void TIndexDef::SetName(const std::string& name) {
  if (!name.empty() && rtl::AnsiCompareText(name, name_) != 0 && owner_->IndexOf(name) >= 0)
    DatabaseErrorFmt(SDuplicateName, {name, owner_->ClassName()}, owner_->DataSet());
  name_ = name;
}

void TIndexDef::Assign(const rtl::TPersistent* source) {
  auto* other = dynamic_cast<const TIndexDef*>(source);
  // A null source or one of another type goes to the base class.
  if (!other) {
    rtl::TPersistent::Assign(source);
    return;
  }
  // The one step here that checks for a conflict, so it comes first: a duplicate name throws
  // before the other properties are touched.
  SetName(other->name_);
  fields_ = other->fields_;
  caseInsFields_ = other->caseInsFields_;
  descFields_ = other->descFields_;
  options_ = other->options_;
}

// ---- TIndexDefs -------------------------------------------------------------------------

TIndexDef* TIndexDefs::AddIndexDef() {
  return rtl::Create<TIndexDef>(this);
}

void TIndexDefs::Add(const std::string& name, const std::string& fields, TIndexOptions options) {
  // Unlike SetName, this checks an empty name too, so a second unnamed index is refused.
  if (IndexOf(name) >= 0) DatabaseErrorFmt(SDuplicateIndexName, {name}, DataSet());
  rtl::Create<TIndexDef>(this, name, fields, options);
}

TIndexDef* TIndexDefs::Find(std::string_view name) const {
  TIndexDef* def = TDefCollection::Find(name);
  if (!def) DatabaseErrorFmt(SIndexNotFound, {name}, DataSet());
  return def;
}

void TIndexDefs::Update() {
  // No updated flag is tested here, so the dataset is asked on each call and decides for itself
  // what to refresh.
  if (DataSet()) DataSet()->UpdateIndexDefs();
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) {
  Update();
  size_t length = fields.size();
  // Two passes, so that an index on exactly these fields wins over a longer one that merely starts
  // with them, even if the longer one comes first.
  for (bool exact : {true, false}) {
    for (int i = 0; i < Count(); ++i) {
      TIndexDef* def = Items(i);
      TIndexOptions options = def->Options();
      if (options.Contains(ixDescending) || options.Contains(ixExpression)) continue;
      // The flag narrows the choice when true; when false, case-insensitive indexes are accepted
      // as well.
      if (caseInsensitive && !options.Contains(ixCaseInsensitive)) continue;
      const std::string& defFields = def->Fields();
      if (exact) {
        if (rtl::AnsiCompareText(fields, defFields) == 0) return def;
      } else if (rtl::AnsiCompareText(fields, std::string_view(defFields).substr(
                                                  0, std::min(length, defFields.size()))) == 0 &&
                 (defFields.size() == length ||
                  (defFields.size() > length && defFields[length] == ';'))) {
        return def;
      }
    }
  }
  return nullptr;
}

TIndexDef* TIndexDefs::FindIndexForFields(std::string_view fields) {
  TIndexDef* def = GetIndexForFields(fields, false);
  // Turns the null answer into an error, so callers need not test the result.
  if (!def) DatabaseErrorFmt(SNoIndexForFields, {fields}, DataSet());
  return def;
}

}  // namespace vcl
