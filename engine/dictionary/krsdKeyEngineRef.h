// The reference key engine: the key of a record is its 64-bit record reference, so an index
// with this key orders the records by reference. Its one key field is "RefNr".
//
// Key image: 8 bytes, the reference as a little-endian signed 64-bit integer.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dictionary/krsdCompKeyFieldEngine.h"
#include "engine/dictionary/krsdKeyEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrRefKeyEngineException, EkrBaseKeyEngineException);

// The name of the reference key's one field.
inline constexpr std::string_view krRefNrFieldName = "RefNr";

class TkrRefKeyEngine : public TkrBaseKeyEngine, public IkrFieldDescription {
  KR_REGISTERABLE_CLASS(TkrRefKeyEngine, TkrBaseKeyEngine)
 public:
  // EkrRefKeyEngineException 10004 for a descriptor that is not a reference key.
  explicit TkrRefKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);

  // The descriptor must be a TkrRefKeyDescriptor.
  static void ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);

  // IkrFieldDescription of "RefNr": Int64, no units, no decimals, no locale.
  uint8_t FieldType() const override;
  int32_t Units() const override { return 0; }
  int32_t Decimals() const override { return 0; }
  TkrLocaleDescriptor* LocaleDescriptor() const override { return nullptr; }

  // IkrFieldsSource: field 0 or "RefNr", null for a null key, the data the key itself.
  bool GetFieldInfo(int32_t index, std::string_view name, const void* key, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override { return 1; }
  // The engine's own description, for any index.
  IkrFieldDescription* GetFieldDescription(int32_t fieldIndex) const override;

  void KeyInit(void* key) const override;
  // Without Force a record the key filter rejects gets no key; else the key is refNr.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool force) const override;
  // Signed comparison of the references; FieldCount and PartialLength do not matter.
  TkrCompareResult CompareKeys(const void* keyA, const void* keyB, int32_t fieldCount,
                               int32_t partialLength) const override;
  TkrCompareResult CompareKeysFull(const void* keyA, const void* keyB) const override;
  // Compares refNrA and refNrB; the records are not read.
  TkrCompareResult CompareRecords(const void* recordA, const void* recordB, int64_t refNrA,
                                  int64_t refNrB, int32_t fieldCount,
                                  int32_t partialLength) const override;
  TkrCompareResult CompareRecordsFull(const void* recordA, const void* recordB, int64_t refNrA,
                                      int64_t refNrB) const override;
  // Field index -1 or 0: the reference as a 64-bit integer; other indices raise 9999.
  void KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const override;
  bool KeyHasNull(const void*) const override { return false; }
  // The key's sort prefix (see TkrKeySortPrefix): the reference alone orders the keys, so
  // two keys with equal prefixes are equal.
  TkrKeySortPrefix SortPrefix(const void* key) const;

 protected:
  TkrExceptionClass ExceptionClass() const override;
};

// Unit start-up: registers the engine in the key-engine registry; finalisation removes it.
void krsdKeyEngineRef_Initialize();
void krsdKeyEngineRef_Finalize();

}  // namespace kr
