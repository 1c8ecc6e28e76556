#include "engine/storage/krsrFileHandling.h"

#include "platform/os/Files.h"
#include "platform/os/Paths.h"

namespace kr {

namespace {

// The folder of a file for syncing its entries ("." for a bare name).
std::string FolderOf(std::string_view fileName) {
  std::string folder = os::ExtractFileDir(fileName);
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace

void krDeleteFile(std::string_view fileName) {
  if (!os::DeleteFile(fileName))
    krOSErrorExceptionFmt(EkrFileManagementException::StaticClassInfo(), krErrDeleteFile,
                          "DeleteFile (\"%s\")", {fileName})
        ->Raise();
  // The file is gone; a failing sync only loses durability of the deletion, which a
  // later recovery repeats.
  os::SyncDirectory(FolderOf(fileName));
}

void krRenameFile(std::string_view oldName, std::string_view newName) {
  if (!os::MoveFileEx(oldName, newName, os::MOVEFILE_WRITE_THROUGH))
    krOSErrorExceptionFmt(EkrFileManagementException::StaticClassInfo(), krErrRenameFile,
                          "RenameFile (from \"%s\" to \"%s\")", {oldName, newName})
        ->Raise();
}

std::string krPathJoin(std::string_view folder, std::string_view fileName) {
  return os::PathJoin(folder, fileName);
}

std::string krFileNameWithExt(std::string_view name, std::string_view ext) {
  return os::FileNameWithExt(name, ext);
}

}  // namespace kr
