// The system graphics library wrapper ("gdiplus.dll" on Windows).
//
// Linux has no such library: the wrapper records the name it was asked for and reports
// that the library is not available; nothing of the program draws through it.
#pragma once

#include <string>
#include <string_view>

namespace os {

class TGdiPlusLibrary {
 public:
  explicit TGdiPlusLibrary(std::string_view libraryName) : libraryName_(libraryName) {}
  TGdiPlusLibrary(const TGdiPlusLibrary&) = delete;
  TGdiPlusLibrary& operator=(const TGdiPlusLibrary&) = delete;

  const std::string& LibraryName() const { return libraryName_; }
  // Whether the library was loaded and started; never on Linux.
  bool Available() const { return false; }

 private:
  std::string libraryName_;
};

}  // namespace os
