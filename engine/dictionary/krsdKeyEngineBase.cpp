/*
 * Base of the engines that build, compare, copy and print index keys as fixed-size byte blocks. A
 * key descriptor is resolved to an engine class, whose create function builds the engine; the
 * constructor then fixes the key length, the memory pool and the optional key filter, which the
 * other methods rely on. Layout-dependent operations such as KeyInit, BuildKey, CompareKeys and
 * KeyToVariant raise an assertion here and have to come from a derived engine. Allocation, record
 * comparison and text output are written once on top of them.
 */
#include "engine/dictionary/krsdKeyEngineBase.h"

#include <cstring>
#include <exception>

#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdKeyEngineBase";

// Errors become part of the text, so one unreadable element does not cost KeyToText the rest of
// the key. Strings are quoted, which keeps the string 'NULL' apart from a real null, shown as
// NULL.
std::string RenderValue(const rtl::Variant& v) {
  try {
    if (v.IsNull()) return "NULL";
    if (v.IsEmpty()) return "EMPTY";
    if (rtl::VarIsStr(v)) return rtl::AnsiQuotedStr(rtl::VarToStr(v), '\'');
    return rtl::VarToStr(v);
  } catch (const rtl::Exception& e) {
    return "[Error: " + e.Message() + "]";
  } catch (const std::exception& e) {
    return std::string("[Error: ") + e.what() + "]";
  }
}

}  // namespace

// ---- Metaclass ---------------------------------------------------------------------------

TkrKeyEngineClass TkrKeyEngineClassInfo::EngineClassFor(
    const TkrBaseKeyDescriptor* keyDescriptor) const {
  RTL_ASSERT(kUnit, keyDescriptor != nullptr);
  // A null cast result, a class outside this family and a class without a create function all end
  // in the same unknown-engine error, so the caller gets a class it can build from.
  const auto* cls = dynamic_cast<TkrKeyEngineClass>(krFindEngineClassFor(
      this, *keyDescriptor, "Key", EkrBaseKeyEngineException::StaticClassInfo()));
  // A class of another family or one that cannot be built serves no descriptor.
  if (!cls || !cls->InheritsFrom(TkrBaseKeyEngine::StaticClassInfo()) || !cls->create)
    krRaiseUnknownEngine(EkrBaseKeyEngineException::StaticClassInfo(), "Key",
                         krEngineClassNameOf(keyDescriptor->ClassName()));
  return cls;
}

// Works in place. Strings and BCD numbers become wide strings; arrays of variants are converted
// element by element, nested ones by recursion. Other types, including arrays with a different
// element type, stay as they are.
void krVariantToOle(rtl::Variant& value) {
  const rtl::TVarType type = value.VarType();
  if (type == rtl::varString || type == rtl::varFMTBcd) {
    value = rtl::Variant(rtl::VarToWideStr(value));
  } else if (type == (rtl::varArray | rtl::varVariant)) {
    const int32_t low = rtl::VarArrayLowBound(value, 1), high = rtl::VarArrayHighBound(value, 1);
    for (int32_t i = low; i <= high; ++i) {
      rtl::Variant element = rtl::VarArrayGet(value, i);
      krVariantToOle(element);
      // The element was fetched into a local variant, so the converted value must be stored back.
      rtl::VarArrayPut(value, element, i);
    }
  }
}

// ---- TkrBaseKeyEngine --------------------------------------------------------------------

TkrEngineRegistry& TkrBaseKeyEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseKeyEngine::TkrBaseKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : keyDescriptor_(keyDescriptor) {
  RTL_ASSERT(kUnit, keyDescriptor != nullptr);
  const int32_t length = keyDescriptor->GetKeyLength();
  // The length is kept in 16 bits, so this check must precede the cast below: 65535 passes, while
  // 65536 would be narrowed to 0.
  if (length < 1 || length > UINT16_MAX)
    throw EkrBaseKeyEngineException(krErrInvalidDescriptor,
                                    rtl::Format("Invalid key length: %d", {length}));
  keyByteCount_ = static_cast<uint16_t>(length);
  memoryPool_ = &krMemoryPool(keyByteCount_);
  if (const TkrBaseFilterDescriptor* filter = keyDescriptor->Filter()) {
    filter_.reset(TkrBaseFilterEngine::CreateForDescriptor(
        filter, keyDescriptor->Related<TkrFieldsDescriptor>()));
    filter_->SetActive(true);
  }
}

TkrBaseKeyEngine::~TkrBaseKeyEngine() = default;

TkrBaseKeyEngine* TkrBaseKeyEngine::CreateForDescriptor(const TkrBaseKeyDescriptor* keyDescriptor) {
  return StaticClassInfo()->EngineClassFor(keyDescriptor)->create(keyDescriptor);
}

void TkrBaseKeyEngine::ValidateDescriptorFor(const TkrBaseKeyDescriptor* keyDescriptor) {
  StaticClassInfo()->EngineClassFor(keyDescriptor)->validateDescriptor(keyDescriptor);
}

void TkrBaseKeyEngine::ValidateDescriptor(const TkrBaseKeyDescriptor*) {}

TkrExceptionClass TkrBaseKeyEngine::ExceptionClass() const {
  return EkrBaseKeyEngineException::StaticClassInfo();
}

void TkrBaseKeyEngine::RaiseError(int32_t code) const {
  ExceptionClass()->createCode(code)->Raise();
  __builtin_unreachable();  // Raise always throws; the call is virtual
}

