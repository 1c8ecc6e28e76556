#include "app/product/qxSvrStatus.h"

#include <memory>
#include <mutex>

namespace qx {

namespace {
std::unique_ptr<TSvrStatus> svrStatus;
}  // namespace

void TSvrStatus::Reset() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  connections_ = sessions_ = tasks_ = 0;
}

uint16_t TSvrStatus::Connections() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return connections_;
}

uint16_t TSvrStatus::Sessions() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return sessions_;
}

uint16_t TSvrStatus::Tasks() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return tasks_;
}

void TSvrStatus::SetCounters(uint16_t connections, uint16_t sessions, uint16_t tasks) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  connections_ = connections;
  sessions_ = sessions;
  tasks_ = tasks;
}

TSvrStatus* SvrStatus() {
  return svrStatus.get();
}

void qxSvrStatus_Initialize() {
  if (!svrStatus) svrStatus = std::make_unique<TSvrStatus>();
}

void qxSvrStatus_Finalize() {
  svrStatus.reset();
}

}  // namespace qx
