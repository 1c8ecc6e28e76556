// The table tasks that rebuild a table's records into another table: pack (into a work
// table of the same dictionary, brought to the current version), restructure (into a work
// table of a new dictionary, through a table mapper) and copy (into a table of the same name
// in another folder). The work tables of pack and restructure replace the source table when
// every record came over.
//
// A container holds one node per table (the root table first, then the mapped nested tables
// depth first). Each node copies its table's records in one transaction of the target's
// context, straight into the target table's record engine, its keys through a bulk builder.
// The task's cursors and transactions belong to task databases of their own (see
// TkrServerDatabase::OpenTaskDatabase), so that the run takes no session lock and the
// requester's session stays usable while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dictionary/krsdMapperDescriptorBase.h"
#include "engine/server/krsrServerSession.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrBaseBulkBuilder;
class TkrBaseRecordMapperDescriptor;
class TkrBaseRecordMapperEngine;
class TkrBaseTableMapperDescriptor;
class TkrServerDatabase;
class TkrServerRestructureContainer;
class TkrServerRestructureTaskInfo;
class TkrServerTableCursor;
class TkrServerFolder;

// The work table names of the table tasks.
inline constexpr const char* krPackWorkTableName = "_PACK";
inline constexpr const char* krRestructureWorkTableName = "_REST";
inline constexpr const char* krBackupTableSuffix = "_Backup";

// ---- TkrServerRestructureNode --------------------------------------------------------------

// The copy of one table's records.
class TkrServerRestructureNode : public TkrObject {
  RTL_CLASS(TkrServerRestructureNode, TkrObject)
 public:
  // Takes the cursors over (see TkrServerRestructureContainer for the root node's). A node
  // with a record mapper counts the source's records.
  TkrServerRestructureNode(TkrServerRestructureContainer* owner, TkrServerTableCursor* source,
                           TkrServerTableCursor* target,
                           TkrBaseRecordMapperDescriptor* recordMapper);
  // Frees the cursors it owns.
  void BeforeDestruction() override;

  // Copies every source record into the target table in one transaction of the target's
  // context; a failure rolls it back and is raised. Nothing without a record mapper. After
  // the commit the two tables must hold as many records (8962). A cancellation is 13062,
  // also after the commit.
  void Run();

  TkrServerTableCursor* Source() const { return source_; }
  TkrServerTableCursor* Target() const { return target_; }
  uint32_t Total() const { return total_; }
  uint32_t Read() const { return read_; }
  uint32_t Committed() const { return committed_; }
  // The root node's cursors stay the preparing caller's until the container is complete.
  void SetOwnsCursors(bool value) { ownsCursors_ = value; }
  // Forgets the cursors without freeing them.
  void DropCursors();

 private:
  // One source record into the target; true stops the walk (code_ set).
  bool CopyRecord(uint8_t* record);
  // The progress with the container's finished counts added; true once cancelled.
  bool Progress(int32_t code);

  TkrServerRestructureContainer* owner_;
  TkrServerTableCursor* source_;
  TkrServerTableCursor* target_;
  TkrBaseRecordMapperDescriptor* recordMapper_;
  uint32_t total_ = 0;
  TkrBaseBulkBuilder* bulkBuilder_ = nullptr;
  int32_t code_ = 0;
  bool transactionActive_ = false;
  uint32_t committed_ = 0;
  uint32_t read_ = 0;
  TkrBaseRecordMapperEngine* engine_ = nullptr;
  bool ownsCursors_ = true;
};

// ---- TkrServerRestructureContainer ---------------------------------------------------------

