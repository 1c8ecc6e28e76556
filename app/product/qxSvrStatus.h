// The server status: three counters under a readers/writer lock.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "platform/rtl/System.h"

namespace qx {

class TSvrStatus : public rtl::TObject {
  RTL_CLASS(TSvrStatus, rtl::TObject)
 public:
  TSvrStatus() { Reset(); }
  TSvrStatus(const TSvrStatus&) = delete;
  TSvrStatus& operator=(const TSvrStatus&) = delete;

  // Every counter 0.
  void Reset();
  uint16_t Connections() const;
  uint16_t Sessions() const;
  uint16_t Tasks() const;
  void SetCounters(uint16_t connections, uint16_t sessions, uint16_t tasks);

 private:
  mutable std::shared_mutex lock_;
  uint16_t connections_ = 0;
  uint16_t sessions_ = 0;
  uint16_t tasks_ = 0;
};

// The global (null outside the unit's lifetime).
TSvrStatus* SvrStatus();

// Creates the global unless one exists.
void qxSvrStatus_Initialize();
void qxSvrStatus_Finalize();

}  // namespace qx
