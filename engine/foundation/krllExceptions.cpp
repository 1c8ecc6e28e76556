#include "engine/foundation/krllExceptions.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/os/OsError.h"

namespace kr {

namespace {

struct TkrCodeText {
  int32_t code;
  const char* text;
};

// Sorted by code.
constexpr TkrCodeText kCodeTexts[] = {
    {8455, "System has been illegally re-entered."},
    {8705, "At beginning of table."},
    {8706, "At end of table."},
    {8708, "Record/Key deleted."},
    {8709, "No current record."},
    {8710, "Could not find record."},
    {8711, "End of BLOB."},
    {8712, "Could not find object."},
    {8961, "Corrupt table/index header."},
    {8962, "Corrupt file - other than header."},
    {8965, "Corrupt index."},
    {9217, "Read failure."},
    {9218, "Write failure."},
    {9221, "Cannot access file. File may be in use by another process."},
    {9473, "Insufficient memory for this operation."},
    {9479, "Table is full."},
    {9486, "Too many clients."},
    {9487, "Too many indexes on table."},
    {9729, "Key violation."},
    {9730, "Minimum validity check failed."},
    {9731, "Maximum validity check failed."},
    {9732, "Field value required."},
    {9733, "Master record missing."},
    {9734, "Master has detail records. Cannot delete or modify."},
    {9740, "Field is blank."},
    {9751, "Expression validity check failed."},
    {9985, "Number is out of range."},
    {9986, "Invalid parameter."},
    {9990, "Invalid handle to the function."},
    {9992, "Cannot open file."},
    {9997, "Index does not exist."},
    {9998, "Invalid offset into the BLOB."},
    {9999, "Invalid descriptor number."},
    {10000, "Invalid field type."},
    {10001, "Invalid field descriptor."},
    {10002, "Invalid field transformation."},
    {10003, "Invalid record structure."},
    {10004, "Invalid descriptor."},
    {10005, "Invalid array of index descriptors."},
    {10009, "Name not unique in this context."},
    {10014, "Unknown database."},
    {10015, "Invalid password given."},
    {10018, "The alias references a directory that does not exist."},
    {10019, "Translate Error. Value out of bounds."},
    {10020, "Cannot set cursor of one table to another."},
    {10021, "Bookmarks do not match table."},
    {10022, "Invalid index name."},
    {10023, "Invalid index descriptor."},
    {10024, "Table does not exist."},
    {10027, "Index already exists."},
    {10029, "Invalid BLOB length."},
    {10030, "Invalid BLOB handle in record buffer."},
    {10031, "Table is open."},
    {10036, "Unknown user name or password."},
    {10038, "Invalid field name."},
    {10039, "Invalid table name."},
    {10042, "Invalid file extension."},
    {10043, "Invalid language Driver."},
    {10050, "Filter handle is invalid"},
    {10051, "Invalid Filter"},
    {10067, "Invalid alias name."},
    {10068, "Invalid name."},
    {10241, "Record locked by another user."},
    {10245, "File is locked."},
    {10249, "Lock time out."},
    {10253, "Object cannot be opened for exclusive use."},
    {10254, "Conflicting lock in this session."},
    {10255, "A deadlock was detected. You need to rollback this transaction."},
    {10256, "A user transaction is already in progress."},
    {10257, "No user transaction is currently in progress."},
    {10258, "Record lock failed."},
    {10259, "Couldn't perform the edit because another user changed the record."},
    {10260, "Couldn't perform the edit because another user deleted or moved the record."},
    {10498, "Insufficient table rights for operation."},
    {10501, "Database is read only."},
    {10502, "Trying to modify read-only field."},
    {10503, "Encrypted tables not supported."},
    {10753, "Field is not a BLOB."},
    {10756, "Operation not applicable."},
    {10757, "Table is not indexed."},
    {10760, "Objects are not owned by the same session."},
    {10763, "Table is read only."},
    {10764, "No associated index."},
    {11047, "Unknown internal operating system error."},
    {11114, "No ServerEngine is connected to the CommandHandler."},
    {11276, "Lost communication with network server."},
    {11278, "Cannot locate or connect to network server."},
    {11896, "General BLOB error."},
    {12039, "Server is incompatible version."},
    {12040, "Higher table level required"},
    {12289, "Capability not supported."},
    {13058, "BLOB has been modified."},
    {13060, "Table already exists."},
    {13062, "Update aborted."},
    {15360, "TkrBaseFile contains invalid data"},
    {15363, "File could not be closed"},
    {15392, "Error when copying a file"},
    {15393, "Error when deleting a file"},
    {15394, "Error when renaming a file"},
    {15409, "Block number is either < 0, or >= number of blocks in file"},
    {15412, "Record reference number is invalid"},
    {15413, "Block read from file is not a data block"},
    {15414, "A TkrServerEngine without file header access factories has been detected. Please add \"krseAllEngines\" to your program's USES clause, and recompile."},
    {15415, "The table cannot be opened because it was created with a newer version of KarviDB."},
    {15416, "Block read from file is not a heap block"},
    {15421, "Block read from file is not a stream block"},
    {15424, "Block read from file is not an index block"},
    {15425, "Index number passed to routine is out of range"},
    {15440, "An error occurred when opening the external file for a file BLOB"},
    {15441, "An error occurred when reading the external file for a file BLOB"},
    {15442, "An error occurred when closing the external file for a file BLOB"},
    {15443, "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this transaction."},
    {15444, "The filter timed out."},
    {15461, "The operation could not be completed in the allotted time."},
    {15465, "The session is not connected to a server engine."},
    {15488, "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified."},
    {15489, "The cursors may not reference the same table for this operation."},
    {15490, "BLOB size exceeds maximum size."},
    {15491, "Sub-Engine is incompatible with the selected file header structure."},
    {15492, "Invalid segment number"},
    {15493, "Segment has been deleted"},
    {15494, "Maximum key size has been exceeded"},
    {15495, "Maximum record size has been exceeded"},
    {15496, "Temporary Storage: Invalid block number"},
    {15497, "Temporary Storage: Full"},
    {15498, "Incompatible stream"},
    {15499, "Unsupported dictionary descriptor"},
    {15500, "The data dictionary is read only"},
    {15501, "Duplicated autoinc field"},
    {15502, "Object is currently in use"},
    {15503, "Specified sub-engine is not supported"},
    {15504, "Specified file header access is not supported"},
    {15505, "Servername of the transport is not set"},
    {15506, "Duplicated RecRev field"},
    {15507, "A SIGNAL has be raised"},
    {15508, "The databases may not reference the same folder for this operation."},
    {15509, "Recovery failed."},
    {15521, "Unknown (unexpected exception object raised)"},
    {15522, "Message is unrecognized."},
};

constexpr const char* kUnknownCodeText =
    "Unknown (server exception object has unknown error code)";
constexpr const char* kPrefix = "KarviDB: ";
constexpr const char* kWithCode = "%s [$%x/%d]";
constexpr const char* kNoCodeText = "%s [no error code]";

struct ThreadErrorPair {
  int32_t code = 0;
  std::string message;
};
thread_local ThreadErrorPair tThreadError;

std::mutex gConvertersLock;
std::vector<TkrExceptionConverter>& Converters() {
  static std::vector<TkrExceptionConverter> list;
  return list;
}

// Blanks and control characters.
bool IsTrimmed(unsigned char c) { return c <= ' '; }

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsTrimmed(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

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
  auto it = std::lower_bound(std::begin(kCodeTexts), std::end(kCodeTexts), code,
                             [](const TkrCodeText& e, int32_t c) { return e.code < c; });
  text = (it != std::end(kCodeTexts) && it->code == code) ? it->text : kUnknownCodeText;
}

std::string krErrorCodeText(int32_t code) {
  std::string t;
  krErrorCodeText(code, t);
  return t;
}

uint8_t krErrorCategory(int32_t code) { return static_cast<uint8_t>((code >> 8) & 0xFF); }

std::string krAddExtraInfo(std::string_view name, std::string_view value) {
  std::string s(krExtraInfoOpener);
  s += name;
  s += '=';
  s += value;
  s += krExtraInfoCloser;
  return s;
}

int32_t& gkrThreadErrorCode() { return tThreadError.code; }
std::string& gkrThreadErrorMessage() { return tThreadError.message; }

int32_t krSetThreadError(int32_t code, std::string msg) {
  tThreadError.code = code;
  tThreadError.message = std::move(msg);
  return code;
}

void krStoreThreadError(int32_t code, std::string msg) {
  tThreadError.code = code;
  tThreadError.message = std::move(msg);
}

void krGetThreadError(int32_t& code, std::string& msg) {
  code = tThreadError.code;
  msg = tThreadError.message;
}

// ---- EkrBaseException -------------------------------------------------------------------

EkrBaseException::EkrBaseException(int32_t code) {
  if (code == tThreadError.code && !tThreadError.message.empty()) {
    std::string stored = std::move(tThreadError.message);
    InitMsg(code, stored);
  } else {
    errorCode_ = code;
    RebuildMessage();
  }
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(int32_t code, std::string_view msg) {
  InitMsg(code, msg);
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(int32_t code, std::string_view fmt, rtl::ArrayOfConst args) {
  InitMsg(code, rtl::Format(fmt, args));
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(TkrNoCode, std::string_view msg) {
  InitNoCode(msg);
  tThreadError.message.clear();
}

EkrBaseException::EkrBaseException(TkrNoCode, std::string_view fmt, rtl::ArrayOfConst args) {
  InitNoCode(rtl::Format(fmt, args));
  tThreadError.message.clear();
}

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

rtl::TStringList& EkrBaseException::ExtraInfoList() {
  if (!extraInfo_) extraInfo_ = std::make_unique<rtl::TStringList>();
  return *extraInfo_;
}

void EkrBaseException::ErrorCodeText(int32_t code, std::string& text) const {
  krErrorCodeText(code, text);
}

std::string EkrBaseException::ExpandMessage(std::string_view text) const {
  std::string t = TrimBlanks(text);
  size_t at = t.find(krStandardTextPlaceholder);
  if (at == std::string::npos && !t.empty()) return t;
  std::string result;
  if (at != std::string::npos) result = t.substr(0, at);
  std::string standard;
  ErrorCodeText(errorCode_, standard);
  result += standard;
  if (at != std::string::npos) {
    if (result.size() > 1 && result.back() != '.') result += '.';
    result += t.substr(at + krStandardTextPlaceholder.size());
  }
  return result;
}

std::string EkrBaseException::ErrorString() const { return ExpandMessage(rawMessage_); }

void EkrBaseException::ExtractExtraInfo(std::string_view msg) {
  std::string s(msg);
  for (;;) {
    size_t open = s.find(krExtraInfoOpener);
    if (open == std::string::npos) break;
    size_t bodyStart = open + krExtraInfoOpener.size();
    size_t close = s.find(krExtraInfoCloser, bodyStart);
    std::string body;
    if (close == std::string::npos) {
      body = s.substr(bodyStart);
      s.erase(open);
    } else {
      body = s.substr(bodyStart, close - bodyStart);
      s.erase(open, close + krExtraInfoCloser.size() - open);
    }
    size_t eq = body.find('=');
    std::string name = eq == std::string::npos ? body : body.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : body.substr(eq + 1);
    if (!name.empty() && !value.empty()) ExtraInfoList().SetValues(name, value);
  }
  if (extraInfo_) {
    std::string os = extraInfo_->Values("OSError");
    if (!os.empty()) {
      int32_t v = 0;
      osError_ = rtl::TryStrToInt(os, v) ? v : 0;
    }
  }
  rawMessage_ = std::move(s);
}

void EkrBaseException::InitMsg(int32_t code, std::string_view msg) {
  errorCode_ = code;
  noCode_ = false;
  hasMessage_ = true;
  ExtractExtraInfo(msg);
  RebuildMessage();
}

void EkrBaseException::InitNoCode(std::string_view msg) {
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
  rawMessage_.clear();
  RebuildMessage();
}

std::string EkrBaseException::ShownMessage() const {
  std::string fmt = kPrefix;
  if (noCode_) {
    fmt += kNoCodeText;
    return rtl::Format(fmt, {ErrorString()});
  }
  fmt += kWithCode;
  return rtl::Format(fmt, {ErrorString(), errorCode_, errorCode_});
}

void EkrBaseException::RebuildMessage() { SetMessage(ShownMessage()); }

void krCheck(int32_t code) {
  if (code != 0) throw EkrBaseException(code);
}

// ---- OS errors --------------------------------------------------------------------------

std::unique_ptr<EkrBaseException> krOSErrorException(TkrExceptionClass exceptionClass,
                                                     int32_t code, std::string_view action) {
  if (code == 0) code = krErrOSError;
  const int32_t osError = static_cast<int32_t>(os::GetLastError());
  std::string act = CutTags(action);
  std::string msg;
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
  if (!exceptionClass) exceptionClass = EkrBaseException::StaticClassInfo();
  std::unique_ptr<EkrBaseException> e = exceptionClass->createMsg(code, msg);
  e->SetOSError(osError);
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
  Converters().push_back(converter);
}

void krUnregisterExceptionConverter(TkrExceptionConverter converter) {
  std::lock_guard<std::mutex> lock(gConvertersLock);
  auto& list = Converters();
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
      converters = Converters();
    }
    for (TkrExceptionConverter c : converters)
      if (c(e, code, text)) {
        decided = true;
        break;
      }
  }
  if (!decided) {
    if (auto* info = dynamic_cast<const IkrErrorInfo*>(&e)) {
      if (info->ErrorCode() == 0) {
        code = krErrNoErrorCode;
        text = e.Message();
      } else {
        code = info->ErrorCode();
        if (info->HasMessage()) text = info->RawMessage() + TagsOf(info->ExtraInfo());
      }
    } else if (auto* ose = dynamic_cast<const rtl::EOSError*>(&e)) {
      code = krErrOSError;
      text = e.Message() + krAddExtraInfo("OSError", rtl::UIntToStr(ose->ErrorCode())) +
             krAddExtraInfo("Exception.Class", e.ClassName()) +
             krAddExtraInfo("Exception.Message", e.Message());
    } else if (dynamic_cast<const rtl::EOutOfMemory*>(&e)) {
      code = krErrOutOfMemory;
    } else {
      code = krErrUnexpectedException;
      text = rtl::Format("Unexpected exception object raised: [%s] %s",
                         {e.ClassName(), e.Message()}) +
             krAddExtraInfo("Exception.Class", e.ClassName()) +
             krAddExtraInfo("Exception.Message", e.Message());
    }
  }
  krStoreThreadError(code, std::move(text));
  if (eventLog)
    eventLog->LogEntry(rtl::Format("Exception Cvt: %s", {e.Message()}), code, lpError, "default",
                       0, krLogEntryTag);
  return code;
}

int32_t krConvertCurrentException(TkrEventLogSink* eventLog) {
  try {
    std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
    return krConvertException(*e, eventLog);
  } catch (const std::bad_alloc&) {
    tThreadError.code = krErrOutOfMemory;
    tThreadError.message.clear();
    return krErrOutOfMemory;
  } catch (...) {
    tThreadError.code = krErrUnexpectedException;
    tThreadError.message.clear();
    return krErrUnexpectedException;
  }
}

void krllExceptions_Initialize() {}

void krllExceptions_Finalize() {
  std::lock_guard<std::mutex> lock(gConvertersLock);
  Converters().clear();
}

}  // namespace kr
