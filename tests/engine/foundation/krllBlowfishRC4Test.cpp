/*
 * Checks the Blowfish and RC4 code in two ways: against published vectors, and against fixed
 * golden values where the engine's byte order differs from the textbook. A separate textbook
 * Blowfish runs over the engine's own tables, so a wrong table word is told apart from a wrong
 * cipher step. The stream tests follow one order of calls: Start or StartRandom, then Encrypt or
 * Decrypt in whole 8-byte blocks, then GetChecksum, which closes the stream until the next start.
 * The last tests cover random initial values and random blocks drawn by several threads at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/krllBlowfishRC4.h"
#include "platform/rtl/System.h"

namespace {

using namespace kr;
using Bytes = std::vector<uint8_t>;

// Two characters give one byte, so "BBF3" becomes 0xBB, 0xF3. A lone last character is ignored,
// and text that is not hex makes stoi throw.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(k, 2)), nullptr, 16)));
  }
  return out;
}

// Textbook Blowfish (big-endian words, S1 indexed by the highest byte) over the engine's
// initial tables: the published test vectors hold only when every table word is right.
class ReferenceBlowfish {
 public:
  // The tables are copied because the schedule overwrites them, and the engine's initial tables
  // are shared. The key must not be empty, since its size is used as a divisor.
  explicit ReferenceBlowfish(const Bytes& key) {
    std::memcpy(p_, krBlowfishInitialP, sizeof p_);
    std::memcpy(s_, krBlowfishInitialS, sizeof s_);
    for (size_t k = 0; k < 18; ++k) {
      uint32_t v = 0;
      // Key bytes repeat to fill all 18 words. The 8-byte key 0123456789ABCDEF gives 0x01234567,
      // then 0x89ABCDEF, then 0x01234567 again.
      for (size_t t = 0; t < 4; ++t) v = v << 8 | key[(4 * k + t) % key.size()];
      p_[k] ^= v;
    }
    uint32_t l = 0, r = 0;
    // Each pair is enciphered with the entries replaced so far, so the order of the loops is part
    // of the algorithm. l and r are not reset between the pairs or before the S tables.
    for (size_t k = 0; k < 18; k += 2) Encipher(l, r), p_[k] = l, p_[k + 1] = r;
    for (auto& box : s_)
      for (size_t k = 0; k < 256; k += 2) Encipher(l, r), box[k] = l, box[k + 1] = r;
  }
  // Works in place on the two halves. The loop swaps after each round, so the swap behind it
  // undoes the last one before the two remaining key words are mixed in.
  void Encipher(uint32_t& l, uint32_t& r) const {
    for (int i = 0; i < 16; ++i) {
      l ^= p_[i];
      r ^= F(l);
      std::swap(l, r);
    }
    std::swap(l, r);
    r ^= p_[16];
    l ^= p_[17];
  }

 private:
  uint32_t F(uint32_t x) const {
    // The highest byte picks from the first table. Additions wrap modulo 2^32 and the XOR stands
    // between them, so the parentheses cannot be moved.
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 255]) ^ s_[2][(x >> 8) & 255]) + s_[3][x & 255];
  }
  uint32_t p_[18];
  uint32_t s_[4][256];
};

// Each byte is widened before the shift, so a high bit in p[0] never lands in the sign of an int.
uint32_t BigEndian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(BlowfishRC4, InitialTablesGiveThePublishedBlowfishVectors) {
  // The first and last table words are compared directly, which points to a shifted or cut table
  // before the vectors below fail less clearly.
  EXPECT_EQ(krBlowfishInitialP[0], 0x243F6A88u);
  EXPECT_EQ(krBlowfishInitialS[0][0], 0xD1310BA6u);
  EXPECT_EQ(krBlowfishInitialS[3][255], 0x3AC372E6u);
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ReferenceBlowfish bf(FromHex(c.key));
    const Bytes plain = FromHex(c.plain), cipher = FromHex(c.cipher);
    uint32_t l = BigEndian(plain.data()), r = BigEndian(plain.data() + 4);
    bf.Encipher(l, r);
    EXPECT_EQ(l, BigEndian(cipher.data()));
    EXPECT_EQ(r, BigEndian(cipher.data() + 4));
  }
}

TEST(BlowfishRC4, RC4GivesThePublishedKeyStreamLowByteFirst) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TkrRC4 rc4(c.key);
    Bytes stream;
    // Key stream comes in words of four bytes. The nine characters of "Plaintext" need three
    // words, and the last three bytes stay unused.
    while (stream.size() < std::strlen(c.plain)) {
      const uint32_t w = rc4.NextWord();
      // The lowest byte of a word is the first byte of the stream; taking the highest first would
      // give different cipher text.
      for (int t = 0; t < 4; ++t) stream.push_back(uint8_t(w >> (8 * t)));
    }
    Bytes out;
    for (size_t k = 0; k < std::strlen(c.plain); ++k)
      out.push_back(uint8_t(c.plain[k]) ^ stream[k]);
    EXPECT_EQ(out, FromHex(c.cipher));
  }
}

TEST(BlowfishRC4, RC4RekeyStartsFromTheKeyedStateAndRepeatsShortData) {
  Bytes data(256);
  // Both halves are equal, so the first 128 bytes taken twice are the same key data as all 256.
  for (size_t k = 0; k < 128; ++k) data[k] = data[k + 128] = uint8_t(k * 7 + 3);

  TkrRC4 a("Key"), b("Key");
  a.Rekey(data.data(), 256);
  const uint32_t first = a.NextWord();
  for (int k = 0; k < 10; ++k) b.NextWord();  // position before the rekey does not matter
  b.Rekey(data.data(), 128);                  // 128 bytes are taken twice
  EXPECT_EQ(b.NextWord(), first);
  // The same object and data again: a rekey starts from the state set by the key, not from where
  // the last stream stopped.
  a.Rekey(data.data(), 256);
  EXPECT_EQ(a.NextWord(), first);

  TkrRC4 other("Kez");  // a different keyed state gives a different stream
  other.Rekey(data.data(), 256);
  EXPECT_NE(other.NextWord(), first);

  // Lengths other than 128 and 256 are refused, including 64, which would also divide evenly into
  // 256.
  for (size_t bad : {size_t(0), size_t(64), size_t(255), size_t(512)}) {
    EXPECT_THROW(a.Rekey(data.data(), bad), rtl::EAssertionFailed) << bad;
  }
}

// Golden values of the engine's Blowfish (little-endian words, S1 indexed by the lowest
// byte, key bytes packed lowest first): files depend on this exact arithmetic.
TEST(BlowfishRC4, EngineBlowfishGoldenBlocks) {
  const struct {
    const char* key;
    uint32_t l, r, outL, outR;
  } cases[] = {
      {"KarviDB", 0x01234567, 0x89ABCDEF, 0x5C514650, 0x3124143B},
      {" ", 0, 0, 0x60BCD796, 0x469CCA94},
      {"", 0, 0, 0x60BCD796, 0x469CCA94},  // an empty key schedules as " "
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // One object handles both directions without a Start, since single blocks carry no chain.
    // Deciphering must restore the input halves exactly.
    const TkrBlowFishRC4 cipher(c.key);
    uint32_t l = c.l, r = c.r;
    cipher.Encipher(l, r);
    EXPECT_EQ(l, c.outL);
    EXPECT_EQ(r, c.outR);
    cipher.Decipher(l, r);
    EXPECT_EQ(l, c.l);
    EXPECT_EQ(r, c.r);
  }
}

// 32 characters, which are four blocks of 8 bytes.
const std::string kPlain = "0123456789ABCDEFfedcba9876543210";
const Bytes kGoldenCipher = {0x4A, 0xB2, 0x06, 0xF7, 0xC9, 0xBF, 0x57, 0x05, 0x62, 0x83, 0xAC,
                             0x0A, 0x9F, 0xF7, 0x7E, 0xD1, 0x42, 0xC9, 0x0C, 0x4A, 0x7A, 0x32,
                             0xDE, 0xB6, 0xF7, 0x46, 0xB4, 0x84, 0x23, 0x3F, 0x9A, 0x62};
const Bytes kGoldenChecksum = {0x84, 0x25, 0x47, 0x7B, 0xC6, 0xDF, 0x2D, 0x91};

TEST(BlowfishRC4, StreamGoldenBytesAndRoundTrip) {
  Bytes buffer(kPlain.begin(), kPlain.end());
  Bytes checksum(8);
  TkrBlowFishRC4 cipher("KarviDB");
  cipher.Start(0x01234567, 0x89ABCDEF);
  // The first block goes alone and the other three in one call; the bytes must match those of a
  // single run, so chain state has to be kept in the object.
  cipher.Encrypt(buffer.data(), 8);  // in pieces: the chain runs across calls
  cipher.Encrypt(buffer.data() + 8, 24);
  cipher.GetChecksum(checksum.data());
  EXPECT_EQ(buffer, kGoldenCipher);
  EXPECT_EQ(checksum, kGoldenChecksum);

  // The same object, restarted, deciphers and computes the same check value.
  Bytes checksum2(8);
  // Start resets both the chain and the running check value. Without it the closed stream would
  // refuse Decrypt.
  cipher.Start(0x01234567, 0x89ABCDEF);
  cipher.Decrypt(buffer.data(), buffer.size());
  cipher.GetChecksum(checksum2.data());
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), kPlain);
  EXPECT_EQ(checksum2, kGoldenChecksum);
}

TEST(BlowfishRC4, ChecksumRevealsAlteredBlocks) {
  Bytes plain(4096);
  // The added high part of k keeps the 256-byte pages from being identical.
  for (size_t k = 0; k < plain.size(); ++k) plain[k] = uint8_t(k * 31 + (k >> 8));
  Bytes cipherText = plain;
  std::array<uint8_t, 8> sum{};
  TkrBlowFishRC4 writer("salt+password");
  writer.Start(7, 9);
  writer.Encrypt(cipherText.data(), cipherText.size());
  writer.GetChecksum(sum.data());

  // Takes the data by value, so cipherText stays intact for the next variation. A new reader each
  // time shows that password and initial value are all that must be carried over.
  auto decrypt = [](Bytes data, uint32_t ivL, uint32_t ivR, std::array<uint8_t, 8>& out) {
    TkrBlowFishRC4 reader("salt+password");
    reader.Start(ivL, ivR);
    reader.Decrypt(data.data(), data.size());
    reader.GetChecksum(out.data());
    return data;
  };
  std::array<uint8_t, 8> got{};
  EXPECT_EQ(decrypt(cipherText, 7, 9, got), plain);
  EXPECT_EQ(got, sum);

  // The first byte, one in the middle and the very last one. A single flipped bit must change the
  // check value even in the final block, where no later block follows to spread it.
  for (size_t pos : {size_t(0), size_t(2049), size_t(4095)}) {
    Bytes altered = cipherText;
    altered[pos] ^= 0x10;
    decrypt(altered, 7, 9, got);
    EXPECT_NE(got, sum) << pos;
  }
  // Only the lowest bit of the second word differs, 8 instead of 9.
  decrypt(cipherText, 7, 8, got);  // a wrong initial value
  EXPECT_NE(got, sum);
}

TEST(BlowfishRC4, EqualBlocksAndEqualStreamsEncryptDifferently) {
  Bytes a(32, 0xAB), b(32, 0xAB);
  TkrBlowFishRC4 cipher("k");
  cipher.Start(1, 2);
  cipher.Encrypt(a.data(), a.size());
  // Within one stream, equal plain blocks must differ because each depends on what came before.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(a.begin() + 8, a.begin() + 16));
  // The same key and data with another initial value must give another stream.
  cipher.Start(1, 3);
  cipher.Encrypt(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(BlowfishRC4, MisuseFailsWithAssertions) {
  TkrBlowFishRC4 cipher("k");
  Bytes buffer(16, 0x5A);
  cipher.Start(1, 2);
  // 12 and 7 are not multiples of the 8-byte block. The length is checked before any work, so even
  // the complete first block of the 12 bytes stays as it was.
  EXPECT_THROW(cipher.Encrypt(buffer.data(), 12), rtl::EAssertionFailed);
  EXPECT_THROW(cipher.Decrypt(buffer.data(), 7), rtl::EAssertionFailed);
  EXPECT_EQ(buffer, Bytes(16, 0x5A));  // nothing touched

  uint8_t sum[8];
  // Taking the check value ends the stream: more data afterwards would not be covered by it.
  cipher.GetChecksum(sum);
  EXPECT_THROW(cipher.Encrypt(buffer.data(), 8), rtl::EAssertionFailed);
  EXPECT_THROW(cipher.Decrypt(buffer.data(), 8), rtl::EAssertionFailed);
  cipher.Start(1, 2);  // a new stream may run again
  EXPECT_NO_THROW(cipher.Encrypt(buffer.data(), 16));
  // Zero is a multiple of 8 and simply does nothing.
  EXPECT_NO_THROW(cipher.Encrypt(buffer.data(), 0));
}

TEST(BlowfishRC4, RandomStartIsReadableWithTheReturnedInitialValue) {
  const std::string text = "sixteen bytes!!!";
  Bytes buffer(text.begin(), text.end());
  uint8_t sum1[8], sum2[8];
  uint32_t ivL = 0, ivR = 0, ivL2 = 0, ivR2 = 0;
  TkrBlowFishRC4 writer("key");
  // The initial value is chosen inside and handed back through the arguments. It has to be kept
  // with the cipher text, since the reader below can only start from it.
  writer.StartRandom(ivL, ivR);
  writer.Encrypt(buffer.data(), buffer.size());
  writer.GetChecksum(sum1);
  writer.StartRandom(ivL2, ivR2);
  // A difference in either half is enough to make the stream different.
  EXPECT_TRUE(ivL != ivL2 || ivR != ivR2);

  TkrBlowFishRC4 reader("key");
  reader.Start(ivL, ivR);
  reader.Decrypt(buffer.data(), buffer.size());
  reader.GetChecksum(sum2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), text);
  EXPECT_EQ(std::memcmp(sum1, sum2, 8), 0);
}

// The process-wide cipher is created once even when first reached from several threads,
// and random blocks never repeat, however quickly they are drawn.
TEST(BlowfishRC4, RandomBlocksFromManyThreadsAreDistinct) {
  krllBlowfishRC4_Finalize();  // start without a process-wide cipher
  constexpr int kThreads = 4, kBlocks = 2000;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and nothing moves in memory.
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<TkrBlowFishRC4*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads already run. The rest is
    // captured by reference and outlives the threads because of the join below.
    threads.emplace_back([&, t] {
      seen[t] = &krDefaultCipher();
      for (int k = 0; k < kBlocks; ++k) {
        uint64_t block;
        krRandomBlock(&block);
        drawn[t].push_back(block);
      }
    });
  }
  // The results are read only after all threads have ended.
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    // Equal addresses show that the first calls, even when made at the same time, got one shared
    // cipher.
    EXPECT_EQ(seen[t], seen[0]);
    all.insert(drawn[t].begin(), drawn[t].end());
  }
  // A set drops duplicates, so the full count of 4 * 2000 = 8000 means no block was drawn twice.
  EXPECT_EQ(all.size(), size_t(kThreads * kBlocks));
}

}  // namespace
