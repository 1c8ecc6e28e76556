// One run of the table repair over a database folder: every user table is renamed to
// "original_" + its name, rebuilt under its own name by a table copier, and the files of
// the renamed tables are moved into the run's backup folder at the end. The run knows
// nothing of the window: the window and the tests drive it through the same callbacks.
//
// The run never makes the folder worse than it found it. What it is doing to a table is
// kept durably in a state file of the data folder before it does it, so that a run that
// follows a crash knows which "original_N" holds the only intact copy of N and which table
// files were on their way into a backup folder. A table that cannot be rebuilt is left as
// it was, logged with the engine's error, and the run goes on with the next table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace kr {
class TkrServerEngine;
class TkrSession;
class TkrDatabase;
}  // namespace kr

namespace qx {

class TteskLog;

// What the copy of one table tells its caller as it goes.
class IRepairCopyEvents {
 public:
  virtual ~IRepairCopyEvents() = default;
  // Total: the source's record count now; Copied and Failed: the records so far.
  virtual void CopyProgress(const std::string& sourceName, const std::string& targetName,
                            int64_t total, int64_t copied, int64_t failed) = 0;
  // A record that could not be stored; lastId is the "ID" of the last record stored before
  // it (0 when none yet or when the table has no "ID").
  virtual void CopyFailure(const std::string& targetName, int64_t lastId) = 0;
  // Called between records: pending window messages are processed. False asks the copy to
  // stop after the current record.
  virtual bool CopyPump() = 0;
  // Something the log should keep about the copy of a table (not a failed record).
  virtual void CopyNote(const std::string& /*text*/) {}
};

// Rebuilds one table of an active database: the target is made anew from the source's
// dictionary and every record of the source is copied into it. Records that fail are
// reported and skipped; any other error is raised. Answers false when it stopped early
// because CopyPump asked it to (the target is then incomplete).
class IRepairTableCopier {
 public:
  virtual ~IRepairTableCopier() = default;
  virtual bool CopyTable(kr::TkrDatabase& database, const std::string& sourceName,
                         const std::string& targetName, IRepairCopyEvents& events) = 0;
};

// What the run tells its view (the window, or a test). Every call is on the run's thread.
class IRepairRunView {
 public:
  virtual ~IRepairRunView() = default;
  // The copy of a table begins (its row is added).
  virtual void TableStarted(const std::string& /*tableName*/) {}
  virtual void CopyProgress(const std::string& /*sourceName*/, const std::string& /*targetName*/,
                            int64_t /*total*/, int64_t /*copied*/, int64_t /*failed*/) {}
  virtual void CopyFailure(const std::string& /*targetName*/, int64_t /*lastId*/) {}
  // Pending window messages are processed; the view may request the abort from here.
  virtual void ProcessMessages() {}
  // The table is left as it was; reason says why (the engine's error, as logged).
  virtual void TableNotRepaired(const std::string& /*tableName*/, const std::string& /*reason*/) {}
};

// The prefix of a table's name while its copy is made and until its files are moved.
inline constexpr const char* kOriginalPrefix = "original_";
inline constexpr size_t kOriginalPrefixLength = 9;

// "<dataFolder>/PreRepair_yyyymmddhhnn" of the time, created with its missing parents. A
// folder of that name that already holds entries is an earlier run's backup and is never
// reused: the next free "_2", "_3" ... is taken instead. Raises when no folder can be made.
std::string CreatePreRepairFolder(const std::string& dataFolder, rtl::TDateTime now);

// The log line of a record that failed (AppLog adds its time stamp in front).
std::string FailedRecordLogText(const std::string& targetName, int64_t lastId);

// Whether the table is one the run rebuilds: not the engine's own ("$" first) and not a
// table left under its prefixed name ("original_" first, in any letter case).
bool IsRepairedTableName(const std::string& name);
// Whether the name begins with "original_" in any letter case.
bool HasOriginalPrefix(const std::string& name);

// The file of the data folder that keeps what a run is doing, so that the next run can
// finish or undo it after a crash.
inline constexpr const char* kRunStateFileName = "QX6repair.state";

// What a run is doing, kept durably in the state file (written whole into a new file that
// is synced, renamed over the old one, and the folder synced, before each step it guards).
//  - Rebuild N: N is being rebuilt. While the mark is there, "original_N" holds the table's
//    records, and a table N beside it is a half-made rebuild.
//  - Move N to F: the files of "original_N" are going into the folder F. Every copy in F is
//    durable before any source leaves the data folder.
class TRepairRunState {
 public:
  struct TMove {
    std::string table;   // N
    std::string folder;  // F
  };
  explicit TRepairRunState(std::string dataFolder);

  // Reads the state file; a missing file is an empty state. Lines that do not parse are
  // passed over (a state file is only ever replaced whole).
  void Load();
  // Writes the state durably; raises when it cannot (nothing was changed then).
  void Save();

  const std::vector<std::string>& Rebuilds() const { return rebuilds_; }
  const std::vector<TMove>& Moves() const { return moves_; }
  bool Rebuilding(const std::string& table) const;
  // Each change is saved before it returns.
  void AddRebuild(const std::string& table);
  void RemoveRebuild(const std::string& table);
  void AddMove(const std::string& table, const std::string& folder);
  void RemoveMove(const std::string& table);

