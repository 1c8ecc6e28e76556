// The records of batches the server refused, kept for the caller.
//
// The server stores nothing of a batch with a failing record and names that record in its
// answer (the "BatchEntry" extra-info tag). A dataset whose flush fails keeps the batch's
// records (as posted: the server hands a batch it refuses back as it was sent)
// in a TkrFailedBatch, so that none of them is lost without the caller knowing: Retry sends
// them again and leaves only the records the server refuses on their own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllStreams.h"

namespace kr {

// A refused record: its index among the records of the failed batch (-1 when the server
// named none), the server's code and its text (without tags).
struct TkrBatchRefusal {
  int32_t entry = -1;
  int32_t code = 0;
  std::string message;

  friend bool operator==(const TkrBatchRefusal&, const TkrBatchRefusal&) = default;
};

// The record the server's answer names: the "BatchEntry" tag of its text; -1 without one.
int32_t krBatchEntryOf(const std::string& text);

// Whether a batch was refused for want of time (the operation's deadline or abort, a lock
// wait) rather than for a record of it: the record such an answer names is only the one
// the server was storing when the time ran out.
bool krIsTimeRefusal(int32_t code);

class TkrFailedBatch {
 public:
  // Every call that reads the records takes the table's record layout (the dataset's
  // fields descriptor, which lives with its server cursor, not with this list).

  // The records not stored, in the order they were posted.
  int32_t Count();
  // One answer per refusal, in order: for each failed send, the record the server named.
  const std::vector<TkrBatchRefusal>& Refusals() const { return refusals_; }
  // The record image of a record (record length bytes; its BLOB fields hold the stream
  // offsets of their contents) and the contents of its non-null BLOB fields.
  void GetRecord(const TkrFieldsDescriptor& fields, int32_t index, std::vector<uint8_t>& image,
                 std::vector<std::pair<int32_t, std::string>>& blobs);

  // Takes over the records of a batch-append stream the server refused with code and text.
  void Add(const TkrFieldsDescriptor& fields, TkrCustomMemoryStream& batch, int32_t code,
           const std::string& text);

  // Sends the records again: all that remain in one batch, and while the server names a
  // failing record, that one is set aside and the rest sent again; when it names none, each
  // record is sent on its own. A send refused for want of time (krIsTimeRefusal) ends the
  // retry: no record is set aside for it, and every record not stored keeps that answer.
  // Afterwards only the refused records remain, each with its own answer in Refusals
  // (entry: its index among the remaining ones). Answers the refusals.
  const std::vector<TkrBatchRefusal>& Retry(TkrAbstractCursor& cursor,
                                            const TkrFieldsDescriptor& fields);

 private:
  // Appends the records at the indexes (ascending) of a batch-append stream to target.
  static void CopyRecords(const TkrFieldsDescriptor& fields, TkrCustomMemoryStream& source,
                          std::span<const int32_t> indexes, TkrMemoryStream& target);
  // Sends a batch stream; 0, or the code with text and named entry.
  static int32_t Send(TkrAbstractCursor& cursor, TkrMemoryStream& batch, TkrBatchRefusal& refusal);

  TkrMemoryStream records_;
  std::vector<TkrBatchRefusal> refusals_;
};

}  // namespace kr
