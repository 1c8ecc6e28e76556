#include "app/Utility/lxClasses.h"

namespace qx {

void* TlxPointerStack::Pop() {
  if (items_.empty()) return nullptr;
  void* p = items_.back();
  items_.pop_back();
  return p;
}

// The value travels in the pointer itself, as the list of pointers stores it.
void TlxIntegerStack::PushInt(int32_t v) {
  Push(reinterpret_cast<void*>(static_cast<intptr_t>(v)));
}

int32_t TlxIntegerStack::PopInt() {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(Pop()));
}

}  // namespace qx
