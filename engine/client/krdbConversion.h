// The field mappers between the engine's record image and the dataset framework's fields.
//
// For every engine field type one mapper class knows the field definition the field gets
// in a dataset (data type, size, attributes), and the two converters: from the field's
// value in the record image (its native engine format at its offset) into the native buffer
// of the framework's field (DBTypes.h), and back. The client's datasets build their field
// definitions with GetFieldInfo and ask GetFieldMappers once per field for the converters
// they call for every value read or written. Nulls never reach a converter.
//
// The mapper classes and what their converters do (engine value -> field buffer / back):
//   Boolean      ftBoolean        byte 0 -> False, other -> True (-1) / False 0, True 255
//   AnsiChar     ftString 1       the character and a zero / the first byte
//   WideChar     ftWideString 1   the character and a zero unit / the first unit (0: empty)
//   Byte8        ftWord           zero-extended / the low byte
//   Word16       ftWord           copied
//   Word32       ftInteger        copied (2^31 and above read as negative integers)
//   Int8         ftSmallint       sign-extended / the low byte
//   Int16        ftSmallint       copied
//   Int32        ftInteger        copied
//   Int64        ftLargeint       copied
//   AutoInc      ftAutoInc        copied
//   RecRev       ftInteger, read-only; written: EkrDatabaseError 10502
//   Single       ftFloat          widened / narrowed to the nearest single
//   Double       ftFloat          copied
//   Extended     ftFloat          narrowed to a double / widened
//   Currency     ftCurrency       the scaled integer / 10000 as a double / the double * 10000
//                                 rounded half to even
//   Bcd          ftBCD            the scaled integer as a TBcd of 32 digits, 4 decimals /
//                                 the TBcd re-packed to the field's precision and scale
//   Date, Time   ftDate, ftTime   4 bytes copied (the engine keeps the framework's formats)
//   DateTime, Interval ftDateTime 8 bytes copied
//   Blob, Memo, WideMemo, Graphic ftBlob, ftMemo, ftMemo, ftGraphic: the BLOB number copied
//   ByteArray    ftBytes units    units bytes copied
//   ShortString, NullString ftString units; WideString ftWideString units: the characters
//                                 (at most units) and a zero; a fixed-width field (decimals
//                                 above 0) reads padded with blanks and is written without
//                                 trailing blanks; one-byte text of a field with a locale is
//                                 translated between its storage code page and the engine's
//                                 default code page when its field transliterates
//   Guid         ftGuid 38        the text "{8-4-4-4-12}" and a zero / parsed back
// A krtFmtBCD field and a hidden field get no converters; krtFmtBCD no field definition.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "engine/client/krdbBase.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/db/DBTypes.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Fields.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrBaseVclFieldMapper;
struct TkrVclFieldMapperClassInfo;
using TkrVclFieldMapperClass = const TkrVclFieldMapperClassInfo*;

// A converter: a routine and the object it runs on (the class of a static mapper, or the
// mapper made for the field). Source and dest are the value in the record image and the
// field buffer, in the converter's direction.
struct TkrVclFieldConverter {
  using TProc = void (*)(const void* self, const void* source, void* dest);
  TProc Proc = nullptr;
  const void* Self = nullptr;

  explicit operator bool() const { return Proc != nullptr; }
  void operator()(const void* source, void* dest) const { Proc(Self, source, dest); }
};

// Metaclass of the mappers: the class functions, each reaching the class it is called on.
// A family leaves the entries of the others null.
struct TkrVclFieldMapperClassInfo : rtl::TClassInfo {
  // ---- Every class ----
  TkrFieldType (*karviFieldType)(TkrVclFieldMapperClass self);
  void (*getVclFieldInfo)(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                          vcl::TFieldType& dataType, int32_t& size,
                          vcl::TFieldAttributes& attributes);
  TkrBaseVclFieldMapper* (*getMappers)(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                                       TkrVclFieldConverter& toVcl, TkrVclFieldConverter& toKarvi);
  TkrFieldDescriptor* (*createKarviField)(TkrVclFieldMapperClass self, TkrFieldsDescriptor& fields,
                                          const vcl::TFieldDef& fieldDef);
  void (*getKarviFieldInfo)(TkrVclFieldMapperClass self, vcl::TFieldType vclDataType,
                            int32_t dataSize, TkrFieldType& fieldType, int32_t& length);
  vcl::TFieldType (*vclDataType)(TkrVclFieldMapperClass self);
  // ---- Static and instantiated families ----
  vcl::TFieldType (*vclFieldType)() = nullptr;  // also the variable-size family's
  int32_t (*vclFieldSize)() = nullptr;
  // The static family's converters (run on the class).
  TkrVclFieldConverter::TProc mapKarviDataToVcl = nullptr;
  TkrVclFieldConverter::TProc mapVclDataToKarvi = nullptr;
  // The instantiated family's virtual constructor.
  TkrBaseVclFieldMapper* (*createFromField)(const TkrFieldDescriptor& field) = nullptr;
  // ---- Variable-size family ----
  int32_t (*unitsFromVclDataSize)(int32_t dataSize) = nullptr;
  TkrBaseVclFieldMapper* (*createFromUnits)(int32_t units) = nullptr;

