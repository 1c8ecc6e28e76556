// Shared helpers of the storage tests: a temporary folder, a manual clock, and the code
// of a raised engine exception.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/foundation/krllExceptions.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"

namespace krtest {

// A fresh folder, removed with everything in it at the end.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = os::GetTempPath() + "krstorage_XXXXXX";
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  // With a trailing separator.
  std::string Path() const { return os::IncludeTrailingPathDelimiter(path_); }
  std::string File(const std::string& name) const { return Path() + name; }
  // Names of the entries in the folder.
  int EntryCount() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// A manual clock that lives as long as the process: the flush thread may still be reading
// the process clock when a test puts the system clock back. SetUp sets its ticks.
inline rtl::TManualClock& TestClock() {
  static rtl::TManualClock* clock = new rtl::TManualClock(0, 0);
  return *clock;
}

// Runs f and answers the engine code it raised (0 when it raised nothing); other
// exceptions fail the test.
template <class F>
int32_t CodeOf(F&& f) {
  try {
    f();
    return 0;
  } catch (const kr::EkrBaseException& e) {
    return e.ErrorCode();
  }
}

}  // namespace krtest
