/*
 * Holds the constant tables that turn a field type into text and that decide which types may share
 * a column. The name tables are arrays indexed by the type's ordinal, and the accessors at the end
 * read them through Index, which asserts the ordinal first. The two type-meeting tables are
 * computed at compile time by BuildTypeTables, which fills a default for each pair and then
 * overwrites the compatible ones from short lists. Nothing here changes at run time. The ordinal
 * is the only link between the arrays, so a change to TkrFieldType must be carried into each name
 * array at the same position.
 */
#include "engine/foundation/krllFieldTypes.h"

#include <initializer_list>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

// The order must follow TkrFieldType, since krFieldTypeFromName returns the position it finds as
// the type. The array size catches surplus entries only: a forgotten name would still compile,
// shift the names after it by one and leave an empty one at the end.
const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeNames = {
    "krtBoolean",    "krtChar",        "krtWideChar",  "krtByte",        "krtWord16",
    "krtWord32",     "krtInt8",        "krtInt16",     "krtInt32",       "krtInt64",
    "krtAutoInc",    "krtSingle",      "krtDouble",    "krtExtended",    "krtCurrency",
    "krtDate",       "krtTime",        "krtDateTime",  "krtInterval",    "krtBlob",
    "krtBlobMemo",   "krtBlobGraphic", "krtByteArray", "krtShortString", "krtNullString",
    "krtWideString", "krtRecRev",      "krtGuid",      "krtBCD",         "krtBlobWideMemo",
    "krtFmtBCD",
};

// Differs from gkrFieldTypeNames only in the letter case of BLOB and GUID, so krFieldTypeFromName,
// which ignores case, reads these spellings too.
const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeIdentifiers = {
    "krtBoolean",    "krtChar",        "krtWideChar",  "krtByte",        "krtWord16",
    "krtWord32",     "krtInt8",        "krtInt16",     "krtInt32",       "krtInt64",
    "krtAutoInc",    "krtSingle",      "krtDouble",    "krtExtended",    "krtCurrency",
    "krtDate",       "krtTime",        "krtDateTime",  "krtInterval",    "krtBLOB",
    "krtBLOBMemo",   "krtBLOBGraphic", "krtByteArray", "krtShortString", "krtNullString",
    "krtWideString", "krtRecRev",      "krtGUID",      "krtBCD",         "krtBLOBWideMemo",
    "krtFmtBCD",
};

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeDisplayNames = {
    "Boolean",       "Char",       "Wide Char", "Byte",         "Word16",     "Word32",
    "Int8",          "Int16",      "Int32",     "Int64",        "AutoInc",    "Single",
    "Double",        "Extended",   "Currency",  "Date",         "Time",       "DateTime",
    "Interval",      "BLOB",       "BLOB Memo", "BLOB Graphic", "Byte Array", "ShortString",
    "NullString",    "WideString", "RecRev",    "GUID",         "BCD",        "BLOB Wide Memo",
    "Formatted BCD",
};

// krtInterval has an empty name, and krtBCD and krtFmtBCD share DECIMAL, so a SQL name cannot
// always be mapped back to one type.
const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlNames = {
    "BOOLEAN",
    "SINGLECHAR",
    "NSINGLECHAR",
    "BYTE",
    "WORD",
    "DWORD",
    "SHORTINT",
    "SMALLINT",
    "INTEGER",
    "BIGINT",
    "AUTOINC",
    "FLOAT",
    "DOUBLE PRECISION",
    "EXTENDED",
    "MONEY",
    "DATE",
    "TIME",
    "TIMESTAMP",
    "",
    "BINARY LARGE OBJECT",
    "CHARACTER LARGE OBJECT",
    "IMAGE",
    "BYTEARRAY",
    "SHORTSTRING",
    "CHARACTER",
    "NATIONAL CHARACTER",
    "RECREV",
    "GUID",
    "DECIMAL",
    "NATIONAL CHARACTER LARGE OBJECT",
    "DECIMAL",
};

// Repeats the table above except for krtNullString and krtWideString, which gain VARYING. Keeping
// all the entries lets krFieldTypeSqlName use one index for both tables.
const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlVaryingNames = {
    "BOOLEAN",
    "SINGLECHAR",
    "NSINGLECHAR",
    "BYTE",
    "WORD",
    "DWORD",
    "SHORTINT",
    "SMALLINT",
    "INTEGER",
    "BIGINT",
    "AUTOINC",
    "FLOAT",
    "DOUBLE PRECISION",
    "EXTENDED",
    "MONEY",
    "DATE",
    "TIME",
    "TIMESTAMP",
    "",
    "BINARY LARGE OBJECT",
    "CHARACTER LARGE OBJECT",
    "IMAGE",
    "BYTEARRAY",
    "SHORTSTRING",
    "CHARACTER VARYING",
    "NATIONAL CHARACTER VARYING",
    "RECREV",
    "GUID",
    "DECIMAL",
    "NATIONAL CHARACTER LARGE OBJECT",
    "DECIMAL",
};

