// The referential-integrity engines: a table cursor's engine built from its table's
// "RefIntegrity" descriptor. One reference engine per reference; each opens its target
// table on first use, binds its source fields to the key fields of the target's index and
// runs its actions for the record notifications it registered for: blocking, cascading,
// clearing or defaulting the dependent records, or requiring the master record.
//
// Every class here is chosen by name: a descriptor class "TkrXxxDescriptor" is served by
// the engine class "TkrXxxEngine" of its family's registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/storage/krsrRefIntEngineBase.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrRefIntegrityEngineException, EkrBaseRefIntegrityEngineException);
KR_DECLARE_EXCEPTION(EkrReferenceEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseTargetCursorEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseSourceEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseActionEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrCascadeDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrClearDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrSetDefaultDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrBlockDeleteActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrCascadeModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrClearModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrSetDefaultModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrBlockModifyActionEngineException, EkrBaseActionEngineException);
KR_DECLARE_EXCEPTION(EkrTargetRequiredActionEngineException, EkrBaseActionEngineException);

class TkrRefIntegrityEngine;
class TkrReferenceEngine;
class TkrBaseTargetCursorEngine;
class TkrBaseSourceEngine;
class TkrBaseActionEngine;
class TkrBaseFieldMapper;
class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrCompKeyDescriptor;

// A set over the extender action numbers 0..39.
using TkrExtenderActionSet = uint64_t;
inline constexpr int32_t krExtenderActionCount = 40;
constexpr TkrExtenderActionSet krActionBit(TkrExtenderAction action) {
  return TkrExtenderActionSet{1} << action;
}

// Metaclass of the engine families below: the virtual constructor (parent engine,
// descriptor) of the family.
template <class Base, class Parent, class Descriptor>
struct TkrRefIntPartClassInfo : TkrRegisterableEngineClassInfo {
  Base* (*create)(Parent* parent, const Descriptor* descriptor) = nullptr;

  template <class Cls>
  TkrRefIntPartClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](Parent* parent, const Descriptor* descriptor) -> Base* {
        return rtl::Create<Cls>(parent, descriptor);
      };
  }
};

// ---- The table's engine ----------------------------------------------------------------

class TkrRefIntegrityEngine : public TkrBaseRefIntegrityEngine {
  KR_REGISTERABLE_CLASS(TkrRefIntegrityEngine, TkrBaseRefIntegrityEngine)
 public:
  // One reference engine per reference descriptor, in order.
  TkrRefIntegrityEngine(const TkrRefIntegrityDescriptor* descriptor, TkrAbstractCursor* cursor);
  ~TkrRefIntegrityEngine() override;

  // 0 at once for an action no reference watches in the phase; else the references from
  // the last to the first, the first non-zero answer being the result.
  int32_t NotifyAction(TkrExtenderAction action, bool before, TkrExtenderArgs args) override;

  const TkrRefIntegrityDescriptor* Descriptor() const { return descriptor_; }
  TkrAbstractCursor* SourceCursor() const { return sourceCursor_; }
  int32_t ReferenceCount() const { return static_cast<int32_t>(references_.size()); }
  TkrReferenceEngine* Reference(int32_t index) const {
    return references_[static_cast<size_t>(index)].get();
  }
  // Marks the action as watched in the phase.
  void AddInterest(bool before, TkrExtenderAction action);

 private:
  const TkrRefIntegrityDescriptor* descriptor_;
  TkrAbstractCursor* sourceCursor_;
  TkrExtenderActionSet interest_[2] = {0, 0};  // [after, before]
  std::vector<rtl::Owned<TkrReferenceEngine>> references_;
};

// ---- References ------------------------------------------------------------------------

class TkrReferenceEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass =
      TkrRefIntPartClassInfo<TkrReferenceEngine, TkrRefIntegrityEngine, TkrReferenceDescriptor>;
  RTL_CLASS_META(TkrReferenceEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  // The target cursor, source and action engines of the descriptor, the actions entered.
  TkrReferenceEngine(TkrRefIntegrityEngine* parent, const TkrReferenceDescriptor* descriptor);
  ~TkrReferenceEngine() override;

  // Enters every action engine's before and after sets.
  virtual void RegisterActions();
  virtual void RegisterAction(TkrBaseActionEngine* action, bool before, TkrExtenderActionSet set);
  // Opens the target, its buffers and key, binds the sources to the index's key fields.
  virtual void PrepareTarget();
  virtual void UnprepareTarget();
  // The target range over the key of record; False when a null source with SkipOnNull
  // takes the reference out of the operation. hasNull tells whether a key value was null.
  virtual bool SetTargetRange(const void* record, bool& hasNull);
  // True when the keys of the two records differ.
  virtual bool KeyChanged(const void* newRecord, const void* oldRecord);
  virtual int32_t NotifyAction(TkrExtenderAction action, bool before, TkrExtenderArgs args);
  // Stores the violation text with code as the thread's error pair; answers code.
  virtual int32_t BuildViolation(int32_t code);

  TkrRefIntegrityEngine* Parent() const { return parent_; }
  const TkrReferenceDescriptor* Descriptor() const { return descriptor_; }
  TkrBaseTargetCursorEngine* TargetCursorEngine() const { return targetCursorEngine_.get(); }
  int32_t SourceCount() const { return static_cast<int32_t>(sources_.size()); }
  TkrBaseSourceEngine* Source(int32_t i) const { return sources_[static_cast<size_t>(i)].get(); }
  // The target's cursor (opened on first use).
  TkrAbstractCursor* TargetCursor();
  // The low end of the range, which the update loop also reads the records into.
  uint8_t* LowBuffer() { return low_.data(); }
  // A record buffer of the target the actions read into without touching the range.
  uint8_t* ScratchBuffer() { return scratch_.data(); }
  TkrFieldsDescriptor* TargetFields() const { return targetFields_; }
  // The new record of the modification being handled (null otherwise).
  const void* NewRecord() const { return newRecord_; }

 private:
  void CopyKey(const void* record, uint8_t* target, bool& isNull);

  TkrRefIntegrityEngine* parent_;
  const TkrReferenceDescriptor* descriptor_;
  rtl::Owned<TkrBaseTargetCursorEngine> targetCursorEngine_;
  TkrFieldsDescriptor* targetFields_ = nullptr;
  bool prepared_ = false;
  int32_t targetRecordLength_ = 0;
  std::vector<uint8_t> low_;
  std::vector<uint8_t> high_;
  std::vector<uint8_t> scratch_;
  const TkrCompKeyDescriptor* targetKey_ = nullptr;
  std::vector<TkrBaseActionEngine*> lists_[2][krExtenderActionCount];  // [before][action]
  std::vector<rtl::Owned<TkrBaseSourceEngine>> sources_;
  std::vector<rtl::Owned<TkrBaseActionEngine>> actions_;
  const void* newRecord_ = nullptr;
};

// ---- Target cursors --------------------------------------------------------------------

class TkrBaseTargetCursorEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrRefIntPartClassInfo<TkrBaseTargetCursorEngine, TkrReferenceEngine,
                                           TkrBaseTargetCursorDescriptor>;
  RTL_CLASS_META(TkrBaseTargetCursorEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseTargetCursorEngine(TkrReferenceEngine* reference,
                            const TkrBaseTargetCursorDescriptor* descriptor);
  // Blocks close requests, unprepares the reference and frees the cursor.
  void BeforeDestruction() override;

  // Opens the target's cursor for the source cursor; an engine code.
  virtual int32_t OpenCursor(TkrAbstractCursor* sourceCursor, TkrAbstractCursor*& cursor) = 0;
  // The target table asks to close the cursor: done only while no notification uses it.
  // The table asks with its cursor padlock held while a notification may hold this
  // engine's padlock and wait for the table's: when this padlock is not free at once the
  // cursor stays open, and the table sees that it was not closed.
  virtual void CloseRequest();

  // A notification uses the cursor from here to Release; taken under the padlock, so that
  // a close request either finished before or sees the use.
  void Acquire();
  void Release() { usage_.fetch_sub(1); }
  // The open cursor on the target index; opens it when needed (raises on failure).
  TkrAbstractCursor* GetCursor();
  // The target table's name for the violation text: the table's name, the owning table's
  // for a clone, the resolved table's for a relative target.
  std::string TargetName() const;
  const TkrBaseTargetCursorDescriptor* Descriptor() const { return descriptor_; }

 protected:
  TkrReferenceEngine* reference_;

 private:
  void FreeCursor();

  TkrPadlock padlock_;
  const TkrBaseTargetCursorDescriptor* descriptor_;
  std::atomic<int32_t> usage_{0};
  TkrAbstractCursor* cursor_ = nullptr;  // owned
};

