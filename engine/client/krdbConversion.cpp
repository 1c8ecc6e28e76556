/*
 * Converts field values between the engine's stored form and the framework's field buffers, and
 * matches the field types of the two sides. Two tables of mapper classes, one indexed by engine
 * type and one by framework type, must be filled by krdbConversion_Initialize before a lookup can
 * find anything. GetFieldInfo and GetFieldMappers start from an engine field and pass the work to
 * its class; GetKarviTypeForVclType starts from a framework type. Types with one fixed form
 * convert through static functions and need no object. BCD, byte array and string fields get a
 * mapper object, whose address travels in the converters, so it must live as long as they are
 * used.
 */
#include "engine/client/krdbConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/CodePages.h"
#include "platform/os/OsError.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krdbConversion";
constexpr const char* kRecRevReadOnly = "RecRev fields are read-only";
constexpr const char* kInsufficientFieldSize =
    "Insufficient field size after translation into storage codepage";
constexpr const char* kBcdOverflow = "BCD overflow";
// The converted text of a short string and of a zero-terminated string holds at most this
// many UTF-16 characters.
constexpr int kShortStringWideMax = 256;
constexpr int kNullStringWideMax = 65536;

const uint8_t* In(const void* p) {
  return static_cast<const uint8_t*>(p);
}
uint8_t* Out(void* p) {
  return static_cast<uint8_t*>(p);
}

// A finite value that does not fit the narrower format is an overflow, as the processor
// reports it, not an infinity.
template <class T>
T Narrow(long double x) {
  // For example, 1e39 narrowed to float becomes infinite and raises, while a source that is
  // already infinite, or not a number, passes through unchanged because it isn't finite to begin
  // with.
  const T r = static_cast<T>(x);
  if (std::isinf(r) && std::isfinite(x)) throw rtl::EOverflow("Floating point overflow");
  return r;
}

// ---- Text helpers ----

// The length of the one-byte text at p, at most max.
int TextLength(const uint8_t* p, int max) {
  // The search stops at max, so a text that fills its buffer without a zero answers max. A
  // negative max counts as 0.
  const void* zero = std::memchr(p, 0, static_cast<size_t>(std::max(max, 0)));
  return zero ? static_cast<int>(static_cast<const uint8_t*>(zero) - p) : std::max(max, 0);
}

// The length of the UTF-16 text at p, at most max characters.
int WideLength(const uint8_t* p, int max) {
  // max counts characters while p counts bytes, hence the offset of 2 * n. A text that fills all
  // max characters without a zero answers max.
  int n = 0;
  while (n < max && rtl::GetU16(p + 2 * n) != 0) ++n;
  return n;
}

// n less the trailing blanks of the one-byte text p.
int WithoutTrailingBlanks(const uint8_t* p, int n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  // A text of nothing but blanks answers 0, so it is stored as an empty text.
  return n;
}

// Copies n characters of one-byte text and fills with blanks up to padWidth (when it is
// larger), then terminates.
void PutPaddedText(uint8_t* dest, const uint8_t* source, int n, int padWidth) {
  // dest needs room for max(n, padWidth) + 1 bytes. With n = 2 and padWidth = 5, "AB" is followed
  // by three blanks and the zero goes to dest[5]. A padWidth of 0, or one below n, adds no blanks
  // and doesn't shorten the text.
  std::memcpy(dest, source, static_cast<size_t>(n));
  const int end = std::max(n, padWidth);
  std::memset(dest + n, ' ', static_cast<size_t>(end - n));
  dest[end] = 0;
}

// One-byte text in the storage code page into the framework's code page, at most units
// bytes and a terminating zero at dest; answers the length.
int TranslateToVcl(uint16_t storageCodePage, const uint8_t* source, int n, int wideMax, int units,
                   uint8_t* dest) {
  // The empty text is answered before the system is called, because a result of 0 from the code
  // page functions means failure and would be raised as an error below.
  if (n == 0) {
    dest[0] = 0;
    return 0;
  }
  // A byte gives at most one UTF-16 character.
  std::u16string wide(static_cast<size_t>(std::min(n, wideMax)), u'\0');
  // Code pages are converted in two steps through UTF-16, since the system functions translate
  // between a code page and UTF-16 and not directly between two code pages.
  const int w = os::MultiByteToWideChar(
      storageCodePage, 0, std::string_view(reinterpret_cast<const char*>(source), n), wide);
  if (w == 0) krRaiseLastOSError();
  // The output is bounded by units, and the terminating zero comes after it, so dest must hold
  // units + 1 bytes. A text that grows past units in the framework's code page makes the call fail
  // and is raised as a system error, not cut.
  const int m = os::WideCharToMultiByte(
      gkrDefaultCodePage(), 0, std::u16string_view(wide.data(), static_cast<size_t>(w)),
      std::span<char>(reinterpret_cast<char*>(dest), static_cast<size_t>(units)));
  if (m == 0) krRaiseLastOSError();
  dest[m] = 0;
  return m;
}

