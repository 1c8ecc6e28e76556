// The stream engines: named byte streams kept inside a table file, the dictionary stream
// "DICT" among them.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrSubEngineBase.h"

namespace rtl {
class TStream;
class TStringList;
}  // namespace rtl

namespace kr {

KR_DECLARE_EXCEPTION(EkrStreamEngineException, EkrBaseSubEngineException);

class TkrBaseStreamEngine;
class TkrDataDictionary;

// Metaclass of the stream engines: the constructor Create(Descriptor, BlockAccess,
// Transaction) and the class procedure ValidateDescriptor.
struct TkrStreamEngineClassInfo : TkrSubEngineClassInfo {
  TkrBaseStreamEngine* (*create)(TkrBaseStreamDescriptor*, TkrBlockAccess*, TkrBaseTransaction*);
  void (*validateDescriptor)(const TkrBaseStreamDescriptor*);

  template <class Cls>
  TkrStreamEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](TkrBaseStreamDescriptor* d, TkrBlockAccess* a,
                  TkrBaseTransaction* t) -> TkrBaseStreamEngine* {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrStreamEngineBase", "abstract stream engine class", __LINE__);
          } else {
            return rtl::Create<Cls>(d, a, t);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  TkrBaseStreamEngine* Create(TkrBaseStreamDescriptor* d, TkrBlockAccess* a,
                              TkrBaseTransaction* t) const {
    return create(d, a, t);
  }
  void ValidateDescriptor(const TkrBaseStreamDescriptor* d) const { validateDescriptor(d); }
};
using TkrStreamEngineClass = const TkrStreamEngineClassInfo*;

// The stream engine of one table file. BlockOwnerID is the stream descriptor's item ID, 0
// when the engine was made without one (blocks are then read without an owner check).
class TkrBaseStreamEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseStreamEngine, TkrBaseSubEngine, TkrStreamEngineClassInfo)
 public:
  TkrBlockAccess* BlockAccess;  // not owned

  TkrBaseStreamEngine(TkrBaseStreamDescriptor* descriptor, TkrBlockAccess* blockAccess,
                      TkrBaseTransaction* transaction);

  static TkrSubEngineRegistry& EngineRegistry();
  // The stream descriptor of a data dictionary is checked; anything else is accepted.
  static void ValidateDictionary(const TkrBaseTableDescriptor& dictionary);
  static void ValidateDescriptor(const TkrBaseStreamDescriptor* /*descriptor*/) {}

  // The class registered under the stream engine name the file's header records
  // (15503 when none is).
  static rtl::Owned<TkrBaseStreamEngine> CreateForDescriptor(TkrBaseStreamDescriptor* descriptor,
                                                             TkrBlockAccess* blockAccess,
                                                             TkrBaseTransaction* transaction);
  static rtl::Owned<TkrBaseStreamEngine> CreateForDictionary(const TkrDataDictionary& dictionary,
                                                             TkrBlockAccess* blockAccess,
                                                             TkrBaseTransaction* transaction);
  static void ApplyDictionary(TkrBaseStreamEngine& engine, const TkrDataDictionary& dictionary);
  static void ValidateStreamDescriptor(const TkrBaseStreamDescriptor* descriptor);

  virtual void ApplyDescriptor(const TkrBaseStreamDescriptor* descriptor);
  virtual void StreamFree(TkrBaseTransaction* transaction, uint32_t firstBlock) = 0;
  virtual void StreamReadChain(TkrBaseTransaction* transaction, uint32_t firstBlock,
                               rtl::TStream& stream) = 0;
  virtual void StreamWriteChain(TkrBaseTransaction* transaction, uint32_t& firstBlock,
                                rtl::TStream& stream, bool newChain, uint32_t tag) = 0;
  virtual int32_t StreamGetNames(TkrBaseTransaction* transaction, rtl::TStringList& names) = 0;
  virtual int32_t StreamDelete(TkrBaseTransaction* transaction, std::string_view name) = 0;
  virtual int32_t StreamRead(TkrBaseTransaction* transaction, std::string_view name,
                             rtl::TStream& stream) = 0;
  virtual int32_t StreamWrite(TkrBaseTransaction* transaction, std::string_view name,
                              rtl::TStream& stream) = 0;
};

// Registers the family.
void krsrStreamEngineBase_Initialize();
void krsrStreamEngineBase_Finalize();

}  // namespace kr
