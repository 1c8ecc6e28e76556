// File-management helpers of the server engine's folders and of journal recovery.
#pragma once

#include <string>
#include <string_view>

#include "engine/storage/krsrTypes.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrFileManagementException, EkrServerOSException);

// Deletes the file and makes the deletion durable (its folder is synced). On failure
// raises EkrFileManagementException 15393 with the operating system's error; the file is
// left as it was.
void krDeleteFile(std::string_view fileName);
// Renames without ever replacing an existing target, durably. On failure raises
// EkrFileManagementException 15394; the file is left as it was.
void krRenameFile(std::string_view oldName, std::string_view newName);
// folder, a separator and name; no separator is added when folder is empty or already
// ends with one.
std::string krPathJoin(std::string_view folder, std::string_view fileName);
// name + "." + ext.
std::string krFileNameWithExt(std::string_view name, std::string_view ext);

}  // namespace kr