  template <class Cls>
  TkrVclFieldMapperClassInfo(const char* n, const rtl::TClassInfo* p, Cls*);

  TkrFieldType KarviFieldType() const { return karviFieldType(this); }
  void GetVclFieldInfo(const TkrFieldDescriptor& field, vcl::TFieldType& dataType, int32_t& size,
                       vcl::TFieldAttributes& attributes) const {
    getVclFieldInfo(this, field, dataType, size, attributes);
  }
  TkrBaseVclFieldMapper* GetMappers(const TkrFieldDescriptor& field, TkrVclFieldConverter& toVcl,
                                    TkrVclFieldConverter& toKarvi) const {
    return getMappers(this, field, toVcl, toKarvi);
  }
  TkrFieldDescriptor* CreateKarviField(TkrFieldsDescriptor& fields,
                                       const vcl::TFieldDef& fieldDef) const {
    return createKarviField(this, fields, fieldDef);
  }
  void GetKarviFieldInfo(vcl::TFieldType vclDataType, int32_t dataSize, TkrFieldType& fieldType,
                         int32_t& length) const {
    getKarviFieldInfo(this, vclDataType, dataSize, fieldType, length);
  }
  vcl::TFieldType VclDataType() const { return vclDataType(this); }
};

// Gives a mapper class its identity with the mappers' metaclass.
#define KR_VCL_MAPPER_CLASS(Cls, Parent) \
  RTL_CLASS_META(Cls, Parent, ::kr::TkrVclFieldMapperClassInfo)

// ---- The base ----------------------------------------------------------------------------

class TkrBaseVclFieldMapper : public TkrObject {
  KR_VCL_MAPPER_CLASS(TkrBaseVclFieldMapper, TkrObject)
 public:
  // ---- Entry points ----
  // The field definition of an engine field: ftUnknown (no definition) without a mapper;
  // a hidden field is faHiddenCol and faReadonly, a required one faRequired.
  static void GetFieldInfo(const TkrFieldDescriptor& field, vcl::TFieldType& dataType,
                           int32_t& size, vcl::TFieldAttributes& attributes);
  // The converters of a field that is not hidden and has a mapper (else both cleared). The
  // answer is the mapper made for the field (the caller frees it with its converters), or
  // null for a static mapper and for a field without converters.
  static TkrBaseVclFieldMapper* GetFieldMappers(const TkrFieldDescriptor& field,
                                                TkrVclFieldConverter& toVcl,
                                                TkrVclFieldConverter& toKarvi);
  // The engine type and storage length for a query parameter of a framework type; length
  // 0, and fieldType untouched, for a type without a mapper.
  static void GetKarviTypeForVclType(vcl::TFieldType vclDataType, int32_t dataSize,
                                     TkrFieldType& fieldType, int32_t& length);

  // The field made for the mapper's engine field; the one-byte text mappers keep a string
  // field and answer True.
  virtual bool BindField(vcl::TField* /*field*/) { return false; }

  // ---- Class functions (reached through the metaclass) ----
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass self);
  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes);
  static TkrBaseVclFieldMapper* GetMappers(TkrVclFieldMapperClass self,
                                           const TkrFieldDescriptor& field,
                                           TkrVclFieldConverter& toVcl,
                                           TkrVclFieldConverter& toKarvi);
  // Appends a field named after the definition, of the class's engine type, with units the
  // definition's Size, decimals its Precision and its Required flag.
  static TkrFieldDescriptor* CreateKarviField(TkrVclFieldMapperClass self,
                                              TkrFieldsDescriptor& fields,
                                              const vcl::TFieldDef& fieldDef);
  static void GetKarviFieldInfo(TkrVclFieldMapperClass self, vcl::TFieldType vclDataType,
                                int32_t dataSize, TkrFieldType& fieldType, int32_t& length);
  static vcl::TFieldType VclDataType(TkrVclFieldMapperClass /*self*/) { return vcl::ftUnknown; }
};

