#include "platform/os/Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"

namespace os {

namespace {

std::mutex moduleMutex;
std::string standIn;

}  // namespace

std::string GetModuleFileName() {
  {
    std::lock_guard<std::mutex> guard(moduleMutex);
    if (!standIn.empty()) return standIn;
  }
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the returned length n delimits the text.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return std::string();
  }
  return FromOsPath(std::string_view(buf, static_cast<size_t>(n)));
}

void SetModuleFileName(std::string_view fileName) {
  std::lock_guard<std::mutex> guard(moduleMutex);
  standIn = std::string(fileName);
}

HMODULE LoadLibrary(std::string_view fileName) {
  std::string name = ToOsPath(ResolveFileNameCase(fileName));
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // An existing file that fails to load gives ERROR_BAD_EXE_FORMAT, an absent one
  // ERROR_MOD_NOT_FOUND.
  if (!h)
    SetLastError(::access(name.c_str(), F_OK) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  return h;
}

bool FreeLibrary(HMODULE module) {
  if (!module || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace os
