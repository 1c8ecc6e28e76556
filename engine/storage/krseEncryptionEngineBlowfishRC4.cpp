/*
 * Enciphers blocks on their way out and deciphers and checks them on their way in. With a key
 * area, a random data key serves the blocks, and a password or the built-in pass phrase enciphers
 * only that data key; without one, the pass phrase keys the blocks directly. The constructor
 * settles CipherKey, TakeCipher builds ciphers from it on demand, and each block operation borrows
 * one through the pool. The user and server classes differ in the pass phrase they supply.
 */
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"

#include <cstring>

#include "engine/dictionary/krsdStorageDescriptors.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseEncryptionEngineBlowfishRC4";

// The built-in pass phrases; a file encrypted under one opens only with the same text.
constexpr std::string_view kUserPassPhrase =
    "a7TakbMD9xv6oB*oiZjE9M=JiNZeTuJC@*rNuoPG?jJMs#gKaFr4%w&uuyu9tvEf";
constexpr std::string_view kServerPassPhrase =
    "ySny&o765VvhM24wXL9+XoX3zjXzP4F?ZR+Z*B7gkP+Qa7uJZqAn+wu*ceiW=h&#";
static_assert(kUserPassPhrase.size() == 64 && kServerPassPhrase.size() == 64);

// Clears key material in a way the compiler keeps.
void Wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

void Wipe(std::string& s) {
  // The overwrite comes first because clear() alone would leave the characters in the buffer.
  if (!s.empty()) Wipe(s.data(), s.size());
  s.clear();
}

// The key of the cipher that enciphers the data key: the salt's bytes, then the password.
std::string KeyAreaCipherKey(const uint8_t* keyArea, std::string_view password) {
  std::string key(reinterpret_cast<const char*>(keyArea + krekSalt), krekSaltSize);
  key.append(password);
  return key;
}

// A pooled cipher for one block, given back to the pool on every way out.
class TCipherLoan {
 public:
  TCipherLoan(TkrThreadSafeStack<TkrOwnedBlowFishRC4>& pool,
              std::unique_ptr<TkrOwnedBlowFishRC4> cipher)
      : pool_(pool), cipher_(std::move(cipher)) {}
  // Runs on exceptions too, so a failing block does not cost the pool a cipher. The pool is held
  // by reference and must outlive the loan.
  ~TCipherLoan() { pool_.Push(std::move(cipher_)); }
  TCipherLoan(const TCipherLoan&) = delete;
  TCipherLoan& operator=(const TCipherLoan&) = delete;
  TkrOwnedBlowFishRC4* operator->() const { return cipher_.get(); }

 private:
  TkrThreadSafeStack<TkrOwnedBlowFishRC4>& pool_;
  std::unique_ptr<TkrOwnedBlowFishRC4> cipher_;
};

}  // namespace

// ---- TkrOwnedBlowFishRC4 ---------------------------------------------------------------

TkrOwnedBlowFishRC4::TkrOwnedBlowFishRC4(TkrBlowfishRC4EncryptionEngine& owner)
    : TkrBlowFishRC4(owner.CipherKey), Owner(&owner) {}

// ---- TkrBlowfishRC4EncryptionEngine ----------------------------------------------------

TkrBlowfishRC4EncryptionEngine::TkrBlowfishRC4EncryptionEngine(std::string_view name,
                                                               const rtl::TStringList* passwords,
                                                               uint8_t* keyArea, bool newFile,
                                                               uint8_t level,
                                                               std::string_view passPhrase)
    : TkrBaseEncryptionEngine(name, passwords, keyArea, newFile, level), passPhrase_(passPhrase) {
  const int count = passwords ? passwords->Count() : 0;
  if (keyArea) {
    hasKeyArea_ = true;
    if (newFile) {
      if (count > 1)
        throw EkrBlowfishRC4EncryptionEngineException(
            krErrInvalidParameter, "More then one key specified when creating new table");
      // An empty password is no password: the pass phrase protects the data key.
      const std::string password = count == 1 ? (*passwords)[0] : std::string();
      InitKeyArea(keyArea, password.empty() ? std::string_view(passPhrase_) : password, true);
      OpeningPassword = password;
    } else {
      // Passwords are tried in list order, the pass phrase last. If the pass phrase fits,
      // OpeningPassword stays empty, which VerifyPassword reads as no password set.
      bool opened = false;
      for (int i = 0; i < count && !opened; ++i) {
        const std::string& password = (*passwords)[i];
        if (!password.empty() && OpenKeyArea(keyArea, password)) {
          OpeningPassword = password;
          opened = true;
        }
      }
      if (!opened && !OpenKeyArea(keyArea, passPhrase_))
        throw EkrBlowfishRC4EncryptionEngineException(krErrInvalidPassword);
    }
    // Must follow the key area steps, which fill DataKey. Ciphers are built from CipherKey only
    // later, when a block needs one.
    CipherKey.assign(reinterpret_cast<const char*>(DataKey), sizeof DataKey);
  } else {
    // Without a key area there is nowhere to keep a data key, and the password list is not
    // consulted here.
    CipherKey = passPhrase_;
  }
}

