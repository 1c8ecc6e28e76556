// The delete of many records of a table cursor at once: the records one after the other,
// then their keys, index by index in key order.
#pragma once

#include <cstdint>
#include <span>

namespace kr {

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

}  // namespace kr
