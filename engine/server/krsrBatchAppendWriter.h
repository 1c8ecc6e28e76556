// Writing a batch-append stream (krsdBatchAppendLayout.h), as a client's batch append fills
// it: entry by entry, each record image followed by the blocks of its BLOB fields.
//
// Nothing is cut to fit: a BLOB longer than a block's length word holds, an entry longer
// than its length word holds or a stream whose offsets outgrow the 32 bits a BLOB field's
// offset keeps raises, and the stream is left as it was.
#pragma once

#include <cstdint>
#include <span>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllStreams.h"

namespace kr {

// The content of one BLOB field of an entry: the field's index (from 0) and its bytes.
struct TkrBatchAppendBlob {
  int32_t fieldIndex = 0;
  const void* data = nullptr;
  uint64_t size = 0;
};

// Appends an entry to the stream, which is empty or holds a batch-append stream: an empty
// stream is given its header first; the count word grows by one. The image (the record
// length of fields) is copied; each BLOB with content gets a block after it, in the order
// given, and the field in the copy points at its block (no longer null). A BLOB given
// without content makes the field null in the copy; BLOB fields not named keep the image's
// value. The stream's position ends at its end.
//
// Raises 15490 for a BLOB longer than 4 GiB - 1, 15495 for an entry or a stream that
// outgrows its 32-bit fields, 9986 for a field that is not a BLOB field and 15498 for a
// stream that holds no header. The stream is unchanged when it raises.
void krBatchAppendEntry(TkrMemoryStream& stream, const TkrFieldsDescriptor& fields,
                        const void* image, std::span<const TkrBatchAppendBlob> blobs);

// The count word of a batch-append stream; 0 for an empty stream.
int32_t krBatchAppendCount(TkrCustomMemoryStream& stream);

}  // namespace kr