// ---- Registries --------------------------------------------------------------------------

// By engine type and by framework type; filled at unit start-up.
extern std::array<TkrVclFieldMapperClass, krFieldTypeCount> gkrVclFieldMappersByKarviType;
extern std::array<TkrVclFieldMapperClass, vcl::kFieldTypeCount> gkrVclFieldMappersByVclType;
// At the class's own engine type.
void krRegisterVclFieldMapper(TkrVclFieldMapperClass mapperClass);
void krRegisterVclFieldMapperForVclType(vcl::TFieldType dataType,
                                        TkrVclFieldMapperClass mapperClass);

// ---- Static mappers ----------------------------------------------------------------------

// Mappers without per-field state: used as classes, never made.
class TkrStaticVclFieldMapper : public TkrBaseVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrStaticVclFieldMapper, TkrBaseVclFieldMapper)
 public:
  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes);
  static TkrBaseVclFieldMapper* GetMappers(TkrVclFieldMapperClass self,
                                           const TkrFieldDescriptor& field,
                                           TkrVclFieldConverter& toVcl,
                                           TkrVclFieldConverter& toKarvi);
  static vcl::TFieldType VclDataType(TkrVclFieldMapperClass self) { return self->vclFieldType(); }
};

// Declares a static mapper class: its engine type, framework type and size; the
// converters are defined with the class unless inherited.
#define KR_STATIC_VCL_MAPPER(Cls, Parent, KarviType, VclType, VclSize)               \
  class Cls : public Parent {                                                        \
    KR_VCL_MAPPER_CLASS(Cls, Parent)                                                 \
   public:                                                                           \
    static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return KarviType; } \
    static vcl::TFieldType VclFieldType() { return VclType; }                        \
    static int32_t VclFieldSize() { return VclSize; }                                \
    static void MapKarviDataToVcl(const void* self, const void* source, void* dest); \
    static void MapVclDataToKarvi(const void* self, const void* source, void* dest); \
  }

// Converters inherited from the parent.
#define KR_STATIC_VCL_MAPPER_INHERITED(Cls, Parent, KarviType, VclType, VclSize)     \
  class Cls : public Parent {                                                        \
    KR_VCL_MAPPER_CLASS(Cls, Parent)                                                 \
   public:                                                                           \
    static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return KarviType; } \
    static vcl::TFieldType VclFieldType() { return VclType; }                        \
    static int32_t VclFieldSize() { return VclSize; }                                \
  }

KR_STATIC_VCL_MAPPER(TkrBooleanVclFieldMapper, TkrStaticVclFieldMapper, krtBoolean, vcl::ftBoolean,
                     0);

// The two character mappers.
class TkrBaseCharVclFieldMapper : public TkrStaticVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBaseCharVclFieldMapper, TkrStaticVclFieldMapper)
};
KR_STATIC_VCL_MAPPER(TkrAnsiCharVclFieldMapper, TkrBaseCharVclFieldMapper, krtChar, vcl::ftString,
                     1);
KR_STATIC_VCL_MAPPER(TkrWideCharVclFieldMapper, TkrBaseCharVclFieldMapper, krtWideChar,
                     vcl::ftWideString, 1);

KR_STATIC_VCL_MAPPER(TkrByte8VclFieldMapper, TkrStaticVclFieldMapper, krtByte, vcl::ftWord, 0);
KR_STATIC_VCL_MAPPER(TkrWord16VclFieldMapper, TkrStaticVclFieldMapper, krtWord16, vcl::ftWord, 0);
KR_STATIC_VCL_MAPPER(TkrWord32VclFieldMapper, TkrStaticVclFieldMapper, krtWord32, vcl::ftInteger,
                     0);
KR_STATIC_VCL_MAPPER_INHERITED(TkrAutoIncVclFieldMapper, TkrWord32VclFieldMapper, krtAutoInc,
                               vcl::ftAutoInc, 0);

