#include "platform/os/Resources.h"

#include <mutex>
#include <string>
#include <vector>

namespace os {

namespace {

struct TResource {
  std::string type;
  std::string name;
  std::span<const uint8_t> bytes;
};

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The installed resources; a handful, so a list will do.
struct TResources {
  std::mutex lock;
  std::vector<TResource> items;  // guarded by lock
};

TResources& Resources() {
  static TResources resources;
  return resources;
}

}  // namespace

void InstallResource(std::string_view type, std::string_view name, std::span<const uint8_t> bytes) {
  TResources& r = Resources();
  std::lock_guard<std::mutex> guard(r.lock);
  for (TResource& item : r.items)
    if (SameText(item.type, type) && SameText(item.name, name)) {
      item.bytes = bytes;
      return;
    }
  r.items.push_back({std::string(type), std::string(name), bytes});
}

void RemoveResource(std::string_view type, std::string_view name) {
  TResources& r = Resources();
  std::lock_guard<std::mutex> guard(r.lock);
  std::erase_if(r.items, [&](const TResource& item) {
    return SameText(item.type, type) && SameText(item.name, name);
  });
}

bool FindResourceBytes(std::string_view type, std::string_view name,
                       std::span<const uint8_t>& bytes) {
  TResources& r = Resources();
  bool typeFound = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    for (const TResource& item : r.items) {
      if (!SameText(item.type, type)) continue;
      typeFound = true;
      if (SameText(item.name, name)) {
        bytes = item.bytes;
        return true;
      }
    }
  }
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
