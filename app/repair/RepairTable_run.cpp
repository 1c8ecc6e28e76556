/*
 * Rebuilds the tables of a data folder one after another and puts their old files into a backup
 * folder, in steps that a later run can take up after a crash. Execute loads the saved state, has
 * PrepareTables settle old work and choose names, gives each name to RebuildTable, makes the
 * engine inactive and then moves files with MoveTableFiles. Two marks in the state file guard
 * this: a Rebuild mark is saved before the rename to "original_N" and removed once the copy is
 * complete, a Move mark is saved before files are copied out and removed when no source is left.
 * The copier reports back through the run itself, which passes progress to the view and hands the
 * abort flag to the copier in CopyPump.
 */
#include "app/repair/RepairTable_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/teskLog.h"
#include "app/product/qxBaseFolders.h"
#include "engine/client/krdb.h"
#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineSql.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/dictionary/krsdValidationEngine.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/server/krsrServerEngine.h"
#include "platform/os/Files.h"
#include "platform/os/OsError.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The subfolder of a backup folder that takes the "original_" tables an earlier run left.
constexpr const char* kEarlierRunFolder = "EarlierRun";

// Entries of a backup folder that may be taken again: it exists and holds nothing.
bool IsEmptyFolder(const std::string& path) {
  // The operands run left to right, so ec is read last and holds the outcome of is_empty. A path
  // that cannot be examined counts as not empty and is not taken.
  std::error_code ec;
  return fs::is_directory(os::ToOsPath(path), ec) && fs::is_empty(os::ToOsPath(path), ec) && !ec;
}

// The code is read before the message is built, because later calls may change it. Callers that
// clean up first put the code back with SetLastError.
[[noreturn]] void RaiseLastOsError(const std::string& what) {
  const uint32_t code = os::GetLastError();
  throw rtl::EOSError(what + ". " + os::SysErrorMessage(code), code);
}

// Makes the data of a file durable.
bool SyncFile(const std::string& path) {
  // FlushFileBuffers needs a handle with write access, so the file is opened for writing although
  // nothing is written.
  const os::HANDLE file = os::CreateFile(path, os::GENERIC_READ | os::GENERIC_WRITE,
                                         os::FILE_SHARE_READ, os::OPEN_EXISTING, 0);
  if (file == os::INVALID_HANDLE_VALUE) return false;
  const bool synced = os::FlushFileBuffers(file);
  // CloseHandle may replace the last error, so it is kept and restored: MoveTableFiles reads it
  // later to say why a copy failed.
  const uint32_t error = os::GetLastError();
  os::CloseHandle(file);
  os::SetLastError(error);
  return synced;
}

// Replaces the file with the content durably: a new file written and synced, renamed over
// the old one, the folder synced. Raises on a failure; the old file is then unchanged.
void WriteFileDurably(const std::string& path, const std::string& content) {
  // The new file lies beside the old one, so the replacement is a rename within one folder and not
  // a copy.
  const std::string temporary = path + ".new";
  const os::HANDLE file =
      os::CreateFile(temporary, os::GENERIC_WRITE, 0, os::CREATE_ALWAYS, os::FILE_ATTRIBUTE_NORMAL);
  if (file == os::INVALID_HANDLE_VALUE) RaiseLastOsError("Unable to write \"" + temporary + "\"");
  uint32_t written = 0;
  // A short write counts as a failure too, and the flush comes before the rename so that the final
  // name does not point at data still in a cache.
  const bool ok =
      os::WriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &written) &&
      written == content.size() && os::FlushFileBuffers(file);
  const uint32_t error = os::GetLastError();
  os::CloseHandle(file);
  // The incomplete new file is removed, then the saved error is restored, since DeleteFile may
  // have set another.
  if (!ok) {
    os::DeleteFile(temporary);
    os::SetLastError(error);
    RaiseLastOsError("Unable to write \"" + temporary + "\"");
  }
  if (!os::MoveFileEx(temporary, path, os::MOVEFILE_REPLACE_EXISTING))
    RaiseLastOsError("Unable to replace \"" + path + "\"");
  if (!os::SyncDirectory(os::ExtractFileDir(path)))
    RaiseLastOsError("Unable to sync \"" + os::ExtractFileDir(path) + "\"");
}

