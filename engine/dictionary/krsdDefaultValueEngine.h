// Default-value engines: the values a field's default-value descriptor stands for (a
// constant, the current date or time, the current user, a new GUID, an empty value), and
// the handler that fills them into a record on insert and on modify for one place of
// application (the server cursor or the client dataset).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllRegisterable.h"
#include "platform/rtl/Types.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrAbstractCursor;
class TkrBaseDefaultValueEngine;

KR_DECLARE_EXCEPTION(EkrBaseDefaultValueEngineException, EkrBaseException);

// Metaclass of the default-value engines: the family's registry and its constructor.
struct TkrDefaultValueEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseDefaultValueEngine* (*create)(TkrBaseDefaultValueDescriptor*,
                                       TkrAbstractCursor*) = nullptr;

  template <class Cls>
  TkrDefaultValueEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseDefaultValueDescriptor* d,
                  TkrAbstractCursor* cursor) -> TkrBaseDefaultValueEngine* {
        return rtl::Create<Cls>(d, cursor);
      };
  }
  // Creating an abstract class is an assertion failure.
  TkrBaseDefaultValueEngine* Create(TkrBaseDefaultValueDescriptor* descriptor,
                                    TkrAbstractCursor* cursor) const;
};
using TkrDefaultValueEngineClass = const TkrDefaultValueEngineClassInfo*;

// Produces the default of one field.
class TkrBaseDefaultValueEngine : public TkrBaseRegisterableEngine {
  RTL_CLASS_META(TkrBaseDefaultValueEngine, TkrBaseRegisterableEngine,
                 TkrDefaultValueEngineClassInfo)
 public:
  using MetaClass = TkrDefaultValueEngineClassInfo;
  static TkrEngineRegistry& Registry();

  // cursor: the cursor the handler works for (may be null on the client side).
  TkrBaseDefaultValueEngine(TkrBaseDefaultValueDescriptor* descriptor, TkrAbstractCursor* cursor);

  TkrBaseDefaultValueDescriptor* Descriptor() const { return descriptor_; }
  // The field that owns the descriptor.
  TkrFieldDescriptor* FieldDescriptor() const { return field_; }

  // Writes the default into the field's bytes (fdLength bytes at fieldData) and answers
  // True, or answers False for a null value.
  virtual bool GetValue(void* fieldData) = 0;

  // The engine of the descriptor's class name with "Descriptor" replaced by "Engine",
  // looked up once and kept in the descriptor; 15503 "Unknown DefaultValue engine: …"
  // (EkrBaseDefaultValueEngineException) when none is registered.
  static TkrBaseDefaultValueEngine* CreateForDescriptor(TkrBaseDefaultValueDescriptor* descriptor,
                                                        TkrAbstractCursor* cursor);

 protected:
  size_t FieldLength() const;

 private:
  TkrBaseDefaultValueDescriptor* descriptor_;
  TkrFieldDescriptor* field_;
};

// The descriptor's constant in the field's native format.
class TkrConstDefaultValueEngine : public TkrBaseDefaultValueEngine {
  KR_REGISTERABLE_CLASS(TkrConstDefaultValueEngine, TkrBaseDefaultValueEngine)
 public:
  TkrConstDefaultValueEngine(TkrBaseDefaultValueDescriptor* descriptor, TkrAbstractCursor* cursor);
  bool GetValue(void* fieldData) override;

 private:
  rtl::TBytes value_;
};

// Date fields: today's day number; Time: milliseconds since midnight; DateTime: now as a
// time stamp in milliseconds. Other types: null.
class TkrCurrentDateTimeDefaultValueEngine : public TkrBaseDefaultValueEngine {
  KR_REGISTERABLE_CLASS(TkrCurrentDateTimeDefaultValueEngine, TkrBaseDefaultValueEngine)
 public:
  using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
  bool GetValue(void* fieldData) override;
};

// The user name of the cursor's session (empty without a cursor), in the field's native
// format, fixed at creation; cut to the field when longer.
class TkrCurrentUserDefaultValueEngine : public TkrBaseDefaultValueEngine {
  KR_REGISTERABLE_CLASS(TkrCurrentUserDefaultValueEngine, TkrBaseDefaultValueEngine)
 public:
  TkrCurrentUserDefaultValueEngine(TkrBaseDefaultValueDescriptor* descriptor,
                                   TkrAbstractCursor* cursor);
  bool GetValue(void* fieldData) override;

 private:
  rtl::TBytes value_;
};

// A new GUID; null when none could be made.
class TkrAutoGuidDefaultValueEngine : public TkrBaseDefaultValueEngine {
  KR_REGISTERABLE_CLASS(TkrAutoGuidDefaultValueEngine, TkrBaseDefaultValueEngine)
 public:
  using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
  bool GetValue(void* fieldData) override;
};

// The field's bytes all zero, not null.
class TkrEmptyDefaultValueEngine : public TkrBaseDefaultValueEngine {
  KR_REGISTERABLE_CLASS(TkrEmptyDefaultValueEngine, TkrBaseDefaultValueEngine)
 public:
  using TkrBaseDefaultValueEngine::TkrBaseDefaultValueEngine;
  bool GetValue(void* fieldData) override;
};

// The defaults of one record layout for one place of application.
class TkrDefaultValueHandler : public TkrObject {
  RTL_CLASS(TkrDefaultValueHandler, TkrObject)
 public:
  // An engine for every field whose default applies at place (place ≤ 7 and its bit in
  // the descriptor's places); an unregistered engine class raises 15503.
  TkrDefaultValueHandler(TkrFieldsDescriptor* fieldsDescriptor, uint8_t place,
                         TkrAbstractCursor* cursor);
  ~TkrDefaultValueHandler() override;
  TkrDefaultValueHandler(const TkrDefaultValueHandler&) = delete;
  TkrDefaultValueHandler& operator=(const TkrDefaultValueHandler&) = delete;

  // A handler, or null when no field has a default for the place.
  static rtl::Owned<TkrDefaultValueHandler> CreateIfNeeded(TkrFieldsDescriptor* fieldsDescriptor,
                                                           uint8_t place,
                                                           TkrAbstractCursor* cursor);

  TkrFieldsDescriptor* FieldsDescriptor() const { return fields_; }
  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }
  // The field's engine, or null.
  TkrBaseDefaultValueEngine* EngineOfField(int32_t fieldIndex) const;

  // On a whole record buffer: the only-when-null defaults to null fields, then the
  // overwriting ones to every field; each field's null flag follows the engine's answer.
  void FillOnInsert(void* record);
  void FillOnModify(void* record);
  // One field's default whatever the field holds; False when the field has no engine or
  // the default is null.
  bool ApplyToField(void* record, int32_t fieldIndex);

 private:
  struct Entry {
    int32_t field;
    TkrBaseDefaultValueEngine* engine;
  };
  void Fill(void* record, const std::vector<Entry> (&lists)[2]);
  bool Apply(void* record, const Entry& entry);

  TkrFieldsDescriptor* fields_;
  std::vector<rtl::Owned<TkrBaseDefaultValueEngine>> engines_;
  std::vector<Entry> insert_[2];  // 0 only when null, 1 overwriting
  std::vector<Entry> modify_[2];
  std::vector<TkrBaseDefaultValueEngine*> byField_;
};

// Registers the five engine classes; the finalization removes them.
void krsdDefaultValueEngine_Initialize();
void krsdDefaultValueEngine_Finalize();

}  // namespace kr
