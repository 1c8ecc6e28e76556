// The standard string names of a program's version block.
#pragma once

#include <span>
#include <string_view>

namespace qx {

// The eleven names, from "CompanyName" on.
std::span<const std::string_view> VersionKeyNames();

}  // namespace qx
