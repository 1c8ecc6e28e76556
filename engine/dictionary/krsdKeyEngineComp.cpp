/*
 * Builds, compares and renders keys that consist of a row of fields, with or without a leading
 * null bitmap. Setup turns the descriptor into one table of routines, offsets and bitmap positions
 * per field, and the later operations walk that table in key order without changing it. BuildKey
 * fills a key from a record, while the comparisons apply the same field order and null order to
 * two keys or directly to two records. The loops are templates on the presence of the bitmap, and
 * the public methods pick the instance from withNullMap_. The registration functions at the end
 * make both engine classes available for lookup by descriptor.
 */
#include "engine/dictionary/krsdKeyEngineComp.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A null descriptor also ends in the exception, because dynamic_cast of null gives null; the
// message then shows "nil" in place of a class name.
const TkrCompKeyDescriptor* CompositeOf(const TkrBaseKeyDescriptor* keyDescriptor) {
  const auto* comp = dynamic_cast<const TkrCompKeyDescriptor*>(keyDescriptor);
  if (!comp)
    throw EkrCompKeyEngineException(
        krErrInvalidDescriptor,
        rtl::Format("%s is not a composite key descriptor",
                    {keyDescriptor ? keyDescriptor->ClassName() : std::string("nil")}));
  return comp;
}

// How many whole fields a comparison covers.
int32_t WholeFields(int32_t total, int32_t fieldCount, int32_t partialLength) {
  // With a partial length, one field must be left over for the partial comparison. For a key of 3
  // fields, (3, 2) gives 2 whole fields and the third compared partially; (0, 2) gives 0 whole
  // fields and the first compared partially; (0, 0) gives all 3.
  if (fieldCount <= 0) return partialLength > 0 ? 0 : total;
  return std::min(fieldCount, partialLength > 0 ? total - 1 : total);
}

}  // namespace

// ---- TkrCompKeyEngine --------------------------------------------------------------------

TkrCompKeyEngine::TkrCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : TkrBaseKeyEngine(keyDescriptor) {
  // The base constructor has already taken the key length from the descriptor, which the check at
  // the end of Setup relies on.
  Setup(true);
}

TkrCompKeyEngine::TkrCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor, bool withNullMap)
    : TkrBaseKeyEngine(keyDescriptor) {
  Setup(withNullMap);
}

TkrCompKeyEngine::~TkrCompKeyEngine() = default;

