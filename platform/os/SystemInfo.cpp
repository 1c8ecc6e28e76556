/*
 * Fills a snapshot of the machine from uname, /proc/cpuinfo and sysconf, and prints it as text
 * lines. Report shows what the last Refresh stored; before the first one the names are empty and
 * the numbers zero.
 */
#include "platform/os/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "platform/rtl/SysUtils.h"

namespace os {

namespace {

// The value after the colon of the first /proc/cpuinfo line that starts with key.
std::string CpuInfoValue(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // A line "model name : X" yields "X"; with several processors the first entry wins.
    if (line.rfind(key, 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return rtl::Trim(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

void TMSystemInfo::Refresh() {
  utsname u{};
  // If uname fails, the names from an earlier call stay.
  if (::uname(&u) == 0) {
    machineName_ = u.nodename;
    osName_ = u.sysname;
    osVersion_ = u.release;
  }
  cpuName_ = CpuInfoValue("model name");
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpuCount_ = cpus > 0 ? static_cast<int>(cpus) : 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long avail = ::sysconf(_SC_AVPHYS_PAGES);
  // sysconf answers -1 for a value it cannot give, which becomes 0 here; 4096-byte pages times
  // 4194304 pages give 16 GiB.
  physicalMemory_ =
      page > 0 && pages > 0 ? static_cast<uint64_t>(page) * static_cast<uint64_t>(pages) : 0;
  availableMemory_ =
      page > 0 && avail > 0 ? static_cast<uint64_t>(page) * static_cast<uint64_t>(avail) : 0;
}

void TMSystemInfo::Report(rtl::TStringList& lines) const {
  lines.Add("Machine=" + machineName_);
  lines.Add("OS=" + osName_);
  lines.Add("Version=" + osVersion_);
  lines.Add("CPU=" + cpuName_);
  lines.Add("CPUCount=" + rtl::IntToStr(cpuCount_));
  lines.Add("Memory=" + rtl::UIntToStr(physicalMemory_));
  lines.Add("AvailableMemory=" + rtl::UIntToStr(availableMemory_));
}

}  // namespace os