// The framework's zero-terminated text into the storage code page at dest (at most units
// bytes); answers the byte count. Fixed width drops trailing blanks first. A text that
// needs more than units bytes raises the insufficient-size error.
int TranslateToKarvi(const TkrBaseStringVclFieldMapper& mapper, const uint8_t* source, bool padded,
                     uint8_t* dest, const char* action) {
  // units bounds both sides: the characters read from the framework's buffer and the bytes written
  // to the record. The byte count is returned and no terminator or length is written here, because
  // the short and zero-terminated forms record the end of the text differently.
  const int units = mapper.Units();
  const int len = TextLength(source, units);
  if (len == 0) return 0;
  // The terminating zero is converted along with the text, so source must hold a zero at
  // source[len] even when the text fills all its units. The extra element of wide makes room for
  // it.
  std::u16string wide(static_cast<size_t>(len) + 1, u'\0');
  int w = os::MultiByteToWideChar(
      gkrDefaultCodePage(), 0,
      std::string_view(reinterpret_cast<const char*>(source), static_cast<size_t>(len) + 1), wide);
  // The failure is reported under the mapper's class name and action, which is the name of the
  // calling method; keep the two in step when a caller is renamed.
  if (w == 0) krRaiseOSError(std::string(mapper.ClassName()) + "." + action);
  --w;  // the terminating zero
  if (padded)
    while (w > 0 && wide[static_cast<size_t>(w) - 1] == u' ') --w;
  // Dropping the blanks can leave nothing. That is an empty text, and handing zero characters to
  // the next call would look like a failure.
  if (w == 0) return 0;
  const int m = os::WideCharToMultiByte(
      mapper.StorageCodePage(), 0, std::u16string_view(wide.data(), static_cast<size_t>(w)),
      std::span<char>(reinterpret_cast<char*>(dest), static_cast<size_t>(units)));
  // A buffer that is too small gets its own message, because it depends on the data and not on the
  // system. For example, ten accented letters that take two bytes each in UTF-8 need 20 bytes and
  // don't fit a field of 10 units. The error code is read first, before another system call can
  // replace it.
  if (m == 0) {
    if (os::GetLastError() == os::ERROR_INSUFFICIENT_BUFFER)
      throw EkrDatabaseError::CreatePlainMsg(kInsufficientFieldSize);
    krRaiseOSError(std::string(mapper.ClassName()) + "." + action);
  }
  return m;
}

// ---- Converter thunks of the mappers made per field ----

template <class T, void (T::*Method)(const void*, void*) const>
void Thunk(const void* self, const void* source, void* dest) {
  (static_cast<const T*>(self)->*Method)(source, dest);
}

// Pairs a member function with the mapper it is to run on. Thunk casts the untyped pointer back to
// exactly T, so the mapper must be passed here as a T pointer, not as a pointer to a base or
// derived class. The converter borrows the mapper and doesn't own it.
template <class T, void (T::*Method)(const void*, void*) const>
TkrVclFieldConverter Converter(const T* mapper) {
  return TkrVclFieldConverter{&Thunk<T, Method>, mapper};
}

// The registries' fill in the order of registration.
TkrVclFieldMapperClass MapperOf(TkrFieldType type) {
  // A type beyond the table is answered like one without a registered mapper, so callers have a
  // single null case to handle.
  const auto i = static_cast<size_t>(type);
  return i < gkrVclFieldMappersByKarviType.size() ? gkrVclFieldMappersByKarviType[i] : nullptr;
}

}  // namespace

// Indexed by the engine's field type. A null entry means that the type has no mapper: GetFieldInfo
// then leaves the type as ftUnknown and GetFieldMappers leaves both converters empty.
std::array<TkrVclFieldMapperClass, krFieldTypeCount> gkrVclFieldMappersByKarviType{};
// Indexed by the framework's field type and filled separately, because several framework types can
// share one mapper class while a class names a single engine type.
std::array<TkrVclFieldMapperClass, vcl::kFieldTypeCount> gkrVclFieldMappersByVclType{};

// The slot comes from the class itself, through its KarviFieldType. A second class with the same
// engine type replaces the first, so the order of registration decides between them. The index
// isn't checked here.
void krRegisterVclFieldMapper(TkrVclFieldMapperClass mapperClass) {
  gkrVclFieldMappersByKarviType[static_cast<size_t>(mapperClass->KarviFieldType())] = mapperClass;
}

// Here the caller names the slot, so the same mapper class may be entered under several framework
// types. A later entry for a type replaces the earlier one.
void krRegisterVclFieldMapperForVclType(vcl::TFieldType dataType,
                                        TkrVclFieldMapperClass mapperClass) {
  gkrVclFieldMappersByVclType[static_cast<size_t>(dataType)] = mapperClass;
}

// ---- TkrBaseVclFieldMapper ---------------------------------------------------------------

void TkrBaseVclFieldMapper::GetFieldInfo(const TkrFieldDescriptor& field, vcl::TFieldType& dataType,
                                         int32_t& size, vcl::TFieldAttributes& attributes) {
  // The outputs are reset before the mapper runs, since mappers set the type and size but merely
  // add to the attributes. A hidden field still gets its data type here, although GetFieldMappers
  // gives it no converters.
  dataType = vcl::ftUnknown;
  size = 0;
  attributes = {};
  if (field.fdHidden()) {
    attributes.Include(vcl::faHiddenCol);
    attributes.Include(vcl::faReadonly);
  }
  if (field.fdRequired()) attributes.Include(vcl::faRequired);
  if (TkrVclFieldMapperClass mapper = MapperOf(field.fdType()))
    mapper->GetVclFieldInfo(field, dataType, size, attributes);
}

// A null result doesn't mean that the field can't be converted: static mappers fill both
// converters and return null because there is no object to keep. Test the converters for that.
// They stay empty for a hidden field and for a type without a mapper.
TkrBaseVclFieldMapper* TkrBaseVclFieldMapper::GetFieldMappers(const TkrFieldDescriptor& field,
                                                              TkrVclFieldConverter& toVcl,
                                                              TkrVclFieldConverter& toKarvi) {
  toVcl = {};
  toKarvi = {};
  if (field.fdHidden()) return nullptr;
  TkrVclFieldMapperClass mapper = MapperOf(field.fdType());
  return mapper ? mapper->GetMappers(field, toVcl, toKarvi) : nullptr;
}

// For a framework type without a mapper, length is 0 and fieldType keeps whatever the caller put
// there, so the caller must set it beforehand or not rely on it.
void TkrBaseVclFieldMapper::GetKarviTypeForVclType(vcl::TFieldType vclDataType, int32_t dataSize,
                                                   TkrFieldType& fieldType, int32_t& length) {
  length = 0;
  const auto i = static_cast<size_t>(vclDataType);
  if (i >= gkrVclFieldMappersByVclType.size()) return;
  if (TkrVclFieldMapperClass mapper = gkrVclFieldMappersByVclType[i])
    mapper->GetKarviFieldInfo(vclDataType, dataSize, fieldType, length);
}

// Mapper classes take the place of this function with their own. The base has no engine type to
// answer, so reaching it is a programming error and stops with an assertion; the next two
// functions work the same way.
TkrFieldType TkrBaseVclFieldMapper::KarviFieldType(TkrVclFieldMapperClass /*self*/) {
  rtl::AssertFailed(kUnit, "no engine type for an abstract mapper", __LINE__);
}