// Lays out the key and fills engines_, fields_ and names_ in one pass. Index i means the same key
// field in engines_ and fields_, and names_ carries that index as its position. For a bitmap key
// with field sizes 4, 8 and 2, the bitmap takes 1 byte, the fields start at 1, 5 and 13, and the
// key length must be 15.
void TkrCompKeyEngine::Setup(bool withNullMap) {
  const TkrCompKeyDescriptor* key = CompositeOf(KeyDescriptor());
  withNullMap_ = withNullMap;
  fieldsDescriptor_ = static_cast<const TkrFieldsDescriptor*>(
      key->GetRelatedDescriptor(TkrFieldsDescriptor::StaticClassInfo()));
  const int32_t total = key->GetKeyFieldCount();
  // Rounds up to whole bytes: 8 fields need 1 byte, 9 need 2. Without a bitmap the first field
  // starts at byte 0.
  keyFieldOffset_ = withNullMap ? (total + 7) / 8 : 0;
  engines_.reserve(static_cast<size_t>(total));
  fields_.reserve(static_cast<size_t>(total));
  // Summed in 64 bits so that a large total reaches the length check below without wrapping.
  int64_t position = keyFieldOffset_;
  for (int32_t i = 0; i < total; ++i) {
    const TkrKeyFieldDescriptor* keyField = key->GetKeyField(i);
    engines_.emplace_back(krCreateKeyFieldEngine(keyField));
    const TkrCompositeKeyFieldEngine& e = *engines_.back();

    // A key field is known by its table field's name, extended by its engine name if it has one,
    // so a field "Title" with the engine name "X" is found as "Title_X".
    std::string name = fieldsDescriptor_->Field(e.FieldIndex())->fdName();
    if (!keyField->KeyFieldEngineName().empty()) name += "_" + keyField->KeyFieldEngineName();
    const auto at = std::lower_bound(
        names_.begin(), names_.end(), name,
        [](const TName& n, const std::string& s) { return rtl::CompareText(n.name, s) < 0; });
    // Inserting at the lower bound keeps names_ sorted for the binary search in FieldIndexByName.
    // When two key fields yield the same name, the first keeps it and the later one can be reached
    // by index only.
    if (at == names_.end() || rtl::CompareText(at->name, name) != 0)
      names_.insert(at, TName{std::move(name), i});

    TField f{};
    f.compareKey = e.CompareKeyRoutine();
    f.compareValue = e.CompareValueRoutine();
    f.partialCompareKey = e.PartialCompareKeyRoutine();
    f.partialCompareValue = e.PartialCompareValueRoutine();
    f.buildKey = e.BuildKeyRoutine();
    f.sortPrefix = e.SortPrefixRoutine();
    // The pointer stays valid while engines_ grows, since the vector holds owning pointers and not
    // the engines themselves.
    f.engine = &e;
    f.keyOffset = static_cast<int32_t>(position);
    f.keySize = e.KeyLengthBytes();
    f.fieldOffset = e.FieldOffset();
    f.fieldIndex = e.FieldIndex();
    // The sign is the result for "only b is null": with nulls first, a value compared with a null
    // gives 1, with nulls last -1. The comparisons negate it when only a is null.
    f.nullOrder = e.NullsLast() ? -1 : 1;
    // Key field 9, counted from 0, lands in bitmap byte 1 with mask 2.
    f.nullByte = static_cast<uint8_t>(i / 8);
    f.nullMask = static_cast<uint8_t>(1u << (i % 8));
    f.skipWhenNull = e.SkipWhenNull();
    f.skipWhenNotNull = e.SkipWhenNotNull();
    fields_.push_back(f);
    position += f.keySize;
  }
  // The key fields must fill exactly the key the buffers are allocated for.
  if (position != KeyByteCount())
    throw EkrCompKeyEngineException(
        krErrInvalidDescriptor,
        rtl::Format("Key length %d does not match its fields (%d)",
                    {static_cast<int32_t>(KeyByteCount()), static_cast<int64_t>(position)}));
}

// Checks each key field's descriptor without creating an engine. The no-null engine declares no
// version of its own, so its metaclass picks up this one.
void TkrCompKeyEngine::ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor) {
  const TkrCompKeyDescriptor* key = CompositeOf(keyDescriptor);
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
    krCheckKeyFieldDescriptor(key->GetKeyField(i));
}

// RaiseError takes the class from this virtual method, so errors raised through it carry the class
// of the actual engine.
TkrExceptionClass TkrCompKeyEngine::ExceptionClass() const {
  return EkrCompKeyEngineException::StaticClassInfo();
}

// A name that is not empty takes precedence over the index; an unknown one becomes -1 and so
// answers false. A null key is allowed: type and units are still filled in, and the field is
// reported as null with no data.
bool TkrCompKeyEngine::GetFieldInfo(int32_t index, std::string_view name, const void* key,
                                    uint16_t& fieldType, uint16_t& units, bool& isNull,
                                    const void*& data) const {
  const int32_t position = name.empty() ? index : FieldIndexByName(name);
  if (position < 0 || position >= KeyFieldTotal()) return false;
  const TField& f = fields_[static_cast<size_t>(position)];
  const auto* k = static_cast<const uint8_t*>(key);
  fieldType = static_cast<uint16_t>(f.engine->FieldType() & 0x7F);
  units = static_cast<uint16_t>(f.engine->Units());
  isNull = !k || KeyFieldIsNull(k, f);
  data = isNull ? nullptr : k + f.keyOffset;
  if (data && fieldType == krtShortString) {
    const auto* text = static_cast<const uint8_t*>(data);
    // The first byte of the image is the text length. It is capped by the room behind it, so an
    // image of 11 bytes reports at most 10 units even if the length byte says 200.
    units = std::min<uint16_t>(text[0], static_cast<uint16_t>(std::max(f.keySize - 1, 0)));
    data = text + 1;
  }
  // A byte array keeps only its first bytes in a shortened key: the units say how many.
  if (fieldType == krtByteArray)
    units = static_cast<uint16_t>(std::clamp<int32_t>(f.keySize, 0, units));
  return true;
}

