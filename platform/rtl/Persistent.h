// The persistent base class (Assign/AssignTo) and the process-wide registry of
// persistent classes by name (RegisterClass, GetClass, FindClass).
#pragma once

#include <string_view>

#include "platform/rtl/System.h"

namespace rtl {

// EClassNotFound "Class %s not found" from FindClass.
RTL_DECLARE_EXCEPTION(EClassNotFound, EFilerError);

// Objects that can copy their content from another object. Assign asks the source to
// copy itself into this object (AssignTo); a pair of classes that know nothing of each
// other ends in EConvertError "Cannot assign a %s to a %s" with the source's class name
// (or "nil") first and the destination's second.
class TPersistent : public TObject {
  RTL_CLASS(TPersistent, TObject)
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;

  virtual void Assign(const TPersistent* source);

 protected:
  // Copies this object into dest; the default refuses with dest's AssignError.
  virtual void AssignTo(TPersistent* dest) const;
  [[noreturn]] void AssignError(const TPersistent* source) const;
};

// ---- Registry of classes ----------------------------------------------------------------

// Registers a class (a descendant of TPersistent) under its class name. Registering the
// same class again does nothing; another class under a registered name raises EFilerError
// "A class named %s already exists".
void RegisterClass(TClass cls);
// Removes the class (every name it was registered under).
void UnRegisterClass(TClass cls);
// The class registered under the name (ASCII letter case ignored), or null.
TClass GetClass(std::string_view name);
// As GetClass, but an unknown name raises EClassNotFound "Class %s not found".
TClass FindClass(std::string_view name);

}  // namespace rtl
