// The table copy of the repair: a table made anew from another table's dictionary and
// filled with that table's records.
#pragma once

#include <cstdint>
#include <string>

#include "app/repair/RepairTable_run.h"

namespace qx {

// Bytes of records (with their BLOBs) sent to the engine in one batch.
inline constexpr int64_t kCopyBatchSize = 0x1000000;
// Records between two progress reports.
inline constexpr int64_t kCopyProgressEvery = 100;
// The index whose order the records are copied in, when the table has it.
inline constexpr const char* kCopyOrderIndex = "I_ID";

// Copies a table record by record through the client components. The target is deleted
// when it exists and made from the source's dictionary (the same fields, indices and
// storage engines); the record images and BLOBs travel as the engine stores them, so no
// value is converted. Records go in batches; the engine stores them as they were read:
// no default or auto-increment value replaces a copied one (validations run), the record
// revision is the engine's, and the auto-increment counter is carried over.
//
// The records are walked in "I_ID" order when the index exists, else in the table's default
// order. When that walk has trouble (a record it cannot read, a damaged block or index it cannot
// move past, or fewer records than the table counts), the record blocks are read straight
// from the file with no index involved, and every record found there that the walk did not
// read is copied too (records the walk read are known by a 128-bit hash of their image), and
// a note says so. A damaged block costs only its own records.
//
// Counts: a record is copied once the engine has stored it. When a batch is refused, its
// records are stored again and only the ones the engine refuses on their own fail; a record
// whose BLOB cannot be read fails. A record is failed only when it ends in no table: those
// neither copied nor refused (lost in damaged blocks) are counted at the end of the table,
// as the table's record count less the records copied and refused. Each failed record is
// reported with the "ID" of the last record stored before it (read as 64 bits; 0 without an
// integer "ID" field); a lost record with the one stored last where the walk noticed the
// loss. Progress counts the records copied so far, those batched and not yet sent among
// them; the final report is exact.
class TRepairTableCopy : public IRepairTableCopier {
 public:
  bool CopyTable(kr::TkrDatabase& database, const std::string& sourceName,
                 const std::string& targetName, IRepairCopyEvents& events) override;
};

// The note of a copy whose index walk missed records of the table.
std::string IndexMissedRecordsText(const std::string& targetName, const std::string& indexName,
                                   int64_t missed);

}  // namespace qx