void TkrBaseVclFieldMapper::GetVclFieldInfo(TkrVclFieldMapperClass, const TkrFieldDescriptor&,
                                            vcl::TFieldType&, int32_t&, vcl::TFieldAttributes&) {
  rtl::AssertFailed(kUnit, "no field definition for an abstract mapper", __LINE__);
}

TkrBaseVclFieldMapper* TkrBaseVclFieldMapper::GetMappers(TkrVclFieldMapperClass,
                                                         const TkrFieldDescriptor&,
                                                         TkrVclFieldConverter&,
                                                         TkrVclFieldConverter&) {
  rtl::AssertFailed(kUnit, "no converters for an abstract mapper", __LINE__);
}

// The engine type comes from the mapper class, not from the definition. Mappers whose layout needs
// more than the definition's size and precision extend this function, as the padding mappers do
// for fixed-width text.
TkrFieldDescriptor* TkrBaseVclFieldMapper::CreateKarviField(TkrVclFieldMapperClass self,
                                                            TkrFieldsDescriptor& fields,
                                                            const vcl::TFieldDef& fieldDef) {
  return fields.AddField(fieldDef.Name(), "", self->KarviFieldType(), fieldDef.Size(),
                         fieldDef.Precision(), fieldDef.Required());
}

void TkrBaseVclFieldMapper::GetKarviFieldInfo(TkrVclFieldMapperClass self, vcl::TFieldType,
                                              int32_t dataSize, TkrFieldType& fieldType,
                                              int32_t& length) {
  // A class without a framework type can't stand for one, so it must not be entered in the table
  // by framework type.
  RTL_ASSERT(kUnit, self->vclFieldType != nullptr);
  fieldType = self->KarviFieldType();
  // Classes whose length doesn't depend on the data size leave unitsFromVclDataSize null and get 0
  // units. CalcTypeLayout then works out the length; the decimals and the required flag are there
  // because it asks for them, and their values are dropped on return.
  int32_t units = self->unitsFromVclDataSize ? self->unitsFromVclDataSize(dataSize) : 0;
  int32_t decimals = 0;
  bool required = false;
  TkrFieldDescriptor::CalcTypeLayout(fieldType, units, decimals, required, length);
}

// ---- Static mappers ----------------------------------------------------------------------

void TkrStaticVclFieldMapper::GetVclFieldInfo(TkrVclFieldMapperClass self,
                                              const TkrFieldDescriptor&, vcl::TFieldType& dataType,
                                              int32_t& size, vcl::TFieldAttributes&) {
  // The type and size come from the class alone and the field's descriptor is ignored. The
  // attributes that GetFieldInfo has already set stay as they are.
  dataType = self->vclFieldType();
  size = self->vclFieldSize();
}

TkrBaseVclFieldMapper* TkrStaticVclFieldMapper::GetMappers(TkrVclFieldMapperClass self,
                                                           const TkrFieldDescriptor&,
                                                           TkrVclFieldConverter& toVcl,
                                                           TkrVclFieldConverter& toKarvi) {
  // The class information takes the place of a mapper object as the converters' self pointer. The
  // static conversion functions ignore that argument, and the null result tells the caller that
  // there is nothing to keep or free.
  toVcl = {self->mapKarviDataToVcl, self};
  toKarvi = {self->mapVclDataToKarvi, self};
  return nullptr;
}

// The framework's Boolean is 16 bits wide with -1 for true, while the record holds one byte. A
// nonzero byte counts as true, so a stored 1 and a stored 255 both read as -1.
void TkrBooleanVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int16_t>(dest, In(source)[0] != 0 ? -1 : 0);
}
// True is written in one form, 255, whatever nonzero value the framework's buffer holds. A field
// read as 1 and written back therefore changes its byte to 255.
void TkrBooleanVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  Out(dest)[0] = rtl::GetValue<int16_t>(source) != 0 ? 255 : 0;
}

// The framework sees a single character as a string of length one, so dest needs a second byte for
// the terminating zero.
void TkrAnsiCharVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  Out(dest)[0] = In(source)[0];
  Out(dest)[1] = 0;
}
// An empty text stores the zero byte, because its first character is its terminator.
void TkrAnsiCharVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  Out(dest)[0] = In(source)[0];
}

// As for the one-byte character, but in UTF-16: two bytes of text and two of terminator, so dest
// needs four bytes.
void TkrWideCharVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutU16(Out(dest), rtl::GetU16(In(source)));
  rtl::PutU16(Out(dest) + 2, 0);
}
void TkrWideCharVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutU16(Out(dest), rtl::GetU16(In(source)));
}

// The byte is widened to an unsigned 16-bit value, so 200 stays 200 and doesn't turn negative.
void TkrByte8VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<uint16_t>(dest, In(source)[0]);
}
void TkrByte8VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  Out(dest)[0] = static_cast<uint8_t>(rtl::GetValue<uint16_t>(source));
}

void TkrWord16VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<uint16_t>(dest, rtl::GetValue<uint16_t>(source));
}
void TkrWord16VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<uint16_t>(dest, rtl::GetValue<uint16_t>(source));
}

void TkrWord32VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<uint32_t>(dest, rtl::GetValue<uint32_t>(source));
}
void TkrWord32VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<uint32_t>(dest, rtl::GetValue<uint32_t>(source));
}

// The base sets the type and size, then the field is marked read-only, so that the program sees
// the restriction before a write reaches the converter below.
void TkrRecRevVclFieldMapper::GetVclFieldInfo(TkrVclFieldMapperClass self,
                                              const TkrFieldDescriptor& field,
                                              vcl::TFieldType& dataType, int32_t& size,
                                              vcl::TFieldAttributes& attributes) {
  TkrWord32VclFieldMapper::GetVclFieldInfo(self, field, dataType, size, attributes);
  attributes.Include(vcl::faReadonly);
}
// Raises for whatever value it is given and leaves the record untouched. It backs up the read-only
// attribute for a write that gets this far.
void TkrRecRevVclFieldMapper::MapVclDataToKarvi(const void*, const void*, void*) {
  throw EkrDatabaseError::CreateCodeMsg(krErrReadOnlyField, kRecRevReadOnly);
}

