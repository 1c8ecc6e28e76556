// The client's database error: what the data-access components raise for a non-zero engine
// code and for their own failures. It carries the engine's error information (code, message,
// name=value extra information, operating-system error) like the engine's own exceptions
// and is read by the engine's exception converter through IkrErrorInfo, but it is a dataset
// error of the visual class library, and its text names the component that raised it.
//
// Shown messages:
//   with a component and a code   "KarviDB: <component>: <message> [$<code hex>/<code>]"
//   with a component, no code     "KarviDB: <component>: <message> [no error code]"
//   without a component            "<message> [$<code hex>/<code>]", "<message> [no error code]"
// where <message> is ErrorString: the given message (without its extra-information tags) or
// the code's standard text.
//
// Every constructor leaves the calling thread's stored error pair at code 0 and no text. A
// constructor from a code alone takes the stored text when the stored code is that code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/krllExceptions.h"
#include "platform/db/DBTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

class EkrDatabaseError;

// Metaclass of the database errors: the constructors a component raises its class with.
struct TkrDatabaseErrorClassInfo : rtl::TClassInfo {
  // Create(Component, ErrorCode).
  std::unique_ptr<EkrDatabaseError> (*createCode)(const rtl::TObject* component, int32_t code);
  // CreateMsg(Component, ErrorCode, Msg).
  std::unique_ptr<EkrDatabaseError> (*createMsg)(const rtl::TObject* component, int32_t code,
                                                 std::string_view msg);
  // CreateMsgNoCode(Component, Msg).
  std::unique_ptr<EkrDatabaseError> (*createMsgNoCode)(const rtl::TObject* component,
                                                       std::string_view msg);

  template <class Cls>
  TkrDatabaseErrorClassInfo(const char* n, const rtl::TClassInfo* p, Cls*);
};
using TkrDatabaseErrorClass = const TkrDatabaseErrorClassInfo*;

class EkrDatabaseError : public vcl::EDatabaseError, public IkrErrorInfo {
  RTL_CLASS_META(EkrDatabaseError, vcl::EDatabaseError, TkrDatabaseErrorClassInfo)
 public:
  // ---- Constructors ----
  static EkrDatabaseError Create(const rtl::TObject* component, int32_t errorCode);
  static EkrDatabaseError CreateMsg(const rtl::TObject* component, int32_t errorCode,
                                    std::string_view msg);
  static EkrDatabaseError CreateFmt(const rtl::TObject* component, int32_t errorCode,
                                    std::string_view fmt, rtl::ArrayOfConst args);
  static EkrDatabaseError CreateMsgNoCode(const rtl::TObject* component, std::string_view msg);
  static EkrDatabaseError CreateFmtNoCode(const rtl::TObject* component, std::string_view fmt,
                                          rtl::ArrayOfConst args);
  // Resource texts are plain strings here.
  static EkrDatabaseError CreateResNoCode(const rtl::TObject* component, std::string_view res);
  static EkrDatabaseError CreateResFmtNoCode(const rtl::TObject* component, std::string_view res,
                                             rtl::ArrayOfConst args);
  static EkrDatabaseError CreateCode(int32_t errorCode);
  static EkrDatabaseError CreateCodeMsg(int32_t errorCode, std::string_view msg);
  static EkrDatabaseError CreatePlainMsg(std::string_view msg);

  EkrDatabaseError(const EkrDatabaseError& other);
  EkrDatabaseError& operator=(const EkrDatabaseError& other);
  ~EkrDatabaseError() override;

  // ---- Class functions ----
  // The standard English text of an engine code.
  static std::string ErrorCodeText(int32_t code);
  // A field: its dataset's name (by this rule), " (FieldName: ", its full name and ")". Any
  // other component: its Name, or "<unnamed %s instance>" with its class name when it has
  // none. No object: "<nil pointer>".
  static std::string ComponentDisplayName(const rtl::TObject* object);

  // ---- The error information ----
  int32_t ErrorCode() const override { return errorCode_; }
  // The message given at construction without its tags; empty when only a code was given.
  const std::string& OriginalMessage() const { return originalMessage_; }
  std::string RawMessage() const override { return originalMessage_; }
  // The shown message part: ExpandMessage(OriginalMessage).
  std::string ErrorString() const override { return GetErrorString(); }
  std::string GetErrorString() const;
  bool HasMessage() const override { return hasMessage_; }
  int32_t OSError() const override { return osError_; }
  // The name=value lines, made on first use.
  const rtl::TStringList* ExtraInfo() const override { return &GetExtraInfo(); }
  rtl::TStringList& GetExtraInfo() const;

  // Moves the tags of msg into ExtraInfo (OSError from its "OSError" line) and answers the
  // rest.
  std::string ExtractExtraInfo(std::string_view msg);
  // The text trimmed, with the code's standard text in place of the standard-text marker,
  // or the standard text alone for an empty text.
  std::string ExpandMessage(std::string_view text) const;

  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<rtl::Exception> Clone() const override {
    return std::make_unique<EkrDatabaseError>(*this);
  }

  // The steps of the constructors, for the metaclass and for derived classes: an empty
  // object, then one Init step.
  struct TkrDeferredInit {};
  explicit EkrDatabaseError(TkrDeferredInit) {}
  // Create(Component, ErrorCode) and CreateCode(ErrorCode): hasComponent tells the forms
  // apart (a null component is still named "<nil pointer>").
  void InitCode(bool hasComponent, const rtl::TObject* component, int32_t code);
  void InitMsg(bool hasComponent, const rtl::TObject* component, int32_t code,
               std::string_view msg);
  void InitMsgNoCode(bool hasComponent, const rtl::TObject* component, std::string_view msg);

 private:
  template <class F>
  static EkrDatabaseError Build(F&& init) {
    EkrDatabaseError e{TkrDeferredInit{}};
    init(e);
    return e;
  }
  void SetShownMessage(bool hasComponent, const rtl::TObject* component, bool withCode);

  int32_t errorCode_ = 0;
  std::string originalMessage_;
  bool hasMessage_ = false;
  mutable std::unique_ptr<rtl::TStringList> extraInfo_;
  int32_t osError_ = 0;
};

template <class Cls>
TkrDatabaseErrorClassInfo::TkrDatabaseErrorClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
    : rtl::TClassInfo(n, p),
      createCode(
          [](const rtl::TObject* component, int32_t code) -> std::unique_ptr<EkrDatabaseError> {
            std::unique_ptr<Cls> e(new Cls(typename Cls::TkrDeferredInit{}));
            e->InitCode(true, component, code);
            return e;
          }),
      createMsg([](const rtl::TObject* component, int32_t code,
                   std::string_view msg) -> std::unique_ptr<EkrDatabaseError> {
        std::unique_ptr<Cls> e(new Cls(typename Cls::TkrDeferredInit{}));
        e->InitMsg(true, component, code, msg);
        return e;
      }),
      createMsgNoCode([](const rtl::TObject* component,
                         std::string_view msg) -> std::unique_ptr<EkrDatabaseError> {
        std::unique_ptr<Cls> e(new Cls(typename Cls::TkrDeferredInit{}));
        e->InitMsgNoCode(true, component, msg);
        return e;
      }) {}

// The user name and password a session sends when its own are empty. Both are empty from
// the start; nothing in the program assigns them.
extern std::string krDefaultUserName;
extern std::string krDefaultPassword;

// Unit start-up: Finalize empties the two strings.
void krdbBase_Initialize();
void krdbBase_Finalize();

}  // namespace kr
