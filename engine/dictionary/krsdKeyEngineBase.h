// The base of the key engines: the run-time side of an index's key descriptor. A key engine
// allocates key buffers, builds the key of a record, compares keys (whole or partial) and
// records as keys, renders a key as a Variant or as text, and presents a key's fields as a
// fields source so that a filter can be evaluated over a key. Engines are found by the key
// descriptor's class name with "Descriptor" replaced by "Engine" in the key-engine registry.
//
// A key engine keeps no per-call state: every scratch key is passed in by the caller, so one
// engine serves all cursors and transactions of its index at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllRegisterable.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllPools.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseKeyEngineException, EkrBaseException);

// BuildKey answers: the key was built; the record has no key in this index.
constexpr int32_t krKeyBuilt = 0;
constexpr int32_t krKeyNotInIndex = 1;

class TkrBaseKeyEngine;

// Metaclass of the key engines: the virtual constructor (KeyDescriptor) and the class
// operation ValidateDescriptor.
struct TkrKeyEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseKeyEngine* (*create)(const TkrBaseKeyDescriptor* keyDescriptor) = nullptr;
  void (*validateDescriptor)(const TkrBaseKeyDescriptor* keyDescriptor) = nullptr;

  template <class Cls>
  TkrKeyEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c), validateDescriptor(&Cls::ValidateDescriptor) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrBaseKeyDescriptor* d) -> TkrBaseKeyEngine* {
        return rtl::Create<Cls>(d);
      };
  }

  // The class of this family registered for the descriptor; EkrBaseKeyEngineException
  // 15503 "Unknown Key engine: "%s"" when there is none.
  const TkrKeyEngineClassInfo* EngineClassFor(const TkrBaseKeyDescriptor* keyDescriptor) const;
};
using TkrKeyEngineClass = const TkrKeyEngineClassInfo*;

class TkrBaseKeyEngine : public TkrBaseRegisterableEngine, public IkrFieldsSource {
 public:
  using MetaClass = TkrKeyEngineClassInfo;
  RTL_CLASS_META(TkrBaseKeyEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The key-engine registry.
  static TkrEngineRegistry& Registry();

  // Takes the key length from the descriptor (EkrBaseKeyEngineException 10004 when it is
  // not 1 .. 65535 bytes), the shared memory pool for that size and, when the descriptor
  // carries a filter, an active filter engine over the dictionary's fields descriptor.
  explicit TkrBaseKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);
  ~TkrBaseKeyEngine() override;

  // A new engine of the class registered for the descriptor (the caller frees it).
  static TkrBaseKeyEngine* CreateForDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);
  // The registered class's ValidateDescriptor.
  static void ValidateDescriptorFor(const TkrBaseKeyDescriptor* keyDescriptor);
  // Checks that the descriptor can be served; the base accepts anything.
  static void ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);

  const TkrBaseKeyDescriptor* KeyDescriptor() const { return keyDescriptor_; }
  uint16_t KeyByteCount() const { return keyByteCount_; }
  TkrFixedMemoryPool& MemoryPool() const { return *memoryPool_; }
  // The key filter, or null.
  TkrBaseFilterEngine* Filter() const { return filter_.get(); }

  // ---- IkrFieldsSource ----
  // Abstract here: an engine without key fields does not answer them.
  bool GetFieldInfo(int32_t index, std::string_view name, const void* key, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  // KeyToVariant as a value a COM client can hold (8-bit text becomes wide text, decimals
  // become text).
  void GetFieldValue(const void* key, int32_t fieldIndex, rtl::Variant& value) const override;
  bool IsCursorSource() const override { return false; }
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override;
  IkrFieldDescription* GetFieldDescription(int32_t fieldIndex) const override;
  void* SourceCursor() const override { return nullptr; }
  int32_t KeyDataOffset() const override;

  // ---- Virtual operations ----
  // True when the index can be rebuilt from the records.
  virtual bool SupportsRebuild() const { return true; }
  // A key buffer from the pool, initialised.
  virtual void* KeyAlloc() const;
  // Gives the buffer back to the pool; key := null.
  virtual void KeyFree(void*& key) const;
  virtual void KeyCopy(const void* source, void* dest) const;
  virtual void KeyInit(void* key) const;
  // Builds the key of a record: krKeyBuilt, krKeyNotInIndex or an engine error code.
  // Force suppresses every reason for answering krKeyNotInIndex.
  virtual int32_t BuildKey(const void* record, void* key, int64_t refNr, bool force) const;
  // -1, 0 or 1. FieldCount 0 compares every field; PartialLength above 0 compares the
  // field after the whole fields partially.
  virtual TkrCompareResult CompareKeys(const void* keyA, const void* keyB, int32_t fieldCount,
                                       int32_t partialLength) const;
  virtual TkrCompareResult CompareKeysFull(const void* keyA, const void* keyB) const;
  // Builds both keys with Force (a failure raises EkrBaseKeyEngineException with its code)
  // and compares them.
  virtual TkrCompareResult CompareRecords(const void* recordA, const void* recordB, int64_t refNrA,
                                          int64_t refNrB, int32_t fieldCount,
                                          int32_t partialLength) const;
  virtual TkrCompareResult CompareRecordsFull(const void* recordA, const void* recordB,
                                              int64_t refNrA, int64_t refNrB) const;
  virtual TkrCompareResult CompareRecordsNoRef(const void* recordA, const void* recordB) const;
  // Field index -1: the whole key.
  virtual void KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const;
  // The display text of a key; never raises (a failure gives empty text).
  virtual void KeyToText(const void* key, std::string& text) const;
  virtual bool KeyHasNull(const void* key) const;

 protected:
  // Raises the engine's exception class with the code.
  [[noreturn]] void RaiseError(int32_t code) const;
  [[noreturn]] void RaiseAbstract(const char* operation) const;
  virtual TkrExceptionClass ExceptionClass() const;

 private:
  const TkrBaseKeyDescriptor* keyDescriptor_;  // not owned
  uint16_t keyByteCount_ = 0;
  TkrFixedMemoryPool* memoryPool_ = nullptr;  // shared
  rtl::Owned<TkrBaseFilterEngine> filter_;
};

// A key buffer from an engine, given back when the holder goes.
class TkrScopedKey {
 public:
  explicit TkrScopedKey(const TkrBaseKeyEngine& engine)
      : engine_(engine), key_(engine.KeyAlloc()) {}
  ~TkrScopedKey() { engine_.KeyFree(key_); }
  TkrScopedKey(const TkrScopedKey&) = delete;
  TkrScopedKey& operator=(const TkrScopedKey&) = delete;
  void* Get() const { return key_; }
  uint8_t* Bytes() const { return static_cast<uint8_t*>(key_); }

 private:
  const TkrBaseKeyEngine& engine_;
  void* key_;
};

// A Variant as a COM client can hold it: 8-bit text as wide text, decimals as wide text,
// arrays of Variants element by element.
void krVariantToOle(rtl::Variant& value);

}  // namespace kr