// A null descriptor means no validations, so callers can pass what the dictionary answers without
// testing it.
bool NeedsSqlCheck(const kr::TkrFieldValidationsDescriptor* validations) {
  if (!validations) return false;
  for (int32_t i = 0; i < validations->ValidationCount(); ++i)
    if (validations->Validation(i)->InheritsFrom(
            kr::TkrSqlCheckValidationDescriptor::StaticClassInfo()))
      return true;
  return false;
}

// Why the records of the table cannot be stored again by this program: an engine its
// dictionary names that the program lacks (an SQL check or an SQL key filter without the
// SQL engine). Empty when nothing is missing.
std::string MissingEngineOf(const kr::TkrBaseTableDescriptor& table) {
  // The engine is known by these global class pointers: a null pointer means that no class is
  // there to run the check or the filter.
  const bool checks = kr::gkrSqlCheckStatementClass.load() != nullptr;
  const bool filters = kr::gkrSqlFilterStatementClass.load() != nullptr;
  if (const kr::TkrFieldsDescriptor* fields = table.FieldsDescriptor(); fields && !checks) {
    // Checks of the table as a whole come first, then those of each field; the loop ends at the
    // first SQL check found.
    bool sql = NeedsSqlCheck(fields->Validations());
    for (int32_t i = 0; !sql && i < fields->FieldCount(); ++i)
      sql = NeedsSqlCheck(fields->Field(i)->fdValidations());
    if (sql)
      return "its SQL check constraints need the SQL engine, which this program lacks (" +
             rtl::IntToStr(kr::krErrCapabilityNotSupported) + ")";
  }
  if (const kr::TkrMainIndicesDescriptor* indices = table.IndicesDescriptor(); indices && !filters)
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      // An index may have no key descriptor, and a key may have no filter; both are passed over.
      const kr::TkrBaseKeyDescriptor* key = indices->Index(i)->KeyDescriptor();
      if (key && key->Filter() &&
          key->Filter()->InheritsFrom(kr::TkrBaseSqlFilterDescriptor::StaticClassInfo()))
        return "the SQL key filter of its index " + indices->Index(i)->Name() +
               " needs the SQL engine, which this program lacks (" +
               rtl::IntToStr(kr::krErrCapabilityNotSupported) + ")";
    }
  // Nested tables are searched by recursion to any depth, and the first reason found is the answer
  // for the outer table.
  if (const kr::TkrTablesDescriptor* nested = table.TablesDescriptor())
    for (int32_t i = 0; i < nested->TableCount(); ++i)
      if (std::string why = MissingEngineOf(*nested->Table(i)); !why.empty()) return why;
  return {};
}

}  // namespace

std::string CreatePreRepairFolder(const std::string& dataFolder, rtl::TDateTime now) {
  std::string created;
  AssignFolder(created, dataFolder);
  const std::string base =
      os::PathJoin(dataFolder, "PreRepair_" + rtl::FormatDateTime("yyyymmddhhnn", now));
  // The first try has no number: n = 1 gives the base name, n = 2 gives the base with "_2". The
  // loop ends by a return or by the exception below.
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? base : base + "_" + rtl::IntToStr(n);
    if (os::CreateDirectory(path)) {
      // The folder's own entry is durable before anything goes into it.
      os::SyncDirectory(dataFolder);
      return path;
    }
    // The code is taken at once, because the look into the folder on the next line may change the
    // last error.
    const uint32_t code = os::GetLastError();
    if (code == os::ERROR_ALREADY_EXISTS && IsEmptyFolder(path)) return path;
    // An error other than an existing folder would meet the next name as well, so it raises at
    // once. With names taken, "_1000" is the last one tried.
    if (code != os::ERROR_ALREADY_EXISTS || n >= 1000)
      throw rtl::EOSError(
          rtl::Format("Unable to create directory \"%s\". %s", {path, os::SysErrorMessage(code)}),
          code);
  }
}