class TkrServerRestructureContainer : public TkrObject {
  RTL_CLASS(TkrServerRestructureContainer, TkrObject)
 public:
  // Copies the mapper, makes the root node over the two cursors and the nodes of the nested
  // tables the mapper maps (opened on the cursors' databases with the source's password).
  // Work tables on disk get file flag 4 for the run. Until Adopt the root cursors and the
  // databases stay the caller's: a failure here frees only the nested nodes and raises.
  TkrServerRestructureContainer(TkrServerTableCursor* source, TkrServerTableCursor* target,
                                TkrBaseTableMapperDescriptor* mapper);
  // Frees the nodes (the last first) and, once adopted, the databases; a pack or
  // restructure that never ran deletes its work table.
  void BeforeDestruction() override;

  // From now on the container owns the root cursors and the two databases (one object for
  // pack and restructure).
  void Adopt();
  void SetOwner(TkrServerRestructureTaskInfo* owner) { owner_ = owner; }

  // Appends the nodes of the nested tables of tableMapper, depth first; prefix is the
  // nested path of tableMapper's table.
  void AddNestedNodes(const std::string& prefix, TkrBaseTableMapperDescriptor* tableMapper);
  // The named streams, the nodes, then (pack and restructure) the swap of the work table
  // with the source, or (copy) the target folder's inactive tables closed; the databases go.
  // The task's last progress carries the result; nothing is raised.
  void Run();

  TkrServerRestructureTaskInfo* Owner() const { return owner_; }
  int32_t NodeCount() const { return static_cast<int32_t>(nodes_.size()); }
  TkrServerRestructureNode* Node(int32_t index) const { return nodes_[static_cast<size_t>(index)]; }
  TkrServerDatabase* SourceDatabase() const { return sourceDatabase_; }
  TkrServerDatabase* TargetDatabase() const { return targetDatabase_; }
  const std::string& Password() const { return password_; }
  const std::string& SourceName() const { return sourceName_; }
  const std::string& TargetName() const { return targetName_; }
  // The sum of the nodes' totals.
  uint32_t Total() const;
  uint32_t BaseRecordsRead() const { return baseRead_; }
  uint32_t BaseRecordsWritten() const { return baseWritten_; }
  void SetCurrent(uint32_t read, uint32_t written) {
    currentRead_ = read;
    currentWritten_ = written;
  }

 private:
  // Every named stream of the source root table but "DICT" and the rebuild mark into the
  // target.
  void CopyNamedStreams();
  // The work table takes the source's name; the source goes only once that is done.
  int32_t SwapTables();
  void FreeNodes();
  // The databases go (once adopted; the one object of pack and restructure once).
  void FreeDatabases();
  // File flag 4 comes off the work table's files again.
  void ClearWorkFileFlags();

  TkrServerRestructureTaskInfo* owner_ = nullptr;
  std::vector<TkrServerRestructureNode*> nodes_;
  TkrServerDatabase* sourceDatabase_ = nullptr;
  TkrServerDatabase* targetDatabase_ = nullptr;
  bool ownsDatabases_ = false;
  rtl::Owned<TkrBaseTableMapperDescriptor> mapper_;
  std::string password_;
  std::string sourceName_;
  std::string targetName_;
  uint32_t baseRead_ = 0;
  uint32_t baseWritten_ = 0;
  uint32_t currentRead_ = 0;
  uint32_t currentWritten_ = 0;
  // The target root table's files carry flag 4 for the run.
  bool flaggedWorkFiles_ = false;
  bool ran_ = false;
};

// ---- TkrServerRestructureTaskInfo ----------------------------------------------------------

// The task of pack, copy and restructure; owns its container.
class TkrServerRestructureTaskInfo : public TkrServerTaskInfo {
  RTL_CLASS(TkrServerRestructureTaskInfo, TkrServerTaskInfo)
 public:
  // Takes the container over; Total is the sum of its nodes' totals.
  TkrServerRestructureTaskInfo(TkrAbstractSession* session,
                               TkrServerRestructureContainer* container);
  // Waits for the run, then frees the container.
  void BeforeDestruction() override;
  // The start event, the container's run, finished.
  void Run() override;

  TkrServerRestructureContainer* Container() const { return container_; }

 private:
  TkrServerRestructureContainer* container_;
};

}  // namespace kr
