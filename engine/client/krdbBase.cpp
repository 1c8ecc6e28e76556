/*
 * Builds the exceptions of the client components out of an engine code, a message or both. The
 * Create functions all lead through Build to one of three initialisers: InitCode, InitMsg or
 * InitMsgNoCode. An initialiser sets the code and the raw message first, composes the shown
 * message from them, and clears the thread's stored error last. A bare code borrows the stored
 * error's text when the codes match, so that error must still be in place when the exception is
 * made.
 */
#include "engine/client/krdbBase.h"

#include <utility>

#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"

namespace kr {

namespace {

// The code is passed twice, once for each notation: 8455 ends the message with [$2107/8455].
constexpr const char* kComponentWithCode = "KarviDB: %s: %s [$%x/%d]";
constexpr const char* kComponentNoCode = "KarviDB: %s: %s [no error code]";
constexpr const char* kWithCode = "%s [$%x/%d]";
constexpr const char* kNoCode = "%s [no error code]";

// Every constructor ends here: the thread's stored error is spent.
void ResetThreadError() {
  // Without this, a later exception with the same code and no text of its own would pick up the
  // old text in InitCode.
  krStoreThreadError(0, std::string());
}

// Gives a printable name in every case, null included. An unnamed component falls through to its
// class name, as an object that is no component does.
std::string ComponentName(const rtl::TObject* object) {
  if (!object) return "<nil pointer>";
  if (const auto* component = dynamic_cast<const rtl::TComponent*>(object))
    if (!component->Name().empty()) return component->Name();
  return rtl::Format("<unnamed %s instance>", {object->ClassName()});
}

}  // namespace

std::string krDefaultUserName;
std::string krDefaultPassword;

// ---- Construction ----------------------------------------------------------------------

void EkrDatabaseError::SetShownMessage(bool hasComponent, const rtl::TObject* component,
                                       bool withCode) {
  // A flag apart from the pointer, because a null component is still shown, as "<nil pointer>",
  // while hasComponent false leaves the name out. GetErrorString reads errorCode_ and
  // originalMessage_, so both must be set before this runs.
  if (hasComponent) {
    const std::string name = ComponentDisplayName(component);
    SetMessage(
        withCode ? rtl::Format(kComponentWithCode, {name, GetErrorString(), errorCode_, errorCode_})
                 : rtl::Format(kComponentNoCode, {name, GetErrorString()}));
  } else {
    SetMessage(withCode ? rtl::Format(kWithCode, {GetErrorString(), errorCode_, errorCode_})
                        : rtl::Format(kNoCode, {GetErrorString()}));
  }
}

void EkrDatabaseError::InitCode(bool hasComponent, const rtl::TObject* component, int32_t code) {
  int32_t storedCode = 0;
  std::string storedText;
  krGetThreadError(storedCode, storedText);
  // The stored text counts only for the same code: with 8455 stored, a request for 8455 takes its
  // text and one for 9986 does not. The test for empty text keeps code 0 from matching a cleared
  // store.
  if (storedCode == code && !storedText.empty()) {
    InitMsg(hasComponent, component, code, storedText);
    return;
  }
  errorCode_ = code;
  // With no message of its own, the shown text is expanded from an empty string and the text of
  // the code.
  originalMessage_.clear();
  hasMessage_ = false;
  SetShownMessage(hasComponent, component, true);
  ResetThreadError();
}

// The given text wins: the thread's stored error is not consulted here, only cleared.
void EkrDatabaseError::InitMsg(bool hasComponent, const rtl::TObject* component, int32_t code,
                               std::string_view msg) {
  errorCode_ = code;
  originalMessage_ = ExtractExtraInfo(msg);
  hasMessage_ = true;
  SetShownMessage(hasComponent, component, true);
  ResetThreadError();
}

void EkrDatabaseError::InitMsgNoCode(bool hasComponent, const rtl::TObject* component,
                                     std::string_view msg) {
  // Set to 0 before the message is composed, as the expansion looks up the text of errorCode_ even
  // when no code is shown.
  errorCode_ = 0;
  originalMessage_ = ExtractExtraInfo(msg);
  hasMessage_ = true;
  SetShownMessage(hasComponent, component, false);
  ResetThreadError();
}

// The component is used only for its name while the message is composed; the initialisers keep no
// pointer to it.
EkrDatabaseError EkrDatabaseError::Create(const rtl::TObject* component, int32_t errorCode) {
  return Build([&](EkrDatabaseError& e) { e.InitCode(true, component, errorCode); });
}

EkrDatabaseError EkrDatabaseError::CreateMsg(const rtl::TObject* component, int32_t errorCode,
                                             std::string_view msg) {
  return Build([&](EkrDatabaseError& e) { e.InitMsg(true, component, errorCode, msg); });
}

EkrDatabaseError EkrDatabaseError::CreateFmt(const rtl::TObject* component, int32_t errorCode,
                                             std::string_view fmt, rtl::ArrayOfConst args) {
  // Formatting comes first, so text brought in by an argument passes through the extraction of
  // extra information too.
  return CreateMsg(component, errorCode, rtl::Format(fmt, args));
}

EkrDatabaseError EkrDatabaseError::CreateMsgNoCode(const rtl::TObject* component,
                                                   std::string_view msg) {
  return Build([&](EkrDatabaseError& e) { e.InitMsgNoCode(true, component, msg); });
}

EkrDatabaseError EkrDatabaseError::CreateFmtNoCode(const rtl::TObject* component,
                                                   std::string_view fmt, rtl::ArrayOfConst args) {
  return CreateMsgNoCode(component, rtl::Format(fmt, args));
}

EkrDatabaseError EkrDatabaseError::CreateResNoCode(const rtl::TObject* component,
                                                   std::string_view res) {
  // The resource string is taken as the text itself; nothing is looked up here.
  return CreateMsgNoCode(component, res);
}

EkrDatabaseError EkrDatabaseError::CreateResFmtNoCode(const rtl::TObject* component,
                                                      std::string_view res,
                                                      rtl::ArrayOfConst args) {
  return CreateFmtNoCode(component, res, args);
}

EkrDatabaseError EkrDatabaseError::CreateCode(int32_t errorCode) {
  return Build([&](EkrDatabaseError& e) { e.InitCode(false, nullptr, errorCode); });
}

EkrDatabaseError EkrDatabaseError::CreateCodeMsg(int32_t errorCode, std::string_view msg) {
  return Build([&](EkrDatabaseError& e) { e.InitMsg(false, nullptr, errorCode, msg); });
}

EkrDatabaseError EkrDatabaseError::CreatePlainMsg(std::string_view msg) {
  return Build([&](EkrDatabaseError& e) { e.InitMsgNoCode(false, nullptr, msg); });
}

// A copy takes over the finished state and leaves the thread's stored error alone.
EkrDatabaseError::EkrDatabaseError(const EkrDatabaseError& other)
    : vcl::EDatabaseError(other),
      IkrErrorInfo(other),
      errorCode_(other.errorCode_),
      originalMessage_(other.originalMessage_),
      hasMessage_(other.hasMessage_),
      osError_(other.osError_) {
  // The list is owned through a unique pointer, so each copy gets its own; a list that was never
  // made stays unmade.
  if (other.extraInfo_) {
    extraInfo_ = std::make_unique<rtl::TStringList>();
    extraInfo_->Assign(*other.extraInfo_);
  }
}

EkrDatabaseError& EkrDatabaseError::operator=(const EkrDatabaseError& other) {
  // Needed for more than speed: the reset below would destroy the list of a self-assigned object
  // before it was copied.
  if (this == &other) return *this;
  vcl::EDatabaseError::operator=(other);
  errorCode_ = other.errorCode_;
  originalMessage_ = other.originalMessage_;
  hasMessage_ = other.hasMessage_;
  osError_ = other.osError_;
  extraInfo_.reset();
  if (other.extraInfo_) {
    extraInfo_ = std::make_unique<rtl::TStringList>();
    extraInfo_->Assign(*other.extraInfo_);
  }
  return *this;
}

EkrDatabaseError::~EkrDatabaseError() = default;

// ---- Class functions -------------------------------------------------------------------

std::string EkrDatabaseError::ErrorCodeText(int32_t code) {
  return krErrorCodeText(code);
}

// Fields are tested first because a field is a component too and would otherwise show only its own
// name. A field with the full name Total in a dataset named Orders gives "Orders (FieldName:
// Total)".
std::string EkrDatabaseError::ComponentDisplayName(const rtl::TObject* object) {
  if (const auto* field = dynamic_cast<const vcl::TField*>(object))
    return ComponentName(field->DataSet()) + " (FieldName: " + field->FullName() + ")";
  return ComponentName(object);
}

// ---- The error information -------------------------------------------------------------

rtl::TStringList& EkrDatabaseError::GetExtraInfo() const {
  // Made on first request, even on a const exception. Assigning to the exception replaces the
  // list, so a reference obtained earlier is then no longer valid.
  if (!extraInfo_) extraInfo_ = std::make_unique<rtl::TStringList>();
  return *extraInfo_;
}

std::string EkrDatabaseError::GetErrorString() const {
  return ExpandMessage(originalMessage_);
}

// Returns the text to keep as the raw message; the member list and osError_ are handed to the
// helper along with it.
std::string EkrDatabaseError::ExtractExtraInfo(std::string_view msg) {
  return krExtractExtraInfo(msg, extraInfo_, osError_);
}

std::string EkrDatabaseError::ExpandMessage(std::string_view text) const {
  return krExpandMessage(text, ErrorCodeText(errorCode_));
}

// ---- Unit start-up ---------------------------------------------------------------------

void krdbBase_Initialize() {}

void krdbBase_Finalize() {
  krDefaultUserName.clear();
  krDefaultPassword.clear();
}

}  // namespace kr
