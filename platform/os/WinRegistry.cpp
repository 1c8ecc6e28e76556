/*
 * Keeps a registry in process memory and offers it in two ways: free functions that take a root
 * and a path, and TRegistry, which remembers one open key and works through those functions. Keys
 * sit in one flat map under their full upper-cased path, so the tree exists only in the path text
 * and a subtree is a run of neighbouring entries. One mutex guards the map; each free function
 * takes it once, and the helpers that touch the map rely on it being held. TRegistry stores only a
 * path, so it keeps no hold on the key it has open.
 */
#include "platform/os/WinRegistry.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/os/OsError.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace os {

namespace {

struct Value {
  std::string name;  // as first set
  uint32_t type = REG_NONE;
  // The raw bytes as the writer passed them, embedded zeros included.
  std::string data;
};

struct Key {
  std::vector<Value> values;  // in the order first set
};

// Keys by root and upper-cased normalised path ("" is the root itself).
using KeyMap = std::map<std::pair<HKEY, std::string>, Key>;

// Not recursive: a function that holds it must not call another that locks it, or the thread
// blocks on itself.
std::mutex registryLock;
// Built on first use, so a caller that runs during static initialisation still finds a constructed
// map.
KeyMap& Keys() {
  static KeyMap keys;
  return keys;
}

bool ValidRoot(HKEY root) {
  return root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER || root == HKEY_LOCAL_MACHINE ||
         root == HKEY_USERS || root == HKEY_CURRENT_CONFIG;
}

// Key names joined by single backslashes, without leading or trailing ones.
std::string Normalise(std::string_view path) {
  // "\Software\\App\" becomes "Software\App"; an empty path, or one of backslashes alone, becomes
  // "", which names the root.
  std::string r;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '\\') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '\\') ++i;
    if (i > start) {
      if (!r.empty()) r += '\\';
      r.append(path.substr(start, i - start));
    }
  }
  return r;
}

std::pair<HKEY, std::string> MapKey(HKEY root, std::string_view path) {
  return {root, rtl::UpperCase(Normalise(path))};
}

