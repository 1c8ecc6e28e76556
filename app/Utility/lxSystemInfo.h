// The wrapper of the system-information component: one process-wide instance that owns
// the component and a list of report lines.
#pragma once

#include "platform/os/SystemInfo.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qx {

class TlxSystemInfo : public rtl::TObject {
  RTL_CLASS(TlxSystemInfo, rtl::TObject)
 public:
  TlxSystemInfo();
  ~TlxSystemInfo() override;
  TlxSystemInfo(const TlxSystemInfo&) = delete;
  TlxSystemInfo& operator=(const TlxSystemInfo&) = delete;

  os::TMSystemInfo& SystemInfo() { return *info_; }
  rtl::TStringList& Lines() { return lines_; }
  // Refreshes the component and puts its report into Lines.
  void Refresh();

 private:
  os::TMSystemInfo* info_;
  rtl::TStringList lines_;
};

// The global (null outside the unit's lifetime).
TlxSystemInfo* SystemInfo();

void lxSystemInfo_Initialize();
void lxSystemInfo_Finalize();

}  // namespace qx
