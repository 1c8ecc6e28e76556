// The composite key engines: the keys of every ordinary index, a row of key fields each
// served by its composite key-field engine.
//
// Key image (the key descriptor's key length):
//   bytes 0 .. KeyFieldOffset-1   null bitmap, (key fields + 7) div 8 bytes: bit (i mod 8)
//                                 of byte (i div 8) set means key field i is null
//   then, for each key field      the field's key image, exactly its key size, no padding
// An initialised key is all zeros with every bitmap byte 255. A null field keeps its bit
// set and its bytes zero. Keys of the no-null engine have no bitmap and start at byte 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdCompKeyFieldEngine.h"
#include "engine/dictionary/krsdKeyEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrCompKeyEngineException, EkrBaseKeyEngineException);
KR_DECLARE_EXCEPTION(EkrNoNullCompKeyEngineException, EkrCompKeyEngineException);

class TkrCompKeyEngine : public TkrBaseKeyEngine {
  KR_REGISTERABLE_CLASS(TkrCompKeyEngine, TkrBaseKeyEngine)
 public:
  // EkrCompKeyEngineException 10004 for a descriptor that is not a composite key; 8712
  // when the key belongs to no fields descriptor; the key-field engines' own errors.
  explicit TkrCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);
  ~TkrCompKeyEngine() override;

  // The descriptor must be a composite key whose key fields their engines accept.
  static void ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor);

  const TkrFieldsDescriptor* FieldsDescriptor() const { return fieldsDescriptor_; }
  int32_t KeyFieldTotal() const { return static_cast<int32_t>(fields_.size()); }
  // The size of the null bitmap (0 for the no-null engine).
  int32_t KeyFieldOffset() const { return keyFieldOffset_; }
  const TkrCompositeKeyFieldEngine& KeyFieldEngine(int32_t i) const {
    return *fields_[static_cast<size_t>(i)].engine;
  }
  // +1 when nulls of key field i sort before every value, -1 when after.
  int8_t NullOrder(int32_t i) const { return fields_[static_cast<size_t>(i)].nullOrder; }
  // Where key field i's image begins in a key.
  int32_t KeyFieldPosition(int32_t i) const { return fields_[static_cast<size_t>(i)].keyOffset; }

  // IkrFieldsSource
  bool GetFieldInfo(int32_t index, std::string_view name, const void* key, uint16_t& fieldType,
                    uint16_t& units, bool& isNull, const void*& data) const override;
  int32_t FieldIndexByName(std::string_view name) const override;
  int32_t FieldCount() const override { return KeyFieldTotal(); }
  IkrFieldDescription* GetFieldDescription(int32_t fieldIndex) const override;
  int32_t KeyDataOffset() const override { return keyFieldOffset_; }

  void KeyInit(void* key) const override;
  // Starts from KeyInit of the key, so every byte of a built key is set: a batch's key
  // builder leaves its keys' bytes uninitialised before building them on that account.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool force) const override;
  // Asks the processor for the parts of a record BuildKey reads (its null flags and key
  // fields), for a loop that builds the keys of many records spread over memory.
  void PrefetchRecord(const void* record) const {
    const auto* r = static_cast<const uint8_t*>(record);
    const uint8_t* nulls = r + fieldsDescriptor_->GetNullMapOffset();
    for (const TField& f : fields_) {
      if (withNullMap_) __builtin_prefetch(nulls + (f.fieldIndex >> 3));
      __builtin_prefetch(r + f.fieldOffset);
    }
  }
  TkrCompareResult CompareKeys(const void* keyA, const void* keyB, int32_t fieldCount,
                               int32_t partialLength) const override;
  TkrCompareResult CompareKeysFull(const void* keyA, const void* keyB) const override;
  // The key rules on the record buffers themselves; the references are not consulted.
  TkrCompareResult CompareRecords(const void* recordA, const void* recordB, int64_t refNrA,
                                  int64_t refNrB, int32_t fieldCount,
                                  int32_t partialLength) const override;
  TkrCompareResult CompareRecordsFull(const void* recordA, const void* recordB, int64_t refNrA,
                                      int64_t refNrB) const override;
  TkrCompareResult CompareRecordsNoRef(const void* recordA, const void* recordB) const override;
  // Null for a null field, the field's value, or for field index -1 every field (a Variant
  // array when the key has two fields or more). Another index outside the fields raises
  // 9999.
  void KeyToVariant(const void* key, int32_t fieldIndex, rtl::Variant& value) const override;
  bool KeyHasNull(const void* key) const override;
  // Whether the first key field has sort prefixes (see TkrKeySortPrefix), and a key's: a
  // null first field gives the lowest pair where nulls sort first, else the highest.
  bool HasSortPrefix() const { return !fields_.empty() && fields_.front().sortPrefix; }
  TkrKeySortPrefix SortPrefix(const void* key) const;

 protected:
  // The no-null engine's constructor: keys without a bitmap.
  TkrCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor, bool withNullMap);
  TkrExceptionClass ExceptionClass() const override;

 private:
  // One key field as the loops use it: its routines and places, copied from its engine.
  struct TField {
    TkrKeyFieldCompare compareKey;
    TkrKeyFieldCompare compareValue;
    TkrKeyFieldPartialCompare partialCompareKey;    // may be null
    TkrKeyFieldPartialCompare partialCompareValue;  // may be null
    TkrKeyFieldBuildKey buildKey;
    TkrKeyFieldSortPrefix sortPrefix;  // may be null
    const TkrCompositeKeyFieldEngine* engine;
    int32_t keyOffset;
    int32_t keySize;
    int32_t fieldOffset;
    int32_t fieldIndex;
    int8_t nullOrder;
    uint8_t nullByte;  // bitmap byte and bit of the field
    uint8_t nullMask;
    bool skipWhenNull;
    bool skipWhenNotNull;
  };
  struct TName {
    std::string name;
    int32_t position;
  };

  void Setup(bool withNullMap);
  template <bool Nulls>
  int32_t BuildKeyT(const uint8_t* record, uint8_t* key, bool force) const;
  template <bool Nulls>
  TkrCompareResult CompareKeysT(const uint8_t* a, const uint8_t* b, int32_t fieldCount,
                                int32_t partialLength) const;
  template <bool Nulls>
  TkrCompareResult CompareRecordsT(const uint8_t* a, const uint8_t* b, int32_t fieldCount,
                                   int32_t partialLength) const;
  bool KeyFieldIsNull(const uint8_t* key, const TField& f) const {
    return withNullMap_ && (key[f.nullByte] & f.nullMask) != 0;
  }
  void FieldToVariant(const uint8_t* key, const TField& f, rtl::Variant& value) const;

  const TkrFieldsDescriptor* fieldsDescriptor_ = nullptr;  // not owned
  std::vector<rtl::Owned<TkrCompositeKeyFieldEngine>> engines_;
  std::vector<TField> fields_;
  std::vector<TName> names_;  // sorted by name, letter case ignored
  int32_t keyFieldOffset_ = 0;
  bool withNullMap_ = true;
};

// Keys without null bitmap, for keys whose fields are all required.
class TkrNoNullCompKeyEngine : public TkrCompKeyEngine {
  KR_REGISTERABLE_CLASS(TkrNoNullCompKeyEngine, TkrCompKeyEngine)
 public:
  explicit TkrNoNullCompKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor);

 protected:
  TkrExceptionClass ExceptionClass() const override;
};

// Unit start-up: registers both engines in the key-engine registry; finalisation removes
// them.
void krsdKeyEngineComp_Initialize();
void krsdKeyEngineComp_Finalize();

}  // namespace kr
