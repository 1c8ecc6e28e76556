/*
 * Implements a key engine whose keys hold nothing but the record reference, so building, comparing
 * and reading a key all come down to one integer. The constructor settles that the descriptor is
 * of the right class and leaves eight bytes for the reference, and the later methods rely on this
 * without checking again. BuildKey stores the reference, and the comparisons, SortPrefix and
 * KeyToVariant read it back. Record contents matter only to the filter in BuildKey.
 */
#include "engine/dictionary/krsdKeyEngineRef.h"

#include <cstring>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr int32_t kRefKeyLength = 8;

int64_t RefOf(const void* key) {
  return rtl::GetValue<int64_t>(key);
}

const TkrRefKeyDescriptor* RefKeyOf(const TkrBaseKeyDescriptor* keyDescriptor) {
  // A null descriptor takes this path too: the cast yields null, and the message then names it
  // "nil" instead of asking it for a class name.
  const auto* ref = dynamic_cast<const TkrRefKeyDescriptor*>(keyDescriptor);
  if (!ref)
    throw EkrRefKeyEngineException(
        krErrInvalidDescriptor,
        rtl::Format("%s is not a reference key descriptor",
                    {keyDescriptor ? keyDescriptor->ClassName() : std::string("nil")}));
  return ref;
}

}  // namespace

TkrRefKeyEngine::TkrRefKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : TkrBaseKeyEngine(RefKeyOf(keyDescriptor)) {
  // A descendant descriptor answering a shorter key would leave no room for the reference.
  if (KeyByteCount() < kRefKeyLength)
    throw EkrRefKeyEngineException(
        krErrInvalidDescriptor, rtl::Format("Invalid key length: %d", {int32_t{KeyByteCount()}}));
}

void TkrRefKeyEngine::ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor) {
  RefKeyOf(keyDescriptor);
}

TkrExceptionClass TkrRefKeyEngine::ExceptionClass() const {
  return EkrRefKeyEngineException::StaticClassInfo();
}

uint8_t TkrRefKeyEngine::FieldType() const {
  return static_cast<uint8_t>(krtInt64);
}

bool TkrRefKeyEngine::GetFieldInfo(int32_t index, std::string_view name, const void* key,
                                   uint16_t& fieldType, uint16_t& units, bool& isNull,
                                   const void*& data) const {
  // A non-empty name takes precedence over index. An unknown name becomes -1, so the method
  // returns false and leaves the output arguments untouched.
  const int32_t position = name.empty() ? index : FieldIndexByName(name);
  if (position != 0) return false;
  fieldType = FieldType();
  units = 0;
  isNull = key == nullptr;
  // This points into the caller's key, so it stays usable only as long as that buffer does.
  data = key;
  return true;
}

int32_t TkrRefKeyEngine::FieldIndexByName(std::string_view name) const {
  return rtl::SameText(name, krRefNrFieldName) ? 0 : -1;
}

IkrFieldDescription* TkrRefKeyEngine::GetFieldDescription(int32_t) const {
  // The engine is its own field description, so the result lives no longer than the engine.
  return const_cast<TkrRefKeyEngine*>(this);
}

void TkrRefKeyEngine::KeyInit(void* key) const {
  std::memset(key, 0, kRefKeyLength);
}

int32_t TkrRefKeyEngine::BuildKey(const void* record, void* key, int64_t refNr, bool force) const {
  // With force, or without a filter, the record is not looked at and may be null. A rejected
  // record leaves key unwritten.
  if (!force && Filter()) {
    if (!record) return krErrInvalidParameter;
    if (!Filter()->MatchRecord(record)) return krKeyNotInIndex;
  }
  rtl::PutValue<int64_t>(key, refNr);
  return krKeyBuilt;
}

TkrCompareResult TkrRefKeyEngine::CompareKeys(const void* keyA, const void* keyB, int32_t,
                                              int32_t) const {
  return krCompareInt64(RefOf(keyA), RefOf(keyB));
}

TkrCompareResult TkrRefKeyEngine::CompareKeysFull(const void* keyA, const void* keyB) const {
  return krCompareInt64(RefOf(keyA), RefOf(keyB));
}

TkrKeySortPrefix TkrRefKeyEngine::SortPrefix(const void* key) const {
  // Flipping the sign bit makes unsigned order agree with signed order: -1 becomes
  // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, so -1 still sorts before 0.
  return {static_cast<uint64_t>(RefOf(key)) ^ (uint64_t{1} << 63), 0};
}

TkrCompareResult TkrRefKeyEngine::CompareRecords(const void*, const void*, int64_t refNrA,
                                                 int64_t refNrB, int32_t, int32_t) const {
  return krCompareInt64(refNrA, refNrB);
}

TkrCompareResult TkrRefKeyEngine::CompareRecordsFull(const void*, const void*, int64_t refNrA,
                                                     int64_t refNrB) const {
  return krCompareInt64(refNrA, refNrB);
}

void TkrRefKeyEngine::KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const {
  // The index is checked before the key, so a bad index raises even for a null key.
  if (fieldIndex != -1 && fieldIndex != 0) RaiseError(krErrInvalidDescriptorNumber);
  value = key ? rtl::Variant(static_cast<long long>(RefOf(key))) : rtl::Null();
}

void krsdKeyEngineRef_Initialize() {
  TkrRefKeyEngine::StaticClassInfo()->RegisterEngine();
}

void krsdKeyEngineRef_Finalize() {
  TkrRefKeyEngine::StaticClassInfo()->UnregisterEngine();
}

}  // namespace kr
