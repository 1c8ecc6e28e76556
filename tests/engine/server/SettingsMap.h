// Name/value settings over a map, as a settings store hands them over (no test framework:
// the fuzz targets use it too).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/foundation/krllComponents.h"
#include "platform/rtl/SysUtils.h"

namespace krtest {

using namespace kr;

// Name/value settings that can be read back (the engine reads the old option count from
// its target).
class TSettingsMap : public TkrSettingsSource, public TkrSettingsTarget {
 public:
  std::map<std::string, std::string> values;

  std::string ReadString(const std::string& name, const std::string& def) const override {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  bool ReadBoolean(const std::string& name, bool def) const override {
    auto it = values.find(name);
    return it == values.end() ? def : it->second == "1";
  }
  int64_t ReadInteger(const std::string& name, int64_t def) const override {
    auto it = values.find(name);
    return it == values.end() ? def : rtl::StrToInt64(it->second);
  }
  int64_t ValueCount() const override { return static_cast<int64_t>(values.size()); }
  void WriteString(const std::string& name, const std::string& value) override {
    values[name] = value;
  }
  void WriteBoolean(const std::string& name, bool value) override {
    values[name] = value ? "1" : "0";
  }
  void WriteInteger(const std::string& name, int64_t value) override {
    values[name] = rtl::IntToStr(value);
  }
};

}  // namespace krtest