// Call with the lock held. Answers null (and sets the last error) when there is no key.
Key* FindKey(HKEY root, std::string_view path) {
  if (!ValidRoot(root)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto k = MapKey(root, path);
  // operator[] inserts the root's entry when it is not there yet, so a root answers even after
  // RegClearAll has emptied the map.
  if (k.second.empty()) return &Keys()[k];  // a root always exists
  auto it = Keys().find(k);
  if (it == Keys().end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

// The pointer is good only while the lock is held and until a value is added or erased, because
// the values lie in a vector.
Value* FindValue(Key& key, std::string_view name) {
  for (Value& v : key.values)
    if (rtl::SameText(v.name, name)) return &v;
  return nullptr;
}

}  // namespace

bool RegKeyExists(HKEY root, std::string_view path) {
  std::lock_guard<std::mutex> lock(registryLock);
  return FindKey(root, path) != nullptr;
}

bool RegCreateKeyPath(HKEY root, std::string_view path) {
  std::lock_guard<std::mutex> lock(registryLock);
  if (!ValidRoot(root)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const std::string upper = rtl::UpperCase(Normalise(path));
  // Each backslash ends the path of one ancestor: "A\B" creates "A" at i = 1 and "A\B" at i = 3.
  // operator[] leaves a key that already exists, with its values, as it was.
  for (size_t i = 0; i <= upper.size(); ++i)
    if (i == upper.size() || upper[i] == '\\') Keys()[{root, upper.substr(0, i)}];
  return true;
}

bool RegDeleteKeyPath(HKEY root, std::string_view path) {
  std::lock_guard<std::mutex> lock(registryLock);
  const auto k = MapKey(root, path);
  if (!ValidRoot(root) || k.second.empty()) {
    // A root itself cannot be deleted; an empty path on a valid root is refused with
    // ERROR_ACCESS_DENIED.
    SetLastError(ValidRoot(root) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return false;
  }
  auto it = Keys().find(k);
  if (it == Keys().end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::string below = k.second + '\\';
  Keys().erase(it);
  // The search starts afresh because the keys below need not follow the erased one directly: "A B"
  // sorts between "A" and "A\C", as a space comes before a backslash. The trailing backslash in
  // the prefix also keeps "AB" out of the deletion.
  it = Keys().lower_bound({root, below});
  while (it != Keys().end() && it->first.first == root &&
         it->first.second.compare(0, below.size(), below) == 0)
    it = Keys().erase(it);
  return true;
}

bool RegSetValueData(HKEY root, std::string_view path, std::string_view name, uint32_t type,
                     std::string_view data) {
  std::lock_guard<std::mutex> lock(registryLock);
  Key* key = FindKey(root, path);
  if (!key) return false;
  if (Value* v = FindValue(*key, name)) {
    // An overwritten value keeps its place in the order and the spelling of its first name.
    v->type = type;
    v->data = data;
  } else {
    key->values.push_back(Value{std::string(name), type, std::string(data)});
  }
  return true;
}

// On failure type and data are left as the caller had them.
bool RegQueryValueData(HKEY root, std::string_view path, std::string_view name, uint32_t& type,
                       std::string& data) {
  std::lock_guard<std::mutex> lock(registryLock);
  Key* key = FindKey(root, path);
  if (!key) return false;
  const Value* v = FindValue(*key, name);
  if (!v) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  type = v->type;
  data = v->data;
  return true;
}

bool RegDeleteValueName(HKEY root, std::string_view path, std::string_view name) {
  std::lock_guard<std::mutex> lock(registryLock);
  Key* key = FindKey(root, path);
  if (!key) return false;
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (rtl::SameText(it->name, name)) {
      key->values.erase(it);
      return true;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

std::vector<std::string> RegValueNames(HKEY root, std::string_view path) {
  std::lock_guard<std::mutex> lock(registryLock);
  std::vector<std::string> names;
  if (Key* key = FindKey(root, path))
    for (const Value& v : key->values) names.push_back(v.name);
  return names;
}

void RegClearAll() {
  std::lock_guard<std::mutex> lock(registryLock);
  Keys().clear();
}

// ---- TRegistry ---------------------------------------------------------------------------

std::string TRegistry::Resolve(std::string_view key) const {
  // With "Software\App" open, "\Other" resolves to "Other" and "Sub" to "Software\App\Sub"; an
  // empty key gives the current path itself.
  if (!key.empty() && key[0] == '\\') return Normalise(key);
  std::string path = open_ ? currentPath_ : std::string();
  const std::string rest = Normalise(key);
  if (!rest.empty()) {
    if (!path.empty()) path += '\\';
    path += rest;
  }
  return path;
}

void TRegistry::SetRootKey(HKEY root) {
  // The current path was resolved under the old root and means nothing under the new one.
  CloseKey();
  rootKey_ = root;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  const std::string path = Resolve(key);
  // A failed open returns before any field changes, so the key that was open stays open.
  if (!(canCreate ? RegCreateKeyPath(rootKey_, path) : RegKeyExists(rootKey_, path))) return false;
  currentPath_ = path;
  open_ = true;
  readOnly_ = false;
  return true;
}

bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  if (!OpenKey(key, false)) return false;
  // Must follow OpenKey, which clears the flag on success.
  readOnly_ = true;
  return true;
}

void TRegistry::CloseKey() {
  currentPath_.clear();
  // A separate flag is needed because an empty path is also that of an open root key.
  open_ = false;
  readOnly_ = false;
}

bool TRegistry::KeyExists(std::string_view key) const {
  return RegKeyExists(rootKey_, Resolve(key));
}

bool TRegistry::DeleteKey(std::string_view key) {
  return RegDeleteKeyPath(rootKey_, Resolve(key));
}

bool TRegistry::GetData(std::string_view name, uint32_t& type, std::string& data) const {
  if (!open_) return false;
  return RegQueryValueData(rootKey_, currentPath_, name, type, data);
}

void TRegistry::PutData(std::string_view name, uint32_t type, std::string_view data) {
  // A closed key, a read-only one and a key deleted since it was opened all end in the same
  // exception.
  if (!open_ || readOnly_ || !RegSetValueData(rootKey_, currentPath_, name, type, data))
    throw ERegistryException(rtl::Format("Failed to set data for '%s'", {name}));
}

bool TRegistry::ValueExists(std::string_view name) const {
  uint32_t type = 0;
  std::string data;
  return GetData(name, type, data);
}

bool TRegistry::DeleteValue(std::string_view name) {
  return open_ && !readOnly_ && RegDeleteValueName(rootKey_, currentPath_, name);
}

int TRegistry::GetDataSize(std::string_view name) const {
  uint32_t type = 0;
  std::string data;
  return GetData(name, type, data) ? static_cast<int>(data.size()) : -1;
}

TRegDataType TRegistry::GetDataType(std::string_view name) const {
  uint32_t type = 0;
  std::string data;
  if (!GetData(name, type, data)) return TRegDataType::rdUnknown;
  switch (type) {
    case REG_SZ:
      return TRegDataType::rdString;
    case REG_EXPAND_SZ:
      return TRegDataType::rdExpandString;
    case REG_DWORD:
      return TRegDataType::rdInteger;
    case REG_BINARY:
      return TRegDataType::rdBinary;
    // Other types, REG_MULTI_SZ among them, give the same answer as a missing value.
    default:
      return TRegDataType::rdUnknown;
  }
}

void TRegistry::GetValueNames(rtl::TStringList& list) const {
  list.Clear();
  if (!open_) return;
  // RegValueNames returns a copy and has released the lock by now, so a change handler of the list
  // may call the registry.
  for (const std::string& n : RegValueNames(rootKey_, currentPath_)) list.Add(n);
}

std::string TRegistry::ReadString(std::string_view name) const {
  uint32_t type = 0;
  std::string data;
  if (!GetData(name, type, data)) return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    throw ERegistryException(rtl::Format("Invalid data type for '%s'", {name}));
  const size_t zero = data.find('\0');
  // Cuts the terminating zero that WriteString stores, and whatever follows the first zero. The
  // text of a REG_EXPAND_SZ value is returned unexpanded.
  if (zero != std::string::npos) data.resize(zero);
  return data;
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  std::string data(value);
  // The zero counts as data: "abc" is stored as 4 bytes, and GetDataSize answers 4.
  data += '\0';
  PutData(name, REG_SZ, data);
}

// Unlike ReadString, a missing value raises here, since no integer could stand for "none".
int32_t TRegistry::ReadInteger(std::string_view name) const {
  uint32_t type = 0;
  std::string data;
  if (!GetData(name, type, data))
    throw ERegistryException(rtl::Format("Failed to get data for '%s'", {name}));
  if (type != REG_DWORD || data.size() != 4)
    throw ERegistryException(rtl::Format("Invalid data type for '%s'", {name}));
  return static_cast<int32_t>(rtl::GetU32(data.data()));
}

void TRegistry::WriteInteger(std::string_view name, int32_t value) {
  char bytes[4];
  // Stored little-endian: 258 becomes the bytes 02 01 00 00, which GetU32 in ReadInteger turns
  // back into 258.
  rtl::PutU32(bytes, static_cast<uint32_t>(value));
  PutData(name, REG_DWORD, std::string_view(bytes, 4));
}

}  // namespace os
