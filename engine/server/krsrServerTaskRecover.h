// Recovering the records of a damaged table, as an asynchronous server task.
//
// The table's files are read block by block straight from the disk, without their chains
// and headers: each readable block whose owner is the record engine of the table (or of
// one of its nested tables) hands its records to the record recovery callback of the table
// cursor, which stores each in the table "<name>_Recovered" or, when that fails, in
// "<name>_Failed". Both are made anew with the source's dictionary; the source is only
// read. What was salvaged is committed also when the scan stops early.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerSession.h"

namespace kr {

class TkrBaseFile;
class TkrBaseTableMapperDescriptor;
class TkrServerDatabase;
class TkrServerRecoverContainer;
class TkrServerRecoverTaskInfo;
class TkrServerRootTable;

// The suffixes of the two tables a recovery fills.
inline constexpr const char* krRecoveredTableSuffix = "_Recovered";
inline constexpr const char* krFailedTableSuffix = "_Failed";
// The longest a recovery may run.
inline constexpr uint32_t krRecoverDeadline = 86400000;

// One table of the recovery: the damaged table and the two tables its records go to.
class TkrServerRecoverNode {
 public:
  // Owns the three cursors once made (the caller keeps them when the construction fails).
  // Sets the source's auto-increment value on both targets (a table without one counts as 0).
  TkrServerRecoverNode(TkrServerRecoverContainer* container, TkrServerTableCursor* source,
                       TkrServerTableCursor* recovered, TkrServerTableCursor* failed);
  ~TkrServerRecoverNode();
  TkrServerRecoverNode(const TkrServerRecoverNode&) = delete;
  TkrServerRecoverNode& operator=(const TkrServerRecoverNode&) = delete;

  TkrServerTableCursor* Source() const { return source_; }
  TkrServerTableCursor* Recovered() const { return recovered_; }
  TkrServerTableCursor* Failed() const { return failed_; }
  // The BLOB fields of the record; empty when there are none.
  const std::vector<int32_t>& BlobFields() const { return blobFields_; }
  // The owner ID of the blocks that hold the source table's records, and their file.
  uint32_t OwnerID() const { return ownerID_; }
  int32_t FileNumber() const { return fileNumber_; }
  // Gives the cursors back to the caller without freeing them.
  void ReleaseCursors();

  // The records of one block into the recovered and failed tables; true stops the scan
  // (the context's code is then set, or the record engine asked to stop).
  bool RecoverBlock(TkrRecordRecoveryContext& context, const uint8_t* block, uint32_t blockNumber);

 private:
  TkrServerRecoverContainer* container_;
  TkrServerTableCursor* source_;
  TkrServerTableCursor* recovered_;
  TkrServerTableCursor* failed_;
  std::vector<int32_t> blobFields_;
  uint32_t ownerID_ = 0;
  int32_t fileNumber_ = 0;
};

// The tables and the state of one recovery. The three root cursors and their nested
// tables' cursors belong to one database (the second database of the request), which the
// container owns from its construction on.
class TkrServerRecoverContainer {
 public:
  // The root node, the nested nodes (the nested tables of the source), the owner map and
  // the file array. When the construction raises, the caller keeps the three root cursors
  // and the database.
  TkrServerRecoverContainer(TkrServerTableCursor* source, TkrServerTableCursor* recovered,
                            TkrServerTableCursor* failed);
  // The nodes with their cursors, the target folder's inactive tables, the database.
  ~TkrServerRecoverContainer();
  TkrServerRecoverContainer(const TkrServerRecoverContainer&) = delete;
  TkrServerRecoverContainer& operator=(const TkrServerRecoverContainer&) = delete;

  void SetOwner(TkrServerRecoverTaskInfo* owner) { owner_ = owner; }
  TkrServerRecoverTaskInfo* Owner() const { return owner_; }
  TkrServerDatabase* Database() const { return targetDatabase_; }
  const std::vector<std::unique_ptr<TkrServerRecoverNode>>& Nodes() const { return nodes_; }
  const std::string& SourceName() const { return sourceName_; }
  const std::string& RecoveredName() const { return recoveredName_; }
  const std::string& FailedName() const { return failedName_; }
  // The blocks of the files that hold records of the tables.
  uint32_t TotalBlocks();

  // The whole recovery; answers its code.
  int32_t Run();

 private:
  static int32_t ScanStep(void* data, void* context, uint32_t blockNumber, const uint8_t* block);
  // The nodes of the nested tables below prefix, depth first, as the mapper's nested
  // mappers name them.
  void AddNestedNodes(const std::string& prefix, const TkrBaseTableMapperDescriptor& mapper);
  void CopyStreams();
  int32_t ScanFiles(TkrServerTransContext& context);

  TkrServerRecoverTaskInfo* owner_ = nullptr;
  std::vector<std::unique_ptr<TkrServerRecoverNode>> nodes_;
  TkrServerRootTable* sourceRoot_ = nullptr;
  TkrServerDatabase* sourceDatabase_ = nullptr;
  TkrServerDatabase* targetDatabase_ = nullptr;
  std::string password_;
  std::string sourceName_;
  std::string recoveredName_;
  std::string failedName_;
  uint32_t baseScanned_ = 0;
  uint32_t baseReadable_ = 0;
  uint32_t currentScanned_ = 0;
  uint32_t currentReadable_ = 0;
  uint32_t fileScanned_ = 0;
  uint32_t fileReadable_ = 0;
  // Per file number, by block owner ID.
  std::vector<std::vector<TkrServerRecoverNode*>> ownerMap_;
  // Per file number: the source's file when some node's records live in it.
  std::vector<TkrBaseFile*> files_;
  TkrRecordRecoveryContext recovery_;
  int32_t fileNumber_ = 0;
};

// The task of the database's TableRecover: owns the container.
class TkrServerRecoverTaskInfo : public TkrServerTaskInfo {
  RTL_CLASS(TkrServerRecoverTaskInfo, TkrServerTaskInfo)
 public:
  // The container stays the caller's until AdoptContainer; total is the count of its
  // files' blocks (TotalBlocks).
  TkrServerRecoverTaskInfo(TkrServerRecoverContainer* container, uint32_t total);
  // The task owns the container from now on and reports the recovery's progress.
  void AdoptContainer();
  // Waits for the run, then frees the container it owns.
  void BeforeDestruction() override;
  void Run() override;

  TkrServerRecoverContainer* Container() const { return container_; }

 private:
  TkrServerRecoverContainer* container_;
  bool owned_ = false;
};

}  // namespace kr