// The value-returning methods that call this have no return statement after it, so it must not
// come back to them.
void TkrBaseKeyEngine::RaiseAbstract(const char* operation) const {
  rtl::AssertFailed(kUnit, std::string("Abstract ") + ClassName() + "." + operation, __LINE__);
}

bool TkrBaseKeyEngine::GetFieldInfo(int32_t, std::string_view, const void*, uint16_t&, uint16_t&,
                                    bool&, const void*&) const {
  RaiseAbstract("GetFieldInfo");
}

void TkrBaseKeyEngine::GetFieldValue(const void* key, int32_t fieldIndex,
                                     rtl::Variant& value) const {
  KeyToVariant(key, fieldIndex, value);
  krVariantToOle(value);
}

int32_t TkrBaseKeyEngine::FieldIndexByName(std::string_view) const {
  RaiseAbstract("FieldIndexByName");
}

int32_t TkrBaseKeyEngine::FieldCount() const {
  RaiseAbstract("FieldCount");
}

IkrFieldDescription* TkrBaseKeyEngine::GetFieldDescription(int32_t) const {
  RaiseAbstract("GetFieldDescription");
}

int32_t TkrBaseKeyEngine::KeyDataOffset() const {
  RaiseAbstract("KeyDataOffset");
}

void* TkrBaseKeyEngine::KeyAlloc() const {
  void* key = memoryPool_->Alloc();
  try {
    KeyInit(key);
  } catch (...) {
    // The caller never sees the block when KeyInit fails, so it goes back to the pool here before
    // the exception travels on.
    memoryPool_->Free(key);
    throw;
  }
  return key;
}

void TkrBaseKeyEngine::KeyFree(void*& key) const {
  void* k = key;
  // The caller's pointer is cleared before the block is released, so it is not left pointing at
  // freed memory. The key must come from the same pool.
  key = nullptr;
  memoryPool_->Free(k);
}

// Copies exactly the key length; both buffers must hold that many bytes and must not overlap.
void TkrBaseKeyEngine::KeyCopy(const void* source, void* dest) const {
  std::memcpy(dest, source, keyByteCount_);
}

void TkrBaseKeyEngine::KeyInit(void*) const {
  RaiseAbstract("KeyInit");
}

int32_t TkrBaseKeyEngine::BuildKey(const void*, void*, int64_t, bool) const {
  RaiseAbstract("BuildKey");
}

TkrCompareResult TkrBaseKeyEngine::CompareKeys(const void*, const void*, int32_t, int32_t) const {
  RaiseAbstract("CompareKeys");
}

TkrCompareResult TkrBaseKeyEngine::CompareKeysFull(const void* keyA, const void* keyB) const {
  // Zero for both limits requests a comparison of the whole key, so a derived CompareKeys must not
  // read it as "compare nothing".
  return CompareKeys(keyA, keyB, 0, 0);
}

TkrCompareResult TkrBaseKeyEngine::CompareRecords(const void* recordA, const void* recordB,
                                                  int64_t refNrA, int64_t refNrB,
                                                  int32_t fieldCount, int32_t partialLength) const {
  // The scoped keys are released on every exit, including when BuildKey reports a non-zero code
  // and RaiseError throws.
  TkrScopedKey keyA(*this), keyB(*this);
  int32_t code = BuildKey(recordA, keyA.Get(), refNrA, true);
  if (code != 0) RaiseError(code);
  code = BuildKey(recordB, keyB.Get(), refNrB, true);
  if (code != 0) RaiseError(code);
  return CompareKeys(keyA.Get(), keyB.Get(), fieldCount, partialLength);
}

TkrCompareResult TkrBaseKeyEngine::CompareRecordsFull(const void* recordA, const void* recordB,
                                                      int64_t refNrA, int64_t refNrB) const {
  return CompareRecords(recordA, recordB, refNrA, refNrB, 0, 0);
}

TkrCompareResult TkrBaseKeyEngine::CompareRecordsNoRef(const void* recordA,
                                                       const void* recordB) const {
  // Both records get reference number 0, so the number cannot tell their keys apart.
  return CompareRecords(recordA, recordB, 0, 0, 0, 0);
}

void TkrBaseKeyEngine::KeyToVariant(const void*, int32_t, rtl::Variant&) const {
  RaiseAbstract("KeyToVariant");
}

void TkrBaseKeyEngine::KeyToText(const void* key, std::string& text) const {
  text.clear();
  try {
    rtl::Variant value;
    // Index -1 asks for the whole key: an array for several values, or a single variant. An array
    // holding Ann and a null gives 'Ann', NULL.
    KeyToVariant(key, -1, value);
    if (!rtl::VarIsArray(value)) {
      text = RenderValue(value);
      return;
    }
    const int32_t low = rtl::VarArrayLowBound(value, 1), high = rtl::VarArrayHighBound(value, 1);
    std::string result;
    for (int32_t i = low; i <= high; ++i) {
      if (i > low) result += ", ";
      result += RenderValue(rtl::VarArrayGet(value, i));
    }
    // The text is assigned only once complete; a failure on the way leaves it empty, not half
    // filled.
    text = std::move(result);
  } catch (...) {
    text.clear();
  }
}

// Engines whose keys can hold nulls must override this default.
bool TkrBaseKeyEngine::KeyHasNull(const void*) const {
  return false;
}

}  // namespace kr
