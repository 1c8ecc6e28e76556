// Composite key-field engines: for one key field of a composite key, how a field value of a
// record becomes the field's part of a key image, how two key images (or two field values)
// compare, and how a key image reads back as a Variant. The routines are chosen once per
// key field when the engine is made, so that a comparison runs without any test of type,
// direction or text options. Engines are chosen by name: the empty name gives the standard
// engine, "NumbersOnly" one whose text keys keep only the digits of a value.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/Locales.h"
#include "platform/rtl/Variants.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrCompositeKeyFieldEngineException, EkrBaseException);

class TkrCompositeKeyFieldEngine;

// A partial length standing for the length of the second value, and of the first.
constexpr int32_t krPartialLengthOfSecond = 0x7FFFFFFD;
constexpr int32_t krPartialLengthOfFirst = 0x7FFFFFFE;

// The routines of one key field. Key images are KeyLengthBytes bytes; field values point at
// the field's bytes in a record buffer. Results are -1, 0 or 1 with the direction applied.
using TkrKeyFieldCompare = TkrCompareResult (*)(const TkrCompositeKeyFieldEngine& engine,
                                                const uint8_t* a, const uint8_t* b);
// Compares the first length units (characters, or bytes of a byte array).
using TkrKeyFieldPartialCompare = TkrCompareResult (*)(const TkrCompositeKeyFieldEngine& engine,
                                                       const uint8_t* a, const uint8_t* b,
                                                       int32_t length);
// Writes the key image of a field value (the bytes beyond what it writes are left as they
// are: an initialised key holds zeros there).
using TkrKeyFieldBuildKey = void (*)(const TkrCompositeKeyFieldEngine& engine, const uint8_t* value,
                                     uint8_t* key);
using TkrKeyFieldToVariant = void (*)(const TkrCompositeKeyFieldEngine& engine, const uint8_t* key,
                                      rtl::Variant& value);

// Two numbers standing for the start of a key image, ordered as the images are: where one
// pair is below another, its image sorts first; equal pairs tell nothing.
struct TkrKeySortPrefix {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const TkrKeySortPrefix&, const TkrKeySortPrefix&) = default;
  friend bool operator<(const TkrKeySortPrefix& a, const TkrKeySortPrefix& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
};
using TkrKeyFieldSortPrefix = TkrKeySortPrefix (*)(const TkrCompositeKeyFieldEngine& engine,
                                                   const uint8_t* key);

// Metaclass of the key-field engines: the virtual constructor and the class operation that
// checks a key-field descriptor.
struct TkrCompositeKeyFieldEngineClassInfo : rtl::TClassInfo {
  TkrCompositeKeyFieldEngine* (*create)(const TkrKeyFieldDescriptor* keyField) = nullptr;
  void (*checkDescriptor)(const TkrKeyFieldDescriptor* keyField) = nullptr;

  template <class Cls>
  TkrCompositeKeyFieldEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p), checkDescriptor(&Cls::CheckDescriptor) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrKeyFieldDescriptor* k) -> TkrCompositeKeyFieldEngine* {
        return rtl::Create<Cls>(k);
      };
  }
};
using TkrCompositeKeyFieldEngineClass = const TkrCompositeKeyFieldEngineClassInfo*;

class TkrCompositeKeyFieldEngine : public TkrPersistent, public IkrFieldDescription {
 public:
  using MetaClass = TkrCompositeKeyFieldEngineClassInfo;
  RTL_CLASS_META(TkrCompositeKeyFieldEngine, TkrPersistent, MetaClass)
 public:
  // Raises EkrCompositeKeyFieldEngineException 9999 when the key field has no field and
  // 12289 for a field type that cannot be part of a key.
  explicit TkrCompositeKeyFieldEngine(const TkrKeyFieldDescriptor* keyField);

  // Called when a composite key descriptor is validated; accepts every key field.
  static void CheckDescriptor(const TkrKeyFieldDescriptor* keyField);

