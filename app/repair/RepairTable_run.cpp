#include "app/repair/RepairTable_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/teskLog.h"
#include "app/product/qxBaseFolders.h"
#include "engine/client/krdb.h"
#include "engine/server/krsrServerEngine.h"
#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Entries of a backup folder that may be taken again: it exists and holds nothing.
bool IsEmptyFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(os::ToOsPath(path), ec) && fs::is_empty(os::ToOsPath(path), ec) && !ec;
}

bool StartsWithOriginal(const std::string& name) {
  return name.compare(0, kOriginalPrefixLength, kOriginalPrefix) == 0;
}

}  // namespace

std::string CreatePreRepairFolder(const std::string& dataFolder, rtl::TDateTime now) {
  std::string created;
  AssignFolder(created, dataFolder);
  const std::string base =
      os::PathJoin(dataFolder, "PreRepair_" + rtl::FormatDateTime("yyyymmddhhnn", now));
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? base : base + "_" + rtl::IntToStr(n);
    if (os::CreateDirectory(path)) return path;
    const uint32_t code = os::GetLastError();
    if (code == os::ERROR_ALREADY_EXISTS && IsEmptyFolder(path)) return path;
    if (code != os::ERROR_ALREADY_EXISTS || n >= 1000)
      throw rtl::EOSError(
          rtl::Format("Unable to create directory \"%s\". %s", {path, os::SysErrorMessage(code)}),
          code);
  }
}

std::string FailedRecordLogText(const std::string& targetName, int64_t lastId) {
  return targetName + " : FAILED record (just after : " + rtl::IntToStr(lastId) + ")";
}

bool IsRepairedTableName(const std::string& name) {
  return !name.empty() && name[0] != '$' && !StartsWithOriginal(name);
}

TRepairRun::TRepairRun(kr::TkrServerEngine& engine, kr::TkrSession& session,
                       kr::TkrDatabase& database, IRepairTableCopier& copier, IRepairRunView& view,
                       TteskLog* log)
    : engine_(engine),
      session_(session),
      database_(database),
      copier_(copier),
      view_(view),
      log_(log) {}

void TRepairRun::SetActive(bool active) {
  if (active) {
    engine_.SetActive(true);
    session_.SetActive(true);
    database_.SetActive(true);
  } else {
    database_.SetActive(false);
    session_.SetActive(false);
    engine_.SetActive(false);
  }
}

std::vector<std::string> TRepairRun::TablesToRebuild() {
  rtl::TStringList list;
  database_.GetTableNames(&list);
  auto listed = [&](const std::string& name) {
    for (int i = 0; i < list.Count(); ++i)
      if (rtl::SameText(list[i], name)) return true;
    return false;
  };
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& name = list[i];
    if (IsRepairedTableName(name)) {
      names.push_back(name);
    } else if (StartsWithOriginal(name) && name.size() > kOriginalPrefixLength) {
      // An earlier run renamed the table and stopped before it made it anew.
      const std::string own = name.substr(kOriginalPrefixLength);
      if (IsRepairedTableName(own) && !listed(own)) names.push_back(own);
    }
  }
  return names;
}

bool TRepairRun::RebuildTable(const std::string& name) {
  const std::string original = kOriginalPrefix + name;
  if (database_.TableExists(original, "")) {
    // The intact copy of an earlier run that did not finish: the table under the own name
    // may be a half-made rebuild, so it is made again from the copy, which stays.
    database_.DeleteTable(name, "");
    WriteLog(2, name + " : rebuilt from " + original + " left by an earlier run");
  } else {
    database_.RenameTable(name, original, "");
  }
  view_.TableStarted(name);
  if (copier_.CopyTable(database_, original, name, *this)) {
    completed_.push_back(name);
    return true;
  }
  // Stopped on request: the half-made table goes and the original takes its name back.
  database_.DeleteTable(name, "");
  database_.RenameTable(original, name, "");
  WriteLog(2, name + " : repair aborted, the table is left as it was");
  return false;
}

bool TRepairRun::Execute() {
  SetActive(true);
  bool finished = true;
  for (const std::string& name : TablesToRebuild()) {
    view_.ProcessMessages();
    if (abortRequested_ || !RebuildTable(name)) {
      finished = false;
      break;
    }
  }
  SetActive(false);
  for (const std::string& name : completed_) MoveTableFiles(kOriginalPrefix + name);
  return finished;
}

void TRepairRun::MoveTableFiles(const std::string& prefixedName) {
  const std::string folder = database_.AliasPath();
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(os::ToOsPath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (it->is_regular_file(ec) && os::SameFileName(os::ChangeFileExt(file, ""), prefixedName))
      files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const std::string source = os::PathJoin(folder, file);
    if (MoveFileRecycle(source, os::PathJoin(backupFolder_, file))) continue;
    filesNotMoved_.push_back(source);
    WriteLog(2, file + " : could not be moved to " + backupFolder_);
  }
}

void TRepairRun::WriteLog(uint16_t level, const std::string& text) {
  if (!log_) return;
  try {
    log_->Log(level, text);
  } catch (const std::exception&) {
    // The log is a report; a log that cannot be written does not stop the repair.
  }
}

void TRepairRun::CopyProgress(const std::string& sourceName, const std::string& targetName,
                              int64_t total, int64_t copied, int64_t failed) {
  view_.CopyProgress(sourceName, targetName, total, copied, failed);
}

void TRepairRun::CopyFailure(const std::string& targetName, int64_t lastId) {
  ++failedRecords_;
  WriteLog(2, FailedRecordLogText(targetName, lastId));
  view_.CopyFailure(targetName, lastId);
}

bool TRepairRun::CopyPump() {
  view_.ProcessMessages();
  return !abortRequested_;
}

}  // namespace qx
