// The block encryption engine on the Blowfish and RC4 cipher.
//
// Every encrypted block ends in a 16-byte trailer, and a "KR!2" header keeps a 48-byte key
// area with the data key enciphered under "salt + password" (krsdEncryptionLayout.h).
// Blocks are enciphered with the data key, so a new password re-enciphers only the key
// area. Files without a key area ("KR!1") are enciphered with the level's built-in pass
// phrase.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/storage/krsdEncryptionLayout.h"
#include "engine/storage/krsrEncryptionEngineBase.h"
#include "platform/vendor/krllPools.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrBlowfishRC4EncryptionEngineException, EkrBaseEncryptionEngineException);

class TkrBlowfishRC4EncryptionEngine;

// A cipher keyed with its engine's CipherKey; taken from the engine's CipherPool for one
// block and given back after it.
class TkrOwnedBlowFishRC4 : public TkrBlowFishRC4 {
 public:
  explicit TkrOwnedBlowFishRC4(TkrBlowfishRC4EncryptionEngine& owner);
  TkrBlowfishRC4EncryptionEngine* const Owner;
};

class TkrBlowfishRC4EncryptionEngine : public TkrBaseEncryptionEngine {
  RTL_CLASS_META(TkrBlowfishRC4EncryptionEngine, TkrBaseEncryptionEngine,
                 TkrEncryptionEngineClassInfo)
 public:
  static constexpr uint32_t krTrailerSize = krebSize;
  static constexpr uint32_t krKeyAreaSize = krekSize;

  // Spare ciphers; several threads encrypt and decrypt with one engine at once, each
  // with a cipher of its own.
  TkrThreadSafeStack<TkrOwnedBlowFishRC4> CipherPool;
  // The password that opened the file; empty when the built-in pass phrase did.
  std::string OpeningPassword;
  uint8_t DataKey[krekDataKeySize] = {};
  // The key of every pooled cipher: the data key, or the pass phrase without a key area.
  std::string CipherKey;

  ~TkrBlowfishRC4EncryptionEngine() override;

  static uint32_t BlockTrailerSize() { return krTrailerSize; }
  static uint32_t HeaderKeyAreaSize() { return krKeyAreaSize; }

  // Copies size - 16 bytes, enciphers them under a random initial value and writes the
  // trailer.
  void EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t size,
                    uint64_t position) override;
  // Deciphers size - 16 bytes in place; a check value that differs from the trailer's
  // raises 8962.
  void DecryptBlock(uint8_t* buffer, uint32_t size) override;
  // 0 when the file was opened by the pass phrase or one of the passwords is the one
  // that opened it (letter case counts); else 10015.
  int32_t VerifyPassword(const rtl::TStringList* passwords) override;
  void UsedPassword(std::string& text) override { text = OpeningPassword; }
  // Re-enciphers the data key in the key area under the password (empty: the pass
  // phrase), which becomes OpeningPassword. Without a key area: 12289.
  void ChangePassword(uint8_t* keyArea, std::string_view password) override;
  // The level's built-in pass phrase of 64 characters.
  virtual void DefaultPassPhrase(std::string& text) const = 0;

 protected:
  // With a key area: a new file gets a random data key enciphered under its one password
  // (none: the pass phrase; two or more: 9986); an existing file is opened by the first
  // password that fits, else by the pass phrase, else 10015.
  TkrBlowfishRC4EncryptionEngine(std::string_view name, const rtl::TStringList* passwords,
                                 uint8_t* keyArea, bool newFile, uint8_t level,
                                 std::string_view passPhrase);

 private:
  void InitKeyArea(uint8_t* keyArea, std::string_view password, bool newDataKey);
  bool OpenKeyArea(const uint8_t* keyArea, std::string_view password);
  std::unique_ptr<TkrOwnedBlowFishRC4> TakeCipher();

  std::string passPhrase_;
  bool hasKeyArea_ = false;
};

// Encrypts the files of users' tables.
class TkrUserBlowfishRC4EncryptionEngine : public TkrBlowfishRC4EncryptionEngine {
  RTL_CLASS_META(TkrUserBlowfishRC4EncryptionEngine, TkrBlowfishRC4EncryptionEngine,
                 TkrEncryptionEngineClassInfo)
 public:
  TkrUserBlowfishRC4EncryptionEngine(std::string_view name, const rtl::TStringList* passwords,
                                     uint8_t* keyArea, bool newFile, uint8_t level);
  void DefaultPassPhrase(std::string& text) const override;
};

// Encrypts the server's own files.
class TkrServerBlowfishRC4EncryptionEngine : public TkrBlowfishRC4EncryptionEngine {
  RTL_CLASS_META(TkrServerBlowfishRC4EncryptionEngine, TkrBlowfishRC4EncryptionEngine,
                 TkrEncryptionEngineClassInfo)
 public:
  TkrServerBlowfishRC4EncryptionEngine(std::string_view name, const rtl::TStringList* passwords,
                                       uint8_t* keyArea, bool newFile, uint8_t level);
  void DefaultPassPhrase(std::string& text) const override;
};

// Unit start-up: registers the user engine as "je3aSpwneng" at level 0 and the server
// engine under the same name at level 1; the finalization removes both.
void krseEncryptionEngineBlowfishRC4_Initialize();
void krseEncryptionEngineBlowfishRC4_Finalize();

}  // namespace kr
