// The names of the product's services and the texts of the service states.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace qx {

inline constexpr int kQX6ServiceCount = 8;

class TQX6svcmgr : public rtl::TObject {
  RTL_CLASS(TQX6svcmgr, rtl::TObject)
 public:
  TQX6svcmgr();

  // Nine flags, all False at first.
  std::array<bool, 9> Flags{};
  // "QX6_DBservice" to "QX6_WCservice".
  std::array<std::string, kQX6ServiceCount> ServiceNames;
};

// The service states 1 to 7 ("Stopped" to "Paused"); empty for any other state.
std::string_view ServiceStateText(int state);

// The global (null outside the unit's lifetime).
TQX6svcmgr* QX6svcmgr();

void QX6svcmgr_Initialize();
void QX6svcmgr_Finalize();

}  // namespace qx