  // ---- The routines ----
  TkrCompareResult CompareKey(const void* a, const void* b) const {
    return compareKey_(*this, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b));
  }
  TkrCompareResult CompareValue(const void* a, const void* b) const {
    return compareValue_(*this, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b));
  }
  // Present only for byte arrays and the three string types.
  bool HasPartialCompare() const { return partialCompareKey_ != nullptr; }
  TkrCompareResult PartialCompareKey(const void* a, const void* b, int32_t length) const {
    return partialCompareKey_(*this, static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b),
                              length);
  }
  TkrCompareResult PartialCompareValue(const void* a, const void* b, int32_t length) const {
    return partialCompareValue_(*this, static_cast<const uint8_t*>(a),
                                static_cast<const uint8_t*>(b), length);
  }
  void BuildKey(const void* value, void* key) const {
    buildKey_(*this, static_cast<const uint8_t*>(value), static_cast<uint8_t*>(key));
  }
  void ToVariant(const void* key, rtl::Variant& value) const {
    toVariant_(*this, static_cast<const uint8_t*>(key), value);
  }
  TkrKeyFieldCompare CompareKeyRoutine() const { return compareKey_; }
  TkrKeyFieldCompare CompareValueRoutine() const { return compareValue_; }
  TkrKeyFieldPartialCompare PartialCompareKeyRoutine() const { return partialCompareKey_; }
  TkrKeyFieldPartialCompare PartialCompareValueRoutine() const { return partialCompareValue_; }
  TkrKeyFieldBuildKey BuildKeyRoutine() const { return buildKey_; }
  // Present for the integer types and for text compared byte by byte (not by locale nor
  // without letter case).
  TkrKeyFieldSortPrefix SortPrefixRoutine() const { return sortPrefix_; }

  // ---- The settings ----
  int32_t FieldLength() const { return fieldLength_; }
  int32_t FieldOffset() const { return fieldOffset_; }
  int32_t FieldIndex() const { return fieldIndex_; }
  int32_t KeyLengthChars() const { return keyLengthChars_; }
  int32_t KeyLengthBytes() const { return keyLengthBytes_; }
  int32_t CopyLength() const { return copyLength_; }
  os::LCID Locale() const { return locale_; }
  uint32_t CompareFlags() const { return compareFlags_; }
  uint16_t StorageCodePage() const { return storageCodePage_; }
  uint16_t KeyCodePage() const { return keyCodePage_; }
  bool NullsLast() const { return nullsLast_; }
  bool SkipWhenNull() const { return skipWhenNull_; }
  bool SkipWhenNotNull() const { return skipWhenNotNull_; }
  bool KeyIsValue() const { return keyIsValue_; }
  bool Descending() const { return descending_; }
  bool IgnoreCase() const { return ignoreCase_; }

  // IkrFieldDescription
  uint8_t FieldType() const override { return static_cast<uint8_t>(fieldType_); }
  int32_t Units() const override { return units_; }
  int32_t Decimals() const override { return decimals_; }
  TkrLocaleDescriptor* LocaleDescriptor() const override { return localeDescriptor_; }

  // ---- Used by the routines ----
  TkrFieldType Type() const { return fieldType_; }
  // The code page the key's 8-bit text is in: the key code page when text is recoded into
  // it, else the storage code page (0 resolved to the engine's default code page).
  uint32_t KeyConversionPage() const { return keyConversionPage_; }
  uint32_t StorageConversionPage() const { return storageConversionPage_; }
  bool KeyPageMultiByte() const { return keyPageMultiByte_; }
  // The UTF-16 unit of each byte of a single-byte key code page.
  const std::array<char16_t, 256>& KeyPageTable() const { return keyPageTable_; }

 protected:
  // Replaces the key build routine; CompareValue and PartialCompareValue then build keys
  // unless the key image is the field value itself.
  void SetBuildKey(TkrKeyFieldBuildKey routine, bool keyIsValue);

 private:
  void ChooseCompare();
  void ChooseBuildKey();
  void ChooseValueCompare();

  TkrFieldType fieldType_ = krtBoolean;
  int32_t decimals_ = 0;
  int32_t fieldLength_ = 0;
  int32_t fieldOffset_ = 0;
  int32_t fieldIndex_ = 0;
  int32_t keyLengthChars_ = 0;
  int32_t keyLengthBytes_ = 0;
  int32_t copyLength_ = 0;
  int32_t units_ = 0;
  int32_t fieldUnits_ = 0;
  os::LCID locale_ = 0;
  uint32_t compareFlags_ = 0;
  TkrLocaleDescriptor* localeDescriptor_ = nullptr;  // not owned
  uint16_t storageCodePage_ = 0;
  uint16_t keyCodePage_ = 0;
  bool nullsLast_ = false;
  bool skipWhenNull_ = false;
  bool skipWhenNotNull_ = false;
  bool keyIsValue_ = true;
  bool descending_ = false;
  bool ignoreCase_ = false;
  bool textKeyField_ = false;
  bool recode_ = false;
  uint32_t keyConversionPage_ = 0;
  uint32_t storageConversionPage_ = 0;
  bool keyPageMultiByte_ = false;
  bool storagePageMultiByte_ = false;
  std::array<char16_t, 256> keyPageTable_{};

  TkrKeyFieldCompare compareKey_ = nullptr;
  TkrKeyFieldCompare compareValue_ = nullptr;
  TkrKeyFieldPartialCompare partialCompareKey_ = nullptr;
  TkrKeyFieldPartialCompare partialCompareValue_ = nullptr;
  TkrKeyFieldSortPrefix sortPrefix_ = nullptr;
  TkrKeyFieldBuildKey buildKey_ = nullptr;
  TkrKeyFieldToVariant toVariant_ = nullptr;
};

// Text keys of the three string types keep only the digits "0" to "9" of a value.
class TkrNumbersOnlyCKFE : public TkrCompositeKeyFieldEngine {
  RTL_CLASS_META(TkrNumbersOnlyCKFE, TkrCompositeKeyFieldEngine, MetaClass)
 public:
  explicit TkrNumbersOnlyCKFE(const TkrKeyFieldDescriptor* keyField);
};

// ---- The registry of key-field engines ---------------------------------------------------

// Adds the class under the name (letter case ignored; a name already present raises
// EStringListError "String list does not allow duplicates").
void krRegisterKeyFieldEngine(TkrCompositeKeyFieldEngineClass cls, std::string_view name);
// Removes every entry of the class and of the classes derived from it.
void krUnregisterKeyFieldEngine(TkrCompositeKeyFieldEngineClass cls);
// The class registered under the key field's engine name, or null.
TkrCompositeKeyFieldEngineClass krFindKeyFieldEngine(std::string_view name);
// A new engine of the class registered under the key field's engine name (the caller frees
// it); EkrCompositeKeyFieldEngineException 15503 "CompositeKeyFieldEngine "%s" is not
// registered" when there is none.
TkrCompositeKeyFieldEngine* krCreateKeyFieldEngine(const TkrKeyFieldDescriptor* keyField);
// The same look-up, then the class's CheckDescriptor.
void krCheckKeyFieldDescriptor(const TkrKeyFieldDescriptor* keyField);

// Unit start-up: registers the standard engine under "" and TkrNumbersOnlyCKFE under
// "NumbersOnly"; finalisation removes both.
void krsdCompKeyFieldEngine_Initialize();
void krsdCompKeyFieldEngine_Finalize();

}  // namespace kr