// For the target Orders and the last stored ID 41 this gives "Orders : FAILED record (just after :
// 41)".
std::string FailedRecordLogText(const std::string& targetName, int64_t lastId) {
  return targetName + " : FAILED record (just after : " + rtl::IntToStr(lastId) + ")";
}

// The length test keeps shorter names out of the comparison. The bare name "original_" passes too,
// so PrepareTables also asks for at least one character after the prefix.
bool HasOriginalPrefix(const std::string& name) {
  return name.size() >= kOriginalPrefixLength &&
         os::SameFileName(std::string_view(name).substr(0, kOriginalPrefixLength), kOriginalPrefix);
}

// Orders is rebuilt; "$Orders", "original_Orders" and an empty name are not.
bool IsRepairedTableName(const std::string& name) {
  return !name.empty() && name[0] != '$' && !HasOriginalPrefix(name);
}

// ---- TRepairRunState -------------------------------------------------------------------------

TRepairRunState::TRepairRunState(std::string dataFolder)
    : file_(os::PathJoin(dataFolder, kRunStateFileName)) {}

// What was in memory is dropped first. When the file cannot be opened the first getline fails, and
// both lists stay empty.
void TRepairRunState::Load() {
  rebuilds_.clear();
  moves_.clear();
  std::ifstream in(os::ToOsPath(file_), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string kind = line.substr(0, tab);
    std::string rest = line.substr(tab + 1);
    if (kind == "Rebuild" && !rest.empty()) {
      rebuilds_.push_back(rest);
    } else if (kind == "Move") {
      // The rest of a Move line is the table, a tab and the folder. In "Orders", tab, "Backup" the
      // second tab is at 6; a tab at 0 means no table name and a tab at the end means no folder,
      // so such lines are skipped.
      const size_t second = rest.find('\t');
      if (second == std::string::npos || second == 0 || second + 1 >= rest.size()) continue;
      moves_.push_back({rest.substr(0, second), rest.substr(second + 1)});
    }
  }
}

// An empty state is kept as no file at all, so a folder with nothing pending has no state file.
// The deletion is synced as well, or a finished mark could come back after a crash.
void TRepairRunState::Save() {
  if (rebuilds_.empty() && moves_.empty()) {
    if (!os::FileExists(file_)) return;
    if (!os::DeleteFile(file_)) RaiseLastOsError("Unable to delete \"" + file_ + "\"");
    if (!os::SyncDirectory(os::ExtractFileDir(file_)))
      RaiseLastOsError("Unable to sync \"" + os::ExtractFileDir(file_) + "\"");
    return;
  }
  std::string text;
  // These lines must match what Load splits: the kind, a tab, then the values, with a line feed at
  // the end.
  for (const std::string& table : rebuilds_) text += "Rebuild\t" + table + "\n";
  for (const TMove& move : moves_) text += "Move\t" + move.table + "\t" + move.folder + "\n";
  WriteFileDurably(file_, text);
}

bool TRepairRunState::Rebuilding(const std::string& table) const {
  return std::any_of(rebuilds_.begin(), rebuilds_.end(),
                     [&](const std::string& t) { return os::SameFileName(t, table); });
}

// Both lists are copied before the change so that they can be put back. The exception goes on to
// the caller, which must not take the guarded step when its mark is not on the disk.
void TRepairRunState::Change(const std::function<void()>& change) {
  const auto rebuilds = rebuilds_;
  const auto moves = moves_;
  change();
  try {
    Save();
  } catch (...) {
    // Nothing changed on the disk: nor does the state in memory.
    rebuilds_ = rebuilds;
    moves_ = moves;
    throw;
  }
}

