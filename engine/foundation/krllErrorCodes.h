// The engine's error codes by name: one name for every code of the standard text table
// (krErrorCodeText in krllExceptions.cpp), in the order of the codes. Code that raises,
// answers or checks a code uses its name from here; no unit declares a copy of a code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kr {

// X(name, code) for every code of the table.
// clang-format off
#define KR_ERROR_CODES(X) \
  X(krErrReentered, 8455) \
  X(krErrBof, 8705) \
  X(krErrEof, 8706) \
  X(krErrRecordDeleted, 8708) \
  X(krErrNoCurrentRecord, 8709) \
  X(krErrRecordNotFound, 8710) \
  X(krErrEndOfBlob, 8711) \
  X(krErrObjectNotFound, 8712) \
  X(krErrCorruptHeader, 8961) \
  X(krErrCorruptBlock, 8962) \
  X(krErrCorruptIndex, 8965) \
  X(krErrReadFailure, 9217) \
  X(krErrWriteFailure, 9218) \
  X(krErrCannotAccessFile, 9221) \
  X(krErrOutOfMemory, 9473) \
  X(krErrTableFull, 9479) \
  X(krErrTooManyClients, 9486) \
  X(krErrTooManyIndexes, 9487) \
  X(krErrKeyViolation, 9729) \
  X(krErrMinimumValidity, 9730) \
  X(krErrMaximumValidity, 9731) \
  X(krErrRequiredField, 9732) \
  X(krErrMasterRecordMissing, 9733) \
  X(krErrMasterHasDetails, 9734) \
  X(krErrFieldIsBlank, 9740) \
  X(krErrExpressionValidity, 9751) \
  X(krErrBcdOverflow, 9985) \
  X(krErrInvalidParameter, 9986) \
  X(krErrInvalidHandle, 9990) \
  X(krErrCannotOpenFile, 9992) \
  X(krErrIndexDoesNotExist, 9997) \
  X(krErrBlobInvalidOffset, 9998) \
  X(krErrInvalidDescriptorNumber, 9999) \
  X(krErrInvalidFieldType, 10000) \
  X(krErrInvalidFieldDescriptor, 10001) \
  X(krErrInvalidFieldTransformation, 10002) \
  X(krErrInvalidRecordStructure, 10003) \
  X(krErrInvalidDescriptor, 10004) \
  X(krErrInvalidIndexArray, 10005) \
  X(krErrNameNotUnique, 10009) \
  X(krErrUnknownDatabase, 10014) \
  X(krErrInvalidPassword, 10015) \
  X(krErrFolderMissing, 10018) \
  X(krErrTranslateOutOfBounds, 10019) \
  X(krErrCursorTableMismatch, 10020) \
  X(krErrBookmarksDoNotMatch, 10021) \
  X(krErrInvalidIndexName, 10022) \
  X(krErrInvalidIndexDescriptor, 10023) \
  X(krErrTableDoesNotExist, 10024) \
  X(krErrIndexExists, 10027) \
  X(krErrBlobInvalidLength, 10029) \
  X(krErrBlobInvalidNumber, 10030) \
  X(krErrTableIsOpen, 10031) \
  X(krErrUnknownUser, 10036) \
  X(krErrInvalidFieldName, 10038) \
  X(krErrInvalidTableName, 10039) \
  X(krErrInvalidFileExtension, 10042) \
  X(krErrInvalidLanguageDriver, 10043) \
  X(krErrInvalidFilterHandle, 10050) \
  X(krErrInvalidFilter, 10051) \
  X(krErrInvalidAliasName, 10067) \
  X(krErrInvalidName, 10068) \
  X(krErrRecordLocked, 10241) \
  X(krErrFileLocked, 10245) \
  X(krErrLockTimeout, 10249) \
  X(krErrNoExclusiveAccess, 10253) \
  X(krErrConflictingLock, 10254) \
  X(krErrDeadlockDetected, 10255) \
  X(krErrTransactionActive, 10256) \
  X(krErrNoTransaction, 10257) \
  X(krErrRecordLockFailed, 10258) \
  X(krErrRecordChanged, 10259) \
  X(krErrRecordMoved, 10260) \
  X(krErrInsufficientRights, 10498) \
  X(krErrReadOnlyDatabase, 10501) \
  X(krErrReadOnlyField, 10502) \
  X(krErrEncryptionNotSupported, 10503) \
  X(krErrNotABlob, 10753) \
  X(krErrNotApplicable, 10756) \
  X(krErrTableNotIndexed, 10757) \
  X(krErrDifferentSessions, 10760) \
  X(krErrReadOnlyTable, 10763) \
  X(krErrNoAssociatedIndex, 10764) \
  X(krErrOSError, 11047) \
  X(krErrNoServerEngine, 11114) \
  X(krErrConnectionLost, 11276) \
  X(krErrCannotConnect, 11278) \
  X(krErrBlobGeneral, 11896) \
  X(krErrIncompatibleVersion, 12039) \
  X(krErrHigherTableLevel, 12040) \
  X(krErrCapabilityNotSupported, 12289) \
  X(krErrBlobModified, 13058) \
  X(krErrTableExists, 13060) \
  X(krErrTaskAborted, 13062) \
  X(krErrBaseFileInvalid, 15360) \
  X(krErrCloseFile, 15363) \
  X(krErrCopyFile, 15392) \
  X(krErrDeleteFile, 15393) \
  X(krErrRenameFile, 15394) \
  X(krErrInvalidBlockNumber, 15409) \
  X(krErrInvalidRefNr, 15412) \
  X(krErrNotDataBlock, 15413) \
  X(krErrNoHeaderFormats, 15414) \
  X(krErrNewerVersion, 15415) \
  X(krErrNotHeapBlock, 15416) \
  X(krErrNotStreamBlock, 15421) \
  X(krErrIndexBlockInvalid, 15424) \
  X(krErrIndexNumberOutOfRange, 15425) \
  X(krErrFileBlobOpen, 15440) \
  X(krErrFileBlobRead, 15441) \
  X(krErrFileBlobClose, 15442) \
  X(krErrCorruptTransaction, 15443) \
  X(krErrFilterTimeout, 15444) \
  X(krErrTimeout, 15461) \
  X(krErrSessionNotConnected, 15465) \
  X(krErrIncompatibleCursors, 15488) \
  X(krErrSameTable, 15489) \
  X(krErrBlobTooLarge, 15490) \
  X(krErrIncompatibleSubEngine, 15491) \
  X(krErrInvalidSegment, 15492) \
  X(krErrSegmentDeleted, 15493) \
  X(krErrKeyTooLarge, 15494) \
  X(krErrRecordTooLarge, 15495) \
  X(krErrTempStorageInvalidBlock, 15496) \
  X(krErrTempStorageFull, 15497) \
  X(krErrIncompatibleStream, 15498) \
  X(krErrUnsupportedClass, 15499) \
  X(krErrReadOnlyDictionary, 15500) \
  X(krErrDuplicatedAutoInc, 15501) \
  X(krErrObjectInUse, 15502) \
  X(krErrUnknownEngine, 15503) \
  X(krErrUnknownHeaderFormat, 15504) \
  X(krErrNoServerName, 15505) \
  X(krErrDuplicatedRecRev, 15506) \
  X(krErrSignal, 15507) \
  X(krErrSameFolder, 15508) \
  X(krErrRecoveryFailed, 15509) \
  X(krErrUnexpectedException, 15521) \
  X(krErrUnknownMessage, 15522)
