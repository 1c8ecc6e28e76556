// Referential-integrity descriptors: a table's references, kept as the custom descriptor
// "RefIntegrity" of its data dictionary. Each reference names where the referencing rows
// are (the target cursor), the target's index over them, the source fields of this table
// and the referential actions. The server's referential-integrity engine carries the
// actions out; these items only describe them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDictionaryItem.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrRefIntegrityDescriptorException, EkrBaseCustomDescriptorException);
KR_DECLARE_EXCEPTION(EkrReferenceDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTargetCursorDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrCloneTargetCursorDescriptorException,
                     EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrTableTargetCursorDescriptorException,
                     EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrRelativeTargetCursorDescriptorException,
                     EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseSourceDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldSourceDescriptorException, EkrBaseSourceDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseActionDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrCascadeDeleteActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrClearDeleteActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrSetDefaultDeleteActionDescriptorException,
                     EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrBlockDeleteActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrCascadeModifyActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrClearModifyActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrSetDefaultModifyActionDescriptorException,
                     EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrBlockModifyActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrTargetRequiredActionDescriptorException, EkrBaseActionDescriptorException);

// The name of the custom descriptor that holds a table's references.
inline constexpr std::string_view krRefIntegrityDescriptorName = "RefIntegrity";

// ---- Target cursors --------------------------------------------------------------------

// Where the referencing rows are.
class TkrBaseTargetCursorDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseTargetCursorDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseTargetCursorDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseTargetCursorDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseTargetCursorDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}

  // The name of the target table (its display name).
  virtual void GetTargetTableName(std::string& name) const = 0;

  // The table descriptor that owns the reference, or null.
  TkrBaseTableDescriptor* OwningTable() const;
  // The engine class the referential-integrity engine resolves once and keeps here.
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  // A table descriptor whose name is the target table name (letter case ignored).
  bool DependsOn(const TkrDictionaryItem* item) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
};
using TkrBaseTargetCursorDescriptorClass = const TkrBaseTargetCursorDescriptor::MetaClass*;

// The table that owns the reference (a self-reference).
class TkrCloneTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  KR_REGISTERABLE_CLASS(TkrCloneTargetCursorDescriptor, TkrBaseTargetCursorDescriptor)
  KR_ITEM_EXCEPTION(EkrCloneTargetCursorDescriptorException)
 public:
  using TkrBaseTargetCursorDescriptor::TkrBaseTargetCursorDescriptor;
  // The owning table's name.
  void GetTargetTableName(std::string& name) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;
};

// A table of the same database, by name.
class TkrTableTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  KR_REGISTERABLE_CLASS(TkrTableTargetCursorDescriptor, TkrBaseTargetCursorDescriptor)
  KR_ITEM_EXCEPTION(EkrTableTargetCursorDescriptorException)
 public:
  using TkrBaseTargetCursorDescriptor::TkrBaseTargetCursorDescriptor;

  const std::string& TableName() const { return tableName_; }
  // krCheckTableNamePath(name, True, False) must pass, else its code.
  void SetTableName(std::string_view name);
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view password);

  void GetTargetTableName(std::string& name) const override { name = tableName_; }
  void CheckValid() override;
  // Compares the table names, letter case ignored.
  bool IsEqual(const TkrDictionaryItem* other) const override;
  // An old target cannot hold a password (12039).
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  std::string tableName_;
  std::string password_;
};

// A table descriptor of the same dictionary by a ":"-separated path: from the owning table
// when the path begins with ".", else from the data dictionary.
class TkrRelativeTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  KR_REGISTERABLE_CLASS(TkrRelativeTargetCursorDescriptor, TkrBaseTargetCursorDescriptor)
  KR_ITEM_EXCEPTION(EkrRelativeTargetCursorDescriptorException)
 public:
  using TkrBaseTargetCursorDescriptor::TkrBaseTargetCursorDescriptor;

  const std::string& TableName() const { return tableName_; }
  void SetTableName(std::string_view name);
  // The table descriptor the path leads to; 10024 when there is none.
  TkrBaseTableDescriptor* ResolveTarget() const;

  // The resolved table's name.
  void GetTargetTableName(std::string& name) const override;
  // Every part ".", ".." or an identifier (10039); the path must resolve.
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  std::string tableName_;
};

// ---- Sources ---------------------------------------------------------------------------

