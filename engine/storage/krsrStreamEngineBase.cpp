/*
 * Finds and makes the stream engine class that serves a table file, by its name in the family's
 * registry. Creation takes the name from the file behind the block access, while validation takes
 * it from the descriptor. Both go through FindStreamClass, which throws rather than answer null.
 * Initialize puts the family on the shared list, which is how a dictionary check reaches
 * ValidateDictionary.
 */
#include "engine/storage/krsrStreamEngineBase.h"

#include "engine/dictionary/krsdDataDictionary.h"

namespace kr {

namespace {

TkrStreamEngineClass FindStreamClass(std::string_view name) {
  const TkrSubEngineClass cls = TkrBaseStreamEngine::StaticClassInfo()->FindEngineClass(name);
  // The cast of a null class is null too, so a name that is not registered and a class with
  // another metaclass both end in the exception below.
  if (const auto* stream = dynamic_cast<TkrStreamEngineClass>(cls)) return stream;
  throw EkrStreamEngineException(krErrUnknownEngine, "Unknown %s engine: \"%s\"",
                                 {"stream", std::string(name)});
}

}  // namespace

TkrBaseStreamEngine::TkrBaseStreamEngine(TkrBaseStreamDescriptor* descriptor,
                                         TkrBlockAccess* blockAccess, TkrBaseTransaction*)
    : TkrBaseSubEngine(descriptor ? descriptor->ID() : 0), BlockAccess(blockAccess) {}

TkrSubEngineRegistry& TkrBaseStreamEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseStreamEngine::ValidateDictionary(const TkrBaseTableDescriptor& dictionary) {
  if (const auto* dict = dynamic_cast<const TkrDataDictionary*>(&dictionary))
    ValidateStreamDescriptor(dict->StreamDescriptor());
}

rtl::Owned<TkrBaseStreamEngine> TkrBaseStreamEngine::CreateForDescriptor(
    TkrBaseStreamDescriptor* descriptor, TkrBlockAccess* blockAccess,
    TkrBaseTransaction* transaction) {
  RTL_ASSERT("krsrStreamEngineBase", blockAccess != nullptr);
  const TkrStreamEngineClass cls = FindStreamClass(blockAccess->File->StreamEngineName);
  // The new engine goes straight into the owning pointer; the block access stays the caller's and
  // must outlive the engine.
  return rtl::Owned<TkrBaseStreamEngine>(cls->Create(descriptor, blockAccess, transaction));
}

rtl::Owned<TkrBaseStreamEngine> TkrBaseStreamEngine::CreateForDictionary(
    const TkrDataDictionary& dictionary, TkrBlockAccess* blockAccess,
    TkrBaseTransaction* transaction) {
  return CreateForDescriptor(dictionary.StreamDescriptor(), blockAccess, transaction);
}

void TkrBaseStreamEngine::ApplyDictionary(TkrBaseStreamEngine& engine,
                                          const TkrDataDictionary& dictionary) {
  engine.ApplyDescriptor(dictionary.StreamDescriptor());
}

void TkrBaseStreamEngine::ValidateStreamDescriptor(const TkrBaseStreamDescriptor* descriptor) {
  // A table without a stream descriptor passes; otherwise an unregistered name throws before the
  // class sees the descriptor.
  if (!descriptor) return;
  FindStreamClass(descriptor->StreamEngineName())->ValidateDescriptor(descriptor);
}

void TkrBaseStreamEngine::ApplyDescriptor(const TkrBaseStreamDescriptor* descriptor) {
  // Same rule as in the constructor: no descriptor means owner 0.
  BlockOwnerID = descriptor ? descriptor->ID() : 0;
}

void krsrStreamEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseStreamEngine::StaticClassInfo());
}

void krsrStreamEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseStreamEngine::StaticClassInfo());
}

}  // namespace kr
