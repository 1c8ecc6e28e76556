// A downcast answered by the class identity of System.h.
#pragma once

#include <type_traits>

#include "platform/rtl/System.h"

namespace rtl {

// The object as a T when its class is T or descends from it, else null: what dynamic_cast
// answers for a class with an identity, without the run-time type search (for paths that
// run at every call). No class of the runtime derives virtually.
template <class T, class S>
T* ObjectAs(S* object) {
  return object && object->template Is<std::remove_const_t<T>>() ? static_cast<T*>(object)
                                                                 : nullptr;
}

}  // namespace rtl
