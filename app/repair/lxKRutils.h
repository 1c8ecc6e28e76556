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
// The records are walked in "I_ID" order when the index exists; when that walk misses
// records of the table (a damaged or conditional index), they are found in physical order
// and copied too, and a note says so. A record the index walk cannot read (a damaged block)
// fails and the walk goes on with the next key; the physical walk stops at a damaged block
// with a note.
//
// Counts: a record is copied once the engine has stored it. When a batch is refused, its
// records are stored again and only the ones the engine refuses on their own fail; each
// failed record (also one that cannot be read) is reported with the "ID" of the last
// record stored before it (read as 64 bits; 0 without an integer "ID" field).
class TRepairTableCopy : public IRepairTableCopier {
 public:
  bool CopyTable(kr::TkrDatabase& database, const std::string& sourceName,
                 const std::string& targetName, IRepairCopyEvents& events) override;
};

// The note of a copy whose index walk missed records of the table.
std::string IndexMissedRecordsText(const std::string& targetName, const std::string& indexName,
                                   int64_t missed);

}  // namespace qx