// Read-only: the field definition is faReadonly and writing raises 10502.
class TkrRecRevVclFieldMapper : public TkrWord32VclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrRecRevVclFieldMapper, TkrWord32VclFieldMapper)
 public:
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtRecRev; }
  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes);
  static void MapVclDataToKarvi(const void* self, const void* source, void* dest);
};

KR_STATIC_VCL_MAPPER(TkrInt8VclFieldMapper, TkrStaticVclFieldMapper, krtInt8, vcl::ftSmallint, 0);
KR_STATIC_VCL_MAPPER(TkrInt16VclFieldMapper, TkrStaticVclFieldMapper, krtInt16, vcl::ftSmallint, 0);
KR_STATIC_VCL_MAPPER(TkrInt32VclFieldMapper, TkrStaticVclFieldMapper, krtInt32, vcl::ftInteger, 0);
KR_STATIC_VCL_MAPPER(TkrInt64VclFieldMapper, TkrStaticVclFieldMapper, krtInt64, vcl::ftLargeint, 0);

// BLOB fields: the record holds the BLOB's number, which the converters copy.
class TkrBaseBlobVclFieldMapper : public TkrInt64VclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBaseBlobVclFieldMapper, TkrInt64VclFieldMapper)
};
KR_STATIC_VCL_MAPPER_INHERITED(TkrBlobVclFieldMapper, TkrBaseBlobVclFieldMapper, krtBlob,
                               vcl::ftBlob, 0);
KR_STATIC_VCL_MAPPER_INHERITED(TkrMemoVclFieldMapper, TkrBaseBlobVclFieldMapper, krtBlobMemo,
                               vcl::ftMemo, 0);
KR_STATIC_VCL_MAPPER_INHERITED(TkrWideMemoVclFieldMapper, TkrMemoVclFieldMapper, krtBlobWideMemo,
                               vcl::ftMemo, 0);
KR_STATIC_VCL_MAPPER_INHERITED(TkrGraphicVclFieldMapper, TkrBaseBlobVclFieldMapper, krtBlobGraphic,
                               vcl::ftGraphic, 0);

// The three floating-point mappers.
class TkrBaseFloatVclFieldMapper : public TkrStaticVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBaseFloatVclFieldMapper, TkrStaticVclFieldMapper)
};
KR_STATIC_VCL_MAPPER(TkrSingleVclFieldMapper, TkrBaseFloatVclFieldMapper, krtSingle, vcl::ftFloat,
                     0);
KR_STATIC_VCL_MAPPER(TkrDoubleVclFieldMapper, TkrBaseFloatVclFieldMapper, krtDouble, vcl::ftFloat,
                     0);
KR_STATIC_VCL_MAPPER(TkrExtendedVclFieldMapper, TkrBaseFloatVclFieldMapper, krtExtended,
                     vcl::ftFloat, 0);

KR_STATIC_VCL_MAPPER(TkrCurrencyVclFieldMapper, TkrStaticVclFieldMapper, krtCurrency,
                     vcl::ftCurrency, 0);
KR_STATIC_VCL_MAPPER(TkrGuidVclFieldMapper, TkrStaticVclFieldMapper, krtGuid, vcl::ftGuid, 38);
KR_STATIC_VCL_MAPPER(TkrDateVclFieldMapper, TkrStaticVclFieldMapper, krtDate, vcl::ftDate, 0);
KR_STATIC_VCL_MAPPER(TkrTimeVclFieldMapper, TkrStaticVclFieldMapper, krtTime, vcl::ftTime, 0);

// The two eight-byte time stamps.
class TkrBaseDateTimeVclFieldMapper : public TkrStaticVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBaseDateTimeVclFieldMapper, TkrStaticVclFieldMapper)
 public:
  static void MapKarviDataToVcl(const void* self, const void* source, void* dest);
  static void MapVclDataToKarvi(const void* self, const void* source, void* dest);
};
KR_STATIC_VCL_MAPPER_INHERITED(TkrDateTimeVclFieldMapper, TkrBaseDateTimeVclFieldMapper,
                               krtDateTime, vcl::ftDateTime, 0);
KR_STATIC_VCL_MAPPER_INHERITED(TkrIntervalVclFieldMapper, TkrBaseDateTimeVclFieldMapper,
                               krtInterval, vcl::ftDateTime, 0);

// ---- Mappers made per field from its descriptor ------------------------------------------