// Widening goes through a signed type, so a stored byte of 0xFF reads as -1 and not as 255.
void TkrInt8VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int16_t>(dest, rtl::GetValue<int8_t>(source));
}
// Reading the value as unsigned and keeping its low byte preserves negative numbers: -5 is 0xFFFB
// in 16 bits, its low byte is 0xFB, and that reads back as -5.
void TkrInt8VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  Out(dest)[0] = static_cast<uint8_t>(rtl::GetValue<uint16_t>(source));
}

void TkrInt16VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int16_t>(dest, rtl::GetValue<int16_t>(source));
}
void TkrInt16VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<int16_t>(dest, rtl::GetValue<int16_t>(source));
}

void TkrInt32VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}
void TkrInt32VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}

void TkrInt64VclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int64_t>(dest, rtl::GetValue<int64_t>(source));
}
void TkrInt64VclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<int64_t>(dest, rtl::GetValue<int64_t>(source));
}

// The framework has no single-precision buffer here and works with a double, which holds every
// float exactly.
void TkrSingleVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<double>(dest, static_cast<double>(rtl::GetValue<float>(source)));
}
// This direction can lose digits, which are rounded away, and range, which raises EOverflow
// through Narrow.
void TkrSingleVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<float>(dest, Narrow<float>(rtl::GetValue<double>(source)));
}

void TkrDoubleVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<double>(dest, rtl::GetValue<double>(source));
}
void TkrDoubleVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<double>(dest, rtl::GetValue<double>(source));
}

// A finite stored value too large for a double raises on reading, unlike the single type, where
// writing is the narrowing direction.
void TkrExtendedVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<double>(dest, Narrow<double>(rtl::GetExtended(source)));
}
void TkrExtendedVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutExtended(dest, static_cast<long double>(rtl::GetValue<double>(source)));
}

// The record holds the amount as a 64-bit count of ten-thousandths: 123400 reads as 12.34. The
// division runs in long double before the result is narrowed to double.
void TkrCurrencyVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  const long double value = static_cast<long double>(rtl::GetValue<int64_t>(source)) / 10000.0L;
  rtl::PutValue<double>(dest, static_cast<double>(value));
}
// The product is taken in long double, so the small error of a value such as 12.34 disappears in
// the rounding and 123400 is stored. A fifth decimal is rounded: 1.00006 becomes 10001.
void TkrCurrencyVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  // Rounded half to even; a value beyond the 64-bit range raises EInvalidOp.
  rtl::PutValue<int64_t>(
      dest, rtl::Round(static_cast<long double>(rtl::GetValue<double>(source)) * 10000.0L));
}

// The record holds the bytes of the GUID and the framework its text, so dest needs room for the
// whole text and a terminating zero.
void TkrGuidVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  const std::string text = rtl::GUIDToString(rtl::GUIDFromBytes(
      std::span<const uint8_t, rtl::GUIDByteCount>(In(source), rtl::GUIDByteCount)));
  std::memcpy(dest, text.data(), text.size());
  Out(dest)[text.size()] = 0;
}
// The scan for the terminator stops at the size that the class reports for its framework field, so
// a buffer without a zero isn't read past that size.
void TkrGuidVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  const int n = TextLength(In(source), VclFieldSize());
  const rtl::TGUID guid = rtl::StringToGUID(
      std::string_view(reinterpret_cast<const char*>(source), static_cast<size_t>(n)));
  rtl::GUIDToBytes(guid, std::span<uint8_t, rtl::GUIDByteCount>(Out(dest), rtl::GUIDByteCount));
}

// Both sides hold the date in the same 32-bit form, so it is copied without conversion; the time
// mapper below relies on the same agreement.
void TkrDateVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}
void TkrDateVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}

void TkrTimeVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}
void TkrTimeVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<int32_t>(dest, rtl::GetValue<int32_t>(source));
}

// The value is moved as 64 plain bits and not as a number, so every bit pattern arrives unchanged.
void TkrBaseDateTimeVclFieldMapper::MapKarviDataToVcl(const void*, const void* source, void* dest) {
  rtl::PutValue<uint64_t>(dest, rtl::GetValue<uint64_t>(source));
}
void TkrBaseDateTimeVclFieldMapper::MapVclDataToKarvi(const void*, const void* source, void* dest) {
  rtl::PutValue<uint64_t>(dest, rtl::GetValue<uint64_t>(source));
}

// ---- Mappers made per field from its descriptor ------------------------------------------

TkrBaseVclFieldMapper* TkrInstantiatedVclFieldMapper::GetMappers(TkrVclFieldMapperClass self,
                                                                 const TkrFieldDescriptor& field,
                                                                 TkrVclFieldConverter& toVcl,
                                                                 TkrVclFieldConverter& toKarvi) {
  // The cast to the base type matters: the converters store this pointer untyped and their thunks
  // cast it back to the same type. The new mapper is returned so that the caller can keep it alive
  // while the converters are in use and free it afterwards.
  auto* mapper = static_cast<TkrInstantiatedVclFieldMapper*>(self->createFromField(field));
  toVcl =
      Converter<TkrInstantiatedVclFieldMapper, &TkrInstantiatedVclFieldMapper::MapKarviDataToVcl>(
          mapper);
  toKarvi =
      Converter<TkrInstantiatedVclFieldMapper, &TkrInstantiatedVclFieldMapper::MapVclDataToKarvi>(
          mapper);
  return mapper;
}

// A field without units takes its precision from its scale. A scale of 2 gives a precision of 18;
// a scale of 0 or 7 is outside 1 to 4 and becomes 4, giving 20.
TkrBcdVclFieldMapper::TkrBcdVclFieldMapper(const TkrFieldDescriptor& field)
    : precision_(field.fdUnits()), scale_(field.fdDecPl()) {
  if (field.fdUnits() == 0) {
    if (scale_ < 1 || scale_ > 4) scale_ = 4;
    precision_ = 16 + scale_;
  }
  // Precision 20 with scale 4 is the one shape that converts to the stored currency as it is;
  // values of other shapes are first fitted to the field's own precision and scale.
  needsNormalising_ = !(scale_ == 4 && precision_ == 20);
}