// The source cursor's own table, through a read-write clone.
class TkrCloneTargetCursorEngine : public TkrBaseTargetCursorEngine {
  KR_REGISTERABLE_CLASS(TkrCloneTargetCursorEngine, TkrBaseTargetCursorEngine)
 public:
  using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;
  int32_t OpenCursor(TkrAbstractCursor* sourceCursor, TkrAbstractCursor*& cursor) override;
};

// A table of the source cursor's database, by name and password.
class TkrTableTargetCursorEngine : public TkrBaseTargetCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTableTargetCursorEngine, TkrBaseTargetCursorEngine)
 public:
  using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;
  int32_t OpenCursor(TkrAbstractCursor* sourceCursor, TkrAbstractCursor*& cursor) override;
};

// A nested table: "<table>:<name>" for a name beginning with ".", else "<root>:<name>".
class TkrRelativeTargetCursorEngine : public TkrBaseTargetCursorEngine {
  KR_REGISTERABLE_CLASS(TkrRelativeTargetCursorEngine, TkrBaseTargetCursorEngine)
 public:
  using TkrBaseTargetCursorEngine::TkrBaseTargetCursorEngine;
  int32_t OpenCursor(TkrAbstractCursor* sourceCursor, TkrAbstractCursor*& cursor) override;
  // The table name the engine opens for the source cursor.
  static std::string RelativeTableName(TkrAbstractCursor* sourceCursor, const std::string& name);
};

// Opens a table of the source cursor's database as the target engines do.
int32_t krOpenTargetTable(TkrAbstractCursor* sourceCursor, const std::string& tableName,
                          const std::string& password, TkrAbstractCursor*& cursor);

// ---- Sources ---------------------------------------------------------------------------

class TkrBaseSourceEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass =
      TkrRefIntPartClassInfo<TkrBaseSourceEngine, TkrReferenceEngine, TkrBaseSourceDescriptor>;
  RTL_CLASS_META(TkrBaseSourceEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseSourceEngine(TkrReferenceEngine* reference, const TkrBaseSourceDescriptor* descriptor);

  virtual std::string SourceName() const = 0;
  virtual std::string TargetName() const = 0;
  // Binds the source to the target field.
  virtual void Prepare(int32_t targetFieldNumber, TkrAbstractCursor* targetCursor);
  // The source value of sourceRecord into the target field of targetRecord; an engine code.
  virtual int32_t CopyToTarget(int32_t kind, void* targetRecord, bool& isNull,
                               const void* sourceRecord) = 0;
  virtual int32_t SetTargetNull(int32_t kind, void* targetRecord);
  virtual int32_t SetTargetDefault(int32_t kind, TkrAbstractCursor* targetCursor,
                                   void* targetRecord);

  const TkrBaseSourceDescriptor* Descriptor() const { return descriptor_; }

 protected:
  TkrReferenceEngine* reference_;
  const TkrBaseSourceDescriptor* descriptor_;
  TkrFieldsDescriptor* sourceFields_ = nullptr;
  TkrFieldsDescriptor* targetFields_ = nullptr;
  int32_t targetFieldNumber_ = -1;
  int32_t targetOffset_ = 0;
};

class TkrFieldSourceEngine : public TkrBaseSourceEngine {
  KR_REGISTERABLE_CLASS(TkrFieldSourceEngine, TkrBaseSourceEngine)
 public:
  TkrFieldSourceEngine(TkrReferenceEngine* reference, const TkrBaseSourceDescriptor* descriptor);
  ~TkrFieldSourceEngine() override;