class TkrInstantiatedVclFieldMapper : public TkrBaseVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrInstantiatedVclFieldMapper, TkrBaseVclFieldMapper)
 public:
  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes) {
    TkrStaticVclFieldMapper::GetVclFieldInfo(self, field, dataType, size, attributes);
  }
  static TkrBaseVclFieldMapper* GetMappers(TkrVclFieldMapperClass self,
                                           const TkrFieldDescriptor& field,
                                           TkrVclFieldConverter& toVcl,
                                           TkrVclFieldConverter& toKarvi);
  static vcl::TFieldType VclDataType(TkrVclFieldMapperClass self) { return self->vclFieldType(); }

  virtual void MapKarviDataToVcl(const void* source, void* dest) const = 0;
  virtual void MapVclDataToKarvi(const void* source, void* dest) const = 0;
};

// BCD fields: the engine keeps the value as a Currency's scaled integer.
class TkrBcdVclFieldMapper : public TkrInstantiatedVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBcdVclFieldMapper, TkrInstantiatedVclFieldMapper)
 public:
  // Precision and scale from the field's units and decimals; units 0 give scale 4 (unless
  // it is 1 to 4) and precision 16 + scale.
  explicit TkrBcdVclFieldMapper(const TkrFieldDescriptor& field);
  static TkrBaseVclFieldMapper* Create(const TkrFieldDescriptor& field) {
    return rtl::Create<TkrBcdVclFieldMapper>(field);
  }
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtBCD; }
  static vcl::TFieldType VclFieldType() { return vcl::ftBCD; }
  static int32_t VclFieldSize() { return 0; }

  int32_t Precision() const { return precision_; }
  int32_t Scale() const { return scale_; }
  // False exactly for precision 20 and scale 4.
  bool NeedsNormalising() const { return needsNormalising_; }

  // EkrBcdOverflow (9985) for a value that does not fit.
  void MapKarviDataToVcl(const void* source, void* dest) const override;
  void MapVclDataToKarvi(const void* source, void* dest) const override;

 private:
  int32_t precision_;
  int32_t scale_;
  bool needsNormalising_;
};

// ---- Mappers made per field from its units -----------------------------------------------

class TkrVariableSizeVclFieldMapper : public TkrBaseVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrVariableSizeVclFieldMapper, TkrBaseVclFieldMapper)
 public:
  explicit TkrVariableSizeVclFieldMapper(int32_t units) : units_(units) {}

  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes);
  static TkrBaseVclFieldMapper* GetMappers(TkrVclFieldMapperClass self,
                                           const TkrFieldDescriptor& field,
                                           TkrVclFieldConverter& toVcl,
                                           TkrVclFieldConverter& toKarvi);
  static vcl::TFieldType VclDataType(TkrVclFieldMapperClass self) { return self->vclFieldType(); }

  int32_t Units() const { return units_; }
  virtual void MapKarviDataToVcl(const void* source, void* dest) const = 0;
  virtual void MapVclDataToKarvi(const void* source, void* dest) const = 0;

 protected:
  // The converters the mapper made for the field gives; the plain pair here.
  virtual void ChooseConverters(const TkrFieldDescriptor& field, TkrVclFieldConverter& toVcl,
                                TkrVclFieldConverter& toKarvi);

 private:
  int32_t units_;
};

class TkrByteArrayVclFieldMapper : public TkrVariableSizeVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrByteArrayVclFieldMapper, TkrVariableSizeVclFieldMapper)
 public:
  using TkrVariableSizeVclFieldMapper::TkrVariableSizeVclFieldMapper;
  static TkrBaseVclFieldMapper* Create(int32_t units) {
    return rtl::Create<TkrByteArrayVclFieldMapper>(units);
  }
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtByteArray; }
  static vcl::TFieldType VclFieldType() { return vcl::ftBytes; }
  static int32_t UnitsFromVclDataSize(int32_t dataSize) { return dataSize; }

  void MapKarviDataToVcl(const void* source, void* dest) const override;
  void MapVclDataToKarvi(const void* source, void* dest) const override;
};