// One source column of a reference.
class TkrBaseSourceDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseSourceDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseSourceDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseSourceDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseSourceDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}

  bool SkipIfNull() const { return skipIfNull_; }
  void SetSkipOnNull(bool value);
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  // An old target cannot hold SkipIfNull (12039).
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
  bool skipIfNull_ = false;
};
using TkrBaseSourceDescriptorClass = const TkrBaseSourceDescriptor::MetaClass*;

// The source column by field number (-1 at creation); follows the field when fields are
// inserted, removed or moved, and refuses the removal of its field (15502).
class TkrFieldSourceDescriptor : public TkrBaseSourceDescriptor {
  KR_REGISTERABLE_CLASS(TkrFieldSourceDescriptor, TkrBaseSourceDescriptor)
  KR_ITEM_EXCEPTION(EkrFieldSourceDescriptorException)
 public:
  explicit TkrFieldSourceDescriptor(rtl::TPersistent* owner);

  int32_t FieldNumber() const { return fieldNumber_; }
  void SetFieldNumber(int32_t number);
  // The field of the owning fields descriptor, or null.
  TkrFieldDescriptor* FieldDescriptor() const;

  void FieldNumberChanged(bool before, int32_t oldNumber, int32_t newNumber) override;
  // 0 <= FieldNumber < the field count, else 10004 "Invalid field number: %d".
  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
};

// ---- Actions ---------------------------------------------------------------------------

// What happens to referencing rows when a referenced row is deleted or its key modified,
// or that a source row needs an existing target row.
class TkrBaseActionDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrBaseActionDescriptor, rtl::TPersistent*>;
  RTL_CLASS_META(TkrBaseActionDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrBaseActionDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  explicit TkrBaseActionDescriptor(rtl::TPersistent* owner) : TkrDictionaryItem(owner) {}

  bool SkipIfNull() const { return skipIfNull_; }
  void SetSkipOnNull(bool value);
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  bool IsEqual(const TkrDictionaryItem* other) const override;
  // An old target cannot hold SkipIfNull (12039).
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
  bool skipIfNull_ = false;
};
using TkrBaseActionDescriptorClass = const TkrBaseActionDescriptor::MetaClass*;

#define KR_REF_ACTION_CLASS(Cls, Ecls)                                           \
  class Cls : public TkrBaseActionDescriptor {                                   \
    KR_REGISTERABLE_CLASS(Cls, TkrBaseActionDescriptor)                          \
    KR_ITEM_EXCEPTION(Ecls)                                                      \
   public:                                                                       \
    using TkrBaseActionDescriptor::TkrBaseActionDescriptor;                      \
    void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override; \
    void ReadFromReader(TkrReader& reader) override;                             \
  }

KR_REF_ACTION_CLASS(TkrCascadeDeleteActionDescriptor, EkrCascadeDeleteActionDescriptorException);
KR_REF_ACTION_CLASS(TkrClearDeleteActionDescriptor, EkrClearDeleteActionDescriptorException);
KR_REF_ACTION_CLASS(TkrSetDefaultDeleteActionDescriptor,
                    EkrSetDefaultDeleteActionDescriptorException);
KR_REF_ACTION_CLASS(TkrBlockDeleteActionDescriptor, EkrBlockDeleteActionDescriptorException);
KR_REF_ACTION_CLASS(TkrCascadeModifyActionDescriptor, EkrCascadeModifyActionDescriptorException);
KR_REF_ACTION_CLASS(TkrClearModifyActionDescriptor, EkrClearModifyActionDescriptorException);
KR_REF_ACTION_CLASS(TkrSetDefaultModifyActionDescriptor,
                    EkrSetDefaultModifyActionDescriptorException);
KR_REF_ACTION_CLASS(TkrBlockModifyActionDescriptor, EkrBlockModifyActionDescriptorException);
KR_REF_ACTION_CLASS(TkrTargetRequiredActionDescriptor, EkrTargetRequiredActionDescriptorException);

#undef KR_REF_ACTION_CLASS

// ---- References ------------------------------------------------------------------------

class TkrReferenceDescriptor : public TkrDictionaryItem {
 public:
  using MetaClass = TkrItemClassInfo<TkrReferenceDescriptor, rtl::TPersistent*,
                                     TkrBaseTargetCursorDescriptorClass>;
  RTL_CLASS_META(TkrReferenceDescriptor, TkrDictionaryItem, MetaClass)
  KR_ITEM_EXCEPTION(EkrReferenceDescriptorException)
 public:
  static TkrDescriptorRegistry& Registry();

