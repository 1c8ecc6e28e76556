// The interface of the block encryption engines and their registry by name and level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBaseEncryptionEngineException, EkrBaseException);

class TkrBaseEncryptionEngine;

// Level 0: engines of user tables; level 1: engines of the server's own files.
inline constexpr uint8_t krEncryptionLevelUser = 0;
inline constexpr uint8_t krEncryptionLevelServer = 1;

// Metaclass of the encryption engines: the virtual constructor and the two class
// functions.
struct TkrEncryptionEngineClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrBaseEncryptionEngine> (*create)(std::string_view name,
                                                const rtl::TStringList* passwords, uint8_t* keyArea,
                                                bool newFile, uint8_t level);
  uint32_t (*blockTrailerSize)();
  uint32_t (*headerKeyAreaSize)();

  template <class Cls>
  TkrEncryptionEngineClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea,
                  bool newFile, uint8_t level) -> rtl::Owned<TkrBaseEncryptionEngine> {
          if constexpr (std::is_abstract_v<Cls>) {
            rtl::AssertFailed("krsrEncryptionEngineBase", "abstract encryption engine class",
                              __LINE__);
          } else {
            return rtl::MakeOwned<Cls>(name, passwords, keyArea, newFile, level);
          }
        }),
        blockTrailerSize(&Cls::BlockTrailerSize),
        headerKeyAreaSize(&Cls::HeaderKeyAreaSize) {}

  rtl::Owned<TkrBaseEncryptionEngine> Create(std::string_view name,
                                             const rtl::TStringList* passwords, uint8_t* keyArea,
                                             bool newFile, uint8_t level) const {
    return create(name, passwords, keyArea, newFile, level);
  }
  uint32_t BlockTrailerSize() const { return blockTrailerSize(); }
  uint32_t HeaderKeyAreaSize() const { return headerKeyAreaSize(); }
};
using TkrEncryptionEngineClass = const TkrEncryptionEngineClassInfo*;

// Encrypts every block of a file but block 0 when it is written and decrypts it when it
// is read, keeping a trailer of BlockTrailerSize bytes at the end of each block.
// passwords may be null (none given); keyArea is the header's key area of
// HeaderKeyAreaSize bytes, or null.
class TkrBaseEncryptionEngine : public TkrObject {
  RTL_CLASS_META(TkrBaseEncryptionEngine, TkrObject, TkrEncryptionEngineClassInfo)
 public:
  TkrBaseEncryptionEngine(std::string_view /*name*/, const rtl::TStringList* /*passwords*/,
                          uint8_t* /*keyArea*/, bool /*newFile*/, uint8_t /*level*/) {}

  static uint32_t BlockTrailerSize() { return 0; }
  static uint32_t HeaderKeyAreaSize() { return 0; }

  // Writes the encrypted image of size bytes of source (a block at position in the file)
  // into target.
  virtual void EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t size,
                            uint64_t position) = 0;
  // Decrypts size bytes in place; a block that does not check out raises.
  virtual void DecryptBlock(uint8_t* buffer, uint32_t size) = 0;
  // An error code; 0 when one of the passwords fits.
  virtual int32_t VerifyPassword(const rtl::TStringList* /*passwords*/) { return 0; }
  virtual void UsedPassword(std::string& text) { text.clear(); }
  // Re-enciphers the key area under a new password; the base refuses with 12289.
  virtual void ChangePassword(uint8_t* keyArea, std::string_view password);

  // The class registered under name at level, created; 15503 "Unknown encryption
  // engine: "<name>"" when none is.
  static rtl::Owned<TkrBaseEncryptionEngine> CreateByName(std::string_view name,
                                                          const rtl::TStringList* passwords,
                                                          uint8_t* keyArea, bool newFile,
                                                          uint8_t level);
  // 0 for an empty name; else the class's HeaderKeyAreaSize (15503 when not registered).
  static uint32_t KeyAreaSizeByName(std::string_view name, uint8_t level);
  // The class's BlockTrailerSize (15503 when not registered).
  static uint32_t TrailerSizeByName(std::string_view name, uint8_t level);
  // The class registered under name at level, or null.
  static TkrEncryptionEngineClass FindEngineClass(std::string_view name, uint8_t level);
  // Clears strings, adds an empty entry, then the names registered at level.
  static void ListEngines(rtl::TStringList& strings, uint8_t level);
};

// Adds the class under name to the level's list; a duplicate name raises the string
// list's duplicate error.
void krRegisterEncryptionEngine(TkrEncryptionEngineClass engineClass, std::string_view name,
                                uint8_t level);
// Removes every entry of the class from both levels.
void krUnregisterEncryptionEngine(TkrEncryptionEngineClass engineClass);

}  // namespace kr
