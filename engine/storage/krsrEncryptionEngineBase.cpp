/*
 * Keeps the encryption engine classes by name in one registry per level and answers questions
 * about them from there. Creation and the size queries go through FindEngine, which raises for an
 * unknown name, while FindEngineClass returns null. An engine is found only at the level it was
 * registered under.
 */
#include "engine/storage/krsrEncryptionEngineBase.h"

#include "engine/foundation/krllRegisterable.h"
#include "platform/rtl/Registry.h"

namespace kr {

namespace {

using TEngineRegistry = rtl::TNameRegistry<TkrEncryptionEngineClass>;

// The registries are built on the first call, so engines can register during static initialization
// in any order. The level is used as an array index, hence the assertion.
TEngineRegistry& Level(uint8_t level) {
  static TEngineRegistry levels[2];
  RTL_ASSERT("krsrEncryptionEngineBase", level <= krEncryptionLevelServer);
  return levels[level];
}

TkrEncryptionEngineClass FindEngine(std::string_view name, uint8_t level) {
  const TkrEncryptionEngineClass cls = Level(level).Find(name);
  // Callers dereference the result at once, so null must not leave this function.
  if (!cls)
    krRaiseUnknownEngine(EkrBaseEncryptionEngineException::StaticClassInfo(), "encryption", name);
  return cls;
}

}  // namespace

void TkrBaseEncryptionEngine::ChangePassword(uint8_t*, std::string_view) {
  throw EkrBaseEncryptionEngineException(krErrCapabilityNotSupported);
}

rtl::Owned<TkrBaseEncryptionEngine> TkrBaseEncryptionEngine::CreateByName(
    std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea, bool newFile,
    uint8_t level) {
  return FindEngine(name, level)->Create(name, passwords, keyArea, newFile, level);
}

uint32_t TkrBaseEncryptionEngine::KeyAreaSizeByName(std::string_view name, uint8_t level) {
  if (name.empty()) return 0;
  return FindEngine(name, level)->HeaderKeyAreaSize();
}

uint32_t TkrBaseEncryptionEngine::TrailerSizeByName(std::string_view name, uint8_t level) {
  return FindEngine(name, level)->BlockTrailerSize();
}

TkrEncryptionEngineClass TkrBaseEncryptionEngine::FindEngineClass(std::string_view name,
                                                                  uint8_t level) {
  // The level is tested here first, so one out of range gives null instead of failing the
  // assertion in Level.
  return level <= krEncryptionLevelServer ? Level(level).Find(name) : nullptr;
}

void TkrBaseEncryptionEngine::ListEngines(rtl::TStringList& strings, uint8_t level) {
  strings.Clear();
  // The empty entry comes first and selects no engine, matching the empty name KeyAreaSizeByName
  // answers with 0.
  strings.Add("");
  Level(level).ForEach(
      [&](const std::string& name, TkrEncryptionEngineClass) { strings.Add(name); });
}

void krRegisterEncryptionEngine(TkrEncryptionEngineClass engineClass, std::string_view name,
                                uint8_t level) {
  Level(level).Add(name, engineClass);
}

void krUnregisterEncryptionEngine(TkrEncryptionEngineClass engineClass) {
  // The caller names no level, so the class is removed from both registries.
  Level(krEncryptionLevelUser).RemoveValue(engineClass);
  Level(krEncryptionLevelServer).RemoveValue(engineClass);
}

}  // namespace kr
