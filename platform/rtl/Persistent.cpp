/*
 * Implements copying between persistent objects and the process-wide table of classes by name.
 * Assign hands the work to the source's AssignTo, whose default comes back to the destination's
 * AssignError, so a class supports copying by overriding either side. The table is created on
 * first use and holds class pointers, not copies.
 */
#include "platform/rtl/Persistent.h"

#include <string>

#include "platform/rtl/Registry.h"

namespace rtl {

void TPersistent::Assign(const TPersistent* source) {
  if (source)
    source->AssignTo(this);
  else
    AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* dest) const {
  dest->AssignError(this);
}

void TPersistent::AssignError(const TPersistent* source) const {
  // A null source is legal here and is named "nil" in the message.
  const std::string sourceName = source ? source->ClassName() : std::string("nil");
  throw EConvertError("Cannot assign a " + sourceName + " to a " + ClassName());
}

// ---- Registry of classes ----------------------------------------------------------------

namespace {

TNameRegistry<TClass>& ClassRegistry() {
  static TNameRegistry<TClass> registry;
  return registry;
}

}  // namespace

void RegisterClass(TClass cls) {
  RTL_ASSERT("Persistent", cls && cls->InheritsFrom(TPersistent::StaticClassInfo()));
  TClass present = nullptr;
  if (ClassRegistry().TryFind(cls->name, present)) {
    // Comparing the pointers makes repeated registration harmless; the name lookup ignores letter
    // case, so names differing only in case collide.
    if (present == cls) return;
    throw EFilerError(std::string("A class named ") + cls->name + " already exists");
  }
  ClassRegistry().Add(cls->name, cls);
}

void UnRegisterClass(TClass cls) {
  if (cls) ClassRegistry().RemoveValue(cls);
}

TClass GetClass(std::string_view name) {
  return ClassRegistry().Find(name);
}

TClass FindClass(std::string_view name) {
  TClass cls = GetClass(name);
  if (!cls) throw EClassNotFound("Class " + std::string(name) + " not found");
  return cls;
}

}  // namespace rtl
