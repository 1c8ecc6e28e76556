// Field definitions and index definitions of a dataset.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/db/DBTypes.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Persistent.h"

namespace vcl {

class TDataSet;
class TFieldDefs;
class TIndexDefs;

// ---- Field definitions ------------------------------------------------------------------

class TFieldDef;

// Metaclass of the field definitions: the virtual constructor Create(FieldDefs).
struct TFieldDefClassInfo : rtl::TClassInfo {
  TFieldDef* (*create)(TFieldDefs* owner) = nullptr;

  template <class Cls>
  TFieldDefClassInfo(const char* n, const rtl::TClassInfo* p, Cls*) : rtl::TClassInfo(n, p) {
    create = [](TFieldDefs* owner) -> TFieldDef* { return rtl::Create<Cls>(owner); };
  }
  TFieldDef* CreateInstance(TFieldDefs* owner) const { return create(owner); }
};
using TFieldDefClass = const TFieldDefClassInfo*;

// One field of a dataset's records: name, data type, size and attributes. Made with
// rtl::Create<T>(fieldDefs), which puts it at the end of the list (the list owns it).
class TFieldDef : public rtl::TPersistent {
  RTL_CLASS_META(TFieldDef, rtl::TPersistent, TFieldDefClassInfo)
 public:
  explicit TFieldDef(TFieldDefs* owner);

  TFieldDefs* Collection() const { return owner_; }
  int Index() const;
  const std::string& Name() const { return name_; }
  // "Duplicate name '%s' in TFieldDefs" when another definition of the list has it.
  void SetName(const std::string& name);
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType v) { dataType_ = v; }
  int Size() const { return size_; }
  void SetSize(int v) { size_ = v; }
  int Precision() const { return precision_; }
  void SetPrecision(int v) { precision_ = v; }
  TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(TFieldAttributes v) { attributes_ = v; }
  // Required is the faRequired attribute.
  bool Required() const { return attributes_.Contains(faRequired); }
  void SetRequired(bool v);
  // The record field number; Index + 1 unless set.
  int FieldNo() const { return fieldNo_ > 0 ? fieldNo_ : Index() + 1; }
  void SetFieldNo(int v) { fieldNo_ = v; }
  // A field whose value the dataset computes into the record (made with kind fkInternalCalc).
  bool InternalCalcField() const { return internalCalcField_; }
  void SetInternalCalcField(bool v) { internalCalcField_ = v; }

  // The dataset's field class for the data type (TDataSet::GetFieldClass).
  TFieldClass FieldClass() const;
  // Makes the field for this definition, owned by owner and bound to the list's dataset:
  // name, size, required, read-only (faReadonly), precision of a BCD field, fixed width
  // (faFixed) and the internal-calculation kind. "Field '%s' is of an unknown type" when
  // the data type has no field class.
  TField* CreateField(rtl::TComponent* owner, const std::string& fieldName = "");

 private:
  TFieldDefs* owner_;
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  int precision_ = 0;
  TFieldAttributes attributes_;
  int fieldNo_ = 0;
  bool internalCalcField_ = false;
};

// Base of the two definition lists: owned items in order, names compared as the locale's
// comparison does without regard to case, an up-to-date flag and update brackets.
template <class Item>
class TDefCollection : public rtl::TPersistent {
 public:
  explicit TDefCollection(TDataSet* dataSet) : dataSet_(dataSet) {}
  TDataSet* DataSet() const { return dataSet_; }
  int Count() const { return static_cast<int>(items_.size()); }
  // EListError "List index out of bounds (%d)" outside 0..Count-1.
  Item* Items(int index) const;
  Item* operator[](int index) const { return Items(index); }
  // -1 when no item has the name.
  int IndexOf(std::string_view name) const;
  void Clear() { items_.clear(); }
  bool Updated() const { return updated_; }
  void SetUpdated(bool v) { updated_ = v; }
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }

 protected:
  friend Item;
  Item* Find(std::string_view name) const {
    int i = IndexOf(name);
    return i < 0 ? nullptr : items_[static_cast<size_t>(i)].get();
  }
  void AddItem(Item* item) { items_.emplace_back(item); }
  int IndexOfItem(const Item* item) const;

 private:
  TDataSet* dataSet_;
  std::vector<rtl::Owned<Item>> items_;
  bool updated_ = false;
  int updateCount_ = 0;
};

