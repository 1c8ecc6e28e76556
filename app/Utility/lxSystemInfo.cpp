/*
 * Keeps one process-wide instance between initialization and finalization; a repeated initialize
 * keeps the existing one. Construction reports nothing: Refresh updates the component, empties the
 * lines and fills them again.
 */
#include "app/Utility/lxSystemInfo.h"

#include <memory>

namespace qx {

namespace {
std::unique_ptr<TlxSystemInfo> systemInfo;
}  // namespace

TlxSystemInfo::TlxSystemInfo() : info_(rtl::Create<os::TMSystemInfo>(nullptr)) {}

TlxSystemInfo::~TlxSystemInfo() {
  info_->Free();
}

void TlxSystemInfo::Refresh() {
  info_->Refresh();
  lines_.Clear();
  info_->Report(lines_);
}

TlxSystemInfo* SystemInfo() {
  return systemInfo.get();
}

void lxSystemInfo_Initialize() {
  if (!systemInfo) systemInfo = std::make_unique<TlxSystemInfo>();
}

void lxSystemInfo_Finalize() {
  systemInfo.reset();
}

}  // namespace qx