// dest is cleared first, so bytes that the conversion doesn't write are zero and not left over
// from an earlier record.
void TkrBcdVclFieldMapper::MapKarviDataToVcl(const void* source, void* dest) const {
  std::memset(dest, 0, sizeof(rtl::TBcd));
  krCurrencyToBcdFieldChecked(32, 4, 0, dest,
                              rtl::Currency::FromScaled(rtl::GetValue<int64_t>(source)));
}

void TkrBcdVclFieldMapper::MapVclDataToKarvi(const void* source, void* dest) const {
  rtl::TBcd bcd;
  std::memcpy(&bcd, source, sizeof(bcd));
  // The value goes through the field's own BCD layout and back, so that what reaches the currency
  // conversion already fits the declared precision and scale. The image is read back with the size
  // that belongs to the same precision.
  if (needsNormalising_) {
    uint8_t image[sizeof(rtl::TBcd)] = {};
    krBcdToBcdFieldChecked(bcd, precision_, scale_, image, krBcdLostFraction);
    bcd = krBcdFromImage(image, static_cast<size_t>(krBcdFieldSize(precision_)));
  }
  rtl::Currency value;
  // A decimal that is no currency value is refused rather than left unwritten.
  if (!krBcdToCurrency(bcd, value)) throw EkrBcdOverflow(krErrBcdOverflow, kBcdOverflow);
  rtl::PutValue<int64_t>(dest, value.value);
}

// ---- Mappers made per field from its units -----------------------------------------------

void TkrVariableSizeVclFieldMapper::GetVclFieldInfo(TkrVclFieldMapperClass self,
                                                    const TkrFieldDescriptor& field,
                                                    vcl::TFieldType& dataType, int32_t& size,
                                                    vcl::TFieldAttributes&) {
  // The size is given in the field's units, which the mappers derived from this one treat as bytes
  // or, for wide strings, as characters.
  dataType = self->vclFieldType();
  size = field.fdUnits();
}

TkrBaseVclFieldMapper* TkrVariableSizeVclFieldMapper::GetMappers(TkrVclFieldMapperClass self,
                                                                 const TkrFieldDescriptor& field,
                                                                 TkrVclFieldConverter& toVcl,
                                                                 TkrVclFieldConverter& toKarvi) {
  auto* mapper =
      static_cast<TkrVariableSizeVclFieldMapper*>(self->createFromUnits(field.fdUnits()));
  // The mapper isn't yet known to the caller, so a failure while choosing the converters must free
  // it here before the exception travels on.
  try {
    mapper->ChooseConverters(field, toVcl, toKarvi);
  } catch (...) {
    mapper->Free();
    throw;
  }
  return mapper;
}

// The default choice is the plain pair. The converters name the base class's functions and reach
// the derived class's versions through virtual dispatch. PlainTextUnits compares against exactly
// this pairing, so it must change along with it.
void TkrVariableSizeVclFieldMapper::ChooseConverters(const TkrFieldDescriptor&,
                                                     TkrVclFieldConverter& toVcl,
                                                     TkrVclFieldConverter& toKarvi) {
  toVcl =
      Converter<TkrVariableSizeVclFieldMapper, &TkrVariableSizeVclFieldMapper::MapKarviDataToVcl>(
          this);
  toKarvi =
      Converter<TkrVariableSizeVclFieldMapper, &TkrVariableSizeVclFieldMapper::MapVclDataToKarvi>(
          this);
}

// Exactly Units() bytes are copied, zeros included, with no terminator or length, so both buffers
// must be at least that long.
void TkrByteArrayVclFieldMapper::MapKarviDataToVcl(const void* source, void* dest) const {
  std::memcpy(dest, source, static_cast<size_t>(Units()));
}
void TkrByteArrayVclFieldMapper::MapVclDataToKarvi(const void* source, void* dest) const {
  std::memcpy(dest, source, static_cast<size_t>(Units()));
}

void TkrBasePaddingVclFieldMapper::GetVclFieldInfo(TkrVclFieldMapperClass self,
                                                   const TkrFieldDescriptor& field,
                                                   vcl::TFieldType& dataType, int32_t& size,
                                                   vcl::TFieldAttributes& attributes) {
  TkrVariableSizeVclFieldMapper::GetVclFieldInfo(self, field, dataType, size, attributes);
  // A positive number of decimals on a text field is its pad width, not a numeric scale, and marks
  // the field as fixed-width for the framework.
  if (field.fdDecPl() > 0) attributes.Include(vcl::faFixed);
}

TkrFieldDescriptor* TkrBasePaddingVclFieldMapper::CreateKarviField(TkrVclFieldMapperClass self,
                                                                   TkrFieldsDescriptor& fields,
                                                                   const vcl::TFieldDef& fieldDef) {
  TkrFieldDescriptor* field = TkrBaseVclFieldMapper::CreateKarviField(self, fields, fieldDef);
  // Fixed width is recorded by setting the decimals to the units: a fixed field of 10 characters
  // gets 10, which GetVclFieldInfo later reports as faFixed and ChooseConverters takes as the pad
  // width. The layout must be applied again after the change.
  if (fieldDef.DataType() == vcl::ftFixedChar || fieldDef.Attributes().Contains(vcl::faFixed)) {
    field->SetDecPl(field->fdUnits());
    field->ApplyTypeLayout();
  }
  return field;
}

void TkrBasePaddingVclFieldMapper::ChooseConverters(const TkrFieldDescriptor& field,
                                                    TkrVclFieldConverter& toVcl,
                                                    TkrVclFieldConverter& toKarvi) {
  // The framework's buffer holds units characters: a wider pad would write past it.
  padWidth_ = static_cast<uint16_t>(std::clamp(field.fdDecPl(), 0, std::max(Units(), 0)));
  // A clamped width of 0 means varying-length text, which needs neither added nor dropped blanks.
  // For a field of 10 units, decimals of 20 give a width of 10 and negative decimals give 0.
  if (padWidth_ == 0) {
    TkrVariableSizeVclFieldMapper::ChooseConverters(field, toVcl, toKarvi);
    return;
  }
  toVcl = Converter<TkrBasePaddingVclFieldMapper,
                    &TkrBasePaddingVclFieldMapper::MapKarviDataToVclPadded>(this);
  toKarvi = Converter<TkrBasePaddingVclFieldMapper,
                      &TkrBasePaddingVclFieldMapper::MapVclDataToKarviPadded>(this);
}