class TFieldDefs : public TDefCollection<TFieldDef> {
  RTL_CLASS(TFieldDefs, rtl::TPersistent)
 public:
  explicit TFieldDefs(TDataSet* dataSet) : TDefCollection(dataSet) {}
  // A new definition at the end of the list.
  TFieldDef* AddFieldDef();
  // "Field name missing" for an empty name, "Duplicate name '%s' in TFieldDefs" for a name
  // on the list. The definition's field number is its place in the list.
  void Add(const std::string& name, TFieldType dataType, int size = 0, bool required = false);
  // "Field '%s' not found" (with the dataset's name) when no definition has the name.
  TFieldDef* Find(std::string_view name) const;
  // Reads the definitions from the dataset (InitFieldDefs) unless they are up to date.
  void Update();
  // Definitions marked faHiddenCol get fields by default only when set.
  bool HiddenFields() const { return hiddenFields_; }
  void SetHiddenFields(bool v) { hiddenFields_ = v; }

 private:
  bool hiddenFields_ = false;
};

// ---- Index definitions ------------------------------------------------------------------

class TIndexDef : public rtl::TPersistent {
  RTL_CLASS(TIndexDef, rtl::TPersistent)
 public:
  // Puts the definition at the end of the list (the list owns it).
  explicit TIndexDef(TIndexDefs* owner);
  TIndexDef(TIndexDefs* owner, const std::string& name, const std::string& fields,
            TIndexOptions options);

  TIndexDefs* Collection() const { return owner_; }
  const std::string& Name() const { return name_; }
  // "Duplicate name '%s' in TIndexDefs" when another definition of the list has it.
  void SetName(const std::string& name);
  // Field names separated by ';'.
  const std::string& Fields() const { return fields_; }
  void SetFields(const std::string& v) { fields_ = v; }
  const std::string& CaseInsFields() const { return caseInsFields_; }
  void SetCaseInsFields(const std::string& v) { caseInsFields_ = v; }
  const std::string& DescFields() const { return descFields_; }
  void SetDescFields(const std::string& v) { descFields_ = v; }
  TIndexOptions Options() const { return options_; }
  void SetOptions(TIndexOptions v) { options_ = v; }
  // Copies name, fields, case-insensitive and descending fields and options of another
  // index definition.
  void Assign(const rtl::TPersistent* source) override;

 private:
  TIndexDefs* owner_;
  std::string name_;
  std::string fields_;
  std::string caseInsFields_;
  std::string descFields_;
  TIndexOptions options_;
};

class TIndexDefs : public TDefCollection<TIndexDef> {
  RTL_CLASS(TIndexDefs, rtl::TPersistent)
 public:
  explicit TIndexDefs(TDataSet* dataSet) : TDefCollection(dataSet) {}
  TIndexDef* AddIndexDef();
  // "Duplicate index name '%s'" for a name on the list.
  void Add(const std::string& name, const std::string& fields, TIndexOptions options);
  // "Index '%s' not found" (with the dataset's name) when no definition has the name.
  TIndexDef* Find(std::string_view name) const;
  // Brings the list up to date from the dataset (TDataSet::UpdateIndexDefs).
  void Update();
  // After Update: the first index, neither descending nor an expression (and ignoring
  // case when caseInsensitive), whose fields are exactly the given ones (letter case
  // ignored); failing that, the first such index whose leading fields are the given
  // ones. Null when none.
  TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive);
  // As GetIndexForFields without regard to case; "No index for fields '%s'" (with the
  // dataset's name) when none.
  TIndexDef* FindIndexForFields(std::string_view fields);
};

}  // namespace vcl