const std::array<std::string_view, 3> gkrLockRequestTypeTexts = {"record lock", "read lock",
                                                                 "write lock"};

// "unknown" takes place 0, so the text of a TkrLockRequestType stands one place after its ordinal:
// lrtReadLock is 1 and its text is at 2.
const std::array<std::string_view, 5> gkrLockConflictKindTexts = {
    "unknown", "record lock", "read lock", "write lock", "transaction"};

const std::array<std::string_view, 5> gkrSqlParamTypeTexts = {"", "IN", "OUT", "INOUT", "RESULT"};

// ---- Types that meet in one column ------------------------------------------------------

namespace {

// Marks a pair of text types that is not compatible.
constexpr auto kNone = static_cast<TkrFieldType>(0xFF);

// Rows: the type so far; columns: the type that joins it, in the order of the row list.
constexpr TkrFieldType kNumbers[15] = {krtByte,     krtWord16,   krtWord32,  krtInt8,   krtInt16,
                                       krtInt32,    krtInt64,    krtAutoInc, krtSingle, krtDouble,
                                       krtExtended, krtCurrency, krtRecRev,  krtBCD,    krtFmtBCD};
// Row i and column i both stand for kNumbers[i], so a reordering of that list must be repeated
// here in both directions. The table is not symmetric: Byte joined by Int8 gives Int16, while Int8
// joined by Byte gives Int32. A RecRev that joins gives RecRev in every row, but a column that
// began as RecRev keeps that type only when another RecRev joins.
constexpr TkrFieldType kNumbersCombined[15][15] = {
    {krtWord16, krtWord16, krtWord32, krtInt16, krtInt16, krtInt32, krtInt64, krtWord32, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtWord16, krtWord16, krtWord32, krtInt32, krtInt32, krtInt32, krtInt64, krtWord32, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtWord32, krtWord32, krtWord32, krtInt64, krtInt64, krtInt64, krtInt64, krtWord32, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtInt32, krtInt32, krtInt64, krtInt8, krtInt16, krtInt32, krtInt64, krtInt64, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtInt32, krtInt32, krtInt64, krtInt16, krtInt16, krtInt32, krtInt64, krtInt64, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtInt32, krtInt32, krtInt64, krtInt32, krtInt32, krtInt32, krtInt64, krtInt64, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtDouble,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtWord32, krtWord32, krtWord32, krtInt64, krtInt64, krtInt64, krtInt64, krtWord32, krtDouble,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtSingle, krtSingle, krtSingle, krtSingle, krtSingle, krtSingle, krtSingle, krtSingle,
     krtSingle, krtDouble, krtExtended, krtCurrency, krtRecRev, krtDouble, krtDouble},
    {krtDouble, krtDouble, krtDouble, krtDouble, krtDouble, krtDouble, krtDouble, krtDouble,
     krtDouble, krtDouble, krtExtended, krtCurrency, krtRecRev, krtDouble, krtDouble},
    {krtExtended, krtExtended, krtExtended, krtExtended, krtExtended, krtExtended, krtExtended,
     krtExtended, krtExtended, krtExtended, krtExtended, krtCurrency, krtRecRev, krtExtended,
     krtExtended},
    {krtCurrency, krtCurrency, krtCurrency, krtCurrency, krtCurrency, krtCurrency, krtCurrency,
     krtCurrency, krtCurrency, krtCurrency, krtCurrency, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtWord32, krtWord32, krtWord32, krtInt64, krtInt64, krtInt64, krtInt64, krtInt64, krtSingle,
     krtDouble, krtExtended, krtCurrency, krtRecRev, krtBCD, krtFmtBCD},
    {krtBCD, krtBCD, krtBCD, krtBCD, krtBCD, krtBCD, krtBCD, krtBCD, krtDouble, krtDouble,
     krtExtended, krtBCD, krtRecRev, krtBCD, krtFmtBCD},
    {krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD,
     krtFmtBCD, krtFmtBCD, krtFmtBCD, krtFmtBCD, krtRecRev, krtFmtBCD, krtFmtBCD},
};
constexpr TkrFieldType kTexts[7] = {krtChar,       krtWideChar,   krtBlobMemo,    krtShortString,
                                    krtNullString, krtWideString, krtBlobWideMemo};
// Indexed by kTexts in both directions. Only the WideChar row holds kNone: a column that began as
// WideChar takes nothing but WideChar, while WideChar may join each of the other text types.
constexpr TkrFieldType kTextsCombined[7][7] = {
    {krtChar, krtWideChar, krtBlobMemo, krtShortString, krtNullString, krtWideString,
     krtBlobWideMemo},
    {kNone, krtWideChar, kNone, kNone, kNone, kNone, kNone},
    {krtBlobMemo, krtBlobMemo, krtBlobMemo, krtBlobMemo, krtBlobMemo, krtBlobMemo, krtBlobWideMemo},
    {krtShortString, krtShortString, krtBlobMemo, krtShortString, krtNullString, krtWideString,
     krtBlobWideMemo},
    {krtNullString, krtNullString, krtBlobMemo, krtNullString, krtNullString, krtWideString,
     krtBlobWideMemo},
    {krtWideString, krtWideString, krtBlobWideMemo, krtWideString, krtWideString, krtWideString,
     krtBlobWideMemo},
    {krtBlobWideMemo, krtBlobWideMemo, krtBlobWideMemo, krtBlobWideMemo, krtBlobWideMemo,
     krtBlobWideMemo, krtBlobWideMemo},
};

// Both tables sit in one struct so that a single compile-time pass can fill them together. The
// initializers start each pair as not compatible.
struct TTypeTables {
  TkrFieldTypeTable combined{};
  TkrFieldTypeFlags compatible{};
};

// Works in two steps whose order matters: the defaults cover the whole table first, then the calls
// of meet overwrite the compatible pairs. Run the other way round, the defaults would erase the
// combined types.
constexpr TTypeTables BuildTypeTables() {
  TTypeTables t;
  // Default for pairs that do not meet: Date with Char holds Date, Date with BlobWideMemo holds
  // BlobWideMemo.
  for (int a = 0; a < krFieldTypeCount; ++a)
    for (int b = 0; b < krFieldTypeCount; ++b)
      t.combined[a][b] = a == krtBlobWideMemo || b == krtBlobWideMemo
                             ? krtBlobWideMemo
                             : static_cast<TkrFieldType>(a);
  // Sets the type and the flag together so the two tables cannot disagree. It writes one direction
  // only; a pair that meets both ways needs a second call with the types swapped.
  auto meet = [&t](TkrFieldType a, TkrFieldType b, TkrFieldType type) {
    t.combined[a][b] = type;
    t.compatible[a][b] = true;
  };
  for (TkrFieldType x : {krtBoolean, krtDate, krtTime, krtDateTime, krtByteArray, krtGuid})
    meet(x, x, x);
  // Meant for one direction: DateTime joining an Interval gives Interval, while Interval joining a
  // DateTime stays incompatible and keeps the default, DateTime.
  meet(krtInterval, krtDateTime, krtInterval);
  meet(krtInterval, krtInterval, krtInterval);
  meet(krtBlob, krtBlob, krtBlob);
  meet(krtBlob, krtBlobGraphic, krtBlobGraphic);
  meet(krtBlobGraphic, krtBlob, krtBlobGraphic);
  meet(krtBlobGraphic, krtBlobGraphic, krtBlobGraphic);
  for (int i = 0; i < 15; ++i)
    for (int j = 0; j < 15; ++j) meet(kNumbers[i], kNumbers[j], kNumbersCombined[i][j]);
  // Skipping kNone leaves the defaults in place, so the marker never reaches the public table:
  // WideChar with Char still holds WideChar, flagged as not compatible.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if (kTextsCombined[i][j] != kNone) meet(kTexts[i], kTexts[j], kTextsCombined[i][j]);
  return t;
}

// Being constexpr, the build runs in the compiler, where an index outside the tables is an error
// rather than a stray write.
constexpr TTypeTables kTypeTables = BuildTypeTables();

}  // namespace

