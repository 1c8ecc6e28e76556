/*
 * Builds and reads version blocks: trees of nodes, each holding a byte length, a value length, a
 * type, a UTF-16 key, a value and child nodes on 4-byte boundaries. SetModuleVersionBlock stores
 * one block for the process, behind a mutex, and the file queries answer only for the running
 * program's own file. A caller gets a size from GetFileVersionInfoSize, fills a buffer of that
 * size with GetFileVersionInfo, then looks up values in it with VerQueryValue. That size is twice
 * the block's length, because VerQueryValue writes 8-bit string copies into the second half.
 */
#include "platform/os/VersionInfo.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>

#include "platform/os/CodePages.h"
#include "platform/os/Files.h"
#include "platform/os/Locales.h"
#include "platform/os/Module.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/System.h"

namespace os {

namespace {

// Guards moduleBlock; readers take a copy under the lock, so a later replacement does not disturb
// them.
std::mutex blockMutex;
std::vector<uint8_t> moduleBlock;

// Appends a 16-bit or 32-bit value.
void Add16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  rtl::PutU16(out.data() + out.size() - 2, v);
}
void Add32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  rtl::PutU32(out.data() + out.size() - 4, v);
}
// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Offsets count from the start of the block,
// so builder and reader agree on the padding.
size_t Align4(size_t n) {
  return (n + 3) & ~size_t{3};
}
void Pad4(std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

// ---- Building ------------------------------------------------------------------------------

class TBuilder {
 public:
  // Opens a node; returns its start for Close.
  size_t Open(std::string_view key, uint16_t type, const std::vector<uint8_t>& value,
              uint16_t valueLength) {
    Pad4(out_);
    size_t start = out_.size();
    // Placeholder for the length, which is known only once the children are written; Close fills
    // it in.
    Add16(out_, 0);
    Add16(out_, valueLength);
    Add16(out_, type);
    for (char16_t c : Wide(key)) Add16(out_, c);
    Add16(out_, 0);
    Pad4(out_);
    out_.insert(out_.end(), value.begin(), value.end());
    return start;
  }
  // Call it after all children are closed, so that the length covers them. Padding added later by
  // the next Open lies outside this node, which is why FindChild realigns. The length field has 16
  // bits, so no node, the root included, can exceed 65535 bytes.
  void Close(size_t start) {
    size_t length = out_.size() - start;
    if (length > 0xFFFF) throw rtl::Exception("Version block too large");
    rtl::PutU16(out_.data() + start, static_cast<uint16_t>(length));
  }
  void Text(std::string_view key, std::string_view value) {
    std::u16string w = Wide(value);
    std::vector<uint8_t> bytes;
    for (char16_t c : w) Add16(bytes, c);
    Add16(bytes, 0);
    if (w.size() + 1 > 0xFFFF) throw rtl::Exception("Version block too large");
    // For text (type 1) the value length counts UTF-16 units with the terminator, not bytes: "1.0"
    // is stored as 4 and takes 8 bytes. ReadNode doubles it again.
    Close(Open(key, 1, bytes, static_cast<uint16_t>(w.size() + 1)));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  static std::u16string Wide(std::string_view s) { return s.empty() ? u"" : ToWide(s); }
  std::vector<uint8_t> out_;
};

// ---- Reading -------------------------------------------------------------------------------

struct TNode {
  size_t start = 0;
  size_t end = 0;
  uint16_t type = 0;
  std::u16string key;
  size_t valueOff = 0;
  size_t valueBytes = 0;
  size_t childrenOff = 0;
};

// Reads the node at start, which must end by limit; false when anything is out of place.
bool ReadNode(const uint8_t* base, size_t limit, size_t start, TNode& n) {
  if (start + 6 > limit) return false;
  size_t length = rtl::GetU16(base + start);
  // A length below 6 could not hold the header, and accepting 0 would keep FindChild from
  // advancing.
  if (length < 6 || start + length > limit) return false;
  n.start = start;
  n.end = start + length;
  uint16_t valueLength = rtl::GetU16(base + start + 2);
  n.type = rtl::GetU16(base + start + 4);
  n.key.clear();
  size_t p = start + 6;
  for (;;) {
    if (p + 2 > n.end) return false;
    char16_t c = rtl::GetU16(base + p);
    p += 2;
    if (c == 0) break;
    n.key += c;
  }
  n.valueBytes = n.type == 1 ? size_t{valueLength} * 2 : size_t{valueLength};
  // A node without a value may end right after its key, before any padding: a one-letter key ends
  // at 10, and Align4 would give 12, past the end. The offset is then clamped; a value that really
  // overruns is rejected by the next check.
  n.valueOff = n.valueBytes == 0 ? std::min(Align4(p), n.end) : Align4(p);
  if (n.valueOff + n.valueBytes > n.end) return false;
  n.childrenOff = std::min(Align4(n.valueOff + n.valueBytes), n.end);
  return true;
}

// Ignores case for ASCII letters only; other units must match exactly.
bool SameKey(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

// Searches direct children in order, and the first match wins. A malformed sibling ahead of the
// match ends the search with false. The child is overwritten even when nothing is found.
bool FindChild(const uint8_t* base, const TNode& parent, std::string_view key, TNode& child) {
  size_t p = parent.childrenOff;
  while (p + 6 <= parent.end) {
    if (!ReadNode(base, parent.end, p, child)) return false;
    if (SameKey(child.key, key)) return true;
    p = Align4(child.end);
  }
  return false;
}

// Compares file identity rather than spelling, so another path to the same file also matches. A
// file system error counts as no match instead of throwing.
bool IsModuleFile(std::string_view fileName) {
  std::string module = GetModuleFileName();
  std::error_code ec;
  return !module.empty() &&
         std::filesystem::equivalent(ToOsPath(ResolveFileNameCase(fileName)),
                                     ToOsPath(ResolveFileNameCase(module)), ec) &&
         !ec;
}

}  // namespace

// ---- Fixed file information ---------------------------------------------------------------

std::vector<uint8_t> FixedFileInfoBytes(const VS_FIXEDFILEINFO& i) {
  std::vector<uint8_t> out;
  for (uint32_t v : {i.dwSignature, i.dwStrucVersion, i.dwFileVersionMS, i.dwFileVersionLS,
                     i.dwProductVersionMS, i.dwProductVersionLS, i.dwFileFlagsMask, i.dwFileFlags,
                     i.dwFileOS, i.dwFileType, i.dwFileSubtype, i.dwFileDateMS, i.dwFileDateLS})
    Add32(out, v);
  return out;
}

// The caller must supply at least 52 readable bytes, since no length is checked here.
VS_FIXEDFILEINFO FixedFileInfoFromBytes(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  VS_FIXEDFILEINFO i;
  uint32_t* fields[] = {&i.dwSignature,     &i.dwStrucVersion,     &i.dwFileVersionMS,
                        &i.dwFileVersionLS, &i.dwProductVersionMS, &i.dwProductVersionLS,
                        &i.dwFileFlagsMask, &i.dwFileFlags,        &i.dwFileOS,
                        &i.dwFileType,      &i.dwFileSubtype,      &i.dwFileDateMS,
                        &i.dwFileDateLS};
  for (size_t k = 0; k < std::size(fields); ++k) *fields[k] = rtl::GetU32(b + 4 * k);
  return i;
}

// ---- Building ------------------------------------------------------------------------------

std::vector<uint8_t> TranslationBytes(std::initializer_list<std::pair<uint16_t, uint16_t>> list) {
  std::vector<uint8_t> out;
  for (const auto& [language, codePage] : list) {
    Add16(out, language);
    Add16(out, codePage);
  }
  return out;
}

std::vector<uint8_t> BuildVersionBlock(const TVersionBlockSpec& layout) {
  // Checked before the casts below, which would otherwise silently cut the lengths to 16 bits.
  // Both values are binary (type 0), so their lengths are in bytes.
  if (layout.fixed.size() > 0xFFFF || layout.translation.size() > 0xFFFF)
    throw rtl::Exception("Version block too large");
  TBuilder b;
  size_t root =
      b.Open("VS_VERSION_INFO", 0, layout.fixed, static_cast<uint16_t>(layout.fixed.size()));
  size_t sfi = b.Open("StringFileInfo", 1, {}, 0);
  for (const TVersionStringTable& t : layout.stringTables) {
    size_t table = b.Open(t.key, 1, {}, 0);
    for (const auto& [name, value] : t.strings) b.Text(name, value);
    b.Close(table);
  }
  b.Close(sfi);
  if (layout.hasTranslation) {
    size_t vfi = b.Open("VarFileInfo", 1, {}, 0);
    b.Close(b.Open("Translation", 0, layout.translation,
                   static_cast<uint16_t>(layout.translation.size())));
    b.Close(vfi);
  }
  b.Close(root);
  return b.Take();
}

// ---- The running program's block -----------------------------------------------------------

void SetModuleVersionBlock(std::vector<uint8_t> block) {
  std::lock_guard<std::mutex> guard(blockMutex);
  moduleBlock = std::move(block);
}

std::vector<uint8_t> ModuleVersionBlock() {
  std::lock_guard<std::mutex> guard(blockMutex);
  return moduleBlock;
}

// ---- Reading -------------------------------------------------------------------------------

uint32_t GetFileVersionInfoSize(std::string_view fileName, uint32_t* handle) {
  if (handle) *handle = 0;
  if (!FileExists(fileName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::vector<uint8_t> block =
      IsModuleFile(fileName) ? ModuleVersionBlock() : std::vector<uint8_t>();
  TNode root;
  if (block.empty() || !ReadNode(block.data(), block.size(), 0, root)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // Room for the block and, behind it, the 8-bit copies of its strings.
  return static_cast<uint32_t>(root.end * 2);
}

bool GetFileVersionInfo(std::string_view fileName, uint32_t, uint32_t len, void* data) {
  uint32_t size = GetFileVersionInfoSize(fileName, nullptr);
  if (size == 0) return false;
  if (len < size || !data) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // The block is fetched again, outside the lock held for the size query, so its length has to be
  // compared with the size before copying.
  std::vector<uint8_t> block = ModuleVersionBlock();
  if (block.size() * 2 < size) {  // replaced meanwhile
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  uint8_t* out = static_cast<uint8_t*>(data);
  std::memcpy(out, block.data(), size / 2);
  std::memset(out + size / 2, 0, size / 2);
  return true;
}

// Follows a backslash-separated path of keys from the root; an empty path or a lone backslash
// selects the root's value, the fixed file information. The block must be a buffer filled by
// GetFileVersionInfo, as text results are written past the tree. Results point into that buffer
// and live as long as it does, except empty text, which points to a shared static character.
bool VerQueryValue(void* block, std::string_view subBlock, void** buffer, uint32_t* len) {
  static char empty[1] = {0};
  if (!block || !buffer || !len) return false;
  uint8_t* base = static_cast<uint8_t*>(block);
  TNode node;
  size_t total = rtl::GetU16(base);
  if (!ReadNode(base, total, 0, node)) return false;
  size_t i = 0;
  while (i < subBlock.size()) {
    while (i < subBlock.size() && subBlock[i] == '\\') ++i;
    size_t b = i;
    while (i < subBlock.size() && subBlock[i] != '\\') ++i;
    // Reached after trailing backslashes, which are ignored.
    if (i == b) break;
    TNode child;
    if (!FindChild(base, node, subBlock.substr(b, i - b), child)) return false;
    node = child;
  }
  // Binary values are returned in place, with their length in bytes.
  if (node.type != 1) {
    *buffer = base + node.valueOff;
    *len = static_cast<uint32_t>(node.valueBytes);
    return true;
  }
  std::u16string text;
  for (size_t p = node.valueOff; p + 2 <= node.valueOff + node.valueBytes; p += 2) {
    char16_t c = rtl::GetU16(base + p);
    if (c == 0) break;
    text += c;
  }
  if (text.empty()) {
    *buffer = empty;
    *len = 0;
    return true;
  }
  // The 8-bit copy goes to the same offset in the second half of the buffer, where the
  // string's UTF-16 form leaves room for it; a longer conversion is cut to fit.
  std::span<char> room(reinterpret_cast<char*>(base + total + node.valueOff), node.valueBytes);
  size_t units = text.size();
  for (;;) {
    std::u16string_view part(text.data(), units);
    int need = WideCharToMultiByte(CP_ACP, 0, part, {});
    // Strictly less, to leave a byte for the terminator. "1.0" has 8 bytes of room and needs 3, so
    // the reported length is 4, terminator included. Two characters converting to 3 bytes each
    // need 6 of 6 bytes, so one is dropped.
    if (need > 0 && static_cast<size_t>(need) < room.size()) {
      WideCharToMultiByte(CP_ACP, 0, part, room.first(static_cast<size_t>(need)));
      room[static_cast<size_t>(need)] = 0;
      *buffer = room.data();
      *len = static_cast<uint32_t>(need + 1);
      return true;
    }
    // Drops one UTF-16 unit and converts again; a failed conversion takes this path too, and
    // running out of units yields empty text.
    if (--units == 0) {
      *buffer = empty;
      *len = 0;
      return true;
    }
  }
}

std::string VerLanguageName(uint32_t lang) {
  // Only the low 16 bits select the locale; zero or a language without a name gives the neutral
  // text.
  std::string name = lang == 0 ? std::string() : GetLocaleStr(lang & 0xFFFF, LOCALE_SLANGUAGE, "");
  return name.empty() ? std::string("Language Neutral") : name;
}

}  // namespace os
