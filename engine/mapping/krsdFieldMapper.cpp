/*
 * Fills the field-mapper registry with the classes for scalar, character, date/time, GUID, text
 * and byte-array sources. Lists of target types are crossed with source types, and each resulting
 * pair is appended to its registry cell. A flag makes repeated start-up calls harmless. No pair is
 * registered twice in one run, so the order of the calls does not affect which mapper is found.
 */
#include "engine/mapping/krsdFieldMapper.h"

#include <initializer_list>

namespace kr {

namespace {

// Needed because krRegisterFieldMapper appends without looking for duplicates; a second run would
// put each class into its cells again.
bool gRegistered = false;

// The targets of every numeric and character source, in the order they are registered.
constexpr TkrFieldType kScalarTargets[] = {
    krtBoolean, krtInt8,      krtInt16,  krtInt32,    krtInt64,      krtByte,        krtWord16,
    krtWord32,  krtAutoInc,   krtRecRev, krtSingle,   krtDouble,     krtExtended,    krtCurrency,
    krtBCD,     krtByteArray, krtChar,   krtWideChar, krtNullString, krtShortString, krtWideString,
};
// Date, time and date-time convert among themselves, into bytes and into texts, but not into
// numbers.
constexpr TkrFieldType kTemporalTargets[] = {
    krtDate, krtTime, krtDateTime, krtByteArray, krtShortString, krtNullString, krtWideString};
constexpr TkrFieldType kGuidTargets[] = {krtGuid, krtByteArray, krtShortString, krtNullString,
                                         krtWideString};
// The value targets of the text sources: numeric, character, bytes, date/time and GUID.
constexpr TkrFieldType kTextValueTargets[] = {
    krtBoolean,  krtByte,      krtWord16, krtWord32, krtInt8,     krtInt16,    krtInt32, krtInt64,
    krtAutoInc,  krtRecRev,    krtSingle, krtDouble, krtExtended, krtCurrency, krtBCD,   krtChar,
    krtWideChar, krtByteArray, krtDate,   krtTime,   krtDateTime, krtGuid,
};
// Narrower than the way in: numbers, characters and date/time values can become a byte array, but
// a byte array cannot become one of them directly.
constexpr TkrFieldType kByteArrayTargets[] = {krtByteArray, krtGuid, krtShortString, krtNullString,
                                              krtWideString};

// Taking the array by reference lets N follow the list, so a type added to a list is registered
// without changing a count.
template <size_t N>
void RegisterAll(TkrFieldMapperClass cls, TkrFieldType source, const TkrFieldType (&targets)[N]) {
  for (TkrFieldType target : targets) krRegisterFieldMapper(cls, source, target);
}

}  // namespace

// The cells add up as 17 scalar and character sources times 21 targets = 357, 3 date/time sources
// times 7 = 21, GUID 5, 3 text sources times 25 (3 texts and 22 values) = 75, and byte array 5,
// together 463. A type added to a list changes this total.
void krsdFieldMapper_Initialize() {
  if (gRegistered) return;
  gRegistered = true;
  RegisterAll(TkrBooleanMapper::StaticClassInfo(), krtBoolean, kScalarTargets);
  RegisterAll(TkrInt8Mapper::StaticClassInfo(), krtInt8, kScalarTargets);
  RegisterAll(TkrInt16Mapper::StaticClassInfo(), krtInt16, kScalarTargets);
  RegisterAll(TkrInt32Mapper::StaticClassInfo(), krtInt32, kScalarTargets);
  RegisterAll(TkrInt64Mapper::StaticClassInfo(), krtInt64, kScalarTargets);
  RegisterAll(TkrByte8Mapper::StaticClassInfo(), krtByte, kScalarTargets);
  RegisterAll(TkrWord16Mapper::StaticClassInfo(), krtWord16, kScalarTargets);
  // Three source types share one class, which is registered under each because a cell is looked up
  // by the exact type.
  for (TkrFieldType source : {krtWord32, krtAutoInc, krtRecRev})
    RegisterAll(TkrWord32Mapper::StaticClassInfo(), source, kScalarTargets);
  RegisterAll(TkrSingleMapper::StaticClassInfo(), krtSingle, kScalarTargets);
  RegisterAll(TkrDoubleMapper::StaticClassInfo(), krtDouble, kScalarTargets);
  RegisterAll(TkrExtendedMapper::StaticClassInfo(), krtExtended, kScalarTargets);
  RegisterAll(TkrCurrencyMapper::StaticClassInfo(), krtCurrency, kScalarTargets);
  // BCD sources are served by the currency class, just as the character mappers write both targets
  // with the same routine.
  RegisterAll(TkrCurrencyMapper::StaticClassInfo(), krtBCD, kScalarTargets);
  RegisterAll(TkrCharMapper::StaticClassInfo(), krtChar, kScalarTargets);
  RegisterAll(TkrWideCharMapper::StaticClassInfo(), krtWideChar, kScalarTargets);

  RegisterAll(TkrDateMapper::StaticClassInfo(), krtDate, kTemporalTargets);
  RegisterAll(TkrTimeMapper::StaticClassInfo(), krtTime, kTemporalTargets);
  RegisterAll(TkrDateTimeMapper::StaticClassInfo(), krtDateTime, kTemporalTargets);
  RegisterAll(TkrGuidMapper::StaticClassInfo(), krtGuid, kGuidTargets);

  // Pairs of two text types have classes of their own and are registered one by one;
  // kTextValueTargets holds no text type, so the list calls never add to these cells.
  krRegisterFieldMapper(TkrShortStringToShortStringMapper::StaticClassInfo(), krtShortString,
                        krtShortString);
  krRegisterFieldMapper(TkrShortStringToNullStringMapper::StaticClassInfo(), krtShortString,
                        krtNullString);
  krRegisterFieldMapper(TkrAnsiStringToWideStringMapper::StaticClassInfo(), krtShortString,
                        krtWideString);
  RegisterAll(TkrShortStringMapper::StaticClassInfo(), krtShortString, kTextValueTargets);
  krRegisterFieldMapper(TkrNullStringToShortStringMapper::StaticClassInfo(), krtNullString,
                        krtShortString);
  krRegisterFieldMapper(TkrNullStringToNullStringMapper::StaticClassInfo(), krtNullString,
                        krtNullString);
  krRegisterFieldMapper(TkrAnsiStringToWideStringMapper::StaticClassInfo(), krtNullString,
                        krtWideString);
  RegisterAll(TkrNullStringMapper::StaticClassInfo(), krtNullString, kTextValueTargets);
  krRegisterFieldMapper(TkrWideStringToAnsiStringMapper::StaticClassInfo(), krtWideString,
                        krtShortString);
  krRegisterFieldMapper(TkrWideStringToAnsiStringMapper::StaticClassInfo(), krtWideString,
                        krtNullString);
  krRegisterFieldMapper(TkrWideStringToWideStringMapper::StaticClassInfo(), krtWideString,
                        krtWideString);
  RegisterAll(TkrWideStringMapper::StaticClassInfo(), krtWideString, kTextValueTargets);

  RegisterAll(TkrByteArrayMapper::StaticClassInfo(), krtByteArray, kByteArrayTargets);
}

// Only the flag is reset. Starting again without krsdFieldMapperBase_Finalize in between would
// append every class a second time.
void krsdFieldMapper_Finalize() {
  gRegistered = false;
}

}  // namespace kr
