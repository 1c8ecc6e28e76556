/*
 * Splits a command line once, at construction, and then only answers lookups. One constructor
 * takes the process's own parameters, the other a given list, and both pass through Parse. The
 * unit's global instance exists between lxCMDline_Initialize and lxCMDline_Finalize, and CMDline
 * lends it without giving up ownership.
 */
#include "app/Utility/lxCMDline.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/os/CommandLine.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

std::vector<std::string> ProcessParams() {
  std::vector<std::string> params;
  const int n = os::ParamCount();
  // Index 0 is the program path, so the parameters start at 1.
  for (int i = 1; i <= n; ++i) params.push_back(os::ParamStr(i));
  return params;
}

std::unique_ptr<TlxCMDline> cmdLine;
// Made with the global, as the unit always did; nothing uses them.
std::unique_ptr<std::mutex> cmdLineSection;
std::unique_ptr<std::shared_mutex> cmdLinePortal;

}  // namespace

TlxCMDline::TlxCMDline() : programPath_(os::ParamStr(0)) {
  Parse(ProcessParams());
}

TlxCMDline::TlxCMDline(std::string programPath, const std::vector<std::string>& params)
    : programPath_(std::move(programPath)) {
  Parse(params);
}

void TlxCMDline::Parse(const std::vector<std::string>& params) {
  for (const std::string& p : params) {
    if (!p.empty() && p[0] == switchChar_) {
      const std::string rest = p.substr(1);
      // Only the first separator splits: "-a=b=c" gives the name "a" and the value "b=c".
      const size_t sep = rest.find(valueSeparator_);
      if (sep == std::string::npos) {
        switchNames_.Add(rest);
        // Holds the place, so that one index fits both lists.
        switchValues_.Add("");
      } else {
        switchNames_.Add(rest.substr(0, sep));
        switchValues_.Add(rest.substr(sep + 1));
      }
    } else {
      params_.Add(p);
    }
  }
}

int TlxCMDline::IndexOfSwitch(std::string_view name) const {
  // The first of several equal switches wins.
  for (int i = 0; i < switchNames_.Count(); ++i)
    if (rtl::SameText(switchNames_[i], name)) return i;
  return -1;
}

TlxCMDline* CMDline() {
  return cmdLine.get();
}

void lxCMDline_Initialize() {
  cmdLineSection = std::make_unique<std::mutex>();
  cmdLinePortal = std::make_unique<std::shared_mutex>();
  cmdLine = std::make_unique<TlxCMDline>();
}

void lxCMDline_Finalize() {
  cmdLine.reset();
  cmdLinePortal.reset();
  cmdLineSection.reset();
}

}  // namespace qx
