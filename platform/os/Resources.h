// The program's resources: named blocks of bytes found by type and name, as a program file
// carried them. On this platform a program file carries no resources, so each unit that
// owns one installs it at start-up from a table built into the program, and removes it
// again at its end. Types and names compare without regard to ASCII letter case.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/os/OsError.h"
#include "platform/rtl/System.h"

namespace os {

// A resource that the program does not have: "Resource <name> not found".
using ResourceExceptionBase = rtl::Exception;
RTL_DECLARE_EXCEPTION(EResNotFound, ResourceExceptionBase);

// Installs the bytes (not copied: they outlive the installation) under type and name; an
// installed resource of that type and name is replaced.
void InstallResource(std::string_view type, std::string_view name, std::span<const uint8_t> bytes);
// Removes the resource; nothing when there is none.
void RemoveResource(std::string_view type, std::string_view name);
// The resource's bytes; false, with the thread's last error ERROR_RESOURCE_TYPE_NOT_FOUND
// or ERROR_RESOURCE_NAME_NOT_FOUND, when the program has none of that type or name.
bool FindResourceBytes(std::string_view type, std::string_view name,
                       std::span<const uint8_t>& bytes);
// The same, raising EResNotFound when there is none.
std::span<const uint8_t> ResourceBytes(std::string_view type, std::string_view name);

}  // namespace os