TkrBlowfishRC4EncryptionEngine::~TkrBlowfishRC4EncryptionEngine() {
  // Pooled ciphers point back to this engine and were built from its key, so they go first.
  CipherPool.Clear();
  Wipe(DataKey, sizeof DataKey);
  Wipe(CipherKey);
  Wipe(passPhrase_);
}

// Wraps DataKey under a new salt and the given password. With newDataKey false the present data
// key is kept, so blocks already written stay readable.
void TkrBlowfishRC4EncryptionEngine::InitKeyArea(uint8_t* keyArea, std::string_view password,
                                                 bool newDataKey) {
  krRandomBlock(keyArea + krekSalt);
  krRandomBlock(keyArea + krekSalt + 8);
  if (newDataKey) {
    krRandomBlock(DataKey);
    krRandomBlock(DataKey + 8);
  }
  std::memcpy(keyArea + krekDataKey, DataKey, krekDataKeySize);
  // The salt is read from the key area, so it must have been written there before this call.
  std::string key = KeyAreaCipherKey(keyArea, password);
  TkrBlowFishRC4 cipher(key);
  Wipe(key);
  uint32_t ivL = 0, ivR = 0;
  cipher.StartRandom(ivL, ivR);
  rtl::PutU32(keyArea + krekInitialValue, ivL);
  rtl::PutU32(keyArea + krekInitialValueHigh, ivR);
  cipher.Encrypt(keyArea + krekDataKey, krekDataKeySize);
  // Taken after the data key has passed through the cipher; OpenKeyArea compares at the same point
  // to recognise a wrong password.
  cipher.GetChecksum(keyArea + krekCheckValue);
}

// Tries one password on a local copy. DataKey is set only on a match, so after false the caller
// can simply try the next password.
bool TkrBlowfishRC4EncryptionEngine::OpenKeyArea(const uint8_t* keyArea,
                                                 std::string_view password) {
  uint8_t key[krekDataKeySize];
  std::memcpy(key, keyArea + krekDataKey, krekDataKeySize);
  std::string cipherKey = KeyAreaCipherKey(keyArea, password);
  TkrBlowFishRC4 cipher(cipherKey);
  Wipe(cipherKey);
  cipher.Start(rtl::GetU32(keyArea + krekInitialValue),
               rtl::GetU32(keyArea + krekInitialValueHigh));
  cipher.Decrypt(key, krekDataKeySize);
  uint8_t check[krekCheckValueSize];
  cipher.GetChecksum(check);
  const bool fits = std::memcmp(check, keyArea + krekCheckValue, sizeof check) == 0;
  if (fits) std::memcpy(DataKey, key, krekDataKeySize);
  Wipe(key, sizeof key);
  return fits;
}

std::unique_ptr<TkrOwnedBlowFishRC4> TkrBlowfishRC4EncryptionEngine::TakeCipher() {
  std::unique_ptr<TkrOwnedBlowFishRC4> cipher = CipherPool.Pop();
  // A cipher is built only when none is free, so their number follows the blocks handled at the
  // same time.
  if (!cipher) cipher = std::make_unique<TkrOwnedBlowFishRC4>(*this);
  return cipher;
}

// Handles only the part before the trailer: the last krTrailerSize bytes of the target are
// overwritten with the initial and check values, so the caller must not keep data there. Source
// and target may be the same buffer or overlap.
void TkrBlowfishRC4EncryptionEngine::EncryptBlock(const uint8_t* source, uint8_t* target,
                                                  uint32_t size, uint64_t) {
  // Blowfish works on units of 8 bytes, so the data part must be a whole number of them.
  RTL_ASSERT(kUnit, size > krTrailerSize && (size - krTrailerSize) % 8 == 0);
  const uint32_t dataSize = size - krTrailerSize;
  if (target != source) std::memmove(target, source, dataSize);
  uint8_t* trailer = target + dataSize;
  TCipherLoan cipher(CipherPool, TakeCipher());
  uint32_t ivL = 0, ivR = 0;
  cipher->StartRandom(ivL, ivR);
  // The initial value is stored unenciphered, since DecryptBlock needs it before it can start.
  rtl::PutU32(trailer + krebInitialValue, ivL);
  rtl::PutU32(trailer + krebInitialValueHigh, ivR);
  cipher->Encrypt(target, dataSize);
  cipher->GetChecksum(trailer + krebCheckValue);
}