  // targetCursorClass null: TkrTableTargetCursorDescriptor.
  TkrReferenceDescriptor(rtl::TPersistent* owner,
                         TkrBaseTargetCursorDescriptorClass targetCursorClass);
  ~TkrReferenceDescriptor() override;

  TkrBaseTargetCursorDescriptor* TargetCursor() const { return targetCursor_; }
  const std::string& TargetIndex() const { return targetIndex_; }
  void SetTargetIndex(std::string_view name);
  int32_t SourceTotal() const { return static_cast<int32_t>(sources_.size()); }
  TkrBaseSourceDescriptor* Source(int32_t index) const {
    return sources_[static_cast<size_t>(index)];
  }
  int32_t ActionTotal() const { return static_cast<int32_t>(actions_.size()); }
  TkrBaseActionDescriptor* Action(int32_t index) const {
    return actions_[static_cast<size_t>(index)];
  }
  // Appends a new source (null: TkrFieldSourceDescriptor).
  TkrBaseSourceDescriptor* AddSource(TkrBaseSourceDescriptorClass cls = nullptr);
  // Appends a new action (null: TkrBlockDeleteActionDescriptor).
  TkrBaseActionDescriptor* AddAction(TkrBaseActionDescriptorClass cls = nullptr);
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  // An index descriptor named TargetIndex (letter case ignored) whose table the target
  // cursor depends on.
  bool DependsOn(const TkrDictionaryItem* item) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeLists();

  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
  TkrBaseTargetCursorDescriptor* targetCursor_ = nullptr;  // owned
  std::string targetIndex_;
  std::vector<TkrBaseSourceDescriptor*> sources_;  // owned
  std::vector<TkrBaseActionDescriptor*> actions_;  // owned
};
using TkrReferenceDescriptorClass = const TkrReferenceDescriptor::MetaClass*;

// The custom descriptor "RefIntegrity": the table's references in order.
class TkrRefIntegrityDescriptor : public TkrBaseCustomDescriptor {
  KR_REGISTERABLE_CLASS(TkrRefIntegrityDescriptor, TkrBaseCustomDescriptor)
  KR_ITEM_EXCEPTION(EkrRefIntegrityDescriptorException)
 public:
  using TkrBaseCustomDescriptor::TkrBaseCustomDescriptor;
  ~TkrRefIntegrityDescriptor() override;

  int32_t ReferenceCount() const { return static_cast<int32_t>(references_.size()); }
  TkrReferenceDescriptor* Reference(int32_t index) const {
    return references_[static_cast<size_t>(index)];
  }
  // Appends a new reference (null classes: TkrReferenceDescriptor with a table target).
  TkrReferenceDescriptor* AddReference(
      TkrReferenceDescriptorClass referenceClass = nullptr,
      TkrBaseTargetCursorDescriptorClass targetCursorClass = nullptr);
  // Frees one; an index outside the list is ignored.
  void DeleteReference(int32_t index);
  const rtl::TClassInfo* EngineClassCache() const { return engineClassCache_; }
  void SetEngineClassCache(const rtl::TClassInfo* cls) const { engineClassCache_ = cls; }

  void CheckValid() override;
  bool IsEqual(const TkrDictionaryItem* other) const override;
  void WriteToWriter(TkrWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TkrReader& reader) override;

 private:
  void FreeReferences();

  mutable const rtl::TClassInfo* engineClassCache_ = nullptr;
  std::vector<TkrReferenceDescriptor*> references_;  // owned
};

// The table's "RefIntegrity" descriptor, created when the table has none. A custom
// descriptor of that name of another class raises 10004.
TkrRefIntegrityDescriptor* krGetRefIntegrityDescriptor(TkrBaseTableDescriptor* table);
// The same, or null when absent.
TkrRefIntegrityDescriptor* krFindRefIntegrityDescriptor(const TkrBaseTableDescriptor* table);

// Registers the classes of the four families and the "RefIntegrity" class; the
// finalization removes them.
void krsdRefIntegrityDescriptor_Initialize();
void krsdRefIntegrityDescriptor_Finalize();

}  // namespace kr