// A table already marked is not added again and nothing is written.
void TRepairRunState::AddRebuild(const std::string& table) {
  if (!Rebuilding(table)) Change([&] { rebuilds_.push_back(table); });
}

void TRepairRunState::RemoveRebuild(const std::string& table) {
  Change([&] {
    std::erase_if(rebuilds_, [&](const std::string& t) { return os::SameFileName(t, table); });
  });
}

// A second entry for the same table is possible: a move of an earlier run that could not be
// finished keeps its entry while PrepareTables sends the same files to another folder.
void TRepairRunState::AddMove(const std::string& table, const std::string& folder) {
  Change([&] { moves_.push_back({table, folder}); });
}

// The folder is not compared, so all entries of the table go together.
void TRepairRunState::RemoveMove(const std::string& table) {
  Change([&] {
    std::erase_if(moves_, [&](const TMove& m) { return os::SameFileName(m.table, table); });
  });
}

// ---- TRepairRun ----------------------------------------------------------------------------

TRepairRun::TRepairRun(kr::TkrServerEngine& engine, kr::TkrSession& session,
                       kr::TkrDatabase& database, IRepairTableCopier& copier, IRepairRunView& view,
                       TteskLog* log)
    : engine_(engine),
      session_(session),
      database_(database),
      copier_(copier),
      view_(view),
      log_(log) {}

TRepairRun::~TRepairRun() = default;

// The engine comes up before the session and the session before the database that uses it; they go
// down in the reverse order.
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

