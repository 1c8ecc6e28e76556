// The base of the per-table storage engines (stream, auto-increment, record, BLOB,
// indices, index, block heap, heap and record compression engines), the list of their
// families and each family's registry of engine classes by the name the data dictionary
// stores.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/storage/krsrTypes.h"
#include "platform/rtl/Registry.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseSubEngineException, EkrServerException);

class TkrBaseTableDescriptor;
struct TkrSubEngineClassInfo;

using TkrSubEngineClass = const TkrSubEngineClassInfo*;
// The engine classes of one family by name, letter case ignored, duplicates refused.
using TkrSubEngineRegistry = rtl::TNameRegistry<TkrSubEngineClass>;

// Metaclass of the sub-engines: the class functions EngineRegistry and ValidateDictionary.
// A family derives its own metaclass from it to add its constructor and
// ValidateDescriptor.
struct TkrSubEngineClassInfo : rtl::TClassInfo {
  TkrSubEngineRegistry& (*engineRegistry)();
  void (*validateDictionary)(const TkrBaseTableDescriptor& dictionary);

  template <class Cls>
  TkrSubEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        engineRegistry(&Cls::EngineRegistry),
        validateDictionary(&Cls::ValidateDictionary) {}

  // The registry of the class's family.
  TkrSubEngineRegistry& EngineRegistry() const { return engineRegistry(); }
  void ValidateDictionary(const TkrBaseTableDescriptor& dictionary) const {
    validateDictionary(dictionary);
  }
  // The class registered under name in this class's family, or null.
  TkrSubEngineClass FindEngineClass(std::string_view name) const;
  // The same, as the family's own metaclass (null when the registered class is not one).
  template <class Meta>
  const Meta* FindEngineClassAs(std::string_view name) const {
    return dynamic_cast<const Meta*>(FindEngineClass(name));
  }
};

// One engine of one table. BlockOwnerID is the owner identifier the engine writes into
// its blocks and expects in them (the item ID of its descriptor).
class TkrBaseSubEngine : public TkrObject {
  RTL_CLASS_META(TkrBaseSubEngine, TkrObject, TkrSubEngineClassInfo)
 public:
  int32_t BlockOwnerID;

  explicit TkrBaseSubEngine(int32_t blockOwnerID) : BlockOwnerID(blockOwnerID) {}

  // Each family base answers its family's registry; reaching the base's is an assertion
  // failure.
  static TkrSubEngineRegistry& EngineRegistry();
  // Each family base checks that the engine the dictionary's descriptor names is
  // registered (15503) and lets that class check the descriptor; the base accepts all.
  static void ValidateDictionary(const TkrBaseTableDescriptor& /*dictionary*/) {}
};

// Appends a family base class to the family list (a class appended twice is validated
// twice).
void krRegisterSubEngineFamily(TkrSubEngineClass familyClass);
// Removes every occurrence of the class.
void krUnregisterSubEngineFamily(TkrSubEngineClass familyClass);
// Adds name -> engineClass to the registry of the class's family; a name already present
// in that family raises EStringListError "String list does not allow duplicates".
void krRegisterSubEngine(TkrSubEngineClass engineClass, std::string_view name);
// Removes every entry of the class from its family's registry.
void krUnregisterSubEngine(TkrSubEngineClass engineClass);
// Every family of the list, in registration order, validates the dictionary; then the
// same for each nested table, depth first, the outer table before its nested ones.
void krValidateDictionaryEngines(const TkrBaseTableDescriptor& dictionary);

// Unit finalization: empties the family list.
void krsrSubEngineBase_Finalize();

}  // namespace kr
