/*
 * Turns service state numbers into texts and keeps one process-wide object with the service names,
 * alive between QX6svcmgr_Initialize and QX6svcmgr_Finalize.
 */
#include "app/product/QX6svcmgr.h"

#include <memory>

namespace qx {

namespace {

constexpr std::array<std::string_view, 7> kStates = {"Stopped", "Start Pending",    "Stop Pending",
                                                     "Running", "Continue Pending", "Pause Pending",
                                                     "Paused"};

std::unique_ptr<TQX6svcmgr> svcmgr;

}  // namespace

TQX6svcmgr::TQX6svcmgr()
    : ServiceNames{"QX6_DBservice", "QX6_SVRservice", "QX6_WWWservice", "QX6_SIP2service",
                   "QX6_CVservice", "QX6_DVCservice", "QX6_LEservice",  "QX6_WCservice"} {}

std::string_view ServiceStateText(int state) {
  if (state < 1 || state > static_cast<int>(kStates.size())) return {};
  // States count from 1 and the table from 0: state 4 reads entry 3, "Running", while 0 and 8 were
  // turned away above.
  return kStates[static_cast<size_t>(state - 1)];
}

TQX6svcmgr* QX6svcmgr() {
  return svcmgr.get();
}

void QX6svcmgr_Initialize() {
  svcmgr = std::make_unique<TQX6svcmgr>();
}

void QX6svcmgr_Finalize() {
  svcmgr.reset();
}

}  // namespace qx
