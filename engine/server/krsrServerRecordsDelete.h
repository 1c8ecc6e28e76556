// The delete of many records of a table cursor at once: the records one after the other,
// then their keys, index by index in key order; and the replacement of a table's one record.
#pragma once

#include <cstdint>
#include <span>

namespace kr {

class TkrCustomMemoryStream;
class TkrServerTableCursor;

// Whether krServerRecordsDelete may delete records of the cursor in one batch: a cursor that
// may write, with no active index and no filter, and nothing that looks at the indices
// between the delete of a record and that of its keys (no extender, referential integrity or
// full-text index).
bool krDeletesInBatch(const TkrServerTableCursor& cursor);

// Deletes the records numbered refNrs (each locked as a delete locks it) as one unit: a
// transaction of its own (inside a running one a nested level), so that a failure undoes all
// of it. Only where krDeletesInBatch answers true; the path then stands where the last
// record was. 0 or the engine's code.
int32_t krServerRecordsDelete(TkrServerTableCursor& cursor, std::span<const int64_t> refNrs);

// Puts the one record of a batch stream (the batch insert's format) in the place of the
// record at ref, in a table its caller knows to hold one record alone (counted with no change
// since): the same as deleting every record and inserting the batch, where only the record
// engine sees a stored record (no index, BLOB, default or auto-increment value, validation,
// full-text index, extender or referential integrity). replaced false with 0: nothing was
// done (the table or the batch does not qualify, or no record is at ref). 0 or the code.
int32_t krServerReplaceSoleRecord(TkrServerTableCursor& cursor, int64_t ref,
                                  TkrCustomMemoryStream& stream, bool& replaced);

}  // namespace kr
