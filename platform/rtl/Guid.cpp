/*
 * Creates GUIDs from kernel random bytes and converts them between the TGUID record, the braced
 * text form and the 16-byte stored form. Creation fills a stored form, sets the version and
 * variant bits there, and decodes it with GUIDFromBytes, so byte positions in CreateGUID follow
 * the stored layout. Parsing goes through TryStringToGUID, and StringToGUID only adds the
 * exception. The conversions share no mutable state.
 */
#include "platform/rtl/Guid.h"

#include <errno.h>
#include <sys/random.h>

#include "platform/rtl/ByteCoding.h"

namespace rtl {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads count hexadecimal digits at s[pos]; false on any other character.
bool ReadHex(std::string_view s, size_t pos, size_t count, uint32_t& value) {
  // The caller must make sure that pos + count lies within s. On failure value holds the digits
  // read so far, not its old content.
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    int h = HexValue(s[pos + i]);
    if (h < 0) return false;
    value = value << 4 | static_cast<uint32_t>(h);
  }
  return true;
}

bool FillRandom(uint8_t* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from done until the buffer is full.
    ssize_t n = getrandom(buf + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int32_t CreateGUID(TGUID& guid) {
  std::array<uint8_t, GUIDByteCount> bytes;
  if (!FillRandom(bytes.data(), bytes.size())) return static_cast<int32_t>(0x80004005u);
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4: D3's high nibble
  // The low six bits stay random: 0xF5 becomes 0xB5.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the standard variant
  guid = GUIDFromBytes(bytes);
  return 0;
}

TGUID NewGUID() {
  TGUID g;
  if (CreateGUID(g) != 0) throw EOSError("Could not read random bytes for a GUID", 0x80004005u);
  return g;
}

std::string GUIDToString(const TGUID& guid) {
  std::string s;
  s.reserve(38);
  auto hex = [&s](uint32_t v, int digits) {
    // The highest digit comes first and leading zeros are kept: 0x1A with four digits gives 001A.
    for (int i = digits - 1; i >= 0; --i) s += kHex[(v >> (i * 4)) & 0xF];
  };
  s += '{';
  hex(guid.D1, 8);
  s += '-';
  hex(guid.D2, 4);
  s += '-';
  hex(guid.D3, 4);
  s += '-';
  hex(guid.D4[0], 2);
  hex(guid.D4[1], 2);
  s += '-';
  for (size_t i = 2; i < 8; ++i) hex(guid.D4[i], 2);
  s += '}';
  return s;
}

bool TryStringToGUID(std::string_view s, TGUID& guid) {
  // The exact length is tested first, which keeps every fixed index here and in the reads below
  // within the text.
  if (s.size() != 38 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-' || s[37] != '}')
    return false;
  // Parsing fills a local record, so guid keeps its old value when a later digit is bad.
  TGUID g;
  uint32_t v;
  if (!ReadHex(s, 1, 8, g.D1)) return false;
  if (!ReadHex(s, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(s, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // Offsets of the byte pairs of D4; the step from 22 to 25 skips the dash at 24.
  static constexpr size_t kD4At[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(s, kD4At[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  guid = g;
  return true;
}

TGUID StringToGUID(std::string_view s) {
  TGUID g;
  if (!TryStringToGUID(s, g)) {
    std::string msg = "'";
    msg += s;
    msg += "' is not a valid GUID value";
    throw EConvertError(std::move(msg));
  }
  return g;
}

bool IsEqualGUID(const TGUID& a, const TGUID& b) {
  return a == b;
}

void GUIDToBytes(const TGUID& guid, std::span<uint8_t, GUIDByteCount> out) {
  // The offsets 0, 4, 6 and 8 must match those in GUIDFromBytes, or a round trip would change the
  // value.
  PutU32(out.data(), guid.D1);
  PutU16(out.data() + 4, guid.D2);
  PutU16(out.data() + 6, guid.D3);
  for (size_t i = 0; i < 8; ++i) out[8 + i] = guid.D4[i];
}

std::array<uint8_t, GUIDByteCount> GUIDToBytes(const TGUID& guid) {
  std::array<uint8_t, GUIDByteCount> out;
  GUIDToBytes(guid, out);
  return out;
}

TGUID GUIDFromBytes(std::span<const uint8_t, GUIDByteCount> b) {
  TGUID g;
  g.D1 = GetU32(b.data());
  g.D2 = GetU16(b.data() + 4);
  g.D3 = GetU16(b.data() + 6);
  for (size_t i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  return g;
}

}  // namespace rtl