 private:
  // Makes the change and saves it; when the save fails, the state is as it was.
  void Change(const std::function<void()>& change);

  std::string file_;
  std::vector<std::string> rebuilds_;
  std::vector<TMove> moves_;
};

class TRepairRun : public IRepairCopyEvents {
 public:
  // The components are the caller's (inactive, the database's session and path set); the
  // log (may be null) gets the failed records and the run's notes.
  TRepairRun(kr::TkrServerEngine& engine, kr::TkrSession& session, kr::TkrDatabase& database,
             IRepairTableCopier& copier, IRepairRunView& view, TteskLog* log);
  ~TRepairRun() override;

  // The folder the renamed tables' files go to; it must exist.
  void SetBackupFolder(const std::string& folder) { backupFolder_ = folder; }
  const std::string& BackupFolder() const { return backupFolder_; }

  // Runs the repair. First what an earlier run left unfinished is settled: moves into a
  // backup folder are finished; a table whose rebuild was under way is rebuilt again from
  // its "original_N" (the half-made N is dropped); an "original_N" beside N that no mark
  // claims is an earlier run's backup and goes, untouched, into the backup folder's
  // "EarlierRun"; an "original_X" without X is left in place. Then each table N of the
  // folder is renamed to "original_N" and rebuilt from it. A table that cannot be rebuilt
  // (it cannot be opened, it needs an engine the program lacks, any error but that of a
  // single record) gets its name back, untouched, and is logged; the run goes on. After an
  // abort request the current table's copy stops after its current record, its half-made
  // table is dropped and its original gets its name back. The components are then made
  // inactive and the files of every table completed in this run move into the backup
  // folder. Answers whether the run went to its end (false after an abort).
  bool Execute();

  // Asks the run to stop after the current record; the run stops only at that point.
  void RequestAbort() { abortRequested_ = true; }
  bool AbortRequested() const { return abortRequested_; }

  // Tables rebuilt in full by this run, in the order they were done.
  const std::vector<std::string>& CompletedTables() const { return completed_; }
  // Files that could not be moved into the backup folder (full paths).
  const std::vector<std::string>& FilesNotMoved() const { return filesNotMoved_; }
  // Tables left as they were because they could not be rebuilt, in the order met.
  const std::vector<std::string>& TablesNotRepaired() const { return notRepaired_; }
  // Tables found in the folder that the run would rebuild (0: the folder held none).
  size_t TablesFound() const { return tablesFound_; }
  // Records that failed in this run, all tables together.
  int64_t FailedRecords() const { return failedRecords_; }

  // ---- IRepairCopyEvents ----
  void CopyProgress(const std::string& sourceName, const std::string& targetName, int64_t total,
                    int64_t copied, int64_t failed) override;
  void CopyFailure(const std::string& targetName, int64_t lastId) override;
  bool CopyPump() override;
  void CopyNote(const std::string& text) override { WriteLog(2, text); }

 private:
  // The tables of the folder; settles what an earlier run left and answers the tables to
  // rebuild, in the folder's list order.
  std::vector<std::string> PrepareTables();
  // Renames, copies; false when the copy was stopped by an abort request (undone).
  bool RebuildTable(const std::string& name);
  // Gives the table its name back after its rebuild failed or was stopped: the half-made
  // table goes, "original_N" becomes N again and the mark is removed. A step that fails
  // leaves the mark, so that the next run rebuilds from "original_N".
  void UndoRebuild(const std::string& name);
  void NotRepaired(const std::string& name, const std::string& reason);
  // Moves every file of "original_" + table into the folder, all or nothing: every file is
  // copied and the copies made durable before any source goes to the Recycle Bin. False
  // when nothing was moved (logged, the files listed).
  bool MoveTableFiles(const std::string& table, const std::string& folder);
  // Finishes a move an earlier run was making; false when it cannot.
  bool FinishMove(const TRepairRunState::TMove& move);
  // Copies the files of the data folder into the folder and makes the copies durable.
  bool CopyFilesDurably(const std::vector<std::string>& files, const std::string& folder);
  // Sends the files of the data folder to the Recycle Bin; false when one stays.
  bool RecycleSources(const std::vector<std::string>& files, const std::string& folder);
  // The files of the data folder that belong to the table of that name.
  std::vector<std::string> TableFiles(const std::string& tableName) const;
  void WriteLog(uint16_t level, const std::string& text);
  void SetActive(bool active);

  kr::TkrServerEngine& engine_;
  kr::TkrSession& session_;
  kr::TkrDatabase& database_;
  IRepairTableCopier& copier_;
  IRepairRunView& view_;
  TteskLog* log_;
  std::string backupFolder_;
  bool abortRequested_ = false;
  std::vector<std::string> completed_;
  std::vector<std::string> filesNotMoved_;
  std::vector<std::string> notRepaired_;
  size_t tablesFound_ = 0;
  int64_t failedRecords_ = 0;
  std::unique_ptr<TRepairRunState> state_;
};

}  // namespace qx
