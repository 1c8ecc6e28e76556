// Engine error codes, their standard texts, the engine's base exception and the calling
// thread's last-error pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/krllBaseLog.h"
#include "engine/foundation/krllErrorCodes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

// ---- Codes -----------------------------------------------------------------------------

// The standard text of a code; codes missing from the table read
// "Unknown (server exception object has unknown error code)".
void krErrorCodeText(int32_t code, std::string& text);
std::string krErrorCodeText(int32_t code);
// The category: the high byte of the low 16 bits.
uint8_t krErrorCategory(int32_t code);

// The number of codes in the table (for the check that every code has its name).
size_t krErrorCodeTextCount();

// ---- In-band markers -------------------------------------------------------------------

// "<[--!" + $FE ... $FE + "!--]>": one name=value tag inside a message.
inline constexpr std::string_view krExtraInfoOpener = "<[--!\xFE";
inline constexpr std::string_view krExtraInfoCloser = "\xFE!--]>";
// "<[!" $FE "Org" $FE "!>": stands for the standard text of the exception's code.
inline constexpr std::string_view krStandardTextPlaceholder = "<[!\xFEOrg\xFE!>";

std::string krAddExtraInfo(std::string_view name, std::string_view value);
// Cuts every tag out of msg and answers the rest. A pair with a non-empty name and value
// goes into extraInfo (made on first use; a line of that name is replaced); a pair without
// "=" or with an empty side is dropped. A tag without closer runs to the end. Afterwards an
// "OSError" line of the list gives osError (0 when it is not a number).
std::string krExtractExtraInfo(std::string_view msg, std::unique_ptr<rtl::TStringList>& extraInfo,
                               int32_t& osError);
// The shown text of a message: the message trimmed; when it holds krStandardTextPlaceholder,
// or is empty, the part before the placeholder and the standard text, then (with the
// placeholder) a "." unless that ends with one or is a single character, and the rest.
std::string krExpandMessage(std::string_view text, std::string_view standardText);

// ---- The thread's last-error pair -------------------------------------------------------

int32_t& gkrThreadErrorCode();
std::string& gkrThreadErrorMessage();

int32_t krSetThreadError(int32_t code, std::string msg);
// Sets the thread's error to the code and the code's own text; answers the code.
int32_t krRefuse(int32_t code);
void krStoreThreadError(int32_t code, std::string msg);
void krGetThreadError(int32_t& code, std::string& msg);

// ---- Exceptions ------------------------------------------------------------------------

class EkrBaseException;

// Metaclass of the engine's exception family: builds an instance with CreateMsg.
struct TkrExceptionClassInfo : rtl::TClassInfo {
  std::unique_ptr<EkrBaseException> (*createMsg)(int32_t code, std::string_view msg);
  // Create(Code): the thread's stored text when its code matches, else the code's text.
  std::unique_ptr<EkrBaseException> (*createCode)(int32_t code);

  template <class Cls>
  TkrExceptionClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        createMsg([](int32_t code, std::string_view msg) -> std::unique_ptr<EkrBaseException> {
          return std::make_unique<Cls>(code, msg);
        }),
        createCode([](int32_t code) -> std::unique_ptr<EkrBaseException> {
          return std::make_unique<Cls>(code);
        }) {}
};
using TkrExceptionClass = const TkrExceptionClassInfo*;

// Reads any engine exception without knowing its class.
class IkrErrorInfo {
 public:
  virtual ~IkrErrorInfo() = default;
  virtual int32_t ErrorCode() const = 0;
  virtual std::string RawMessage() const = 0;
  virtual std::string ErrorString() const = 0;
  virtual bool HasMessage() const = 0;
  virtual int32_t OSError() const = 0;
  // The name=value list; null when the exception carries none.
  virtual const rtl::TStringList* ExtraInfo() const = 0;
};

// Selects the constructors that take no code.
struct TkrNoCode {};
inline constexpr TkrNoCode krNoCode{};

// The engine's base exception. Shown message: "KarviDB: " + "%s [$%x/%d]" (ErrorString,
// code, code), or "KarviDB: " + "%s [no error code]" for the constructors without code.
//   Create(Code)            EkrBaseException(code)
//   CreateMsg / CreateRes   EkrBaseException(code, msg)
//   CreateFmt / CreateResFmt  EkrBaseException(code, fmt, args)
//   CreateMsgNoCode         EkrBaseException(krNoCode, msg)
//   CreateFmtNoCode         EkrBaseException(krNoCode, fmt, args)
// Every constructor clears the calling thread's stored error text.
class EkrBaseException : public rtl::Exception, public IkrErrorInfo {
  RTL_CLASS_META(EkrBaseException, rtl::Exception, TkrExceptionClassInfo)
 public:
  explicit EkrBaseException(int32_t code);
  EkrBaseException(int32_t code, std::string_view msg);
  EkrBaseException(int32_t code, std::string_view fmt, rtl::ArrayOfConst args);
  EkrBaseException(TkrNoCode, std::string_view msg);
  EkrBaseException(TkrNoCode, std::string_view fmt, rtl::ArrayOfConst args);
  EkrBaseException(const EkrBaseException& other);
  EkrBaseException& operator=(const EkrBaseException& other);
  ~EkrBaseException() override;

