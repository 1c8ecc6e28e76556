// Reading a batch-append stream (krsdBatchAppendLayout.h) in place.
//
// The reader trusts nothing of the stream: before an entry is handed out, its length word,
// its image and the block of every BLOB field that is not null in the image are checked to
// lie inside the stream, each block inside its own entry after the image. A stream that
// fails a check answers 15498 ("Incompatible stream") with a text saying what is wrong and
// where; the thread's last-error pair holds both. CheckAll walks the whole stream so that a
// bad stream is refused before anything of it is stored.
//
// The caller changes the current image in place (BLOB numbers, defaults, auto-increment
// values); the checks do not depend on that, since an image never overlaps a length word
// or a BLOB block.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/dictionary/krsdFieldsDescriptor.h"

namespace kr {

// The name of the extra-info tag that gives, in the answer of a failed batch insert, the
// index (from 0) of the entry that failed.
inline constexpr char krBatchEntryInfoName[] = "BatchEntry";

// The extra-info tag naming a failed entry, to append to that entry's own message.
std::string krBatchEntryInfo(int32_t entryIndex);

class TkrBatchAppendReader {
 public:
  // data and size: the whole stream. fields: the table's record layout; blobFields: its
  // BLOB fields in ascending order.
  TkrBatchAppendReader(uint8_t* data, uint64_t size, const TkrFieldsDescriptor& fields,
                       std::span<const int32_t> blobFields);

  // The entries the header announces (0 for a count of 0 or below); 15498 when the stream
  // is shorter than its header.
  int32_t ReadHeader();
  int32_t Count() const { return count_; }
  // Checks every entry from the first; the reader then stands before the first again.
  int32_t CheckAll();

  // Moves to the next entry and checks it: true when there is one and it is sound; false
  // after the last (code 0) or once an entry failed its checks (code 15498, and so on for
  // every later call). An entry CheckAll found sound is not checked again: the images the
  // caller changes take no part in the checks.
  bool Next(int32_t& code);
  // The current entry: its index from 0 and its image (the record length).
  int32_t Index() const { return index_; }
  uint8_t* Image() const { return data_ + imageOffset_; }

  // The block of a BLOB field of the current image that is not null, checked again
  // against the stream: 0 with its bytes and length, or 15498.
  int32_t Blob(int32_t fieldNo, const uint8_t*& bytes, uint32_t& length) const;
  // Back before the first entry.
  void Rewind();

 private:
  // The checks of the entry just reached.
  int32_t CheckEntry();
  // The entry just reached, found sound before: its image and end from its length word.
  void EnterCheckedEntry();
  int32_t Refuse(const std::string& what) const;

  uint8_t* data_;
  uint64_t size_;
  const TkrFieldsDescriptor& fields_;
  std::span<const int32_t> blobFields_;
  uint64_t recordLength_;
  int32_t count_ = 0;
  // The current entry; index_ is -1 before the first.
  int32_t index_ = -1;
  uint64_t imageOffset_ = 0;
  uint64_t entryEnd_ = 0;
  // Where the next entry's length word lies.
  uint64_t nextOffset_ = 0;
  int32_t failure_ = 0;
  // The entries from the first that CheckAll found sound.
  int32_t checked_ = 0;
};

}  // namespace kr