int32_t TkrCompKeyEngine::FieldIndexByName(std::string_view name) const {
  // The search must use the same case-blind comparison that Setup sorted by.
  const auto at = std::lower_bound(
      names_.begin(), names_.end(), name,
      [](const TName& n, std::string_view s) { return rtl::CompareText(n.name, s) < 0; });
  if (at == names_.end() || rtl::CompareText(at->name, name) != 0) return -1;
  return at->position;
}

IkrFieldDescription* TkrCompKeyEngine::GetFieldDescription(int32_t fieldIndex) const {
  if (fieldIndex < 0 || fieldIndex >= KeyFieldTotal()) return nullptr;
  // The engine keeps ownership, so the description is valid only as long as this key engine lives.
  return engines_[static_cast<size_t>(fieldIndex)].get();
}

// Every field starts out as null, and BuildKeyT clears the bit of each field it fills. The zeroing
// has to come first because it covers the bitmap bytes too.
void TkrCompKeyEngine::KeyInit(void* key) const {
  auto* k = static_cast<uint8_t*>(key);
  std::memset(k, 0, KeyByteCount());
  // The null map: one byte for a key of up to eight fields (the most), set without a call.
  if (keyFieldOffset_ == 1)
    k[0] = 0xFF;
  else
    std::memset(k, 0xFF, static_cast<size_t>(keyFieldOffset_));
}

// Relies on KeyInit having run: a null field is simply passed over, which leaves its bit set and
// its bytes zero. Keys of records with the same nulls thus agree in those bytes. A krKeyNotInIndex
// answer can come after some fields are written, so the key's contents count only with krKeyBuilt.
template <bool Nulls>
int32_t TkrCompKeyEngine::BuildKeyT(const uint8_t* record, uint8_t* key, bool force) const {
  for (const TField& f : fields_) {
    if (Nulls) {
      if (fieldsDescriptor_->IsFieldNullUnchecked(f.fieldIndex, record)) {
        if (!force && f.skipWhenNull) return krKeyNotInIndex;
        continue;
      }
      if (!force && f.skipWhenNotNull) return krKeyNotInIndex;
    }
    f.buildKey(*f.engine, record + f.fieldOffset, key + f.keyOffset);
    if (Nulls) key[f.nullByte] = static_cast<uint8_t>(key[f.nullByte] & ~f.nullMask);
  }
  return krKeyBuilt;
}

int32_t TkrCompKeyEngine::BuildKey(const void* record, void* key, int64_t, bool force) const {
  if (!record) return krErrInvalidParameter;
  // The filter is tested before the key is touched, so a record it rejects leaves the buffer as it
  // was. Force bypasses the filter here and the skip rules in BuildKeyT.
  if (!force && Filter() && !Filter()->MatchRecord(record)) return krKeyNotInIndex;
  KeyInit(key);
  const auto* r = static_cast<const uint8_t*>(record);
  auto* k = static_cast<uint8_t*>(key);
  return withNullMap_ ? BuildKeyT<true>(r, k, force) : BuildKeyT<false>(r, k, force);
}

// Compares the whole fields in key order and stops at the first difference. The field pointer
// advances with the loop, so afterwards it stands on the field for the partial comparison.
template <bool Nulls>
TkrCompareResult TkrCompKeyEngine::CompareKeysT(const uint8_t* a, const uint8_t* b,
                                                int32_t fieldCount, int32_t partialLength) const {
  const auto total = static_cast<int32_t>(fields_.size());
  const int32_t n = WholeFields(total, fieldCount, partialLength);
  const TField* f = fields_.data();
  for (int32_t i = 0; i < n; ++i, ++f) {
    if (Nulls) {
      const bool na = (a[f->nullByte] & f->nullMask) != 0;
      const bool nb = (b[f->nullByte] & f->nullMask) != 0;
      if (na || nb) {
        // Two nulls count as equal and the next field decides. If only a is null, the result is -1
        // with nulls first and 1 with nulls last.
        if (na != nb) return static_cast<TkrCompareResult>(na ? -f->nullOrder : f->nullOrder);
        continue;
      }
    }
    const TkrCompareResult r = f->compareKey(*f->engine, a + f->keyOffset, b + f->keyOffset);
    if (r != 0) return r;
  }
  if (partialLength <= 0 || n >= total) return 0;
  if (Nulls) {
    const bool na = (a[f->nullByte] & f->nullMask) != 0;
    const bool nb = (b[f->nullByte] & f->nullMask) != 0;
    if (na || nb)
      return na == nb ? 0 : static_cast<TkrCompareResult>(na ? -f->nullOrder : f->nullOrder);
  }
  // A field without a partial routine is compared whole, and the partial length has no effect on
  // it.
  if (f->partialCompareKey)
    return f->partialCompareKey(*f->engine, a + f->keyOffset, b + f->keyOffset, partialLength);
  return f->compareKey(*f->engine, a + f->keyOffset, b + f->keyOffset);
}

