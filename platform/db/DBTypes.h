// The dataset framework's common types: field types, dataset states, data events, the
// database error and its raising routines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace vcl {

using rtl::TEnumSet;
using rtl::TEvent;

// ---- Field types ------------------------------------------------------------------------

enum TFieldType : uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd
};
inline constexpr int kFieldTypeCount = ftFMTBcd + 1;

// "Unknown", "String", "SmallInt", ... as the error texts show them.
const char* FieldTypeName(TFieldType type);

// Native buffer formats of the field values, as a dataset's GetFieldData and SetFieldData
// exchange them:
// - ftString, ftFixedChar, ftGuid: the characters and a terminating zero (Size + 1 bytes);
// - ftWideString: the UTF-16 code units and a terminating zero unit ((Size + 1) * 2 bytes);
// - ftSmallint int16, ftWord uint16, ftInteger and ftAutoInc int32, ftLargeint int64;
// - ftBoolean: a 16-bit Boolean (0 False, any other value True; True is written as -1);
// - ftFloat and ftCurrency: a double; ftBCD: the 34-byte TBcd (its value is a Currency);
// - ftDate: int32 days since 0000-12-31, ftTime: int32 milliseconds of the day, ftDateTime:
//   a double of milliseconds since 0000-12-31 0:00 (DataConvert turns them into TDateTime);
// - ftBytes: Size bytes; ftVariant: an rtl::Variant object, exchanged by assignment;
// - BLOB types: no buffer (the values go through the dataset's BLOB streams).

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TFieldAttribute : uint8_t { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TEnumSet<TFieldAttribute>;

enum TIndexOption : uint8_t {
  ixPrimary,
  ixUnique,
  ixDescending,
  ixCaseInsensitive,
  ixExpression,
  ixNonMaintained
};
using TIndexOptions = TEnumSet<TIndexOption>;

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// ---- Dataset states and events ----------------------------------------------------------

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};
using TDataSetStates = TEnumSet<TDataSetState>;
inline constexpr TDataSetStates dsEditModes{dsEdit, dsInsert, dsSetKey};
inline constexpr TDataSetStates dsWriteModes{dsEdit,   dsInsert,   dsSetKey,      dsCalcFields,
                                             dsFilter, dsNewValue, dsInternalCalc};

enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deReconcileError,
  deDisabledStateChange
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

enum TResyncModeFlag : uint8_t { rmExact, rmCenter };
using TResyncMode = TEnumSet<TResyncModeFlag>;

enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = TEnumSet<TLocateOption>;

enum TFilterOption : uint8_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = TEnumSet<TFilterOption>;

// A record buffer: a block of the size the dataset's AllocRecordBuffer gives.
using TRecordBuffer = uint8_t*;
// A bookmark as the dataset keeps it in a record buffer (BookmarkSize bytes); null is none.
using TBookmark = const uint8_t*;
// A bookmark held by a caller: its BookmarkSize bytes; empty is none.
using TBookmarkStr = std::string;
inline TBookmark BookmarkOf(const TBookmarkStr& b) {
  return b.empty() ? nullptr : reinterpret_cast<TBookmark>(b.data());
}

// ---- Errors -----------------------------------------------------------------------------

using DatabaseErrorBase = rtl::Exception;
RTL_DECLARE_EXCEPTION(EDatabaseError, DatabaseErrorBase);

// An error met while applying an update: the message, the context it happened in, its error
// code, the code of the error before it (0 for none) and the exception it came from.
class EUpdateError : public EDatabaseError {
  RTL_EXCEPTION_BODY(EUpdateError, EDatabaseError)
 public:
  EUpdateError(std::string message, std::string context, int errorCode, int previousError,
               std::shared_ptr<const rtl::Exception> original)
      : EDatabaseError(std::move(message)),
        context_(std::move(context)),
        errorCode_(errorCode),
        previousError_(previousError),
        original_(std::move(original)) {}
  const std::string& Context() const { return context_; }
  int ErrorCode() const { return errorCode_; }
  int PreviousError() const { return previousError_; }
  const rtl::Exception* OriginalException() const { return original_.get(); }

 private:
  std::string context_;
  int errorCode_ = 0;
  int previousError_ = 0;
  std::shared_ptr<const rtl::Exception> original_;
};

// Raises EDatabaseError with the message, preceded by the component's name and ": " when
// a component with a name is given.
[[noreturn]] void DatabaseError(std::string_view message,
                                const rtl::TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view format, rtl::ArrayOfConst args,
                                   const rtl::TComponent* component = nullptr);

// The next name of a list separated by ';' (blanks around it trimmed), from the 1-based
// position pos, which moves past the separator.
std::string ExtractFieldName(std::string_view fields, int& pos);

}  // namespace vcl
