/*
 * Ties the reference count to the object's creation and destruction.
 */
#include "platform/vendor/krllObjects.h"

namespace kr {

int32_t TkrInterfacedObject::_Release() {
  // fetch_sub answers the count before the subtraction, hence the further -1.
  const int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) Free();
  return count;
}

void TkrInterfacedObject::AfterConstruction() {
  TkrObject::AfterConstruction();
  refCount_.fetch_sub(1, std::memory_order_release);
}

void TkrInterfacedObject::BeforeDestruction() {
  if (RefCount() != 0) throw rtl::EInvalidPointer("Invalid pointer operation");
  TkrObject::BeforeDestruction();
}

}  // namespace kr
