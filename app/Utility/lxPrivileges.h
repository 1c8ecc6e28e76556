// The privilege names of the Windows security interface.
#pragma once

#include <span>
#include <string_view>

namespace qx {

// The 35 names, from "SeAssignPrimaryTokenPrivilege" to "SeUnsolicitedInputPrivilege".
std::span<const std::string_view> PrivilegeNames();

}  // namespace qx
