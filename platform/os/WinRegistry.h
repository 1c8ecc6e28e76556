// The Windows registry and the runtime's TRegistry over it.
//
// Linux has no system registry: the process keeps its own, an in-memory tree of keys under
// the predefined roots. Key and value names compare without regard to ASCII letter case,
// values keep their type and their bytes as the registry API stores them (a string value
// with its terminating zero), and nothing persists beyond the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace os {

using HKEY = uint32_t;  // only the predefined roots
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;

// ---- The process's registry ------------------------------------------------------------
// Paths are backslash-separated key names below a root; leading, trailing and doubled
// backslashes are ignored. Failures answer False and set the thread's last error
// (ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_INVALID_HANDLE for an unknown
// root).

bool RegKeyExists(HKEY root, std::string_view path);
// Creates the key and every missing key above it.
bool RegCreateKeyPath(HKEY root, std::string_view path);
// Deletes the key with everything below it.
bool RegDeleteKeyPath(HKEY root, std::string_view path);
// The key must exist.
bool RegSetValueData(HKEY root, std::string_view path, std::string_view name, uint32_t type,
                     std::string_view data);
bool RegQueryValueData(HKEY root, std::string_view path, std::string_view name, uint32_t& type,
                       std::string& data);
bool RegDeleteValueName(HKEY root, std::string_view path, std::string_view name);
// Value names of the key, in the order they were first set.
std::vector<std::string> RegValueNames(HKEY root, std::string_view path);
// Empties the whole registry (for tests).
void RegClearAll();

// ---- TRegistry -------------------------------------------------------------------------

// "Failed to get data for '%s'", "Failed to set data for '%s'", "Invalid data type for '%s'".
using RegistryExceptionBase = rtl::Exception;
RTL_DECLARE_EXCEPTION(ERegistryException, RegistryExceptionBase);

enum class TRegDataType : uint8_t { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// One open key at a time below RootKey (HKEY_CURRENT_USER at first). A key name that begins
// with a backslash is taken from the root, any other from the current key.
class TRegistry : public rtl::TObject {
  RTL_CLASS(TRegistry, rtl::TObject)
 public:
  TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return rootKey_; }
  // Closes the current key.
  void SetRootKey(HKEY root);
  const std::string& CurrentPath() const { return currentPath_; }
  bool HasCurrentKey() const { return open_; }

  bool OpenKey(std::string_view key, bool canCreate);
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();
  bool KeyExists(std::string_view key) const;
  bool DeleteKey(std::string_view key);

  bool ValueExists(std::string_view name) const;
  bool DeleteValue(std::string_view name);
  // Bytes of the value, -1 when it does not exist.
  int GetDataSize(std::string_view name) const;
  TRegDataType GetDataType(std::string_view name) const;
  void GetValueNames(rtl::TStringList& list) const;

  // Empty for a missing value; a value of another type raises ERegistryException.
  std::string ReadString(std::string_view name) const;
  void WriteString(std::string_view name, std::string_view value);
  int32_t ReadInteger(std::string_view name) const;
  void WriteInteger(std::string_view name, int32_t value);

 protected:
  // The raw type and bytes of a value of the current key; False when there is none.
  bool GetData(std::string_view name, uint32_t& type, std::string& data) const;
  void PutData(std::string_view name, uint32_t type, std::string_view data);

 private:
  std::string Resolve(std::string_view key) const;

  HKEY rootKey_ = HKEY_CURRENT_USER;
  std::string currentPath_;
  bool open_ = false;
  bool readOnly_ = false;
};

}  // namespace os
