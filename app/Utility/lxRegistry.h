// The registry class of the makers' units: the runtime's TRegistry with multi-string values.
#pragma once

#include <string_view>

#include "platform/os/WinRegistry.h"
#include "platform/rtl/Classes.h"

namespace qx {

class TlxRegistry : public os::TRegistry {
  RTL_CLASS(TlxRegistry, os::TRegistry)
 public:
  // Clears the list and adds each string of the multi-string value of the current key, in
  // order. The strings end at zero bytes and the list at the first empty one; a missing
  // value gives an empty list.
  void ReadMultiSZ(std::string_view name, rtl::TStringList& list) const;
};

}  // namespace qx
