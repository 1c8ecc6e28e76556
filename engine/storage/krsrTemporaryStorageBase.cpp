/*
 * Refuses all four image operations of the null storage by throwing, without touching handle or
 * buffer.
 */
#include "engine/storage/krsrTemporaryStorageBase.h"

namespace kr {

namespace {

// Being noreturn, it lets Store end without a return value.
[[noreturn]] void RaiseNotSupported() {
  throw EkrServerException(krErrCapabilityNotSupported);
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
