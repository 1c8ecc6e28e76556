// The command-line splitter: switches with values and plain parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qx {

// Every parameter that begins with the switch character "-" is a switch: its name is the
// rest up to the first value separator "=", its value what follows ("" without one).
// Names and values are kept in step in two lists; other parameters go to Params.
class TlxCMDline : public rtl::TObject {
  RTL_CLASS(TlxCMDline, rtl::TObject)
 public:
  // The process's own command line.
  TlxCMDline();
  TlxCMDline(std::string programPath, const std::vector<std::string>& params);
  TlxCMDline(const TlxCMDline&) = delete;
  TlxCMDline& operator=(const TlxCMDline&) = delete;

  const std::string& ProgramPath() const { return programPath_; }
  char SwitchChar() const { return switchChar_; }
  char ValueSeparator() const { return valueSeparator_; }
  const rtl::TStringList& SwitchNames() const { return switchNames_; }
  const rtl::TStringList& SwitchValues() const { return switchValues_; }
  const rtl::TStringList& Params() const { return params_; }
  // The index of the switch (ASCII letter case ignored), -1 when absent.
  int IndexOfSwitch(std::string_view name) const;

 private:
  void Parse(const std::vector<std::string>& params);

  std::string programPath_;
  char switchChar_ = '-';
  char valueSeparator_ = '=';
  rtl::TStringList switchNames_;
  rtl::TStringList switchValues_;
  rtl::TStringList params_;
};

// The global made by the unit's initialization (nothing reads it); null outside the unit's
// lifetime.
TlxCMDline* CMDline();

void lxCMDline_Initialize();
void lxCMDline_Finalize();

}  // namespace qx
