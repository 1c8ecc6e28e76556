/*
 * Splits a registry value's data at its zero bytes into a string list.
 */
#include "app/Utility/lxRegistry.h"

#include <string>

namespace qx {

void TlxRegistry::ReadMultiSZ(std::string_view name, rtl::TStringList& list) const {
  list.Clear();
  uint32_t type = 0;
  std::string data;
  if (!GetData(name, type, data)) return;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    // A last string without its zero byte still counts and runs to the end.
    if (end == std::string::npos) end = data.size();
    if (end == start) break;  // the empty string that ends the list
    list.Add(data.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace qx