// A field that is not a string field, or null, also drops an earlier binding and answers false.
bool TkrBaseStringVclFieldMapper::BindField(vcl::TField* field) {
  field_ = dynamic_cast<vcl::TStringField*>(field);
  return field_ != nullptr;
}

void TkrBaseStringVclFieldMapper::ChooseConverters(const TkrFieldDescriptor& field,
                                                   TkrVclFieldConverter& toVcl,
                                                   TkrVclFieldConverter& toKarvi) {
  // The base runs first because it works out the pad width tested below and sets converters that
  // remain in force when there is no storage code page to translate from.
  TkrBasePaddingVclFieldMapper::ChooseConverters(field, toVcl, toKarvi);
  const TkrLocaleDescriptor* locale = field.GetLocaleDescriptor();
  storageCodePage_ = locale ? locale->GetStorageCodePage() : 0;
  if (!locale || storageCodePage_ == 0) return;
  using T = TkrBaseStringVclFieldMapper;
  // These replace the pair chosen by the base. Translating and padding are separate choices, which
  // gives four possible pairs.
  if (PadWidth() != 0) {
    toVcl = Converter<T, &T::MapKarviDataToVclTranslatePadded>(this);
    toKarvi = Converter<T, &T::MapVclDataToKarviTranslatePadded>(this);
  } else {
    toVcl = Converter<T, &T::MapKarviDataToVclTranslate>(this);
    toKarvi = Converter<T, &T::MapVclDataToKarviTranslate>(this);
  }
}

// The four base forms hand the text on untranslated. The short and zero-terminated string mappers
// replace them with versions that do translate.
void TkrBaseStringVclFieldMapper::MapKarviDataToVclTranslate(const void* source, void* dest) const {
  MapKarviDataToVcl(source, dest);
}
void TkrBaseStringVclFieldMapper::MapVclDataToKarviTranslate(const void* source, void* dest) const {
  MapVclDataToKarvi(source, dest);
}
void TkrBaseStringVclFieldMapper::MapKarviDataToVclTranslatePadded(const void* source,
                                                                   void* dest) const {
  MapKarviDataToVclPadded(source, dest);
}
void TkrBaseStringVclFieldMapper::MapVclDataToKarviTranslatePadded(const void* source,
                                                                   void* dest) const {
  MapVclDataToKarviPadded(source, dest);
}

// ---- Short strings: a length byte and the characters ----

namespace {

// The stored length, at most units.
int ShortLength(const uint8_t* source, int units) {
  // The length byte is limited to the field's units, so a stored 200 in a field of 50 units reads
  // 50 characters and stays inside the field.
  return std::min<int>(source[0], std::max(units, 0));
}

void PutShort(uint8_t* dest, const uint8_t* text, int n) {
  // n must not exceed 255, because the length is a single byte. Bytes after the text are left as
  // they were; the length alone says where the text ends.
  dest[0] = static_cast<uint8_t>(n);
  std::memcpy(dest + 1, text, static_cast<size_t>(n));
}

}  // namespace

// The text starts after the length byte and gets the terminating zero that the framework expects;
// a stored length of 0 gives an empty text.
void TkrShortStringVclFieldMapper::MapKarviDataToVcl(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source) + 1, ShortLength(In(source), Units()), 0);
}
void TkrShortStringVclFieldMapper::MapVclDataToKarvi(const void* source, void* dest) const {
  PutShort(Out(dest), In(source), TextLength(In(source), Units()));
}
void TkrShortStringVclFieldMapper::MapKarviDataToVclPadded(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source) + 1, ShortLength(In(source), Units()), PadWidth());
}
// The blanks that reading adds are taken off again on writing: with a width of 5, "AB" reads as
// "AB" and three blanks and is stored as length 2. Blanks typed at the end of a fixed-width text
// are therefore not kept.
void TkrShortStringVclFieldMapper::MapVclDataToKarviPadded(const void* source, void* dest) const {
  PutShort(Out(dest), In(source),
           WithoutTrailingBlanks(In(source), TextLength(In(source), Units())));
}
void TkrShortStringVclFieldMapper::MapKarviDataToVclTranslate(const void* source,
                                                              void* dest) const {
  // Whether to translate is asked on each call and not settled when the converters are chosen, so
  // the same converter falls back to the plain copy when Translating() says no.
  if (!Translating()) return MapKarviDataToVcl(source, dest);
  TranslateToVcl(StorageCodePage(), In(source) + 1, ShortLength(In(source), Units()),
                 kShortStringWideMax, Units(), Out(dest));
}
void TkrShortStringVclFieldMapper::MapVclDataToKarviTranslate(const void* source,
                                                              void* dest) const {
  if (!Translating()) return MapVclDataToKarvi(source, dest);
  // The characters go after the length byte, and the length is set from the translated byte count,
  // which may differ from the number of characters typed. If the translation raises, the length
  // byte isn't written.
  Out(dest)[0] = static_cast<uint8_t>(
      TranslateToKarvi(*this, In(source), false, Out(dest) + 1, "MapVclDataToKarviTranslate"));
}
void TkrShortStringVclFieldMapper::MapKarviDataToVclTranslatePadded(const void* source,
                                                                    void* dest) const {
  if (!Translating()) return MapKarviDataToVclPadded(source, dest);
  // Padding has to follow translation, because the pad width applies to the framework's text and m
  // may differ from the stored length. Both m and the pad width are at most Units(), so the result
  // with its zero fits Units() + 1 bytes.
  const int m = TranslateToVcl(StorageCodePage(), In(source) + 1, ShortLength(In(source), Units()),
                               kShortStringWideMax, Units(), Out(dest));
  PutPaddedText(Out(dest), Out(dest), m, PadWidth());
}
void TkrShortStringVclFieldMapper::MapVclDataToKarviTranslatePadded(const void* source,
                                                                    void* dest) const {
  if (!Translating()) return MapVclDataToKarviPadded(source, dest);
  Out(dest)[0] = static_cast<uint8_t>(
      TranslateToKarvi(*this, In(source), true, Out(dest) + 1, "MapVclDataToKarviTranslatePadded"));
}