// Fixed-width text: a pad width (the field's decimals) above 0 reads padded with blanks to
// that width and is written without trailing blanks.
class TkrBasePaddingVclFieldMapper : public TkrVariableSizeVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBasePaddingVclFieldMapper, TkrVariableSizeVclFieldMapper)
 public:
  using TkrVariableSizeVclFieldMapper::TkrVariableSizeVclFieldMapper;

  // Adds faFixed for a field with decimals above 0.
  static void GetVclFieldInfo(TkrVclFieldMapperClass self, const TkrFieldDescriptor& field,
                              vcl::TFieldType& dataType, int32_t& size,
                              vcl::TFieldAttributes& attributes);
  // A ftFixedChar or faFixed definition makes a fixed-width field (decimals = units).
  static TkrFieldDescriptor* CreateKarviField(TkrVclFieldMapperClass self,
                                              TkrFieldsDescriptor& fields,
                                              const vcl::TFieldDef& fieldDef);

  // 0 for text that is not fixed-width.
  uint16_t PadWidth() const { return padWidth_; }
  virtual void MapKarviDataToVclPadded(const void* source, void* dest) const = 0;
  virtual void MapVclDataToKarviPadded(const void* source, void* dest) const = 0;

 protected:
  // The pad width from the field's decimals (at most its units); the padded pair for a
  // fixed-width field.
  void ChooseConverters(const TkrFieldDescriptor& field, TkrVclFieldConverter& toVcl,
                        TkrVclFieldConverter& toKarvi) override;

 private:
  uint16_t padWidth_ = 0;
};

// One-byte text, translated between the storage code page of the field's locale and the
// engine's default code page while its bound string field transliterates.
class TkrBaseStringVclFieldMapper : public TkrBasePaddingVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrBaseStringVclFieldMapper, TkrBasePaddingVclFieldMapper)
 public:
  using TkrBasePaddingVclFieldMapper::TkrBasePaddingVclFieldMapper;
  static vcl::TFieldType VclFieldType() { return vcl::ftString; }
  // The size without the terminating zero.
  static int32_t UnitsFromVclDataSize(int32_t dataSize) { return dataSize - 1; }

  // Keeps a string field.
  bool BindField(vcl::TField* field) override;
  vcl::TStringField* Field() const { return field_; }
  // 0: no translation.
  uint16_t StorageCodePage() const { return storageCodePage_; }

  // Here they do what the untranslated ones do.
  virtual void MapKarviDataToVclTranslate(const void* source, void* dest) const;
  virtual void MapVclDataToKarviTranslate(const void* source, void* dest) const;
  virtual void MapKarviDataToVclTranslatePadded(const void* source, void* dest) const;
  virtual void MapVclDataToKarviTranslatePadded(const void* source, void* dest) const;

 protected:
  // Then, for a field with a locale whose storage code page is not 0, the translating pair.
  void ChooseConverters(const TkrFieldDescriptor& field, TkrVclFieldConverter& toVcl,
                        TkrVclFieldConverter& toKarvi) override;
  // Whether a translating converter translates: its field is bound and transliterates.
  bool Translating() const { return field_ && field_->Transliterate(); }

 private:
  vcl::TStringField* field_ = nullptr;  // not owned
  uint16_t storageCodePage_ = 0;
};

// A length byte and up to units characters (at most 255).
class TkrShortStringVclFieldMapper : public TkrBaseStringVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrShortStringVclFieldMapper, TkrBaseStringVclFieldMapper)
 public:
  using TkrBaseStringVclFieldMapper::TkrBaseStringVclFieldMapper;
  static TkrBaseVclFieldMapper* Create(int32_t units) {
    return rtl::Create<TkrShortStringVclFieldMapper>(units);
  }
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtShortString; }

  void MapKarviDataToVcl(const void* source, void* dest) const override;
  void MapVclDataToKarvi(const void* source, void* dest) const override;
  void MapKarviDataToVclPadded(const void* source, void* dest) const override;
  void MapVclDataToKarviPadded(const void* source, void* dest) const override;
  void MapKarviDataToVclTranslate(const void* source, void* dest) const override;
  void MapVclDataToKarviTranslate(const void* source, void* dest) const override;
  void MapKarviDataToVclTranslatePadded(const void* source, void* dest) const override;
  void MapVclDataToKarviTranslatePadded(const void* source, void* dest) const override;

  // The units of a short-string field whose converter to the framework is the plain one of
  // this class (the stored text as it is: no padding, no translation), else -1: the value
  // can then be read in the record (Text) instead of converted.
  static int32_t PlainTextUnits(const TkrBaseVclFieldMapper* mapper,
                                const TkrVclFieldConverter& toVcl);
  // The bytes the plain converter copies from a stored value of a field of units.
  static std::string_view Text(const void* source, int32_t units) {
    const auto* p = static_cast<const uint8_t*>(source);
    return {reinterpret_cast<const char*>(p + 1),
            static_cast<size_t>(std::min<int32_t>(p[0], std::max<int32_t>(units, 0)))};
  }
};

