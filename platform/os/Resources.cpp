/*
 * Keeps a process-wide table from type and name to a span of bytes, searched linearly under one
 * lock. Installing replaces a matching entry or appends one, so a pair appears at most once.
 * Lookups hand out the stored span itself, so its bytes must stay in place for as long as a caller
 * reads them, even after removal.
 */
#include "platform/os/Resources.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace os {

namespace {

struct TResource {
  std::string type;
  std::string name;
  std::span<const uint8_t> bytes;
};

// The installed resources; a handful, so a list will do.
struct TResources {
  std::mutex lock;
  std::vector<TResource> items;  // guarded by lock
};

// Built on first use, so units may install resources from static initialisers in whatever order
// they run.
TResources& Resources() {
  static TResources resources;
  return resources;
}

}  // namespace

void InstallResource(std::string_view type, std::string_view name, std::span<const uint8_t> bytes) {
  TResources& r = Resources();
  std::lock_guard<std::mutex> guard(r.lock);
  for (TResource& item : r.items)
    if (rtl::SameText(item.type, type) && rtl::SameText(item.name, name)) {
      item.bytes = bytes;
      return;
    }
  r.items.push_back({std::string(type), std::string(name), bytes});
}

void RemoveResource(std::string_view type, std::string_view name) {
  TResources& r = Resources();
  std::lock_guard<std::mutex> guard(r.lock);
  std::erase_if(r.items, [&](const TResource& item) {
    return rtl::SameText(item.type, type) && rtl::SameText(item.name, name);
  });
}

bool FindResourceBytes(std::string_view type, std::string_view name,
                       std::span<const uint8_t>& bytes) {
  TResources& r = Resources();
  // Remembers whether some entry had the type, which decides between the two error codes below.
  bool typeFound = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (const TResource& item : r.items) {
      if (!rtl::SameText(item.type, type)) continue;
      typeFound = true;
      if (rtl::SameText(item.name, name)) {
        bytes = item.bytes;
        return true;
      }
    }
  }
  // A miss leaves the caller no stale span.
  bytes = {};
  SetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return false;
}

std::span<const uint8_t> ResourceBytes(std::string_view type, std::string_view name) {
  std::span<const uint8_t> bytes;
  if (!FindResourceBytes(type, name, bytes))
    throw EResNotFound("Resource " + std::string(name) + " not found");
  return bytes;
}

}  // namespace os
