// The family of auto-increment engines: a table's counter of auto-increment values, kept
// in a header section of one of the table's files.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrSubEngineBase.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseAutoIncEngineException, EkrBaseSubEngineException);

class TkrBaseAutoIncDescriptor;
class TkrBaseAutoIncEngine;

// The table's block accesses by file number.
using TkrBlockAccesses = std::span<TkrBlockAccess* const>;

// Metaclass of the auto-increment engines: the constructor and ValidateDescriptor.
struct TkrAutoIncEngineClassInfo : TkrSubEngineClassInfo {
  rtl::Owned<TkrBaseAutoIncEngine> (*create)(const TkrBaseAutoIncDescriptor& descriptor,
                                             TkrBlockAccesses blockAccesses,
                                             TkrBaseTransaction* transaction);
  void (*validateDescriptor)(const TkrBaseAutoIncDescriptor& descriptor);

  template <class Cls>
  TkrAutoIncEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrSubEngineClassInfo(n, p, c),
        create([](const TkrBaseAutoIncDescriptor& descriptor, TkrBlockAccesses blockAccesses,
                  TkrBaseTransaction* transaction) -> rtl::Owned<TkrBaseAutoIncEngine> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrAutoIncEngineBase", "abstract auto-increment engine class",
                              __LINE__);
          } else {
            return rtl::MakeOwned<Cls>(descriptor, blockAccesses, transaction);
          }
        }),
        validateDescriptor(&Cls::ValidateDescriptor) {}

  rtl::Owned<TkrBaseAutoIncEngine> Create(const TkrBaseAutoIncDescriptor& descriptor,
                                          TkrBlockAccesses blockAccesses,
                                          TkrBaseTransaction* transaction) const {
    return create(descriptor, blockAccesses, transaction);
  }
  void ValidateDescriptor(const TkrBaseAutoIncDescriptor& descriptor) const {
    validateDescriptor(descriptor);
  }
};
using TkrAutoIncEngineClass = const TkrAutoIncEngineClassInfo*;

// The auto-increment engine of one table. BlockOwnerID is the descriptor's item ID;
// BlockAccess is the table's access to the descriptor's file.
class TkrBaseAutoIncEngine : public TkrBaseSubEngine {
  RTL_CLASS_META(TkrBaseAutoIncEngine, TkrBaseSubEngine, TkrAutoIncEngineClassInfo)
 public:
  TkrBlockAccess* BlockAccess;

  TkrBaseAutoIncEngine(const TkrBaseAutoIncDescriptor& descriptor, TkrBlockAccesses blockAccesses,
                       TkrBaseTransaction* transaction);

  // The registry of the "autoinc" family.
  static TkrSubEngineRegistry& EngineRegistry();
  // ValidateAutoIncDescriptor of the dictionary's auto-increment descriptor.
  static void ValidateDictionary(const TkrBaseTableDescriptor& dictionary);
  static void ValidateDescriptor(const TkrBaseAutoIncDescriptor& /*descriptor*/) {}

  // Steps the counter and answers the new value.
  virtual uint32_t AutoIncNext(TkrBaseTransaction* transaction) = 0;
  // The last value handed out.
  virtual uint32_t AutoIncGet(TkrBaseTransaction* transaction) = 0;
  // Stores the value as the last one handed out.
  virtual void AutoIncSet(TkrBaseTransaction* transaction, uint32_t value) = 0;

  // Nothing for null; else the class registered under the descriptor's engine name
  // checks it (15503 "Unknown autoinc engine: "<name>"" when none is).
  static void ValidateAutoIncDescriptor(const TkrBaseAutoIncDescriptor* descriptor);
  // Null for a null descriptor (a table without auto-increment); else an engine of the
  // class registered under the descriptor's engine name (15503 when none is).
  static rtl::Owned<TkrBaseAutoIncEngine> CreateForDescriptor(
      const TkrBaseAutoIncDescriptor* descriptor, TkrBlockAccesses blockAccesses,
      TkrBaseTransaction* transaction);
  static rtl::Owned<TkrBaseAutoIncEngine> CreateForDictionary(
      const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
      TkrBaseTransaction* transaction);
};

// Unit start-up: the auto-increment family joins the family list.
void krsrAutoIncEngineBase_Initialize();
void krsrAutoIncEngineBase_Finalize();

}  // namespace kr