// Up to units characters and a terminating zero.
class TkrNullStringVclFieldMapper : public TkrBaseStringVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrNullStringVclFieldMapper, TkrBaseStringVclFieldMapper)
 public:
  using TkrBaseStringVclFieldMapper::TkrBaseStringVclFieldMapper;
  static TkrBaseVclFieldMapper* Create(int32_t units) {
    return rtl::Create<TkrNullStringVclFieldMapper>(units);
  }
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtNullString; }

  void MapKarviDataToVcl(const void* source, void* dest) const override;
  void MapVclDataToKarvi(const void* source, void* dest) const override;
  void MapKarviDataToVclPadded(const void* source, void* dest) const override;
  void MapVclDataToKarviPadded(const void* source, void* dest) const override;
  void MapKarviDataToVclTranslate(const void* source, void* dest) const override;
  void MapVclDataToKarviTranslate(const void* source, void* dest) const override;
  void MapKarviDataToVclTranslatePadded(const void* source, void* dest) const override;
  void MapVclDataToKarviTranslatePadded(const void* source, void* dest) const override;
};

// Up to units UTF-16 characters and a terminating zero character.
class TkrWideStringVclFieldMapper : public TkrBasePaddingVclFieldMapper {
  KR_VCL_MAPPER_CLASS(TkrWideStringVclFieldMapper, TkrBasePaddingVclFieldMapper)
 public:
  using TkrBasePaddingVclFieldMapper::TkrBasePaddingVclFieldMapper;
  static TkrBaseVclFieldMapper* Create(int32_t units) {
    return rtl::Create<TkrWideStringVclFieldMapper>(units);
  }
  static TkrFieldType KarviFieldType(TkrVclFieldMapperClass) { return krtWideString; }
  static vcl::TFieldType VclFieldType() { return vcl::ftWideString; }
  // Half the size, without the terminating zero character.
  static int32_t UnitsFromVclDataSize(int32_t dataSize) { return dataSize / 2 - 1; }

  void MapKarviDataToVcl(const void* source, void* dest) const override;
  void MapVclDataToKarvi(const void* source, void* dest) const override;
  void MapKarviDataToVclPadded(const void* source, void* dest) const override;
  void MapVclDataToKarviPadded(const void* source, void* dest) const override;
};

// ---- The metaclass's construction ----------------------------------------------------------

template <class Cls>
TkrVclFieldMapperClassInfo::TkrVclFieldMapperClassInfo(const char* n, const rtl::TClassInfo* p,
                                                       Cls*)
    : rtl::TClassInfo(n, p),
      karviFieldType(&Cls::KarviFieldType),
      getVclFieldInfo(&Cls::GetVclFieldInfo),
      getMappers(&Cls::GetMappers),
      createKarviField(&Cls::CreateKarviField),
      getKarviFieldInfo(&Cls::GetKarviFieldInfo),
      vclDataType(&Cls::VclDataType) {
  if constexpr (requires { Cls::VclFieldType(); }) vclFieldType = &Cls::VclFieldType;
  if constexpr (requires { Cls::VclFieldSize(); }) vclFieldSize = &Cls::VclFieldSize;
  if constexpr (requires { &Cls::MapKarviDataToVcl; } &&
                std::is_base_of_v<TkrStaticVclFieldMapper, Cls>) {
    mapKarviDataToVcl = &Cls::MapKarviDataToVcl;
    mapVclDataToKarvi = &Cls::MapVclDataToKarvi;
  }
  if constexpr (std::is_base_of_v<TkrInstantiatedVclFieldMapper, Cls> &&
                requires(const TkrFieldDescriptor& f) { Cls::Create(f); })
    createFromField = &Cls::Create;
  if constexpr (requires { Cls::UnitsFromVclDataSize(0); })
    unitsFromVclDataSize = &Cls::UnitsFromVclDataSize;
  if constexpr (std::is_base_of_v<TkrVariableSizeVclFieldMapper, Cls> &&
                requires { Cls::Create(int32_t{0}); })
    createFromUnits = &Cls::Create;
}

// Unit start-up: registers the mappers; Finalize clears both registries.
void krdbConversion_Initialize();
void krdbConversion_Finalize();

}  // namespace kr