// Only the last extension is cut off before comparing, so the table Orders owns "Orders.a" and
// "Orders.b" but not "Orders.a.b".
std::vector<std::string> TRepairRun::TableFiles(const std::string& tableName) const {
  const std::string folder = database_.AliasPath();
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(os::ToOsPath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (it->is_regular_file(ec) && os::SameFileName(os::ChangeFileExt(file, ""), tableName))
      files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The loop over the moves walks a copy of the list, because RemoveMove erases from the list
// itself. These moves handle files directly, so they come before the components are made active.
std::vector<std::string> TRepairRun::PrepareTables() {
  const std::string dataFolder = database_.AliasPath();
  // Moves an earlier run left half-made are finished first: their sources may still sit in
  // the data folder under names this run needs.
  for (const TRepairRunState::TMove& move : std::vector(state_->Moves()))
    if (FinishMove(move)) state_->RemoveMove(move.table);

  SetActive(true);
  rtl::TStringList list;
  database_.GetTableNames(&list);
  std::vector<std::string> all;
  for (int i = 0; i < list.Count(); ++i) all.push_back(list[i]);
  // The pointer leads into the list above, which no longer changes from here on; null means that
  // no such table exists.
  auto find = [&](const std::string& name) -> const std::string* {
    for (const std::string& t : all)
      if (os::SameFileName(t, name)) return &t;
    return nullptr;
  };

  std::vector<std::string> names;
  std::vector<std::string> stale;
  for (const std::string& name : all) {
    // Take Orders and "original_Orders" in the folder. Without a mark, Orders is listed for
    // rebuilding and the copy is stale. With a mark, Orders is listed once and the copy is kept as
    // its source. If Orders itself is gone, the mark decides whether it is listed from its copy or
    // the copy is left in place.
    if (IsRepairedTableName(name)) {
      names.push_back(name);
    } else if (HasOriginalPrefix(name) && name.size() > kOriginalPrefixLength) {
      const std::string own = name.substr(kOriginalPrefixLength);
      // Names such as "original_$X" or "original_original_X" do not stand for a table that the run
      // rebuilds.
      if (!IsRepairedTableName(own)) continue;
      if (state_->Rebuilding(own)) {
        // The rebuild of an earlier run was cut short: this copy is the table's.
        if (!find(own)) names.push_back(own);
      } else if (find(own)) {
        stale.push_back(name);
      } else {
        WriteLog(2, name + " : left in place (no table " + own + " beside it)");
      }
    }
  }
  // A mark without its "original_N" was set before the rename was made.
  for (const std::string& table : std::vector(state_->Rebuilds()))
    if (!find(kOriginalPrefix + table)) state_->RemoveRebuild(table);
  // Counted before refused tables are taken out, so that Execute does not report an empty folder
  // when tables were there but could not be handled.
  tablesFound_ = names.size();
  if (stale.empty()) return names;

  // An "original_N" beside N that no mark claims is an earlier run's backup that could not
  // be moved: it goes as it is into the backup folder, so that N can be rebuilt.
  SetActive(false);
  const std::string earlier = os::PathJoin(backupFolder_, kEarlierRunFolder);
  // The folder for these files is made only when the first stale table needs it. A table whose
  // stale copy stays is refused, because its rename would meet a name already in use.
  for (const std::string& name : stale) {
    const std::string own = name.substr(kOriginalPrefixLength);
    if (!os::DirectoryExists(earlier) && !os::CreateDirectory(earlier)) {
      NotRepaired(own, name + " is in the way and " + earlier +
                           " cannot be made: " + os::SysErrorMessage(os::GetLastError()));
      continue;
    }
    os::SyncDirectory(backupFolder_);
    if (MoveTableFiles(own, earlier)) {
      WriteLog(2, name + " : left by an earlier run, moved untouched to " + earlier);
    } else {
      NotRepaired(own, name + " is in the way and could not be moved to " + earlier);
    }
  }
  std::erase_if(names, [&](const std::string& n) {
    return std::find(notRepaired_.begin(), notRepaired_.end(), n) != notRepaired_.end();
  });
  SetActive(true);
  return names;
}

// Used by PrepareTables and by the loop of Execute. PrepareTables also reads this list afterwards
// to drop refused names.
void TRepairRun::NotRepaired(const std::string& name, const std::string& reason) {
  notRepaired_.push_back(name);
  WriteLog(2, name + " : not repaired, the table is left as it was: " + reason);
  view_.TableNotRepaired(name, reason);
}

// An exception leaves the table to the loop of Execute, which reports it and goes on; false means
// an abort, which ends the loop.
bool TRepairRun::RebuildTable(const std::string& name) {
  const std::string original = kOriginalPrefix + name;
  // Both are needed: the mark says that the copy is the intact one, and the copy must really be
  // there to rebuild from.
  const bool resumed = state_->Rebuilding(name) && database_.TableExists(original, "");
  if (resumed) {
    // The intact copy of an earlier run that did not finish: the table under the own name
    // is a half-made rebuild, so it is made again from the copy, which stays.
    if (database_.TableExists(name, "")) database_.DeleteTable(name, "");
    WriteLog(2, name + " : rebuilt from " + original + " left by an earlier run");
  } else {
    // A table the engine cannot open, or whose records this program cannot store again,
    // is not touched at all.
    {
      // The cursor serves only to read the dictionary. It is freed on both paths, before the table
      // is renamed.
      kr::TkrAbstractCursor* probe = nullptr;
      kr::krCheck(database_.ServerDatabase()->TableOpen(probe, name, "", 0, 1, 0, false));
      std::string missing;
      try {
        missing = MissingEngineOf(*probe->GetDictionary());
      } catch (...) {
        probe->Free();
        throw;
      }
      probe->Free();
      if (!missing.empty())
        throw rtl::Exception("Table " + name + " cannot be rebuilt: " + missing);
    }
    // The mark must come before the rename. A crash between the two leaves a mark without
    // "original_N", which PrepareTables drops; in the other order it would leave "original_N"
    // alone and unmarked, and the next run would not rebuild N.
    state_->AddRebuild(name);
    try {
      database_.RenameTable(name, original, "");
    } catch (...) {
      // A failure to remove the mark is swallowed so that the error of the rename is the one
      // reported.
      try {
        state_->RemoveRebuild(name);
      } catch (...) {
      }
      throw;
    }
  }
  view_.TableStarted(name);
  bool copied = false;
  try {
    copied = copier_.CopyTable(database_, original, name, *this);
  } catch (...) {
    // UndoRebuild logs its own errors, so the error that stopped the copy is the one raised again.
    UndoRebuild(name);
    throw;
  }
  if (!copied) {
    // Stopped on request: the half-made table goes and the original takes its name back.
    UndoRebuild(name);
    WriteLog(2, name + " : repair aborted, the table is left as it was");
    return false;
  }
  // From here "original_N" is only a backup. After a crash before its files are moved, the next
  // run finds it beside N without a mark and puts it into the subfolder for earlier runs.
  state_->RemoveRebuild(name);
  completed_.push_back(name);
  return true;
}

void TRepairRun::UndoRebuild(const std::string& name) {
  const std::string original = kOriginalPrefix + name;
  try {
    // The half-made table has to go first, since its name is the one the original takes back. The
    // mark is removed last, so a failure at either earlier step leaves it standing.
    if (database_.TableExists(name, "")) database_.DeleteTable(name, "");
    database_.RenameTable(original, name, "");
    state_->RemoveRebuild(name);
  } catch (const std::exception& e) {
    // The mark stays: the next run rebuilds from the intact copy.
    WriteLog(2, name + " : could not be given its name back (" + e.what() + "); " + original +
                    " holds its records and the next run rebuilds from it");
  }
}

bool TRepairRun::Execute() {
  const std::string dataFolder = database_.AliasPath();
  state_ = std::make_unique<TRepairRunState>(dataFolder);
  state_->Load();
  bool finished = true;
  std::vector<std::string> names;
  // Without the folder there is nothing to open or move, so the run ends here and counts as
  // finished.
  if (!os::DirectoryExists(dataFolder)) {
    WriteLog(2, "No table to repair was found in " + dataFolder + " (the folder does not exist)");
    return true;
  }
  try {
    // If this raises, names stays empty: nothing is rebuilt, but the components are still made
    // inactive below.
    names = PrepareTables();
    if (tablesFound_ == 0) WriteLog(2, "No table to repair was found in " + dataFolder);
  } catch (const std::exception& e) {
    WriteLog(2, "The tables of " + dataFolder + " cannot be listed: " + e.what());
  }
  for (const std::string& name : names) {
    // Messages are handled before the flag is read, so an abort requested during this call stops
    // the run before the next table is touched.
    view_.ProcessMessages();
    if (abortRequested_) {
      finished = false;
      break;
    }
    try {
      if (!RebuildTable(name)) {
        finished = false;
        break;
      }
    } catch (const std::exception& e) {
      NotRepaired(name, e.what());
    }
  }
  try {
    SetActive(false);
  } catch (const std::exception& e) {
    WriteLog(2, std::string("The engine could not be stopped: ") + e.what());
  }
  // This also runs after an abort: tables completed before it have their old files moved, while
  // the table that was stopped is not in this list.
  for (const std::string& name : completed_) MoveTableFiles(name, backupFolder_);
  if (!notRepaired_.empty()) {
    std::string list;
    for (const std::string& name : notRepaired_) list += (list.empty() ? "" : ", ") + name;
    WriteLog(2, "Tables not repaired: " + list);
  }
  return finished;
}

// Stops at the first file that fails and leaves the copies made so far to the caller:
// MoveTableFiles deletes them, FinishMove keeps them for the next try.
bool TRepairRun::CopyFilesDurably(const std::vector<std::string>& files,
                                  const std::string& folder) {
  const std::string dataFolder = database_.AliasPath();
  for (const std::string& file : files) {
    const std::string target = os::PathJoin(folder, file);
    if (!CopyFileTo(os::PathJoin(dataFolder, file), target, true) || !SyncFile(target))
      return false;
  }
  // One sync of the folder covers the entries of all copies; with no files there is nothing to
  // sync.
  return files.empty() || os::SyncDirectory(folder);
}

// One file that stays does not stop the others. Each such file is listed with its full path, and
// the answer false makes the callers keep the Move mark.
bool TRepairRun::RecycleSources(const std::vector<std::string>& files, const std::string& folder) {
  const std::string dataFolder = database_.AliasPath();
  bool recycled = true;
  for (const std::string& file : files)
    if (!RecycleFile(os::PathJoin(dataFolder, file), true)) {
      recycled = false;
      filesNotMoved_.push_back(os::PathJoin(dataFolder, file));
      WriteLog(2, file + " : copied to " + folder + " but could not be sent to the trash");
    }
  // The removals are synced before the caller takes the mark away.
  os::SyncDirectory(dataFolder);
  return recycled;
}

bool TRepairRun::MoveTableFiles(const std::string& table, const std::string& folder) {
  const std::string dataFolder = database_.AliasPath();
  const std::string prefixed = kOriginalPrefix + table;
  const std::vector<std::string> files = TableFiles(prefixed);
  if (files.empty()) return true;
  // Nothing has left the data folder at any point where this is called, so all files of the table
  // are listed as not moved.
  auto refuse = [&](const std::string& why) {
    for (const std::string& f : files) filesNotMoved_.push_back(os::PathJoin(dataFolder, f));
    WriteLog(2, prefixed + " : could not be moved to " + folder + ": " + why);
    return false;
  };
  try {
    state_->AddMove(table, folder);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // Every copy is made durable before any source leaves; a copy that fails takes the
  // others back, and the table stays whole in the data folder.
  if (!CopyFilesDurably(files, folder)) {
    // The reason is read before the copies are deleted, since DeleteFile may set another error.
    const std::string why = os::SysErrorMessage(os::GetLastError());
    for (const std::string& f : files) os::DeleteFile(os::PathJoin(folder, f));
    try {
      // If the mark cannot be removed, the next run takes the move up again through FinishMove.
      state_->RemoveMove(table);
    } catch (...) {
    }
    return refuse(why);
  }
  // The mark goes only when no source is left. If one stays, the answer is still true, because the
  // copies are complete, and the next run retries.
  if (RecycleSources(files, folder)) {
    try {
      state_->RemoveMove(table);
    } catch (...) {
      // The mark stays; the next run finds the copies in place and no source left.
    }
  }
  return true;
}

// Suppose a table had files A and B and the crash came after A was recycled. Only B is found here,
// so B is copied and recycled again while the copy of A is left alone. With no source left the
// answer is true and the caller drops the mark.
bool TRepairRun::FinishMove(const TRepairRunState::TMove& move) {
  const std::vector<std::string> files = TableFiles(kOriginalPrefix + move.table);
  if (files.empty()) return true;
  // Whether the copies of the sources still here became durable is not known: they are
  // made again. Copies of sources already gone are durable and stay as they are.
  std::string created;
  bool copied = true;
  try {
    // The backup folder of the earlier run may have gone since; it is made again, and a failure to
    // do so counts as a failed copy.
    if (!os::DirectoryExists(move.folder)) AssignFolder(created, move.folder);
  } catch (const std::exception&) {
    copied = false;
  }
  if (!copied || !CopyFilesDurably(files, move.folder)) {
    WriteLog(2, kOriginalPrefix + move.table + " : the move to " + move.folder +
                    " could not be finished; the next run tries again");
    return false;
  }
  const bool recycled = RecycleSources(files, move.folder);
  if (recycled)
    WriteLog(2, kOriginalPrefix + move.table + " : the move to " + move.folder +
                    " an earlier run began is finished");
  return recycled;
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

// A failed record does not stop the table: it is counted over the whole run, logged and passed on
// to the view.
void TRepairRun::CopyFailure(const std::string& targetName, int64_t lastId) {
  ++failedRecords_;
  WriteLog(2, FailedRecordLogText(targetName, lastId));
  view_.CopyFailure(targetName, lastId);
}

// The flag is read after the messages are handled, so an abort requested by the view during this
// call already stops the copy with this answer.
bool TRepairRun::CopyPump() {
  view_.ProcessMessages();
  return !abortRequested_;
}

}  // namespace qx
