#include "engine/storage/krsrTemporaryStorageBase.h"

namespace kr {

namespace {

constexpr int32_t kErrNotSupported = 12289;

[[noreturn]] void RaiseNotSupported() {
  throw EkrServerException(kErrNotSupported);
}

}  // namespace

std::atomic<TkrTempStorageClass> gkrTempStorageClass{nullptr};

void TkrNullTempStorage::Retrieve(uint32_t, uint8_t, void*) {
  RaiseNotSupported();
}

void TkrNullTempStorage::Read(uint32_t, uint8_t, void*) {
  RaiseNotSupported();
}

void TkrNullTempStorage::Release(uint32_t, uint8_t) {
  RaiseNotSupported();
}

uint32_t TkrNullTempStorage::Store(const void*, uint8_t) {
  RaiseNotSupported();
}

}  // namespace kr