// Copied from a compile-time constant, so the public tables are ready before the start-up code of
// other units runs.
const TkrFieldTypeTable krFieldTypeCombined = kTypeTables.combined;
const TkrFieldTypeFlags krFieldTypeCompatible = kTypeTables.compatible;

namespace {

// TkrFieldType is a byte and can carry values up to 255, for instance from a cast, while the
// tables end at 30. The name accessors go through here before they touch an array.
size_t Index(TkrFieldType type) {
  RTL_ASSERT("krllFieldTypes", krIsValidFieldType(type));
  return type;
}

}  // namespace

std::string krFieldTypeName(TkrFieldType type) {
  return std::string(gkrFieldTypeNames[Index(type)]);
}

std::string krFieldTypeDisplayName(TkrFieldType type) {
  return std::string(gkrFieldTypeDisplayNames[Index(type)]);
}

std::string krFieldTypeSqlName(TkrFieldType type, bool varying) {
  size_t i = Index(type);
  return std::string(varying ? gkrFieldTypeSqlVaryingNames[i] : gkrFieldTypeSqlNames[i]);
}

// Scans in ordinal order and returns the first match; "KRTBLOB" is found at 19, which is krtBlob.
// When nothing matches, type keeps the value the caller gave it.
bool krFieldTypeFromName(std::string_view name, TkrFieldType& type) {
  for (size_t i = 0; i < gkrFieldTypeNames.size(); ++i)
    if (rtl::SameText(name, gkrFieldTypeNames[i])) {
      type = static_cast<TkrFieldType>(i);
      return true;
    }
  return false;
}

}  // namespace kr