  int32_t ErrorCode() const override { return errorCode_; }
  std::string RawMessage() const override { return rawMessage_; }
  std::string ErrorString() const override;
  bool HasMessage() const override { return hasMessage_; }
  int32_t OSError() const override { return osError_; }
  const rtl::TStringList* ExtraInfo() const override { return extraInfo_.get(); }
  // Creates the list on first use.
  rtl::TStringList& ExtraInfoList();
  void SetOSError(int32_t v) { osError_ = v; }

  // The standard text of a code. A class that answers its own texts overrides this and
  // calls RebuildMessage at the end of its constructor.
  virtual void ErrorCodeText(int32_t code, std::string& text) const;

  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<rtl::Exception> Clone() const override {
    return std::make_unique<EkrBaseException>(*this);
  }

  // Thread pair operations as class functions.
  static int32_t krSetThreadError(int32_t code, std::string msg) {
    return kr::krSetThreadError(code, std::move(msg));
  }
  static void krStoreThreadError(int32_t code, std::string msg) {
    kr::krStoreThreadError(code, std::move(msg));
  }
  static void krGetThreadError(int32_t& code, std::string& msg) { kr::krGetThreadError(code, msg); }

 protected:
  // Builds the shown message from the code, the raw message and the code's text.
  void RebuildMessage();
  // The text before formatting: "KarviDB: " joined with the bracket part.
  virtual std::string ShownMessage() const;
  std::string ExpandMessage(std::string_view text) const;
  // Removes the tags from msg into ExtraInfo and stores the rest as RawMessage.
  void ExtractExtraInfo(std::string_view msg);
  void InitMsg(int32_t code, std::string_view msg);
  void InitNoCode(std::string_view msg);

  // For a derived class that builds its message itself: leaves the message empty and the
  // thread's last-error pair untouched; the derived constructor then calls InitCode,
  // InitMsg or InitNoCode.
  struct TkrDeferredInit {};
  explicit EkrBaseException(TkrDeferredInit) {}
  // As Create(Code) without a stored text: no message, shown message from the code.
  void InitCode(int32_t code);
  // True when built by a constructor that takes no code.
  bool NoCode() const { return noCode_; }

 private:
  int32_t errorCode_ = 0;
  std::string rawMessage_;
  bool hasMessage_ = false;
  bool noCode_ = false;
  std::unique_ptr<rtl::TStringList> extraInfo_;
  int32_t osError_ = 0;
};

// Declares an engine exception class with its exact name and parent.
#define KR_DECLARE_EXCEPTION(Name, Parent)                     \
  class Name : public Parent {                                 \
    RTL_CLASS_META(Name, Parent, ::kr::TkrExceptionClassInfo)  \
   public:                                                     \
    using Parent::Parent;                                      \
    [[noreturn]] void Raise() const override { throw *this; }  \
    std::unique_ptr<::rtl::Exception> Clone() const override { \
      return std::make_unique<Name>(*this);                    \
    }                                                          \
  }

// Raises EkrBaseException(code) when code is not 0.
void krCheck(int32_t code);

// ---- Operating-system errors -----------------------------------------------------------

// Builds (does not raise) an exception of the class for the calling thread's last OS
// error; code 0 becomes 11047.
std::unique_ptr<EkrBaseException> krOSErrorException(TkrExceptionClass exceptionClass, int32_t code,
                                                     std::string_view action);
std::unique_ptr<EkrBaseException> krOSErrorExceptionFmt(TkrExceptionClass exceptionClass,
                                                        int32_t code, std::string_view fmt,
                                                        rtl::ArrayOfConst args);
// Resource texts are plain strings here: the resource forms are the same routines.
inline std::unique_ptr<EkrBaseException> krOSErrorExceptionRes(TkrExceptionClass exceptionClass,
                                                               int32_t code,
                                                               std::string_view resource) {
  return krOSErrorException(exceptionClass, code, resource);
}
inline std::unique_ptr<EkrBaseException> krOSErrorExceptionResFmt(TkrExceptionClass exceptionClass,
                                                                  int32_t code,
                                                                  std::string_view resource,
                                                                  rtl::ArrayOfConst args) {
  return krOSErrorExceptionFmt(exceptionClass, code, resource, args);
}

// ---- Conversion of any exception into a code -------------------------------------------

// A converter offered every exception first; answers True after filling code and text.
using TkrExceptionConverter = bool (*)(const rtl::Exception& e, int32_t& code, std::string& text);
void krRegisterExceptionConverter(TkrExceptionConverter converter);
void krUnregisterExceptionConverter(TkrExceptionConverter converter);

// Returns the engine code for e and stores code and text in the thread pair; the log,
// when given, receives one entry "Exception Cvt: %s".
int32_t krConvertException(const rtl::Exception& e, TkrEventLogSink* eventLog = nullptr);
// The same for the exception being handled; call only inside a catch block.
int32_t krConvertCurrentException(TkrEventLogSink* eventLog = nullptr);

// The error boundary: runs body and returns 0, or the code of what it raised (stored in
// the thread pair with its text). Never throws.
template <class F>
int32_t krGuard(F&& body, TkrEventLogSink* eventLog = nullptr) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    return krConvertCurrentException(eventLog);
  }
}

// Unit start-up: nothing to register; kept for the start-up list.
void krllExceptions_Initialize();
void krllExceptions_Finalize();

}  // namespace kr