int32_t TkrShortStringVclFieldMapper::PlainTextUnits(const TkrBaseVclFieldMapper* mapper,
                                                     const TkrVclFieldConverter& toVcl) {
  // Answers the field's units when toVcl is the plain short-string conversion of this very mapper,
  // and -1 for other mappers and for the padded or translating converters.
  const auto* shortString = dynamic_cast<const TkrShortStringVclFieldMapper*>(mapper);
  if (!shortString || toVcl.Self != mapper) return -1;
  // The plain converter that reaches this class's MapKarviDataToVcl (no subclass changes it).
  const TkrVclFieldConverter plain =
      Converter<TkrVariableSizeVclFieldMapper, &TkrVariableSizeVclFieldMapper::MapKarviDataToVcl>(
          shortString);
  // The function pointers match when both were made from the same template arguments, so the pair
  // above must name the same class and method as TkrVariableSizeVclFieldMapper::ChooseConverters.
  // The type test shuts out a subclass, which could change the conversion behind the same pointer.
  if (toVcl.Proc != plain.Proc || typeid(*shortString) != typeid(TkrShortStringVclFieldMapper))
    return -1;
  return shortString->Units();
}

// ---- Zero-terminated strings ----

void TkrNullStringVclFieldMapper::MapKarviDataToVcl(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source), TextLength(In(source), Units()), 0);
}
// Both sides end the text with a zero, so reading and writing are the same bounded copy. A text
// that fills all its units still gets its zero, so dest needs Units() + 1 bytes.
void TkrNullStringVclFieldMapper::MapVclDataToKarvi(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source), TextLength(In(source), Units()), 0);
}
void TkrNullStringVclFieldMapper::MapKarviDataToVclPadded(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source), TextLength(In(source), Units()), PadWidth());
}
// The blanks are dropped but no width is passed on, so the stored text ends directly after its
// last character that isn't a blank.
void TkrNullStringVclFieldMapper::MapVclDataToKarviPadded(const void* source, void* dest) const {
  PutPaddedText(Out(dest), In(source),
                WithoutTrailingBlanks(In(source), TextLength(In(source), Units())), 0);
}
void TkrNullStringVclFieldMapper::MapKarviDataToVclTranslate(const void* source, void* dest) const {
  if (!Translating()) return MapKarviDataToVcl(source, dest);
  TranslateToVcl(StorageCodePage(), In(source), TextLength(In(source), Units()), kNullStringWideMax,
                 Units(), Out(dest));
}
void TkrNullStringVclFieldMapper::MapVclDataToKarviTranslate(const void* source, void* dest) const {
  if (!Translating()) return MapVclDataToKarvi(source, dest);
  // The byte count returned by the translation is the position of the terminating zero. An empty
  // text returns 0 and puts the zero in the first byte; a full field puts it at dest[Units()].
  Out(dest)[TranslateToKarvi(*this, In(source), false, Out(dest), "MapVclDataToKarviTranslate")] =
      0;
}
void TkrNullStringVclFieldMapper::MapKarviDataToVclTranslatePadded(const void* source,
                                                                   void* dest) const {
  if (!Translating()) return MapKarviDataToVclPadded(source, dest);
  const int m = TranslateToVcl(StorageCodePage(), In(source), TextLength(In(source), Units()),
                               kNullStringWideMax, Units(), Out(dest));
  PutPaddedText(Out(dest), Out(dest), m, PadWidth());
}
void TkrNullStringVclFieldMapper::MapVclDataToKarviTranslatePadded(const void* source,
                                                                   void* dest) const {
  if (!Translating()) return MapVclDataToKarviPadded(source, dest);
  // As in the unpadded form, but trailing blanks are dropped before translation, so they don't
  // count against the field's units in the storage code page.
  Out(dest)[TranslateToKarvi(*this, In(source), true, Out(dest),
                             "MapVclDataToKarviTranslatePadded")] = 0;
}

// ---- Wide strings ----

namespace {

// n characters of UTF-16 text, blanks up to padWidth (when larger) and a zero character.
void PutPaddedWide(uint8_t* dest, const uint8_t* source, int n, int padWidth) {
  // n and padWidth count characters while dest counts bytes. With n = 1 and padWidth = 3, the
  // character goes to byte 0, blanks to bytes 2 and 4, and the zero to byte 6, so dest needs 2 *
  // (max(n, padWidth) + 1) bytes.
  for (int i = 0; i < n; ++i) rtl::PutU16(dest + 2 * i, rtl::GetU16(source + 2 * i));
  const int end = std::max(n, padWidth);
  for (int i = n; i < end; ++i) rtl::PutU16(dest + 2 * i, u' ');
  rtl::PutU16(dest + 2 * end, 0);
}

int WideWithoutTrailingBlanks(const uint8_t* p, int n) {
  while (n > 0 && rtl::GetU16(p + 2 * (n - 1)) == u' ') --n;
  // As with one-byte text, a text of blanks alone answers 0.
  return n;
}

}  // namespace

// Wide text is UTF-16 on both sides, so no code page is involved and Units() counts characters,
// not bytes.
void TkrWideStringVclFieldMapper::MapKarviDataToVcl(const void* source, void* dest) const {
  PutPaddedWide(Out(dest), In(source), WideLength(In(source), Units()), 0);
}
void TkrWideStringVclFieldMapper::MapVclDataToKarvi(const void* source, void* dest) const {
  PutPaddedWide(Out(dest), In(source), WideLength(In(source), Units()), 0);
}
void TkrWideStringVclFieldMapper::MapKarviDataToVclPadded(const void* source, void* dest) const {
  PutPaddedWide(Out(dest), In(source), WideLength(In(source), Units()), PadWidth());
}
// Drops the blanks that the padded reading adds, so that a value read and written back unchanged
// doesn't grow to the full width.
void TkrWideStringVclFieldMapper::MapVclDataToKarviPadded(const void* source, void* dest) const {
  PutPaddedWide(Out(dest), In(source),
                WideWithoutTrailingBlanks(In(source), WideLength(In(source), Units())), 0);
}

