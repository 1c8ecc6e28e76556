// Version resources: a program's version block and the calls that read it.
//
// A version block has the layout of the Windows version resource: a tree of nodes (16-bit
// length, 16-bit value length, 16-bit type, a zero-ended UTF-16 key, the value, the
// children, each part aligned to 4 bytes). The root "VS_VERSION_INFO" holds the 52-byte
// fixed file information; "StringFileInfo" holds one table of named strings per
// translation (keyed by language and code page as 8 hexadecimal digits, "040904E4");
// "VarFileInfo\Translation" lists the translations as pairs of 16-bit numbers.
//
// On this platform a program file carries no resources, so the running program's block
// is installed at start-up from a table built into the program (SetModuleVersionBlock);
// GetFileVersionInfoSize answers it for the program's own file and finds no block in any
// other file. A program whose block was never installed has no version block.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/OsError.h"

namespace os {

// Errors of the version calls: ERROR_RESOURCE_DATA_NOT_FOUND and
// ERROR_RESOURCE_TYPE_NOT_FOUND (OsError.h).

inline constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr uint32_t VS_FFI_STRUCVERSION = 0x00010000;
inline constexpr uint32_t VS_FFI_FILEFLAGSMASK = 0x0000003F;
inline constexpr uint32_t VOS_NT_WINDOWS32 = 0x00040004;
inline constexpr uint32_t VFT_APP = 1;

struct VS_FIXEDFILEINFO {
  uint32_t dwSignature = VS_FFI_SIGNATURE;
  uint32_t dwStrucVersion = VS_FFI_STRUCVERSION;
  uint32_t dwFileVersionMS = 0;
  uint32_t dwFileVersionLS = 0;
  uint32_t dwProductVersionMS = 0;
  uint32_t dwProductVersionLS = 0;
  uint32_t dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  uint32_t dwFileFlags = 0;
  uint32_t dwFileOS = VOS_NT_WINDOWS32;
  uint32_t dwFileType = VFT_APP;
  uint32_t dwFileSubtype = 0;
  uint32_t dwFileDateMS = 0;
  uint32_t dwFileDateLS = 0;
};
inline constexpr uint32_t kFixedFileInfoSize = 52;

// The 52 little-endian bytes / the record read from them (p holds at least 52 bytes).
std::vector<uint8_t> FixedFileInfoBytes(const VS_FIXEDFILEINFO& info);
VS_FIXEDFILEINFO FixedFileInfoFromBytes(const void* p);

// ---- Building a block ----------------------------------------------------------------------

struct TVersionStringTable {
  std::string key;                                           // language and code page, "040904E4"
  std::vector<std::pair<std::string, std::string>> strings;  // name, value (8-bit text)
};

struct TVersionBlockSpec {
  std::vector<uint8_t> fixed;  // the root's value, normally FixedFileInfoBytes(...)
  std::vector<TVersionStringTable> stringTables;
  bool hasTranslation = true;        // without it there is no "VarFileInfo" node
  std::vector<uint8_t> translation;  // the "Translation" value, see TranslationBytes
};

// Pairs of (language, code page) as the "Translation" value holds them.
std::vector<uint8_t> TranslationBytes(std::initializer_list<std::pair<uint16_t, uint16_t>> list);
// The block; rtl::Exception "Version block too large" beyond 65535 bytes.
std::vector<uint8_t> BuildVersionBlock(const TVersionBlockSpec& layout);

// ---- The running program's block -----------------------------------------------------------

// Installs the block of the running program; an empty block removes it.
void SetModuleVersionBlock(std::vector<uint8_t> block);
std::vector<uint8_t> ModuleVersionBlock();

// ---- Reading -----------------------------------------------------------------------------

// The size of the buffer GetFileVersionInfo needs for the file's block; 0 when the file
// has none (ERROR_RESOURCE_TYPE_NOT_FOUND) or does not exist (ERROR_FILE_NOT_FOUND).
// handle is set to 0.
uint32_t GetFileVersionInfoSize(std::string_view fileName, uint32_t* handle);
// Copies the file's block into data, which holds len bytes (at least the size above,
// else ERROR_INSUFFICIENT_BUFFER).
bool GetFileVersionInfo(std::string_view fileName, uint32_t handle, uint32_t len, void* data);
// Finds a value in a buffer filled by GetFileVersionInfo: "\" the fixed file information,
// "\VarFileInfo\Translation", "\StringFileInfo\<table>\<name>" (keys compare without regard
// to ASCII case). A string value comes back as 8-bit text in the process ANSI code page,
// zero-ended, with len its length in characters including the zero; a binary value with
// len its length in bytes. False when the path names no node or the block is malformed.
bool VerQueryValue(void* block, std::string_view subBlock, void** buffer, uint32_t* len);
// The English name of a language ("English (United States)" for $0409); "Language
// Neutral" for one that is not known.
std::string VerLanguageName(uint32_t lang);

}  // namespace os