// Deciphers in place and compares the check value afterwards. When it throws, the buffer has
// already been changed, so its contents must be neither used nor deciphered again.
void TkrBlowfishRC4EncryptionEngine::DecryptBlock(uint8_t* buffer, uint32_t size) {
  RTL_ASSERT(kUnit, size > krTrailerSize && (size - krTrailerSize) % 8 == 0);
  const uint32_t dataSize = size - krTrailerSize;
  const uint8_t* trailer = buffer + dataSize;
  uint8_t check[krebCheckValueSize];
  {
    TCipherLoan cipher(CipherPool, TakeCipher());
    cipher->Start(rtl::GetU32(trailer + krebInitialValue),
                  rtl::GetU32(trailer + krebInitialValueHigh));
    cipher->Decrypt(buffer, dataSize);
    cipher->GetChecksum(check);
  }
  if (std::memcmp(check, trailer + krebCheckValue, sizeof check) != 0)
    throw EkrBlowfishRC4EncryptionEngineException(krErrCorruptBlock);
}

// Returns 0 when the list, which may be null, holds the password that opened the file. If there
// was no such password, every list passes.
int32_t TkrBlowfishRC4EncryptionEngine::VerifyPassword(const rtl::TStringList* passwords) {
  if (OpeningPassword.empty()) return 0;
  if (passwords)
    for (int i = 0; i < passwords->Count(); ++i)
      if ((*passwords)[i] == OpeningPassword) return 0;
  return krErrInvalidPassword;
}

// Rewrites only the key area in the caller's buffer. DataKey and CipherKey stay as they are, so
// pooled ciphers remain usable and no block has to be enciphered again. An empty password goes
// back to the pass phrase.
void TkrBlowfishRC4EncryptionEngine::ChangePassword(uint8_t* keyArea, std::string_view password) {
  if (!keyArea || !hasKeyArea_)
    throw EkrBlowfishRC4EncryptionEngineException(krErrCapabilityNotSupported);
  InitKeyArea(keyArea, password.empty() ? std::string_view(passPhrase_) : password, false);
  OpeningPassword = password;
}

// ---- The two levels --------------------------------------------------------------------

TkrUserBlowfishRC4EncryptionEngine::TkrUserBlowfishRC4EncryptionEngine(
    std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea, bool newFile,
    uint8_t level)
    : TkrBlowfishRC4EncryptionEngine(name, passwords, keyArea, newFile, level, kUserPassPhrase) {}

void TkrUserBlowfishRC4EncryptionEngine::DefaultPassPhrase(std::string& text) const {
  text = kUserPassPhrase;
}

TkrServerBlowfishRC4EncryptionEngine::TkrServerBlowfishRC4EncryptionEngine(
    std::string_view name, const rtl::TStringList* passwords, uint8_t* keyArea, bool newFile,
    uint8_t level)
    : TkrBlowfishRC4EncryptionEngine(name, passwords, keyArea, newFile, level, kServerPassPhrase) {}

void TkrServerBlowfishRC4EncryptionEngine::DefaultPassPhrase(std::string& text) const {
  text = kServerPassPhrase;
}

// ---- Unit start-up ---------------------------------------------------------------------

void krseEncryptionEngineBlowfishRC4_Initialize() {
  // Both classes are registered under the same engine name; the level tells them apart.
  krRegisterEncryptionEngine(TkrUserBlowfishRC4EncryptionEngine::StaticClassInfo(),
                             krDefaultEngineName, krEncryptionLevelUser);
  krRegisterEncryptionEngine(TkrServerBlowfishRC4EncryptionEngine::StaticClassInfo(),
                             krDefaultEngineName, krEncryptionLevelServer);
}

void krseEncryptionEngineBlowfishRC4_Finalize() {
  krUnregisterEncryptionEngine(TkrUserBlowfishRC4EncryptionEngine::StaticClassInfo());
  krUnregisterEncryptionEngine(TkrServerBlowfishRC4EncryptionEngine::StaticClassInfo());
}

}  // namespace kr