// Call this only when HasSortPrefix is true: the key must have a first field, and its sortPrefix
// routine may be null.
TkrKeySortPrefix TkrCompKeyEngine::SortPrefix(const void* key) const {
  const auto* k = static_cast<const uint8_t*>(key);
  const TField& f = fields_.front();
  if (KeyFieldIsNull(k, f))
    return f.nullOrder > 0 ? TkrKeySortPrefix{} : TkrKeySortPrefix{~uint64_t{0}, ~uint64_t{0}};
  return f.sortPrefix(*f.engine, k + f.keyOffset);
}

TkrCompareResult TkrCompKeyEngine::CompareKeys(const void* keyA, const void* keyB,
                                               int32_t fieldCount, int32_t partialLength) const {
  // The qualified name binds the call to this class's version, without virtual dispatch.
  if (fieldCount <= 0 && partialLength <= 0) return TkrCompKeyEngine::CompareKeysFull(keyA, keyB);
  const auto* a = static_cast<const uint8_t*>(keyA);
  const auto* b = static_cast<const uint8_t*>(keyB);
  return withNullMap_ ? CompareKeysT<true>(a, b, fieldCount, partialLength)
                      : CompareKeysT<false>(a, b, fieldCount, partialLength);
}

TkrCompareResult TkrCompKeyEngine::CompareKeysFull(const void* keyA, const void* keyB) const {
  const auto* a = static_cast<const uint8_t*>(keyA);
  const auto* b = static_cast<const uint8_t*>(keyB);
  if (fields_.size() == 1) {
    // A key of one field (the searches of an index over an ID): its rule alone.
    const TField& f = fields_.front();
    if (withNullMap_) {
      const bool na = (a[f.nullByte] & f.nullMask) != 0;
      const bool nb = (b[f.nullByte] & f.nullMask) != 0;
      if (na || nb)
        return na == nb ? 0 : static_cast<TkrCompareResult>(na ? -f.nullOrder : f.nullOrder);
    }
    return f.compareKey(*f.engine, a + f.keyOffset, b + f.keyOffset);
  }
  return withNullMap_ ? CompareKeysT<true>(a, b, 0, 0) : CompareKeysT<false>(a, b, 0, 0);
}

// Follows CompareKeysT step by step, but reads null flags and values from the records through
// fieldOffset and compareValue, so no key buffers are needed. A change to the null or partial
// rules must be made in both, or records would order differently from their keys. The filter and
// the skip rules play no part here.
template <bool Nulls>
TkrCompareResult TkrCompKeyEngine::CompareRecordsT(const uint8_t* a, const uint8_t* b,
                                                   int32_t fieldCount,
                                                   int32_t partialLength) const {
  const auto total = static_cast<int32_t>(fields_.size());
  const int32_t n = WholeFields(total, fieldCount, partialLength);
  const TField* f = fields_.data();
  for (int32_t i = 0; i < n; ++i, ++f) {
    if (Nulls) {
      const bool na = fieldsDescriptor_->IsFieldNullUnchecked(f->fieldIndex, a);
      const bool nb = fieldsDescriptor_->IsFieldNullUnchecked(f->fieldIndex, b);
      if (na || nb) {
        if (na != nb) return static_cast<TkrCompareResult>(na ? -f->nullOrder : f->nullOrder);
        continue;
      }
    }
    const TkrCompareResult r = f->compareValue(*f->engine, a + f->fieldOffset, b + f->fieldOffset);
    if (r != 0) return r;
  }
  if (partialLength <= 0 || n >= total) return 0;
  if (Nulls) {
    const bool na = fieldsDescriptor_->IsFieldNullUnchecked(f->fieldIndex, a);
    const bool nb = fieldsDescriptor_->IsFieldNullUnchecked(f->fieldIndex, b);
    if (na || nb)
      return na == nb ? 0 : static_cast<TkrCompareResult>(na ? -f->nullOrder : f->nullOrder);
  }
  if (f->partialCompareValue)
    return f->partialCompareValue(*f->engine, a + f->fieldOffset, b + f->fieldOffset,
                                  partialLength);
  return f->compareValue(*f->engine, a + f->fieldOffset, b + f->fieldOffset);
}

