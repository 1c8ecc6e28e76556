// The bases of the full-text engines: the table engine (one per open table with a
// full-text descriptor) and the cursor engine that keeps the table's full-text indices up
// to date when a cursor inserts, modifies or deletes a record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/foundation/krllRegisterable.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseFulltextTableEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseFulltextCursorEngineException, EkrBaseException);

class TkrFulltextDescriptor;
class TkrBaseTableDescriptor;
class TkrAbstractCursor;
class TkrBlockAccess;
class TkrBaseIndicesEngine;
class TkrBaseTransaction;
class TkrBaseFulltextTableEngine;
class TkrBaseFulltextCursorEngine;

using TkrFulltextBlockAccesses = std::span<TkrBlockAccess* const>;

// Metaclass: the virtual constructor (full-text descriptor, the table's block accesses,
// the table's main indices engine, transaction or null).
struct TkrFulltextTableEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseFulltextTableEngine* (*create)(const TkrFulltextDescriptor* descriptor,
                                        TkrFulltextBlockAccesses accesses,
                                        TkrBaseIndicesEngine* indices,
                                        TkrBaseTransaction* transaction) = nullptr;

  template <class Cls>
  TkrFulltextTableEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](const TkrFulltextDescriptor* d, TkrFulltextBlockAccesses a,
                  TkrBaseIndicesEngine* i, TkrBaseTransaction* t) -> TkrBaseFulltextTableEngine* {
        return rtl::Create<Cls>(d, a, i, t);
      };
  }
};

class TkrBaseFulltextTableEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrFulltextTableEngineClassInfo;
  RTL_CLASS_META(TkrBaseFulltextTableEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseFulltextTableEngine(const TkrFulltextDescriptor*, TkrFulltextBlockAccesses,
                             TkrBaseIndicesEngine*, TkrBaseTransaction*) {}

  // Null when the dictionary has no full-text descriptor; else an engine of the class
  // named by the descriptor's class name with "Descriptor" replaced by "TableEngine"
  // (15503 "Unknown Fulltext engine: "%s"" when none is registered).
  static TkrBaseFulltextTableEngine* CreateForDictionary(const TkrBaseTableDescriptor* dictionary,
                                                         TkrFulltextBlockAccesses accesses,
                                                         TkrBaseIndicesEngine* indices,
                                                         TkrBaseTransaction* transaction);
};

// Metaclass: the virtual constructor (full-text table engine, table cursor).
struct TkrFulltextCursorEngineClassInfo : TkrRegisterableEngineClassInfo {
  TkrBaseFulltextCursorEngine* (*create)(TkrBaseFulltextTableEngine* tableEngine,
                                         TkrAbstractCursor* cursor) = nullptr;

  template <class Cls>
  TkrFulltextCursorEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrBaseFulltextTableEngine* e,
                  TkrAbstractCursor* cursor) -> TkrBaseFulltextCursorEngine* {
        return rtl::Create<Cls>(e, cursor);
      };
  }
};

class TkrBaseFulltextCursorEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrFulltextCursorEngineClassInfo;
  RTL_CLASS_META(TkrBaseFulltextCursorEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseFulltextCursorEngine(TkrBaseFulltextTableEngine*, TkrAbstractCursor*) {}

  // After the table's indices were updated: an insert (no old record, old RefNr 0), a
  // delete (no new record, new RefNr 0) or a modify (equal RefNrs). A non-zero result
  // stops the operation.
  virtual int32_t UpdateRecordKeys(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                                   uint64_t oldRefNr, const uint8_t* newRecord,
                                   uint64_t newRefNr) = 0;

  // Null for a null table engine; else an engine of the class named by the table engine's
  // class name with "TableEngine" replaced by "CursorEngine" (15503 with "Fulltext").
  static TkrBaseFulltextCursorEngine* CreateForTableEngine(TkrBaseFulltextTableEngine* tableEngine,
                                                           TkrAbstractCursor* cursor);
};

// Every occurrence of what in text, letters compared without regard to case, replaced by
// with.
std::string krReplaceTextIgnoreCase(std::string_view text, std::string_view what,
                                    std::string_view with);

// Unit finalization: empties both registries.
void krsrFulltextEngineBase_Finalize();

}  // namespace kr