// clang-format on

#define KR_DEFINE_ERROR_CODE(name, code) inline constexpr int32_t name = code;
// Expands the list into one constant per entry: X(krErrBof, 8705) becomes "inline constexpr
// int32_t krErrBof = 8705;". A name listed twice would stop the build here, but a code listed
// twice under two names would compile, so the numbers have to be checked by hand when an entry is
// added. Being inline, each constant is a single entity in all units that include this header, and
// being constexpr it can stand in case labels and in the constexpr tables built from it.
KR_ERROR_CODES(KR_DEFINE_ERROR_CODE)
#undef KR_DEFINE_ERROR_CODE

// Every named code with its name, in the order of the list.
struct TkrErrorCodeName {
  // The constant's identifier exactly as spelled in the list, such as "krErrBof", not a message
  // for users. It points to a string literal, so it stays valid for the whole run and must not be
  // freed.
  const char* Name;
  // The number behind that identifier, 8705 for krErrBof. It is the same value that
  // krErrorCodeText looks up to get the readable text.
  int32_t Code;
};
// #name turns the identifier into a string, while the second name is the constant itself, so the
// entry reads {"krErrBof", krErrBof}. The code argument goes unused, which means the constants
// must already be defined above this point. The trailing comma separates the entries and is legal
// after the last one.
#define KR_LIST_ERROR_CODE(name, code) {#name, name},
// The array takes its length from the list, so a new entry in KR_ERROR_CODES shows up here without
// further edits. The codes ascend strictly from 8455 to 15522, as they do in the list.
// krErrNoErrorCode is defined outside the list, so a search of this array for 15520 finds nothing
// between 15509 and 15521.
inline constexpr TkrErrorCodeName krErrorCodeNames[] = {KR_ERROR_CODES(KR_LIST_ERROR_CODE)};
#undef KR_LIST_ERROR_CODE

// The code of an engine exception that carries no code; it has no standard text.
inline constexpr int32_t krErrNoErrorCode = 15520;

}  // namespace kr
