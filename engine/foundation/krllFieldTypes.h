// The engine's field types with their stored, display and SQL names, and the small
// enumerations and name tables shared by the lock manager, batch reads and SQL parameters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Types.h"

namespace kr {

// ---- Field types -------------------------------------------------------------------------

// One byte; the ordinal indexes every per-type table of the engine.
enum TkrFieldType : uint8_t {
  krtBoolean,
  krtChar,
  krtWideChar,
  krtByte,
  krtWord16,
  krtWord32,
  krtInt8,
  krtInt16,
  krtInt32,
  krtInt64,
  krtAutoInc,
  krtSingle,
  krtDouble,
  krtExtended,
  krtCurrency,
  krtDate,
  krtTime,
  krtDateTime,
  krtInterval,
  krtBlob,
  krtBlobMemo,
  krtBlobGraphic,
  krtByteArray,
  krtShortString,
  krtNullString,
  krtWideString,
  krtRecRev,
  krtGuid,
  krtBCD,
  krtBlobWideMemo,
  krtFmtBCD,
};

constexpr TkrFieldType krtFirstFieldType = krtBoolean;
constexpr TkrFieldType krtLastFieldType = krtFmtBCD;
constexpr int krFieldTypeCount = krtLastFieldType + 1;

// The name tables, indexed by ordinal.
// Stored names: the enumeration's own names, written to and read from the dictionary.
extern const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeNames;
// The identifier spelling of the engine's name table ("krtBLOB", "krtGUID" ...).
extern const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeIdentifiers;
extern const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeDisplayNames;
extern const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlNames;
// The varying form of the SQL name where the SQL language has one.
extern const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlVaryingNames;

// True for an ordinal inside the enumeration.
constexpr bool krIsValidFieldType(int ordinal) {
  return ordinal >= krtFirstFieldType && ordinal <= krtLastFieldType;
}

// The accessors below treat an ordinal outside the enumeration as a programming error.
std::string krFieldTypeName(TkrFieldType type);  // the stored name, e.g. "krtBlob"
std::string krFieldTypeDisplayName(TkrFieldType type);
std::string krFieldTypeSqlName(TkrFieldType type, bool varying = false);
// Reads a stored name back, ignoring case; False when no type has that name.
bool krFieldTypeFromName(std::string_view name, TkrFieldType& type);

// The BLOB types: Blob, BlobMemo, BlobGraphic and BlobWideMemo.
constexpr bool krIsBlobFieldType(TkrFieldType type) {
  return type == krtBlob || type == krtBlobMemo || type == krtBlobGraphic ||
         type == krtBlobWideMemo;
}

// ---- Types that meet in one column ------------------------------------------------------

// Indexed [type so far][type that joins it], as a union column or the branches of a CASE
// meet. krFieldTypeCompatible is True exactly for these pairs: Boolean with Boolean; each
// of Char, BlobMemo, ShortString, NullString, WideString and BlobWideMemo with each of
// those and WideChar; WideChar with WideChar only; each number type (Byte to Currency,
// RecRev, BCD, FmtBCD) with each; Date, Time, DateTime, ByteArray and Guid with themselves;
// Interval with DateTime and Interval; Blob and BlobGraphic with Blob and BlobGraphic.
// krFieldTypeCombined gives the type of the column for each of those pairs (it is not
// symmetric: BlobMemo then WideString gives BlobMemo, WideString then BlobMemo gives
// BlobWideMemo). Pairs that are not compatible hold the type so far, or BlobWideMemo when
// either type is one; callers check compatibility first.
using TkrFieldTypeTable = std::array<std::array<TkrFieldType, krFieldTypeCount>, krFieldTypeCount>;
using TkrFieldTypeFlags = std::array<std::array<bool, krFieldTypeCount>, krFieldTypeCount>;
extern const TkrFieldTypeTable krFieldTypeCombined;
extern const TkrFieldTypeFlags krFieldTypeCompatible;

// ---- Lock vocabulary ---------------------------------------------------------------------

enum TkrLockRequestType : uint8_t { lrtRecordLock, lrtReadLock, lrtWriteLock };
// "record lock", "read lock", "write lock".
extern const std::array<std::string_view, 3> gkrLockRequestTypeTexts;

enum TkrLockResult : uint8_t {
  lrGrantedNew,
  lrGrantedExisting,
  lrConflictUnknown,
  lrConflictCursorWriteLock,
  lrConflictCursorReadLockSingle,
  lrConflictCursorReadLockMultiple,
  lrConflictCursorRecordLockSingle,
  lrConflictCursorRecordLockMultiple,
  lrConflictTransaction,
};

// The kinds of a conflicting lock by ordinal: "unknown", "record lock", "read lock",
// "write lock", "transaction".
extern const std::array<std::string_view, 5> gkrLockConflictKindTexts;

// ---- Batch reads -------------------------------------------------------------------------

enum TkrRecordGetBatchExOption : uint8_t { gboBlobs, gboBookmarks, gboBackwards };
// A set of options: bit (1 << option).
using TkrRecordGetBatchExOptions = uint8_t;
constexpr TkrRecordGetBatchExOptions krBatchOption(TkrRecordGetBatchExOption option) {
  return static_cast<TkrRecordGetBatchExOptions>(1u << option);
}
constexpr bool krHasBatchOption(TkrRecordGetBatchExOptions set, TkrRecordGetBatchExOption option) {
  return (set & krBatchOption(option)) != 0;
}

// ---- SQL parameters ----------------------------------------------------------------------

// ParamType: 0 not set, 1 input, 2 output, 3 input and output, 4 result.
constexpr uint8_t krSqlParamUnknown = 0;
constexpr uint8_t krSqlParamIn = 1;
constexpr uint8_t krSqlParamOut = 2;
constexpr uint8_t krSqlParamInOut = 3;
constexpr uint8_t krSqlParamResult = 4;
// "", "IN", "OUT", "INOUT", "RESULT".
extern const std::array<std::string_view, 5> gkrSqlParamTypeTexts;

// One parameter of a statement. Data holds the value in the native form of DataType;
// it is empty for Null.
struct TkrSqlParamDesc {
  std::string ParamName;
  uint8_t ParamType = krSqlParamUnknown;
  TkrFieldType DataType = krtBoolean;
  rtl::TBytes Data;
};
// The parameters in statement order.
using TkrSqlParamList = std::vector<TkrSqlParamDesc>;

// ---- Files -------------------------------------------------------------------------------

// The extension of journal files.
inline constexpr std::string_view krJournalFileExtension = "k$2";

}  // namespace kr
