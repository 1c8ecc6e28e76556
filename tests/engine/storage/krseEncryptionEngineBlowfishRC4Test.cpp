/*
 * Tests an encryption engine from the outside by rebuilding its stored bytes with a separate
 * cipher object and comparing. The tests obtain engines by name through one helper, giving a
 * password list, a 48-byte key area and a flag for a new file. A new file fills the key area, and
 * a later opening recovers from it the data key that enciphers the blocks. Blocks lose their last
 * 16 bytes to a trailer, so comparisons of deciphered blocks stop there. Fixed key areas and
 * cipher output pin the format against files already stored, and the last test runs one engine
 * from four threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/krllBlowfishRC4.h"
#include "engine/storage/krseEncryptionEngineBlowfishRC4.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

// Assembles the bytes lowest first, whatever the byte order of the machine: 04 03 02 01 gives
// 0x01020304. The layout tests read the initial value's two words out of stored bytes with it.
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The engine helper takes a raw pointer, so the tests keep the returned list in a variable that
// outlives the call.
std::unique_ptr<rtl::TStringList> Passwords(std::initializer_list<const char*> texts) {
  auto list = std::make_unique<rtl::TStringList>();
  for (const char* t : texts) list->Add(t);
  return list;
}

// The name is written in capitals although the engine is listed as "je3aSpwneng", so each test
// that gets an engine here also depends on the lookup ignoring letter case.
rtl::Owned<TkrBaseEncryptionEngine> Engine(const rtl::TStringList* passwords, uint8_t* keyArea,
                                           bool newFile, uint8_t level = krEncryptionLevelUser) {
  return TkrBaseEncryptionEngine::CreateByName("JE3ASPWNENG", passwords, keyArea, newFile, level);
}

// Gives 3, 10, 17 and so on modulo 256. Because 7 is odd, 256 neighbouring bytes are all
// different, so shifted or swapped data inside a block shows up in a comparison.
std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> block(size);
  for (uint32_t i = 0; i < size; ++i) block[i] = uint8_t(i * 7 + 3);
  return block;
}

// Needs neither password nor key area, since the phrase depends on the level's class. The text is
// copied into a local string before the engine is destroyed.
std::string PassPhrase(uint8_t level) {
  std::string text;
  auto engine = Engine(nullptr, nullptr, true, level);
  dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine).DefaultPassPhrase(text);
  return text;
}

TEST(BlowfishRC4Engine, RegisteredAtBothLevelsWithTrailerAndKeyAreaSizes) {
  EXPECT_EQ(TkrBaseEncryptionEngine::TrailerSizeByName("je3aSpwneng", krEncryptionLevelUser), 16u);
  EXPECT_EQ(TkrBaseEncryptionEngine::KeyAreaSizeByName("je3aSpwneng", krEncryptionLevelServer),
            48u);
  EXPECT_EQ(TkrBaseEncryptionEngine::KeyAreaSizeByName("", krEncryptionLevelUser), 0u);
  EXPECT_EQ(Engine(nullptr, nullptr, true, krEncryptionLevelUser)->ClassName(),
            "TkrUserBlowfishRC4EncryptionEngine");
  EXPECT_EQ(Engine(nullptr, nullptr, true, krEncryptionLevelServer)->ClassName(),
            "TkrServerBlowfishRC4EncryptionEngine");
  rtl::TStringList names;
  TkrBaseEncryptionEngine::ListEngines(names, krEncryptionLevelUser);
  ASSERT_EQ(names.Count(), 2);
  // The empty name stands in the list beside the real engine, and asking for its key area above
  // answers 0 bytes.
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], "je3aSpwneng");

  const std::string user = PassPhrase(krEncryptionLevelUser);
  const std::string server = PassPhrase(krEncryptionLevelServer);
  EXPECT_EQ(user.size(), 64u);
  EXPECT_EQ(server.size(), 64u);
  EXPECT_NE(user, server);
}

// Pins docs/formats/encryption.md.
// The block image is the cipher's stream over the data, keyed with the data key, started
// with the trailer's initial value, followed by the initial value and the check value.
TEST(BlowfishRC4Engine, BlockLayoutFollowsTheCipherAndRoundTrips) {
  uint8_t keyArea[48] = {};
  auto engine = Engine(nullptr, keyArea, true);
  auto& bf = dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine);
  // With a key area, the block cipher is keyed with the 16 raw bytes of the data key. The explicit
  // length matters because a key may contain zero bytes.
  ASSERT_EQ(bf.CipherKey, std::string(reinterpret_cast<const char*>(bf.DataKey), 16));

  for (uint32_t size : {4096u, 65536u}) {
    const std::vector<uint8_t> plain = Pattern(size);
    // The filler 0xEE differs from zero, so bytes the engine failed to write would not pass for a
    // cleared buffer.
    std::vector<uint8_t> image(size, 0xEE);
    engine->EncryptBlock(plain.data(), image.data(), size, uint64_t{size} * 5);

    // The last 16 plain bytes are dropped because the trailer takes their place. In a 4096-byte
    // block the data is 0 to 4079, the initial value 4080 to 4087 and the check value 4088 to
    // 4095.
    std::vector<uint8_t> expected(plain.begin(), plain.end() - 16);
    TkrBlowFishRC4 cipher(bf.CipherKey);
    // The initial value differs with each encryption, so the expected stream can be computed only
    // after reading it back from the image.
    cipher.Start(LE32(&image[size - 16]), LE32(&image[size - 12]));
    cipher.Encrypt(expected.data(), expected.size());
    uint8_t check[8];
    // The check value is taken after the data has run through the cipher, because it depends on
    // what was processed since Start.
    cipher.GetChecksum(check);
    EXPECT_EQ(std::memcmp(image.data(), expected.data(), expected.size()), 0);
    EXPECT_EQ(std::memcmp(&image[size - 8], check, 8), 0);

    // Deciphering works in place and also verifies the check value, so a mismatch would throw here
    // before the comparison.
    engine->DecryptBlock(image.data(), size);
    EXPECT_EQ(std::memcmp(image.data(), plain.data(), size - 16), 0);
  }

  // Two encryptions of one block differ (fresh initial value each time).
  const std::vector<uint8_t> plain = Pattern(4096);
  std::vector<uint8_t> a(4096), b(4096);
  engine->EncryptBlock(plain.data(), a.data(), 4096, 4096);
  engine->EncryptBlock(plain.data(), b.data(), 4096, 4096);
  EXPECT_NE(a, b);
}

TEST(BlowfishRC4Engine, AlteredDataOrTrailerFailsWith8962) {
  uint8_t keyArea[48] = {};
  auto engine = Engine(nullptr, keyArea, true);
  const std::vector<uint8_t> plain = Pattern(4096);
  std::vector<uint8_t> image(4096);
  engine->EncryptBlock(plain.data(), image.data(), 4096, 4096);
  // The offsets take both ends of each region: data 0 and 4079, initial value 4080 and 4087, check
  // value 4088 and 4095, with 2000 in the middle of the data.
  for (size_t at : {size_t{0}, size_t{2000}, size_t{4079}, size_t{4080}, size_t{4087}, size_t{4088},
                    size_t{4095}}) {
    // Each round starts from the intact image, because DecryptBlock works in the buffer it is
    // given and the previous round's changed bit must not remain.
    std::vector<uint8_t> bad = image;
    bad[at] ^= 0x01;
    EXPECT_EQ(CodeOf([&] { engine->DecryptBlock(bad.data(), 4096); }), 8962) << at;
  }
  std::vector<uint8_t> zeros(4096);  // a block never written
  try {
    engine->DecryptBlock(zeros.data(), 4096);
    FAIL();
  } catch (const EkrBlowfishRC4EncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 8962);
  }
  // Another engine of the same class but another data key cannot read the block.
  uint8_t otherArea[48] = {};
  auto other = Engine(nullptr, otherArea, true);
  std::vector<uint8_t> copy = image;
  EXPECT_EQ(CodeOf([&] { other->DecryptBlock(copy.data(), 4096); }), 8962);
}

// Pins docs/formats/encryption.md.
// The key area: salt, initial value, the data key enciphered under salt + password, and
// the check value.
TEST(BlowfishRC4Engine, KeyAreaLayout) {
  uint8_t keyArea[48] = {};
  const auto passwords = Passwords({"Secret"});
  auto engine = Engine(passwords.get(), keyArea, true);
  auto& bf = dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine);
  EXPECT_EQ(bf.OpeningPassword, "Secret");

  // The key is the 16 salt bytes followed directly by the password, 22 bytes for "Secret". The
  // salt is taken with its length so that a zero byte does not cut it short.
  std::string key(reinterpret_cast<const char*>(keyArea), 16);
  key += "Secret";
  TkrBlowFishRC4 cipher(key);
  // The key area divides into salt 0 to 15, initial value 16 to 23, enciphered data key 24 to 39
  // and check value 40 to 47.
  cipher.Start(LE32(keyArea + 16), LE32(keyArea + 20));
  uint8_t dataKey[16];
  std::memcpy(dataKey, keyArea + 24, 16);
  cipher.Decrypt(dataKey, 16);
  uint8_t check[8];
  // The check value comes out the same after deciphering as the engine stored when it enciphered,
  // which is what lets an opening recognise the right password.
  cipher.GetChecksum(check);
  EXPECT_EQ(std::memcmp(dataKey, bf.DataKey, 16), 0);
  EXPECT_EQ(std::memcmp(check, keyArea + 40, 8), 0);
  EXPECT_NE(std::memcmp(keyArea + 24, bf.DataKey, 16), 0);  // stored enciphered
}

// Stored images made by this engine: key areas of a user-level file created with the
// password "Secret" and without one, and of a server-level file without one. They must
// keep opening, with the data keys they were made with.
const uint8_t kSecretKeyArea[48] = {
    0x68, 0xBA, 0xC0, 0xF5, 0x78, 0x7D, 0x93, 0x51, 0x28, 0x35, 0x3C, 0x26, 0x1F, 0x72, 0x88, 0x80,
    0xCB, 0x97, 0xF1, 0x46, 0x9E, 0xF7, 0x79, 0x08, 0xFE, 0xE8, 0xC8, 0x7B, 0x9B, 0xCA, 0x49, 0x91,
    0x87, 0xA0, 0x6A, 0xD2, 0xD9, 0xB9, 0x86, 0x91, 0xF3, 0xAE, 0xD0, 0x63, 0xBD, 0xB6, 0x4B, 0xDB};
const uint8_t kSecretDataKey[16] = {0x6A, 0xF5, 0x10, 0xB9, 0xC8, 0x7D, 0x2A, 0x55,
                                    0x58, 0xCA, 0x1C, 0x31, 0x8A, 0x5C, 0xE1, 0xC2};
const uint8_t kUserKeyArea[48] = {
    0x44, 0xA7, 0x0C, 0xA5, 0x74, 0xEC, 0x14, 0xD4, 0x32, 0xBD, 0x5F, 0x9F, 0xF6, 0x54, 0xE1, 0x8B,
    0x6B, 0x01, 0x77, 0x94, 0x95, 0xD1, 0x23, 0xF3, 0x80, 0x33, 0x4B, 0xD5, 0x2C, 0x74, 0x14, 0xDD,
    0x4E, 0x19, 0x95, 0xF4, 0x27, 0xB2, 0x7B, 0xCF, 0x8C, 0xDD, 0xD8, 0x5D, 0x74, 0x1B, 0x27, 0x0B};
const uint8_t kUserDataKey[16] = {0x22, 0xAA, 0x97, 0x04, 0xE8, 0xA7, 0x57, 0x86,
                                  0xEF, 0xFB, 0xAA, 0xE1, 0xCD, 0xB1, 0x7C, 0x5F};
const uint8_t kServerKeyArea[48] = {
    0xA1, 0x5B, 0x73, 0x20, 0xCB, 0x70, 0x3B, 0x1C, 0x3F, 0x04, 0x0E, 0x52, 0x3A, 0xE2, 0x9A, 0x30,
    0x84, 0x31, 0x40, 0xC9, 0xBD, 0x9A, 0x6C, 0x8E, 0x12, 0x1C, 0xDC, 0x9E, 0xA4, 0x40, 0x79, 0xF8,
    0x18, 0x91, 0x83, 0xFD, 0xF0, 0xFB, 0x17, 0xBB, 0x40, 0x93, 0x07, 0x6C, 0x9D, 0x12, 0xCF, 0xB5};
const uint8_t kServerDataKey[16] = {0x7D, 0x2A, 0x0A, 0xF4, 0x4B, 0x94, 0x3C, 0x0B,
                                    0xE1, 0xBB, 0x76, 0x86, 0xB0, 0xB6, 0x38, 0xA9};

// Pins docs/formats/encryption.md.
TEST(BlowfishRC4Engine, StoredKeyAreasAndBlocksStayReadable) {
  struct Case {
    const uint8_t* keyArea;
    const uint8_t* dataKey;
    // Null means that no password is given. The engine then receives an empty list and falls back
    // on the pass phrase of its level.
    const char* password;
    uint8_t level;
  };
  const Case cases[] = {{kSecretKeyArea, kSecretDataKey, "Secret", krEncryptionLevelUser},
                        {kUserKeyArea, kUserDataKey, nullptr, krEncryptionLevelUser},
                        {kServerKeyArea, kServerDataKey, nullptr, krEncryptionLevelServer}};
  for (const Case& c : cases) {
    // The engine takes a writable key area, so the constant is copied first. The copy is compared
    // afterwards to show that opening did not write to it.
    uint8_t keyArea[48];
    std::memcpy(keyArea, c.keyArea, 48);
    const auto passwords = Passwords({});
    if (c.password) passwords->Add(c.password);
    auto engine = Engine(passwords.get(), keyArea, false, c.level);
    auto& bf = dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine);
    EXPECT_EQ(std::memcmp(bf.DataKey, c.dataKey, 16), 0);
    EXPECT_EQ(std::memcmp(keyArea, c.keyArea, 48), 0);  // opening changes nothing
  }

  // A block enciphered with the first data key under the initial value (0x01020304,
  // 0x05060708): the first and last data bytes and the check value.
  const std::vector<uint8_t> plain = Pattern(4096);
  std::vector<uint8_t> image(plain.begin(), plain.end());
  TkrBlowFishRC4 cipher(std::string(reinterpret_cast<const char*>(kSecretDataKey), 16));
  cipher.Start(0x01020304u, 0x05060708u);
  cipher.Encrypt(image.data(), 4080);
  // The first eight bytes are the two initial words stored lowest byte first; the last eight are
  // the check value the cipher has to produce.
  const uint8_t trailer[16] = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,
                               0x94, 0xCB, 0x3D, 0x5E, 0x52, 0x51, 0xF2, 0x1A};
  cipher.GetChecksum(&image[4088]);
  // Copies just the initial value. Copying all 16 bytes would overwrite the computed check value,
  // and the comparison below would then compare the constant with itself.
  std::memcpy(&image[4080], trailer, 8);
  EXPECT_EQ(std::memcmp(&image[4080], trailer, 16), 0);
  const uint8_t head[16] = {0x27, 0x06, 0xA4, 0x9B, 0x6A, 0xF3, 0xA6, 0x2D,
                            0xDE, 0xA2, 0xDD, 0x85, 0xE4, 0x02, 0x3F, 0x18};
  const uint8_t tail[8] = {0x62, 0x98, 0xEA, 0xB8, 0x38, 0xFA, 0x45, 0x76};
  EXPECT_EQ(std::memcmp(image.data(), head, 16), 0);
  EXPECT_EQ(std::memcmp(&image[4072], tail, 8), 0);

  uint8_t keyArea[48];
  std::memcpy(keyArea, kSecretKeyArea, 48);
  const auto secret = Passwords({"Secret"});
  // The temporary engine lives to the end of this statement, long enough to decipher the
  // hand-built image in place.
  Engine(secret.get(), keyArea, false)->DecryptBlock(image.data(), 4096);
  EXPECT_EQ(std::memcmp(image.data(), plain.data(), 4080), 0);
}

TEST(BlowfishRC4Engine, OpeningWithPasswords) {
  uint8_t keyArea[48] = {};
  const auto created = Passwords({"Secret"});
  std::vector<uint8_t> image(4096);
  const std::vector<uint8_t> plain = Pattern(4096);
  // The creating engine is gone after this statement. What later openings need is in keyArea, and
  // the image shows whether they recovered the same data key.
  Engine(created.get(), keyArea, true)->EncryptBlock(plain.data(), image.data(), 4096, 4096);

  struct Case {
    std::vector<const char*> passwords;
    int32_t code;
    const char* opening;
  };
  const Case cases[] = {
      {{}, 10015, ""},
      {{"secret"}, 10015, ""},  // letter case counts
      {{"wrong", "Secret"}, 0, "Secret"},
      {{"", "Secret", "wrong"}, 0, "Secret"},
  };
  for (const Case& c : cases) {
    rtl::TStringList list;
    for (const char* p : c.passwords) list.Add(p);
    rtl::Owned<TkrBaseEncryptionEngine> engine;
    EXPECT_EQ(CodeOf([&] { engine = Engine(&list, keyArea, false); }), c.code);
    // When the opening throws, the assignment never happens and the pointer stays null, so the
    // refused rows end here.
    if (!engine) continue;
    std::string used;
    engine->UsedPassword(used);
    EXPECT_EQ(used, c.opening);
    std::vector<uint8_t> copy = image;
    engine->DecryptBlock(copy.data(), 4096);
    EXPECT_EQ(std::memcmp(copy.data(), plain.data(), 4080), 0);
    // One matching entry is enough for VerifyPassword, wherever it stands in the list. It returns
    // 10015 for a mismatch, where opening throws that code.
    const auto right = Passwords({"x", "Secret"});
    const auto wrong = Passwords({"SECRET"});
    EXPECT_EQ(engine->VerifyPassword(right.get()), 0);
    EXPECT_EQ(engine->VerifyPassword(wrong.get()), 10015);
    EXPECT_EQ(engine->VerifyPassword(nullptr), 10015);
  }

  // A file created without a password opens without one, and with any.
  uint8_t open[48] = {};
  Engine(nullptr, open, true);
  const auto any = Passwords({"whatever"});
  auto engine = Engine(any.get(), open, false);
  // Starts with a value no case expects, so the empty result proves that UsedPassword wrote to the
  // string.
  std::string used = "?";
  engine->UsedPassword(used);
  EXPECT_EQ(used, "");
  EXPECT_EQ(engine->VerifyPassword(nullptr), 0);
  // ... but only at its own level: the other level has another pass phrase.
  EXPECT_EQ(CodeOf([&] { Engine(nullptr, open, false, krEncryptionLevelServer); }), 10015);
}

TEST(BlowfishRC4Engine, NewFileWithTwoPasswordsFailsWith9986) {
  uint8_t keyArea[48] = {};
  const auto two = Passwords({"a", "b"});
  try {
    Engine(two.get(), keyArea, true);
    FAIL();
  } catch (const EkrBlowfishRC4EncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 9986);
    EXPECT_EQ(e.ErrorString(), "More then one key specified when creating new table");
  }
  // An empty password is no password.
  const auto empty = Passwords({""});
  // Creation with an empty entry must use the pass phrase, because the next statement opens the
  // same key area with no list at all. Either call would fail the test by throwing.
  Engine(empty.get(), keyArea, true);
  Engine(nullptr, keyArea, false);
}

TEST(BlowfishRC4Engine, ChangingThePasswordKeepsEveryBlockReadable) {
  uint8_t keyArea[48] = {};
  const auto first = Passwords({"first"});
  auto engine = Engine(first.get(), keyArea, true);
  const std::vector<uint8_t> plain = Pattern(8192);
  std::vector<uint8_t> image(8192);
  engine->EncryptBlock(plain.data(), image.data(), 8192, 8192);

  // Enciphers the existing data key anew under the new password and writes it to keyArea. The
  // image made before the change is left alone and still has to decipher below.
  engine->ChangePassword(keyArea, "second");
  std::string used;
  engine->UsedPassword(used);
  EXPECT_EQ(used, "second");
  EXPECT_EQ(CodeOf([&] { Engine(first.get(), keyArea, false); }), 10015);
  const auto second = Passwords({"second"});
  auto reopened = Engine(second.get(), keyArea, false);
  std::vector<uint8_t> copy = image;
  reopened->DecryptBlock(copy.data(), 8192);
  EXPECT_EQ(std::memcmp(copy.data(), plain.data(), 8192 - 16), 0);

  // Back to the pass phrase: the file opens without a password.
  reopened->ChangePassword(keyArea, "");
  reopened->UsedPassword(used);
  EXPECT_EQ(used, "");
  // Restores the enciphered image, since the earlier DecryptBlock left plain data in the copy.
  copy = image;
  Engine(nullptr, keyArea, false)->DecryptBlock(copy.data(), 8192);
  EXPECT_EQ(std::memcmp(copy.data(), plain.data(), 8192 - 16), 0);
}

TEST(BlowfishRC4Engine, WithoutKeyAreaThePassPhraseIsTheKey) {
  auto engine = Engine(nullptr, nullptr, false);
  auto& bf = dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine);
  // There is no data key to recover here, so the 64-character phrase itself keys the blocks.
  // Engines of one level can therefore read each other's blocks, and a password change has nothing
  // to rewrite.
  EXPECT_EQ(bf.CipherKey, PassPhrase(krEncryptionLevelUser));
  const std::vector<uint8_t> plain = Pattern(4096);
  std::vector<uint8_t> image(4096);
  engine->EncryptBlock(plain.data(), image.data(), 4096, 4096);
  Engine(nullptr, nullptr, false)->DecryptBlock(image.data(), 4096);  // another engine
  EXPECT_EQ(std::memcmp(image.data(), plain.data(), 4080), 0);
  EXPECT_EQ(CodeOf([&] { engine->ChangePassword(nullptr, "x"); }), 12289);
}

TEST(BlowfishRC4Engine, ThreadsShareOneEngine) {
  uint8_t keyArea[48] = {};
  auto engine = Engine(nullptr, keyArea, true);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The number t is captured by value because the loop variable changes while the thread runs;
    // the engine and the counters are shared by reference.
    threads.emplace_back([&, t] {
      std::vector<uint8_t> plain = Pattern(4096);
      // Makes the data of each thread different, so a result that reached the wrong thread fails
      // the comparison.
      plain[0] = uint8_t(t);
      std::vector<uint8_t> image(4096);
      for (int i = 0; i < 50; ++i) {
        engine->EncryptBlock(plain.data(), image.data(), 4096, 4096);
        engine->DecryptBlock(image.data(), 4096);
        if (std::memcmp(image.data(), plain.data(), 4080) != 0) ++failures[size_t(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  auto& bf = dynamic_cast<TkrBlowfishRC4EncryptionEngine&>(*engine);
  EXPECT_GE(bf.CipherPool.Count(), 1u);
  // The pool holds no more than one cipher for each of the four threads, although they make 400
  // calls together. Ciphers are therefore returned and used again.
  EXPECT_LE(bf.CipherPool.Count(), 4u);
}

}  // namespace
