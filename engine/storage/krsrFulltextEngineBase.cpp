/*
 * Creates full-text engines by deriving one class name from another. The descriptor's class name
 * gives the table engine's name, and that engine's own class name gives the cursor engine's, so
 * the table engine must exist first. Each name is looked up through the family's base class, and
 * the create pointer of the metaclass found builds the object.
 */
#include "engine/storage/krsrFulltextEngineBase.h"

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrFulltextEngineBase";

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The caller must ensure that at + what.size() does not pass the end of text; nothing checks it
// here.
bool SameAt(std::string_view text, size_t at, std::string_view what) {
  for (size_t i = 0; i < what.size(); ++i)
    if (Lower(text[at + i]) != Lower(what[i])) return false;
  return true;
}

}  // namespace

// Scans left to right without rescanning inserted text: in "MyDescriptor", M and y are copied,
// "Descriptor" matches at 2, and the result is "MyTableEngine".
std::string krReplaceTextIgnoreCase(std::string_view text, std::string_view what,
                                    std::string_view with) {
  // An empty what would match at every position without moving i, so the loop would never end.
  if (what.empty()) return std::string(text);
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    if (i + what.size() <= text.size() && SameAt(text, i, what)) {
      result += with;
      i += what.size();
    } else {
      result += text[i++];
    }
  }
  return result;
}

TkrEngineRegistry& TkrBaseFulltextTableEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseFulltextTableEngine* TkrBaseFulltextTableEngine::CreateForDictionary(
    const TkrBaseTableDescriptor* dictionary, TkrFulltextBlockAccesses accesses,
    TkrBaseIndicesEngine* indices, TkrBaseTransaction* transaction) {
  const TkrFulltextDescriptor* descriptor =
      dictionary ? krFulltextDescriptorOf(dictionary) : nullptr;
  if (!descriptor) return nullptr;
  const std::string name =
      krReplaceTextIgnoreCase(descriptor->ClassName(), "Descriptor", "TableEngine");
  // The cast also gives null for a class of another metaclass, which then raises the same error as
  // an unknown name.
  const auto* cls = dynamic_cast<const TkrFulltextTableEngineClassInfo*>(
      StaticClassInfo()->FindEngineClass(name));
  if (!cls)
    krRaiseUnknownEngine(EkrBaseFulltextTableEngineException::StaticClassInfo(), "Fulltext", name);
  if (!cls->create)
    rtl::AssertFailed(kUnit, "not a concrete full-text table engine class", __LINE__);
  return cls->create(descriptor, accesses, indices, transaction);
}

TkrEngineRegistry& TkrBaseFulltextCursorEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseFulltextCursorEngine* TkrBaseFulltextCursorEngine::CreateForTableEngine(
    TkrBaseFulltextTableEngine* tableEngine, TkrAbstractCursor* cursor) {
  if (!tableEngine) return nullptr;
  const std::string name =
      krReplaceTextIgnoreCase(tableEngine->ClassName(), "TableEngine", "CursorEngine");
  const auto* cls = dynamic_cast<const TkrFulltextCursorEngineClassInfo*>(
      StaticClassInfo()->FindEngineClass(name));
  if (!cls)
    krRaiseUnknownEngine(EkrBaseFulltextCursorEngineException::StaticClassInfo(), "Fulltext", name);
  // The metaclass constructor sets create only for concrete classes, so an abstract one is caught
  // here before the call.
  if (!cls->create)
    rtl::AssertFailed(kUnit, "not a concrete full-text cursor engine class", __LINE__);
  return cls->create(tableEngine, cursor);
}

void krsrFulltextEngineBase_Finalize() {
  TkrBaseFulltextTableEngine::Registry().Clear();
  TkrBaseFulltextCursorEngine::Registry().Clear();
}

}  // namespace kr
