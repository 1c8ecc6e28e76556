/*
 * Keeps the process-wide list of engine families and runs a data dictionary past each of them.
 * Family classes are appended to the list under its lock, while engine classes go into the
 * registry that their own family answers. Validation works on a copy of the list and descends into
 * nested tables.
 */
#include "engine/storage/krsrSubEngineBase.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"

namespace kr {

namespace {

struct TFamilies {
  std::mutex lock;
  std::vector<TkrSubEngineClass> classes;  // in registration order
};

TFamilies& Families() {
  static TFamilies families;
  return families;
}

// A copy lets the validators run without the lock; the mutex is not recursive, so a validator that
// changed the list under it would deadlock.
std::vector<TkrSubEngineClass> FamilySnapshot() {
  TFamilies& f = Families();
  std::lock_guard<std::mutex> lock(f.lock);
  return f.classes;
}

void ValidateTable(const std::vector<TkrSubEngineClass>& families,
                   const TkrBaseTableDescriptor& table) {
  // With families F1 and F2 and table A holding B, the order is F1(A), F2(A), F1(B), F2(B); a
  // validator that throws ends the whole walk.
  for (TkrSubEngineClass family : families) family->ValidateDictionary(table);
  if (const TkrTablesDescriptor* nested = table.TablesDescriptor())
    for (int32_t i = 0; i < nested->TableCount(); ++i) ValidateTable(families, *nested->Table(i));
}

}  // namespace

TkrSubEngineClass TkrSubEngineClassInfo::FindEngineClass(std::string_view name) const {
  return EngineRegistry().Find(name);
}

TkrSubEngineRegistry& TkrBaseSubEngine::EngineRegistry() {
  rtl::AssertFailed("krsrSubEngineBase", "EngineRegistry of a class of no engine family", 116);
}

void krRegisterSubEngineFamily(TkrSubEngineClass familyClass) {
  RTL_ASSERT("krsrSubEngineBase", familyClass != nullptr);
  TFamilies& f = Families();
  std::lock_guard<std::mutex> lock(f.lock);
  f.classes.push_back(familyClass);
}

void krUnregisterSubEngineFamily(TkrSubEngineClass familyClass) {
  TFamilies& f = Families();
  std::lock_guard<std::mutex> lock(f.lock);
  std::erase(f.classes, familyClass);
  if (f.classes.empty()) f.classes.shrink_to_fit();
}

void krRegisterSubEngine(TkrSubEngineClass engineClass, std::string_view name) {
  RTL_ASSERT("krsrSubEngineBase", engineClass != nullptr);
  engineClass->EngineRegistry().Add(name, engineClass);
}

void krUnregisterSubEngine(TkrSubEngineClass engineClass) {
  // A null class is ignored here, whereas registering one is an assertion failure.
  if (engineClass) engineClass->EngineRegistry().RemoveValue(engineClass);
}

void krValidateDictionaryEngines(const TkrBaseTableDescriptor& dictionary) {
  ValidateTable(FamilySnapshot(), dictionary);
}

void krsrSubEngineBase_Finalize() {
  TFamilies& f = Families();
  std::lock_guard<std::mutex> lock(f.lock);
  f.classes.clear();
  f.classes.shrink_to_fit();
}

}  // namespace kr
