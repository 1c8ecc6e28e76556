/*
 * Saves a field mapping descriptor to a typed value stream and rebuilds it from one. The base
 * class writes and reads the shared head (class identifier, both field names, action name), and
 * the virtual property methods handle the part that belongs to the class. Reading looks the
 * identifier up in the family's registry, so the start-up routine has to register the class before
 * a stream that names it can be read. Writer and reader must keep the same order of values.
 */
#include "engine/mapping/krsdFieldMapperDescriptor.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Indexed by the numeric value of TkrDataLossAction, so the order here must follow the enum.
constexpr std::string_view kActionNames[] = {"dlaFail", "dlaNull", "dlaBestFit"};

TkrExceptionClass ExceptionClass() {
  return EkrFieldMapperDescriptorException::StaticClassInfo();
}

[[noreturn]] void RaiseIncompatible() {
  ExceptionClass()->createCode(krErrIncompatibleStream)->Raise();
  __builtin_unreachable();
}

// Runs a read; a value the typed reader refuses (a wrong code, a cut-off value) is a
// damaged stream.
template <class F>
auto GuardRead(F&& read) {
  try {
    return read();
  } catch (const rtl::EFilerError&) {
    RaiseIncompatible();
  }
}

bool ReadBool(TkrReader& reader) {
  const rtl::TValueType value = reader.ReadValue();
  // The value's type code is itself the boolean, so no data follows it; any other code means a
  // damaged stream.
  if (value != rtl::vaFalse && value != rtl::vaTrue) RaiseIncompatible();
  return value == rtl::vaTrue;
}

}  // namespace

std::string_view krDataLossActionName(TkrDataLossAction action) {
  // Guards the array index: 0xFF from an unknown name lands on "dlaFail", so such a descriptor is
  // written back as "dlaFail".
  return action <= dlaBestFit ? kActionNames[action] : kActionNames[dlaFail];
}

TkrDataLossAction krDataLossActionFromName(std::string_view name) {
  for (uint8_t i = 0; i <= dlaBestFit; ++i)
    if (name == kActionNames[i]) return static_cast<TkrDataLossAction>(i);
  return static_cast<TkrDataLossAction>(krDataLossActionUnknown);
}

TkrDescriptorRegistry& TkrFieldMapperDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrFieldMapperDescriptor::TkrFieldMapperDescriptor(std::string_view sourceName,
                                                   std::string_view targetName,
                                                   TkrDataLossAction dataLossAction)
    : sourceName_(sourceName), targetName_(targetName), dataLossAction_(dataLossAction) {}

void TkrFieldMapperDescriptor::WriteToWriter(TkrWriter& writer) const {
  writer.WriteIdent(ClassName());
  writer.WriteString(sourceName_);
  writer.WriteString(targetName_);
  writer.WriteString(krDataLossActionName(dataLossAction_));
  WriteProperties(writer);
}

void TkrFieldMapperDescriptor::WriteProperties(TkrWriter& writer) const {
  writer.WriteInteger(1);
  writer.WriteBoolean(applyDefault_);
}

void TkrFieldMapperDescriptor::ReadProperties(TkrReader& reader) {
  GuardRead([&] {
    // The version is checked before the flag is read, so nothing from another layout is taken for
    // ApplyDefault.
    if (reader.ReadInteger() != 1) RaiseIncompatible();
    applyDefault_ = ReadBool(reader);
  });
}

TkrFieldMapperDescriptor* TkrFieldMapperDescriptor::ReadFromReader(TkrReader& reader) {
  const std::string name = GuardRead([&] { return reader.ReadIdent(); });
  const auto* cls =
      dynamic_cast<TkrFieldMapperDescriptorClass>(StaticClassInfo()->FindDescriptorClass(name));
  // The class must be known, belong to this family and have a constructor function; the null test
  // comes first because the other two dereference cls.
  if (!cls || !cls->InheritsFrom(StaticClassInfo()) || !cls->create)
    ExceptionClass()
        ->createMsg(krErrUnsupportedClass,
                    rtl::Format("%s class is not supported: %s", {"FieldMapperDescriptor", name}))
        ->Raise();
  std::string sourceName, targetName, actionName;
  GuardRead([&] {
    sourceName = reader.ReadString();
    targetName = reader.ReadString();
    actionName = reader.ReadString();
  });
  // Held by an owner until the end, so that a raise in ReadProperties frees the half-read
  // descriptor; release then hands it to the caller.
  rtl::Owned<TkrFieldMapperDescriptor> descriptor(
      cls->Create(sourceName, targetName, krDataLossActionFromName(actionName)));
  descriptor->ReadProperties(reader);
  return descriptor.release();
}

void krsdFieldMapperDescriptor_Initialize() {
  TkrFieldMapperDescriptor::StaticClassInfo()->RegisterDescriptor();
}

void krsdFieldMapperDescriptor_Finalize() {
  TkrFieldMapperDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