TkrCompareResult TkrCompKeyEngine::CompareRecords(const void* recordA, const void* recordB, int64_t,
                                                  int64_t, int32_t fieldCount,
                                                  int32_t partialLength) const {
  const auto* a = static_cast<const uint8_t*>(recordA);
  const auto* b = static_cast<const uint8_t*>(recordB);
  return withNullMap_ ? CompareRecordsT<true>(a, b, fieldCount, partialLength)
                      : CompareRecordsT<false>(a, b, fieldCount, partialLength);
}

TkrCompareResult TkrCompKeyEngine::CompareRecordsFull(const void* recordA, const void* recordB,
                                                      int64_t, int64_t) const {
  // Zero for both field count and partial length selects every key field; the two reference zeros
  // are ignored by CompareRecords.
  return CompareRecords(recordA, recordB, 0, 0, 0, 0);
}

TkrCompareResult TkrCompKeyEngine::CompareRecordsNoRef(const void* recordA,
                                                       const void* recordB) const {
  return CompareRecords(recordA, recordB, 0, 0, 0, 0);
}

void TkrCompKeyEngine::FieldToVariant(const uint8_t* key, const TField& f,
                                      rtl::Variant& value) const {
  if (KeyFieldIsNull(key, f)) {
    value = rtl::Null();
    return;
  }
  f.engine->ToVariant(key + f.keyOffset, value);
}

void TkrCompKeyEngine::KeyToVariant(const void* key, int32_t fieldIndex,
                                    rtl::Variant& value) const {
  const auto* k = static_cast<const uint8_t*>(key);
  const int32_t total = KeyFieldTotal();
  value.Clear();
  if (fieldIndex == -1) {
    // A key of one field gives the plain value instead of an array of one element, and a key
    // without fields leaves the value cleared.
    if (total < 2) {
      if (total == 1) FieldToVariant(k, fields_[0], value);
      return;
    }
    value = rtl::VarArrayCreate({0, total - 1}, rtl::varVariant);
    for (int32_t i = 0; i < total; ++i) {
      rtl::Variant element;
      FieldToVariant(k, fields_[static_cast<size_t>(i)], element);
      rtl::VarArrayPut(value, element, i);
    }
    return;
  }
  // Reached for any index other than -1; by now the value has already been cleared.
  if (fieldIndex < 0 || fieldIndex >= total) RaiseError(krErrInvalidDescriptorNumber);
  FieldToVariant(k, fields_[static_cast<size_t>(fieldIndex)], value);
}

bool TkrCompKeyEngine::KeyHasNull(const void* key) const {
  if (!withNullMap_) return false;
  const auto* k = static_cast<const uint8_t*>(key);
  // Each field's own bit must be tested, because the unused bits of the last bitmap byte stay set:
  // a key of 3 fields with no nulls has the byte 0xF8, not 0.
  for (const TField& f : fields_)
    if (k[f.nullByte] & f.nullMask) return true;
  return false;
}

// ---- TkrNoNullCompKeyEngine --------------------------------------------------------------

TkrNoNullCompKeyEngine::TkrNoNullCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : TkrCompKeyEngine(keyDescriptor, false) {}

TkrExceptionClass TkrNoNullCompKeyEngine::ExceptionClass() const {
  return EkrNoNullCompKeyEngineException::StaticClassInfo();
}

// Must run before an engine is requested for a composite descriptor, since the lookup goes through
// the registry.
void krsdKeyEngineComp_Initialize() {
  TkrCompKeyEngine::StaticClassInfo()->RegisterEngine();
  TkrNoNullCompKeyEngine::StaticClassInfo()->RegisterEngine();
}

// Removes the classes in reverse order, the derived engine before its base.
void krsdKeyEngineComp_Finalize() {
  TkrNoNullCompKeyEngine::StaticClassInfo()->UnregisterEngine();
  TkrCompKeyEngine::StaticClassInfo()->UnregisterEngine();
}

}  // namespace kr