  std::string SourceName() const override;
  std::string TargetName() const override { return targetName_; }
  void Prepare(int32_t targetFieldNumber, TkrAbstractCursor* targetCursor) override;
  // Null source: the target becomes null. Else the field converter; 10002 without one.
  int32_t CopyToTarget(int32_t kind, void* targetRecord, bool& isNull,
                       const void* sourceRecord) override;

 private:
  int32_t sourceFieldNumber_ = -1;
  int32_t sourceOffset_ = 0;
  std::string sourceName_;
  std::string targetName_;
  TkrFieldConverter converter_;
  rtl::Owned<TkrBaseFieldMapper> mapper_;
};

// ---- Actions ---------------------------------------------------------------------------

class TkrBaseActionEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass =
      TkrRefIntPartClassInfo<TkrBaseActionEngine, TkrReferenceEngine, TkrBaseActionDescriptor>;
  RTL_CLASS_META(TkrBaseActionEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseActionEngine(TkrReferenceEngine* reference, const TkrBaseActionDescriptor* descriptor);
  // Switches the source cursor to nested transactions when the action runs after the
  // record operation.
  void AfterConstruction() override;

  // Works on the target range; an engine code.
  virtual int32_t Perform(TkrExtenderAction action, bool before) = 0;
  virtual TkrExtenderActionSet BeforeActions() const { return 0; }
  virtual TkrExtenderActionSet AfterActions() const { return 0; }
  // True when the range is built from the new record of a modification.
  virtual bool UsesNewRecord() const { return false; }

  const TkrBaseActionDescriptor* Descriptor() const { return descriptor_; }

 protected:
  // An internal assertion unless the action and phase are the engine's own.
  void RequireOwn(TkrExtenderAction action, bool before) const;
  // The target's cursor, positioned on the range.
  TkrAbstractCursor* Target() const { return reference_->TargetCursor(); }
  // Marks the target database's current transaction level corrupted.
  void MarkCorrupted() const;
  // Every record of the range rewritten by step (a source, the record): the loop of the
  // clearing, defaulting and cascading actions.
  template <class Step>
  int32_t UpdateLoop(Step step, TkrExceptionClass exceptionClass);
  // SetToBegin, then one read: 0 when the range holds a record, 8706 when empty, else
  // the error.
  int32_t ProbeRange();

  TkrReferenceEngine* reference_;
  const TkrBaseActionDescriptor* descriptor_;
};

#define KR_REF_ACTION_ENGINE(Cls)                                    \
  class Cls : public TkrBaseActionEngine {                           \
    KR_REGISTERABLE_CLASS(Cls, TkrBaseActionEngine)                  \
   public:                                                           \
    using TkrBaseActionEngine::TkrBaseActionEngine;                  \
    int32_t Perform(TkrExtenderAction action, bool before) override; \
    TkrExtenderActionSet BeforeActions() const override;             \
    TkrExtenderActionSet AfterActions() const override;              \
    bool UsesNewRecord() const override;                             \
  }

KR_REF_ACTION_ENGINE(TkrCascadeDeleteActionEngine);
KR_REF_ACTION_ENGINE(TkrClearDeleteActionEngine);
KR_REF_ACTION_ENGINE(TkrSetDefaultDeleteActionEngine);
KR_REF_ACTION_ENGINE(TkrBlockDeleteActionEngine);
KR_REF_ACTION_ENGINE(TkrCascadeModifyActionEngine);
KR_REF_ACTION_ENGINE(TkrClearModifyActionEngine);
KR_REF_ACTION_ENGINE(TkrSetDefaultModifyActionEngine);
KR_REF_ACTION_ENGINE(TkrBlockModifyActionEngine);
KR_REF_ACTION_ENGINE(TkrTargetRequiredActionEngine);

#undef KR_REF_ACTION_ENGINE

// Registers the engine classes; the finalization unregisters the table's engine and
// empties the four families of this unit.
void krseRefIntEngine_Initialize();
void krseRefIntEngine_Finalize();

}  // namespace kr
