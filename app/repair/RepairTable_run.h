// One run of the table repair over a database folder: every user table is renamed to
// "original_" + its name, rebuilt under its own name by a table copier, and the files of
// the renamed tables are moved into the run's backup folder at the end. The run knows
// nothing of the window: the window and the tests drive it through the same callbacks.
#pragma once

#include <cstdint>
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
// table left under its prefixed name ("original_" first, letter case as written).
bool IsRepairedTableName(const std::string& name);

class TRepairRun : public IRepairCopyEvents {
 public:
  // The components are the caller's (inactive, the database's session and path set); the
  // log (may be null) gets the failed records and the run's notes.
  TRepairRun(kr::TkrServerEngine& engine, kr::TkrSession& session, kr::TkrDatabase& database,
             IRepairTableCopier& copier, IRepairRunView& view, TteskLog* log);

  // The folder the renamed tables' files go to; it must exist.
  void SetBackupFolder(const std::string& folder) { backupFolder_ = folder; }
  const std::string& BackupFolder() const { return backupFolder_; }

  // Runs the repair. Each table N of the folder is renamed to "original_N" and rebuilt
  // from it. A table that has an "original_N" beside it already (an earlier run that did
  // not finish) is rebuilt from that copy, whatever N holds, and the copy is kept. After
  // an abort request the current table's copy stops after its current record, its
  // half-made table is dropped and its original gets its name back. The components are
  // then made inactive and the files of every table completed in this run move into the
  // backup folder. Answers whether the run went to its end (false after an abort). An
  // error of any step other than a single record is raised; the components stay active
  // and the renamed tables keep their prefixed names.
  bool Execute();

  // Asks the run to stop after the current record; the run stops only at that point.
  void RequestAbort() { abortRequested_ = true; }
  bool AbortRequested() const { return abortRequested_; }

  // Tables rebuilt in full by this run, in the order they were done.
  const std::vector<std::string>& CompletedTables() const { return completed_; }
  // Files that could not be moved into the backup folder (full paths).
  const std::vector<std::string>& FilesNotMoved() const { return filesNotMoved_; }
  // Records that failed in this run, all tables together.
  int64_t FailedRecords() const { return failedRecords_; }

  // ---- IRepairCopyEvents ----
  void CopyProgress(const std::string& sourceName, const std::string& targetName, int64_t total,
                    int64_t copied, int64_t failed) override;
  void CopyFailure(const std::string& targetName, int64_t lastId) override;
  bool CopyPump() override;
  void CopyNote(const std::string& text) override { WriteLog(2, text); }

 private:
  // The names of the tables to rebuild, in the folder's list order: every table the run
  // rebuilds, and the N of every "original_N" whose N is not listed.
  std::vector<std::string> TablesToRebuild();
  // Renames, copies; false when the copy was stopped by an abort request (undone).
  bool RebuildTable(const std::string& name);
  // Moves every file of the table into the backup folder (copy, then the source to the
  // Recycle Bin); a file that fails is logged and kept in the list.
  void MoveTableFiles(const std::string& prefixedName);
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
  int64_t failedRecords_ = 0;
};

}  // namespace qx
