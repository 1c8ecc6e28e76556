// The running program's file, and libraries loaded at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace os {

using HMODULE = void*;

// Errors of LoadLibrary (Windows numbering).
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

// The full path of the running program's file. A test may stand another file in for it
// (SetModuleFileName); an empty name restores the real one.
std::string GetModuleFileName();
void SetModuleFileName(std::string_view fileName);

// Loads a shared library; null (with the last error set) when it cannot be loaded.
HMODULE LoadLibrary(std::string_view fileName);
bool FreeLibrary(HMODULE module);

}  // namespace os
