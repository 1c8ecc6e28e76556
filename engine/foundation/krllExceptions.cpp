/*
 * Carries engine errors between return codes and exceptions, in both directions, with a code and a
 * message text kept per thread in between. A failing routine stores its code and text and returns
 * the code; krCheck throws on it, and the exception constructor picks up the stored text if the
 * code matches. krConvertException goes the other way: it reduces an exception to a code and a
 * text, and stores both for the calling thread. Additional details travel inside the text as
 * name=value tags, which are parsed out when an exception is built and written back when it is
 * converted. A list of registered converters, shared by all threads under a lock, is asked before
 * the built-in conversion rules.
 */
#include "engine/foundation/krllExceptions.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/os/OsError.h"

namespace kr {

namespace {

// One row of the lookup table. Rows name their code by constant, so a number is changed in
// krllErrorCodes.h alone; a change that alters the order there means moving the row here too.
struct TkrCodeText {
  // Search key of krErrorCodeText. It must ascend from row to row, because the lookup is a binary
  // search.
  int32_t code;
  // Standard text that krExpandMessage inserts. Some rows end with a full stop and some do not,
  // which is why that function checks for one before it appends more text.
  const char* text;
};

// Sorted by code.
constexpr TkrCodeText kCodeTexts[] = {
    {krErrReentered, "System has been illegally re-entered."},
    {krErrBof, "At beginning of table."},
    {krErrEof, "At end of table."},
    {krErrRecordDeleted, "Record/Key deleted."},
    {krErrNoCurrentRecord, "No current record."},
    {krErrRecordNotFound, "Could not find record."},
    {krErrEndOfBlob, "End of BLOB."},
    {krErrObjectNotFound, "Could not find object."},
    {krErrCorruptHeader, "Corrupt table/index header."},
    {krErrCorruptBlock, "Corrupt file - other than header."},
    {krErrCorruptIndex, "Corrupt index."},
    {krErrReadFailure, "Read failure."},
    {krErrWriteFailure, "Write failure."},
    {krErrCannotAccessFile, "Cannot access file. File may be in use by another process."},
    {krErrOutOfMemory, "Insufficient memory for this operation."},
    {krErrTableFull, "Table is full."},
    {krErrTooManyClients, "Too many clients."},
    {krErrTooManyIndexes, "Too many indexes on table."},
    {krErrKeyViolation, "Key violation."},
    {krErrMinimumValidity, "Minimum validity check failed."},
    {krErrMaximumValidity, "Maximum validity check failed."},
    {krErrRequiredField, "Field value required."},
    {krErrMasterRecordMissing, "Master record missing."},
    {krErrMasterHasDetails, "Master has detail records. Cannot delete or modify."},
    {krErrFieldIsBlank, "Field is blank."},
    {krErrExpressionValidity, "Expression validity check failed."},
    {krErrBcdOverflow, "Number is out of range."},
    {krErrInvalidParameter, "Invalid parameter."},
    {krErrInvalidHandle, "Invalid handle to the function."},
    {krErrCannotOpenFile, "Cannot open file."},
    {krErrIndexDoesNotExist, "Index does not exist."},
    {krErrBlobInvalidOffset, "Invalid offset into the BLOB."},
    {krErrInvalidDescriptorNumber, "Invalid descriptor number."},
    {krErrInvalidFieldType, "Invalid field type."},
    {krErrInvalidFieldDescriptor, "Invalid field descriptor."},
    {krErrInvalidFieldTransformation, "Invalid field transformation."},
    {krErrInvalidRecordStructure, "Invalid record structure."},
    {krErrInvalidDescriptor, "Invalid descriptor."},
    {krErrInvalidIndexArray, "Invalid array of index descriptors."},
    {krErrNameNotUnique, "Name not unique in this context."},
    {krErrUnknownDatabase, "Unknown database."},
    {krErrInvalidPassword, "Invalid password given."},
    {krErrFolderMissing, "The alias references a directory that does not exist."},
    {krErrTranslateOutOfBounds, "Translate Error. Value out of bounds."},
    {krErrCursorTableMismatch, "Cannot set cursor of one table to another."},
    {krErrBookmarksDoNotMatch, "Bookmarks do not match table."},
    {krErrInvalidIndexName, "Invalid index name."},
    {krErrInvalidIndexDescriptor, "Invalid index descriptor."},
    {krErrTableDoesNotExist, "Table does not exist."},
    {krErrIndexExists, "Index already exists."},
    {krErrBlobInvalidLength, "Invalid BLOB length."},
    {krErrBlobInvalidNumber, "Invalid BLOB handle in record buffer."},
    {krErrTableIsOpen, "Table is open."},
    {krErrUnknownUser, "Unknown user name or password."},
    {krErrInvalidFieldName, "Invalid field name."},
    {krErrInvalidTableName, "Invalid table name."},
    {krErrInvalidFileExtension, "Invalid file extension."},
    {krErrInvalidLanguageDriver, "Invalid language Driver."},
    {krErrInvalidFilterHandle, "Filter handle is invalid"},
    {krErrInvalidFilter, "Invalid Filter"},
    {krErrInvalidAliasName, "Invalid alias name."},
    {krErrInvalidName, "Invalid name."},
    {krErrRecordLocked, "Record locked by another user."},
    {krErrFileLocked, "File is locked."},
    {krErrLockTimeout, "Lock time out."},
    {krErrNoExclusiveAccess, "Object cannot be opened for exclusive use."},
    {krErrConflictingLock, "Conflicting lock in this session."},
    {krErrDeadlockDetected, "A deadlock was detected. You need to rollback this transaction."},
    {krErrTransactionActive, "A user transaction is already in progress."},
    {krErrNoTransaction, "No user transaction is currently in progress."},
    {krErrRecordLockFailed, "Record lock failed."},
    {krErrRecordChanged, "Couldn't perform the edit because another user changed the record."},
    {krErrRecordMoved,
     "Couldn't perform the edit because another user deleted or moved the record."},
    {krErrInsufficientRights, "Insufficient table rights for operation."},
    {krErrReadOnlyDatabase, "Database is read only."},
    {krErrReadOnlyField, "Trying to modify read-only field."},
    {krErrEncryptionNotSupported, "Encrypted tables not supported."},
    {krErrNotABlob, "Field is not a BLOB."},
    {krErrNotApplicable, "Operation not applicable."},
    {krErrTableNotIndexed, "Table is not indexed."},
    {krErrDifferentSessions, "Objects are not owned by the same session."},
    {krErrReadOnlyTable, "Table is read only."},
    {krErrNoAssociatedIndex, "No associated index."},
    {krErrOSError, "Unknown internal operating system error."},
    {krErrNoServerEngine, "No ServerEngine is connected to the CommandHandler."},
    {krErrConnectionLost, "Lost communication with network server."},
    {krErrCannotConnect, "Cannot locate or connect to network server."},
    {krErrBlobGeneral, "General BLOB error."},
    {krErrIncompatibleVersion, "Server is incompatible version."},
    {krErrHigherTableLevel, "Higher table level required"},
    {krErrCapabilityNotSupported, "Capability not supported."},
    {krErrBlobModified, "BLOB has been modified."},
    {krErrTableExists, "Table already exists."},
    {krErrTaskAborted, "Update aborted."},
    {krErrBaseFileInvalid, "TkrBaseFile contains invalid data"},
    {krErrCloseFile, "File could not be closed"},
    {krErrCopyFile, "Error when copying a file"},
    {krErrDeleteFile, "Error when deleting a file"},
    {krErrRenameFile, "Error when renaming a file"},
    {krErrInvalidBlockNumber, "Block number is either < 0, or >= number of blocks in file"},
    {krErrInvalidRefNr, "Record reference number is invalid"},
    {krErrNotDataBlock, "Block read from file is not a data block"},
    {krErrNoHeaderFormats,
     "A TkrServerEngine without file header access factories has been detected. Please add "
     "\"krseAllEngines\" to your program's USES clause, and recompile."},
    {krErrNewerVersion,
     "The table cannot be opened because it was created with a newer version of KarviDB."},
    {krErrNotHeapBlock, "Block read from file is not a heap block"},
    {krErrNotStreamBlock, "Block read from file is not a stream block"},
    {krErrIndexBlockInvalid, "Block read from file is not an index block"},
    {krErrIndexNumberOutOfRange, "Index number passed to routine is out of range"},
    {krErrFileBlobOpen, "An error occurred when opening the external file for a file BLOB"},
    {krErrFileBlobRead, "An error occurred when reading the external file for a file BLOB"},
    {krErrFileBlobClose, "An error occurred when closing the external file for a file BLOB"},
    {krErrCorruptTransaction,
     "The transaction was corrupt due to an earlier failure. No commit took place. You need to "
     "rollback this transaction."},
    {krErrFilterTimeout, "The filter timed out."},
    {krErrTimeout, "The operation could not be completed in the allotted time."},
    {krErrSessionNotConnected, "The session is not connected to a server engine."},
    {krErrIncompatibleCursors,
     "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, "
     "and decimal places have been specified."},
    {krErrSameTable, "The cursors may not reference the same table for this operation."},
    {krErrBlobTooLarge, "BLOB size exceeds maximum size."},
    {krErrIncompatibleSubEngine,
     "Sub-Engine is incompatible with the selected file header structure."},
    {krErrInvalidSegment, "Invalid segment number"},
    {krErrSegmentDeleted, "Segment has been deleted"},
    {krErrKeyTooLarge, "Maximum key size has been exceeded"},
    {krErrRecordTooLarge, "Maximum record size has been exceeded"},
    {krErrTempStorageInvalidBlock, "Temporary Storage: Invalid block number"},
    {krErrTempStorageFull, "Temporary Storage: Full"},
    {krErrIncompatibleStream, "Incompatible stream"},
    {krErrUnsupportedClass, "Unsupported dictionary descriptor"},
    {krErrReadOnlyDictionary, "The data dictionary is read only"},
    {krErrDuplicatedAutoInc, "Duplicated autoinc field"},
    {krErrObjectInUse, "Object is currently in use"},
    {krErrUnknownEngine, "Specified sub-engine is not supported"},
    {krErrUnknownHeaderFormat, "Specified file header access is not supported"},
    {krErrNoServerName, "Servername of the transport is not set"},
    {krErrDuplicatedRecRev, "Duplicated RecRev field"},
    {krErrSignal, "A SIGNAL has be raised"},
    {krErrSameFolder, "The databases may not reference the same folder for this operation."},
    {krErrRecoveryFailed, "Recovery failed."},
    {krErrUnexpectedException, "Unknown (unexpected exception object raised)"},
    {krErrUnknownMessage, "Message is unrecognized."},
};

// Fallback for a code without a row. Codes 0 and 15520 both get it, so an exception built without
// code and with an empty message shows this text as well.
constexpr const char* kUnknownCodeText = "Unknown (server exception object has unknown error code)";
// Becomes part of the format string in ShownMessage, so it must not contain a percent sign, which
// would be read as a format specifier.
constexpr const char* kPrefix = "KarviDB: ";
// Takes the code twice, first in hexadecimal and then in decimal: 9729 is shown as [$2601/9729].
constexpr const char* kWithCode = "%s [$%x/%d]";
constexpr const char* kNoCodeText = "%s [no error code]";

// Last error of one thread. The two parts are not always cleared together: the exception
// constructors empty the message but leave the code, so a code alone does not prove that an error
// is still pending.
struct ThreadErrorPair {
  int32_t code = 0;
  std::string message;
};
// Each thread has its own pair, so no lock is needed, and an error stored on one thread is
// invisible to an exception built on another.
thread_local ThreadErrorPair tThreadError;

// Guards the list returned by Converters(). The mutex is not recursive, so no converter may be
// called while it is held.
std::mutex gConvertersLock;
// The list is created on the first call, so a converter can be registered from the static
// initialisation of another unit, whatever order the units start in. Callers hold gConvertersLock
// while they use the reference.
std::vector<TkrExceptionConverter>& Converters() {
  static std::vector<TkrExceptionConverter> list;
  return list;
}

// Blanks and control characters.
bool IsTrimmed(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare as large
  // values and are kept. As a signed char they would be negative and count as blanks.
  return c <= ' ';
}

// Narrows the range from both ends and keeps inner blanks: "  a b " gives "a b". For a text of
// blanks only, the two positions meet and the result is empty.
std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsTrimmed(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Writes the list back as tags, the inverse of krExtractExtraInfo. Each entry already holds
// "name=value" as one string, so it only needs the markers around it. A null list, meaning no
// details, gives an empty string.
std::string TagsOf(const rtl::TStringList* list) {
  std::string out;
  if (!list) return out;
  for (int i = 0; i < list->Count(); ++i) {
    out += krExtraInfoOpener;
    out += list->Strings(i);
    out += krExtraInfoCloser;
  }
  return out;
}

// Removes every tag from text (for action texts).
std::string CutTags(std::string_view text) {
  // Each pass removes the first tag and searches again from the start, until no opener is left. An
  // opener without a closer cuts everything up to the end of the text.
  std::string s(text);
  for (;;) {
    size_t open = s.find(krExtraInfoOpener);
    if (open == std::string::npos) return s;
    size_t close = s.find(krExtraInfoCloser, open + krExtraInfoOpener.size());
    if (close == std::string::npos)
      s.erase(open);
    else
      s.erase(open, close + krExtraInfoCloser.size() - open);
  }
}

}  // namespace

void krErrorCodeText(int32_t code, std::string& text) {
  // Finds the first row whose code is not below the wanted one, which then has to be compared for
  // equality. For 15520 the search stops at the row for 15521, the codes differ, and the fallback
  // text is used. A row out of order could make other codes unfindable.
  auto it = std::lower_bound(std::begin(kCodeTexts), std::end(kCodeTexts), code,
                             [](const TkrCodeText& e, int32_t c) { return e.code < c; });
  text = (it != std::end(kCodeTexts) && it->code == code) ? it->text : kUnknownCodeText;
}

std::string krErrorCodeText(int32_t code) {
  std::string t;
  krErrorCodeText(code, t);
  return t;
}

// Counts the rows of the text table, which is maintained separately from krErrorCodeNames in
// krllErrorCodes.h, so comparing the two lengths shows whether an entry was added to one only.
size_t krErrorCodeTextCount() {
  return std::size(kCodeTexts);
}

uint8_t krErrorCategory(int32_t code) {
  // Takes the second lowest byte: 9729 is 0x2601 and gives 0x26, or 38. The mask drops higher
  // bits, so codes that differ only above bit 15 share a category.
  return static_cast<uint8_t>((code >> 8) & 0xFF);
}

// Produces one tag in the form that krExtractExtraInfo reads. The reader splits at the first "=",
// so the name must not contain one, while the value may. The value must not contain the closing
// marker, since the tag ends at the first one found.
std::string krAddExtraInfo(std::string_view name, std::string_view value) {
  std::string s(krExtraInfoOpener);
  s += name;
  s += '=';
  s += value;
  s += krExtraInfoCloser;
  return s;
}

// Gives direct access to the calling thread's slot. Writing through the reference affects which
// stored message the next exception built from a code will accept. The reference must not outlive
// the thread.
int32_t& gkrThreadErrorCode() {
  return tThreadError.code;
}
std::string& gkrThreadErrorMessage() {
  return tThreadError.message;
}

// Returns the code it was given, so a routine can store the error and leave in one statement:
// return krSetThreadError(code, msg).
int32_t krSetThreadError(int32_t code, std::string msg) {
  tThreadError.code = code;
  tThreadError.message = std::move(msg);
  return code;
}

int32_t krRefuse(int32_t code) {
  // Stores the standard text explicitly, which replaces any message left from an earlier error
  // with the same code. Without that, the next exception for this code could show the older
  // message.
  return krSetThreadError(code, krErrorCodeText(code));
}

void krStoreThreadError(int32_t code, std::string msg) {
  tThreadError.code = code;
  tThreadError.message = std::move(msg);
}

// Copies the pair and leaves it in place, so reading the error does not consume it as building an
// exception does.
void krGetThreadError(int32_t& code, std::string& msg) {
  code = tThreadError.code;
  msg = tThreadError.message;
}

// ---- In-band markers ----------------------------------------------------------------------

std::string krExpandMessage(std::string_view text, std::string_view standardText) {
  // Trimming comes first so that a text of blanks only counts as empty and is replaced by the
  // standard text below.
  std::string t = TrimBlanks(text);
  size_t at = t.find(krStandardTextPlaceholder);
  // A text with content but no placeholder is a complete message, and the standard text is not
  // added to it.
  if (at == std::string::npos && !t.empty()) return t;
  std::string result;
  // Text before the placeholder stays in front. Only the first placeholder is replaced; a second
  // one would remain in the result as it is.
  if (at != std::string::npos) result = t.substr(0, at);
  result += standardText;
  if (at != std::string::npos) {
    if (result.size() > 1 && result.back() != '.') result += '.';
    result += t.substr(at + krStandardTextPlaceholder.size());
  }
  return result;
}

// Moves the tags out of msg into extraInfo and returns the remaining text. A list passed in is
// kept and added to, and a null one is created only when the first usable tag appears. osError is
// written only if the list then holds an "OSError" entry; otherwise the caller's value stands.
std::string krExtractExtraInfo(std::string_view msg, std::unique_ptr<rtl::TStringList>& extraInfo,
                               int32_t& osError) {
  std::string s(msg);
  for (;;) {
    size_t open = s.find(krExtraInfoOpener);
    if (open == std::string::npos) break;
    size_t bodyStart = open + krExtraInfoOpener.size();
    size_t close = s.find(krExtraInfoCloser, bodyStart);
    std::string body;
    // A tag that is never closed takes the rest of the text as its body, so no part of it stays in
    // the visible message.
    if (close == std::string::npos) {
      body = s.substr(bodyStart);
      s.erase(open);
    } else {
      body = s.substr(bodyStart, close - bodyStart);
      s.erase(open, close + krExtraInfoCloser.size() - open);
    }
    // Splits at the first "=" only: "Action=a=b" gives the name "Action" and the value "a=b".
    // Without "=" the whole body is the name and the value is empty.
    size_t eq = body.find('=');
    std::string name = eq == std::string::npos ? body : body.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : body.substr(eq + 1);
    // A tag lacking a name or a value has already been cut from the text and is dropped without an
    // entry.
    if (!name.empty() && !value.empty()) {
      if (!extraInfo) extraInfo = std::make_unique<rtl::TStringList>();
      extraInfo->SetValues(name, value);
    }
  }
  if (extraInfo) {
    std::string os = extraInfo->Values("OSError");
    if (!os.empty()) {
      int32_t v = 0;
      // A value that does not convert to a number counts as 0 instead of raising an error while
      // another one is being reported.
      osError = rtl::TryStrToInt(os, v) ? v : 0;
    }
  }
  return s;
}

// ---- EkrBaseException -------------------------------------------------------------------

EkrBaseException::EkrBaseException(int32_t code) {
  // The stored message is used only if it was stored for this same code. After
  // krSetThreadError(9732, "Name"), krCheck(9732) shows "Name [$2604/9732]" behind the prefix,
  // while krCheck(9729) ignores it and shows the standard text for 9729.
  if (code == tThreadError.code && !tThreadError.message.empty()) {
    std::string stored = std::move(tThreadError.message);
    InitMsg(code, stored);
  } else {
    errorCode_ = code;
    RebuildMessage();
  }
  // The message is discarded in both cases, used or not, so that a later exception with the same
  // code cannot pick up an outdated text.
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(int32_t code, std::string_view msg) {
  // A message given by the caller takes precedence over the one stored for the thread, which is
  // then dropped unused.
  InitMsg(code, msg);
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(int32_t code, std::string_view fmt, rtl::ArrayOfConst args) {
  InitMsg(code, rtl::Format(fmt, args));
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(TkrNoCode, std::string_view msg) {
  // With no code there is nothing to match a stored message against, so the thread's message is
  // only cleared.
  InitNoCode(msg);
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(TkrNoCode, std::string_view fmt, rtl::ArrayOfConst args) {
  InitNoCode(rtl::Format(fmt, args));
  tThreadError.message.clear();
}

// The detail list is held by a unique pointer, so it has to be duplicated entry by entry; each
// copy then owns its own list and can be changed or destroyed independently. The shown message
// comes with the base class and is not rebuilt.
EkrBaseException::EkrBaseException(const EkrBaseException& other)
    : rtl::Exception(other),
      IkrErrorInfo(other),
      errorCode_(other.errorCode_),
      rawMessage_(other.rawMessage_),
      hasMessage_(other.hasMessage_),
      noCode_(other.noCode_),
      osError_(other.osError_) {
  if (other.extraInfo_) {
    extraInfo_ = std::make_unique<rtl::TStringList>();
    extraInfo_->Assign(*other.extraInfo_);
  }
}

EkrBaseException& EkrBaseException::operator=(const EkrBaseException& other) {
  // Needed because the list is released before the other object's list is read; assigning an
  // object to itself would otherwise lose its details.
  if (this == &other) return *this;
  rtl::Exception::operator=(other);
  errorCode_ = other.errorCode_;
  rawMessage_ = other.rawMessage_;
  hasMessage_ = other.hasMessage_;
  noCode_ = other.noCode_;
  osError_ = other.osError_;
  extraInfo_.reset();
  if (other.extraInfo_) {
    extraInfo_ = std::make_unique<rtl::TStringList>();
    extraInfo_->Assign(*other.extraInfo_);
  }
  return *this;
}

EkrBaseException::~EkrBaseException() = default;

// Creates the list on first use, so calling this just to look also leaves an empty list behind.
// The reference belongs to the exception and ends with it.
rtl::TStringList& EkrBaseException::ExtraInfoList() {
  if (!extraInfo_) extraInfo_ = std::make_unique<rtl::TStringList>();
  return *extraInfo_;
}

void EkrBaseException::ErrorCodeText(int32_t code, std::string& text) const {
  krErrorCodeText(code, text);
}

std::string EkrBaseException::ExpandMessage(std::string_view text) const {
  std::string standard;
  ErrorCodeText(errorCode_, standard);
  return krExpandMessage(text, standard);
}

// Expands the raw text anew on each call. rawMessage_ itself keeps the placeholder, so
// krConvertException passes it on unexpanded.
std::string EkrBaseException::ErrorString() const {
  return ExpandMessage(rawMessage_);
}

void EkrBaseException::ExtractExtraInfo(std::string_view msg) {
  // Leaves rawMessage_ without tags. Details already in extraInfo_ stay, and those from msg are
  // added.
  rawMessage_ = krExtractExtraInfo(msg, extraInfo_, osError_);
}

// The order matters: the code must be set and the tags taken out before RebuildMessage, which
// reads both errorCode_ and rawMessage_.
void EkrBaseException::InitMsg(int32_t code, std::string_view msg) {
  errorCode_ = code;
  noCode_ = false;
  hasMessage_ = true;
  ExtractExtraInfo(msg);
  RebuildMessage();
}

void EkrBaseException::InitNoCode(std::string_view msg) {
  // Zero is also what krConvertException tests for; it reports such an exception as
  // krErrNoErrorCode.
  errorCode_ = 0;
  noCode_ = true;
  hasMessage_ = true;
  ExtractExtraInfo(msg);
  RebuildMessage();
}

void EkrBaseException::InitCode(int32_t code) {
  errorCode_ = code;
  noCode_ = false;
  hasMessage_ = false;
  // An empty raw text makes ExpandMessage return the standard text of the new code. Details and
  // the OS error stored earlier are not reset here.
  rawMessage_.clear();
  RebuildMessage();
}

// Joins the prefix and a suffix format, then fills in the expanded text. Code 9729 without its own
// message gives "Key violation. [$2601/9729]" behind the prefix. The message goes in as an
// argument, so percent signs in it are not interpreted.
std::string EkrBaseException::ShownMessage() const {
  std::string fmt = kPrefix;
  if (noCode_) {
    fmt += kNoCodeText;
    return rtl::Format(fmt, {ErrorString()});
  }
  fmt += kWithCode;
  return rtl::Format(fmt, {ErrorString(), errorCode_, errorCode_});
}

// The base class holds a finished copy of the text, so this must run after each change to the
// code, the no-code flag or the raw message.
void EkrBaseException::RebuildMessage() {
  SetMessage(ShownMessage());
}

void krCheck(int32_t code) {
  // Zero means success. Any other code, negative ones included, throws, and the constructor looks
  // for the message stored on this thread.
  if (code != 0) throw EkrBaseException(code);
}

// ---- OS errors --------------------------------------------------------------------------

std::unique_ptr<EkrBaseException> krOSErrorException(TkrExceptionClass exceptionClass, int32_t code,
                                                     std::string_view action) {
  if (code == 0) code = krErrOSError;
  // Read before the texts are built, because the calls that follow may themselves change the
  // system's last error.
  const int32_t osError = static_cast<int32_t>(os::GetLastError());
  // The sentence shown to users gets the action without tags; the "Action" entry below keeps it as
  // it was passed in.
  std::string act = CutTags(action);
  std::string msg;
  // Picks one of four texts, depending on whether the system reported an error and whether an
  // action was named. An OS error of 32 appears as ($20/32).
  if (osError != 0 && !action.empty())
    msg = rtl::Format("Operating system error in %s: %s ($%x/%d)",
                      {act, os::SysErrorMessage(static_cast<uint32_t>(osError)), osError, osError});
  else if (osError != 0)
    msg = rtl::Format("Operating system error: %s ($%x/%d)",
                      {os::SysErrorMessage(static_cast<uint32_t>(osError)), osError, osError});
  else if (!action.empty())
    msg = rtl::Format("A call to an OS function failed in %s", {act});
  else
    msg = "A call to an OS function failed.";
  // A null class selects the base exception; otherwise the caller decides which class is created.
  if (!exceptionClass) exceptionClass = EkrBaseException::StaticClassInfo();
  std::unique_ptr<EkrBaseException> e = exceptionClass->createMsg(code, msg);
  e->SetOSError(osError);
  // Stored as a detail as well as in the object, since details are what krConvertException writes
  // out as tags. Whoever rebuilds the exception from that text gets the number back through
  // krExtractExtraInfo.
  e->ExtraInfoList().SetValues("OSError", rtl::IntToStr(osError));
  e->ExtraInfoList().SetValues("Action", action);
  return e;
}

std::unique_ptr<EkrBaseException> krOSErrorExceptionFmt(TkrExceptionClass exceptionClass,
                                                        int32_t code, std::string_view fmt,
                                                        rtl::ArrayOfConst args) {
  return krOSErrorException(exceptionClass, code, rtl::Format(fmt, args));
}

// ---- Conversion -------------------------------------------------------------------------

void krRegisterExceptionConverter(TkrExceptionConverter converter) {
  std::lock_guard<std::mutex> lock(gConvertersLock);
  // Converters are asked in the order they were registered, so an earlier one can settle an
  // exception before a later one sees it. Registering the same function twice lists it twice.
  Converters().push_back(converter);
}

void krUnregisterExceptionConverter(TkrExceptionConverter converter) {
  std::lock_guard<std::mutex> lock(gConvertersLock);
  auto& list = Converters();
  // Removes every entry for this function, however often it was registered, and does nothing if
  // there is none.
  list.erase(std::remove(list.begin(), list.end(), converter), list.end());
}

int32_t krConvertException(const rtl::Exception& e, TkrEventLogSink* eventLog) {
  int32_t code = 0;
  std::string text;
  bool decided = false;
  {
    std::vector<TkrExceptionConverter> converters;
    {
      std::lock_guard<std::mutex> lock(gConvertersLock);
      // Works on a copy so that the lock is free while the converters run, and one of them may
      // register or unregister without a deadlock. In return, a converter that another thread
      // removes meanwhile can still be called from this copy.
      converters = Converters();
    }
    // The first converter to return true decides code and text. One that returns false must leave
    // text alone, because two of the branches below do not set it: an engine exception without a
    // message, and out of memory.
    for (TkrExceptionConverter c : converters)
      if (c(e, code, text)) {
        decided = true;
        break;
      }
  }
  if (!decided) {
    // Casts sideways to the interface, so any exception class that implements IkrErrorInfo is
    // handled here, not just EkrBaseException.
    if (auto* info = dynamic_cast<const IkrErrorInfo*>(&e)) {
      if (info->ErrorCode() == 0) {
        // The shown message is passed on whole, since there is no code from which the receiver
        // could rebuild it.
        code = krErrNoErrorCode;
        text = e.Message();
      } else {
        code = info->ErrorCode();
        // Sends the raw text instead of the shown one; otherwise prefix and code would appear
        // twice once the receiver builds its own exception. Without a message the text stays
        // empty, and the receiver falls back to the standard text.
        if (info->HasMessage()) text = info->RawMessage() + TagsOf(info->ExtraInfo());
      }
    } else if (auto* ose = dynamic_cast<const rtl::EOSError*>(&e)) {
      code = krErrOSError;
      // The tag name "OSError" is the one krExtractExtraInfo looks for, so the system's number
      // reaches osError_ of the rebuilt exception.
      text = e.Message() + krAddExtraInfo("OSError", rtl::UIntToStr(ose->ErrorCode())) +
             krAddExtraInfo("Exception.Class", e.ClassName()) +
             krAddExtraInfo("Exception.Message", e.Message());
    } else if (dynamic_cast<const rtl::EOutOfMemory*>(&e)) {
      // The text stays empty, so no further memory is requested for it in this branch.
      code = krErrOutOfMemory;
    } else {
      // Last resort for exceptions unknown to the engine. Class and message appear in the sentence
      // for the reader and again as tags, so that a program can get them without parsing the
      // sentence.
      code = krErrUnexpectedException;
      text =
          rtl::Format("Unexpected exception object raised: [%s] %s", {e.ClassName(), e.Message()}) +
          krAddExtraInfo("Exception.Class", e.ClassName()) +
          krAddExtraInfo("Exception.Message", e.Message());
    }
  }
  // Stored before logging, so the thread has its error even if the log call throws. The log entry
  // uses the exception's own message, as text has been moved from here.
  krStoreThreadError(code, std::move(text));
  if (eventLog)
    eventLog->LogEntry(rtl::Format("Exception Cvt: %s", {e.Message()}), code, lpError, "default", 0,
                       krLogEntryTag);
  return code;
}

// To be called from inside a catch block, as it works on the exception being handled. It lets
// nothing escape: a failure during the conversion itself is also turned into a code.
int32_t krConvertCurrentException(TkrEventLogSink* eventLog) {
  try {
    std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
    return krConvertException(*e, eventLog);
  } catch (const std::bad_alloc&) {
    tThreadError.code = krErrOutOfMemory;
    // Clearing needs no memory, unlike storing a text. It also prevents an older message from
    // being taken for this error.
    tThreadError.message.clear();
    return krErrOutOfMemory;
  } catch (...) {
    // Also reached when a converter or the event log throws; the code replaces whatever
    // krConvertException had stored by then.
    tThreadError.code = krErrUnexpectedException;
    tThreadError.message.clear();
    return krErrUnexpectedException;
  }
}

// Nothing to prepare: the text table is constant and the converter list creates itself on first
// use.
void krllExceptions_Initialize() {}

void krllExceptions_Finalize() {
  std::lock_guard<std::mutex> lock(gConvertersLock);
  // Afterwards only the built-in rules of krConvertException apply, until a converter is
  // registered again.
  Converters().clear();
}

}  // namespace kr
