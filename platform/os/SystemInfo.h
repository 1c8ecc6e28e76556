// The system-information component: a snapshot of the machine (processor, memory,
// operating system, names), refreshed on request, and a report of it as name=value lines.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"

namespace os {

class TMSystemInfo : public rtl::TComponent {
  RTL_CLASS(TMSystemInfo, rtl::TComponent)
 public:
  explicit TMSystemInfo(rtl::TComponent* owner) : rtl::TComponent(owner) {}

  // Reads the machine's facts again.
  void Refresh();

  const std::string& MachineName() const { return machineName_; }
  const std::string& OSName() const { return osName_; }
  const std::string& OSVersion() const { return osVersion_; }
  const std::string& CPUName() const { return cpuName_; }
  int CPUCount() const { return cpuCount_; }
  uint64_t PhysicalMemory() const { return physicalMemory_; }    // bytes
  uint64_t AvailableMemory() const { return availableMemory_; }  // bytes

  // The facts as "name=value" lines: Machine, OS, Version, CPU, CPUCount, Memory,
  // AvailableMemory.
  void Report(rtl::TStringList& lines) const;

 private:
  std::string machineName_;
  std::string osName_;
  std::string osVersion_;
  std::string cpuName_;
  int cpuCount_ = 0;
  uint64_t physicalMemory_ = 0;
  uint64_t availableMemory_ = 0;
};

}  // namespace os
