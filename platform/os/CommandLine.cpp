/*
 * Answers the process's parameters by reading them anew from procfs on every call, so nothing is
 * cached between calls. Index 0 is answered from the executable's link instead of from the first
 * argument, which the starting program may set freely.
 */
#include "platform/os/CommandLine.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace os {

namespace {

// The arguments from /proc/self/cmdline: zero-terminated strings, argv[0] first.
std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string ProgramFile() {
  std::string path(4096, '\0');
  // readlink writes no terminator and cuts a long path silently, so a result that fills the buffer
  // may be incomplete and gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::string();
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace

int ParamCount() {
  const size_t n = Arguments().size();
  return n > 1 ? static_cast<int>(n - 1) : 0;
}

std::string ParamStr(int index) {
  if (index == 0) return ProgramFile();
  const std::vector<std::string> args = Arguments();
  if (index < 0 || static_cast<size_t>(index) >= args.size()) return std::string();
  return args[static_cast<size_t>(index)];
}

}  // namespace os