// ---- Unit start-up -----------------------------------------------------------------------

void krdbConversion_Initialize() {
  // Enters each class under the engine type it reports. A new mapper class must be added to this
  // list, or fields of its engine type come out as ftUnknown and without converters.
  for (TkrVclFieldMapperClass mapper : std::initializer_list<TkrVclFieldMapperClass>{
           TkrBooleanVclFieldMapper::StaticClassInfo(),
           TkrAnsiCharVclFieldMapper::StaticClassInfo(),
           TkrWideCharVclFieldMapper::StaticClassInfo(),
           TkrByte8VclFieldMapper::StaticClassInfo(),
           TkrWord16VclFieldMapper::StaticClassInfo(),
           TkrWord32VclFieldMapper::StaticClassInfo(),
           TkrInt8VclFieldMapper::StaticClassInfo(),
           TkrInt16VclFieldMapper::StaticClassInfo(),
           TkrInt32VclFieldMapper::StaticClassInfo(),
           TkrInt64VclFieldMapper::StaticClassInfo(),
           TkrAutoIncVclFieldMapper::StaticClassInfo(),
           TkrRecRevVclFieldMapper::StaticClassInfo(),
           TkrSingleVclFieldMapper::StaticClassInfo(),
           TkrDoubleVclFieldMapper::StaticClassInfo(),
           TkrExtendedVclFieldMapper::StaticClassInfo(),
           TkrCurrencyVclFieldMapper::StaticClassInfo(),
           TkrBcdVclFieldMapper::StaticClassInfo(),
           TkrDateVclFieldMapper::StaticClassInfo(),
           TkrTimeVclFieldMapper::StaticClassInfo(),
           TkrDateTimeVclFieldMapper::StaticClassInfo(),
           TkrIntervalVclFieldMapper::StaticClassInfo(),
           TkrBlobVclFieldMapper::StaticClassInfo(),
           TkrMemoVclFieldMapper::StaticClassInfo(),
           TkrWideMemoVclFieldMapper::StaticClassInfo(),
           TkrGraphicVclFieldMapper::StaticClassInfo(),
           TkrByteArrayVclFieldMapper::StaticClassInfo(),
           TkrShortStringVclFieldMapper::StaticClassInfo(),
           TkrNullStringVclFieldMapper::StaticClassInfo(),
           TkrWideStringVclFieldMapper::StaticClassInfo(),
           TkrGuidVclFieldMapper::StaticClassInfo(),
       })
    krRegisterVclFieldMapper(mapper);

  // This table serves the way from framework type to engine type and isn't the reverse of the list
  // above. Several binary types share the blob mapper, and both ftString and ftFixedChar use the
  // zero-terminated string, so a short string isn't chosen from a framework type here. The fixed
  // width of ftFixedChar is added later by CreateKarviField.
  const struct {
    vcl::TFieldType type;
    TkrVclFieldMapperClass mapper;
  } byVclType[] = {
      {vcl::ftBoolean, TkrBooleanVclFieldMapper::StaticClassInfo()},
      {vcl::ftWord, TkrWord16VclFieldMapper::StaticClassInfo()},
      {vcl::ftSmallint, TkrInt16VclFieldMapper::StaticClassInfo()},
      {vcl::ftInteger, TkrInt32VclFieldMapper::StaticClassInfo()},
      {vcl::ftLargeint, TkrInt64VclFieldMapper::StaticClassInfo()},
      {vcl::ftAutoInc, TkrAutoIncVclFieldMapper::StaticClassInfo()},
      {vcl::ftFloat, TkrDoubleVclFieldMapper::StaticClassInfo()},
      {vcl::ftCurrency, TkrCurrencyVclFieldMapper::StaticClassInfo()},
      {vcl::ftBCD, TkrBcdVclFieldMapper::StaticClassInfo()},
      {vcl::ftBlob, TkrBlobVclFieldMapper::StaticClassInfo()},
      {vcl::ftFmtMemo, TkrBlobVclFieldMapper::StaticClassInfo()},
      {vcl::ftParadoxOle, TkrBlobVclFieldMapper::StaticClassInfo()},
      {vcl::ftDBaseOle, TkrBlobVclFieldMapper::StaticClassInfo()},
      {vcl::ftTypedBinary, TkrBlobVclFieldMapper::StaticClassInfo()},
      {vcl::ftMemo, TkrMemoVclFieldMapper::StaticClassInfo()},
      {vcl::ftGraphic, TkrGraphicVclFieldMapper::StaticClassInfo()},
      {vcl::ftBytes, TkrByteArrayVclFieldMapper::StaticClassInfo()},
      {vcl::ftString, TkrNullStringVclFieldMapper::StaticClassInfo()},
      {vcl::ftFixedChar, TkrNullStringVclFieldMapper::StaticClassInfo()},
      {vcl::ftWideString, TkrWideStringVclFieldMapper::StaticClassInfo()},
      {vcl::ftGuid, TkrGuidVclFieldMapper::StaticClassInfo()},
      {vcl::ftDate, TkrDateVclFieldMapper::StaticClassInfo()},
      {vcl::ftTime, TkrTimeVclFieldMapper::StaticClassInfo()},
      {vcl::ftDateTime, TkrDateTimeVclFieldMapper::StaticClassInfo()},
  };
  for (const auto& entry : byVclType) krRegisterVclFieldMapperForVclType(entry.type, entry.mapper);
}

// After this, lookups find no mapper until krdbConversion_Initialize runs again. Mapper objects
// already made for fields are not held in these tables and are not freed here.
void krdbConversion_Finalize() {
  gkrVclFieldMappersByKarviType.fill(nullptr);
  gkrVclFieldMappersByVclType.fill(nullptr);
}

}  // namespace kr
