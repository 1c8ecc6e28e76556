/*
 * Gives byte access to the BLOB fields of a dataset and text access to its memo fields.
 * CreateBlobStream chooses by the dataset's state between a block already read, the buffers of a
 * batch append and direct calls to the server cursor, and wraps a converting memo stream around
 * the choice when the field transliterates. The record buffer holds just a BLOB number: a write
 * creates the BLOB when there is none, and a read fetches the number again when it turns out to be
 * out of date. Streams link themselves into a list of the dataset, which must outlive them. The
 * memo field switches transliteration off while it passes bytes already in stored form, so that
 * text is converted once.
 */
#include "engine/client/krdbBlobStream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllFieldTypes.h"
#include "engine/foundation/krllWideStringConv.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Variants.h"

namespace kr {

namespace {

// The largest position the cursor's 32-bit parameters can carry. It is held in 64 bits so that
// position plus count can be compared before it is narrowed.
constexpr int64_t kMaxBlobLength = std::numeric_limits<uint32_t>::max();

// The engine field behind a bound data field of the dataset; null when there is none.
const TkrFieldDescriptor* EngineField(const TkrDataset& dataset, const vcl::TField& field) {
  // Field numbers of the dataset start at 1 and those of the engine at 0, so an unbound field with
  // number 0 gives -1 and ends as null.
  const TkrFieldsDescriptor* fields = dataset.FieldsDescriptor();
  const int32_t index = field.FieldNo() - 1;
  if (!fields || field.FieldKind() != vcl::fkData || index < 0 || index >= fields->FieldCount())
    return nullptr;
  return fields->Field(index);
}

// Reads a whole BLOB stream.
std::string ReadAll(rtl::TStream& stream) {
  // Reads from the current position, so the stream has to stand at its start. The string is then
  // cut to what Read delivered, which can be less than Size promised, for instance when the record
  // is deleted in between.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(stream.Size(), 0)), '\0');
  bytes.resize(static_cast<size_t>(stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()))));
  return bytes;
}

// A memo's stored bytes as wide text: UTF-16 code units (an odd last byte dropped) for a
// wide memo, else text in the code page.
rtl::WideString StoredToWide(std::string_view bytes, bool isWide, uint16_t codePage) {
  rtl::WideString wide;
  if (!isWide) {
    krStringToWideString(bytes, codePage, wide);
    return wide;
  }
  wide.resize(bytes.size() / 2);
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] =
        static_cast<char16_t>(rtl::GetU16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  return wide;
}

// Wide text in a memo's stored form.
std::string WideToStored(std::u16string_view wide, bool isWide, uint16_t codePage) {
  std::string bytes;
  if (!isWide) {
    krWideStringToString(wide, codePage, bytes);
    return bytes;
  }
  // Two bytes for each code unit, so a character written as a surrogate pair takes four.
  bytes.resize(wide.size() * 2);
  for (size_t i = 0; i < wide.size(); ++i)
    rtl::PutU16(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, static_cast<uint16_t>(wide[i]));
  return bytes;
}

// A BLOB position or length the server's 32-bit offsets cannot reach.
[[noreturn]] void RaiseTooLong(const vcl::TField* field, int64_t length) {
  throw EkrDatabaseError::CreateFmt(field, krErrBlobTooLarge,
                                    "A BLOB of %d bytes is longer than the server keeps", {length});
}

// The caller's buffer as the stream a server BLOB read appends to: empty at first, it takes
// bytes up to the buffer's capacity (writes beyond are clipped).
class TReadTarget : public TkrCustomMemoryStream {
 public:
  // The size starts at 0 although the buffer has room, so that afterwards Size tells how many
  // bytes the server delivered.
  TReadTarget(void* buffer, int64_t capacity) : capacity_(capacity) { SetPointer(buffer, 0); }
  int64_t Write(const void* data, int64_t count) override {
    const int64_t pos = Position();
    if (pos < 0 || count <= 0 || pos >= capacity_) return 0;
    // With a capacity of 100 and the position at 90, a write of 20 copies 10 and answers 10.
    const int64_t n = std::min(count, capacity_ - pos);
    std::memcpy(static_cast<uint8_t*>(Memory()) + pos, data, static_cast<size_t>(n));
    SetPositionField(pos + n);
    // The size grows only when the write passes the current end; overwriting earlier bytes leaves
    // it alone.
    if (pos + n > Size()) SetPointer(Memory(), pos + n);
    return n;
  }

 private:
  int64_t capacity_;
};

// A string a server BLOB read appends to: the position is always its end.
class TAppendTarget : public rtl::TStream {
 public:
  explicit TAppendTarget(std::string& bytes) : bytes_(bytes) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* data, int64_t count) override {
    if (count <= 0) return 0;
    bytes_.append(static_cast<const char*>(data), static_cast<size_t>(count));
    return count;
  }
  // Answers the end whatever is asked, because writes can only append.
  int64_t Seek(int64_t, rtl::TSeekOrigin) override { return static_cast<int64_t>(bytes_.size()); }

 private:
  // Refers to the caller's string, which must outlive this stream.
  std::string& bytes_;
};

}  // namespace

// ---- TkrBaseBlobStream ------------------------------------------------------------------

TkrBaseBlobStream::TkrBaseBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode)
    : field_(field),
      fieldIndex_(field->FieldNo() - 1),
      dataset_(static_cast<TkrDataset*>(field->DataSet())),
      mode_(mode) {
  // Joins the end of the dataset's list. A memo stream and the stream it wraps are both in the
  // list, each through its own base part.
  prev_ = dataset_->lastBlobStream_;
  if (prev_)
    prev_->next_ = this;
  else
    dataset_->firstBlobStream_ = this;
  dataset_->lastBlobStream_ = this;
}

// Also runs when a derived constructor raises after the base part is built, so a stream refused
// there does not stay in the dataset's list.
TkrBaseBlobStream::~TkrBaseBlobStream() {
  if (prev_)
    prev_->next_ = next_;
  else
    dataset_->firstBlobStream_ = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    dataset_->lastBlobStream_ = prev_;
}

// ---- TkrBlobStream ----------------------------------------------------------------------

TkrBlobStream::TkrBlobStream(vcl::TBlobField* field, bool readOldValue, vcl::TBlobStreamMode mode)
    : TkrBaseBlobStream(field, mode), readOldValue_(readOldValue) {
  TkrDataset* dataset = DatasetOf();
  if (dataset->State() == vcl::dsFilter)
    throw EkrDatabaseError::CreateResNoCode(field, krSNoFieldAccessFiltered);
  if (mode != vcl::bmRead) {
    // Old values can be read but not changed, whatever the field itself allows.
    if (field->ReadOnly() || readOldValue)
      throw EkrDatabaseError::CreateResNoCode(field, krSBlobReadOnly);
    if (dataset->State() != vcl::dsEdit && dataset->State() != vcl::dsInsert)
      throw EkrDatabaseError::CreateResNoCode(field, krSBlobNotEditing);
  }
  // Without a record buffer a read stream is still created and behaves as an empty BLOB; a stream
  // for writing raises, since its data would have nowhere to go.
  opened_ = dataset->GetActiveRecBuf(recordBuffer_);
  if (!opened_) {
    if (mode != vcl::bmRead) throw EkrDatabaseError::CreateResNoCode(field, krSNoFieldBuffer);
    return;
  }
  // Write mode replaces the content, so the old bytes go before the first write. A null field cut
  // at 0 needs no server call.
  if (mode == vcl::bmWrite) Truncate();
}

TkrBlobStream::~TkrBlobStream() {
  // The dataset hears of the change once, when the stream is freed, and not for each Write. A
  // stream that changed nothing stays silent.
  if (!opened_ || !modified_) return;
  try {
    Field()->SetModified(true);
    DatasetOf()->DataEvent(vcl::deFieldChange, reinterpret_cast<intptr_t>(Field()));
  } catch (...) {
    // A destructor never raises; the BLOB itself is written already.
  }
}

void TkrBlobStream::CheckBlob(int32_t code) const {
  DatasetOf()->CheckField(Field(), code);
}

// Looks into the record buffer on each call, so a number that EnsureBlob or ReloadBlobNumber has
// just stored there is seen at once.
bool TkrBlobStream::BlobNumber(int64_t& blobNr) {
  bool isNull = true;
  DatasetOf()->GetBlobNumber(recordBuffer_, Field(), blobNr, isNull);
  return !isNull;
}

// Fetches in chunks of at most chunkSize_ until count is reached or the BLOB ends, and answers the
// bytes delivered, which may be fewer than asked. A null field reads as empty.
int64_t TkrBlobStream::Read(void* buffer, int64_t count) {
  int64_t blobNr = 0;
  if (!opened_ || count <= 0 || !BlobNumber(blobNr)) return 0;
  TkrAbstractCursor* cursor = DatasetOf()->ServerCursor();
  auto* target = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  // A BLOB number that keeps changing under a reread is not chased for ever.
  int retries = 0;
  // Keeps the position within 32 bits, so the cast in the call below loses nothing.
  while (done < count && position_ >= 0 && position_ < kMaxBlobLength) {
    const auto chunk = static_cast<uint32_t>(std::min<int64_t>(count - done, chunkSize_));
    // A new target for each attempt: when a call fails and is repeated, its bytes go to the same
    // place again and are counted once.
    TReadTarget into(target + done, chunk);
    int32_t code = cursor->BlobRead(FieldIndex(), static_cast<uint32_t>(position_), blobNr, chunk,
                                    into, readOldValue_);
    if (code != 0) {
      // A successful reload has put another BLOB number into the record buffer; the loop fetches
      // it and repeats the same chunk.
      if (retries < 8 && CanRetryAfterReload(code)) {
        ++retries;
        if (!BlobNumber(blobNr)) break;  // the record is gone: the field was cleared
        continue;
      }
      // A deleted record or a position beyond the end counts as the end of the data: the caller
      // gets what was read so far and no exception.
      if (code == krErrRecordDeleted || code == krErrNoCurrentRecord ||
          code == krErrBlobInvalidOffset)
        break;
      CheckBlob(code);
    }
    const int64_t got = into.Size();
    position_ += got;
    done += got;
    // A short chunk is the last one, which saves a further call. With chunks of 1000, a BLOB of
    // 2500 takes three calls; one of 2000 needs a third that delivers nothing.
    if (got < chunk) break;
  }
  return done;
}

// Works from position 0 and without the reload that Read does. On failure it answers false and
// leaves bytes and the position as they were, so the caller can still use Read.
bool TkrBlobStream::ReadWhole(std::string& bytes) {
  int64_t blobNr = 0;
  if (!opened_ || position_ != 0 || !BlobNumber(blobNr)) return false;
  TkrAbstractCursor* cursor = DatasetOf()->ServerCursor();
  std::string read;
  TAppendTarget into(read);
  // The chunks Read asks for, without asking the length first: a short one is the last.
  const auto chunk = static_cast<uint32_t>(chunkSize_);
  for (;;) {
    const size_t before = read.size();
    // The offset is the number of bytes collected so far, because the target appends to the same
    // string.
    if (cursor->BlobRead(FieldIndex(), static_cast<uint32_t>(before), blobNr, chunk, into,
                         readOldValue_) != 0)
      return false;
    if (read.size() - before < chunk || read.size() >= kMaxBlobLength) break;
  }
  position_ = static_cast<int64_t>(read.size());
  bytes = std::move(read);
  return true;
}

int64_t TkrBlobStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || !opened_ || Mode() == vcl::bmRead) return 0;
  // Checked before EnsureBlob, so a refused write creates no BLOB. At position 4294967290 a write
  // of 10 would end at 4294967300, above the limit of 4294967295, and raises.
  if (position_ < 0 || position_ + count > kMaxBlobLength) RaiseTooLong(Field(), position_ + count);
  int64_t blobNr = 0;
  // For a null field this creates the BLOB and puts its number into the record buffer.
  CheckBlob(DatasetOf()->EnsureBlob(recordBuffer_, Field(), blobNr));
  TkrAbstractCursor* cursor = DatasetOf()->ServerCursor();
  const auto* source = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<uint32_t>(std::min<int64_t>(count - done, chunkSize_));
    CheckBlob(cursor->BlobWrite(FieldIndex(), static_cast<uint32_t>(position_), blobNr, chunk,
                                source + done));
    position_ += chunk;
    done += chunk;
    // Set after each chunk, so when a later one fails the destructor still reports the bytes
    // already written.
    modified_ = true;
  }
  return done;
}

int64_t TkrBlobStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  // The length is passed as a function because finding it takes a server call.
  position_ = rtl::SeekTarget(position_, offset, origin, [&] { return GetLength(); });
  return position_;
}

int64_t TkrBlobStream::GetLength() {
  int64_t blobNr = 0;
  if (!opened_ || !BlobNumber(blobNr)) return 0;
  TkrAbstractCursor* cursor = DatasetOf()->ServerCursor();
  for (int retries = 0;; ++retries) {
    uint32_t length = 0;
    int32_t code = cursor->BlobGetLength(FieldIndex(), length, blobNr, readOldValue_);
    if (code == 0) return length;
    // CheckBlob raises the error when the reload does not help or eight reloads have been used up.
    // Otherwise the loop asks again with the number now in the buffer.
    if (retries >= 8 || !CanRetryAfterReload(code)) CheckBlob(code);
    // The reload cleared the field because the record is gone, so the length is that of a null
    // BLOB.
    if (!BlobNumber(blobNr)) return 0;
  }
}

void TkrBlobStream::CutAt(int64_t size) {
  if (Mode() == vcl::bmRead) throw EkrDatabaseError::Create(Field(), krErrReadOnlyField);
  if (!opened_) return;
  if (size < 0) size = 0;
  if (size > kMaxBlobLength) RaiseTooLong(Field(), size);
  // A null field can only be cut at 0; any other size comes back as an invalid offset and raises.
  CheckBlob(DatasetOf()->TruncateBlob(recordBuffer_, Field(), static_cast<uint32_t>(size)));
  modified_ = true;
}

void TkrBlobStream::SetSize(int64_t newSize) {
  CutAt(newSize);
}

void TkrBlobStream::Truncate() {
  CutAt(position_);
}

// Only a read stream may move on to another BLOB number. The codes listed are those a read can
// meet when the number in the buffer no longer fits the stored record. The code passed in may be
// replaced when the record turns out to be gone.
bool TkrBlobStream::CanRetryAfterReload(int32_t& code) {
  if (Mode() != vcl::bmRead) return false;
  const bool blockError = code == krErrInvalidBlockNumber || code == krErrNotHeapBlock ||
                          code == krErrInvalidSegment || code == krErrSegmentDeleted ||
                          krErrorCategory(code) == 35;
  return blockError && ReloadBlobNumber(code);
}

bool TkrBlobStream::ReloadBlobNumber(int32_t& code) {
  TkrDataset* dataset = DatasetOf();
  // The failed call's text stays the thread's text for its code.
  int32_t savedCode = 0;
  std::string savedText;
  krGetThreadError(savedCode, savedText);
  // The record is read into a scratch buffer, so the other fields of the active record keep their
  // values; only this field's BLOB number is taken over.
  std::vector<uint8_t> scratch(static_cast<size_t>(dataset->RecordLength()));
  const int32_t result = dataset->ServerCursor()->RecordGet(0, scratch.data());
  krStoreThreadError(savedCode, savedText);
  if (result == krErrRecordDeleted || result == krErrNoCurrentRecord) {
    code = result;
    // With the number cleared, the caller's next BlobNumber answers false and ends its loop. True
    // therefore means that the number changed, not that there is something to read.
    dataset->SetBlobNumber(recordBuffer_, Field(), 0);
    return true;
  }
  if (result != 0) return false;
  int64_t current = 0;
  // The result is ignored on purpose of the comparison: a null field leaves current at 0, and
  // stored is set to 0 for null as well.
  BlobNumber(current);
  int64_t stored = 0;
  bool storedNull = true;
  dataset->GetBlobNumber(scratch.data(), Field(), stored, storedNull);
  if (storedNull) stored = 0;
  // Repeating the call with the same number would fail in the same way. With 7 in the buffer, a
  // stored 9 is taken over and answers true, while a stored 7 answers false.
  if (stored == current) return false;
  dataset->SetBlobNumber(recordBuffer_, Field(), stored);
  return true;
}

// ---- TkrBlockModeBlobStream -------------------------------------------------------------

TkrBlockModeBlobStream::TkrBlockModeBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode)
    : TkrBaseBlobStream(field, mode) {
  if (mode != vcl::bmRead) throw EkrDatabaseError::CreateCode(krErrReadOnlyField);
  TkrDataset* dataset = DatasetOf();
  const uint8_t* record = dataset->BlockRecord();
  TkrMemoryStream* block = dataset->BlockStream();
  // With no block, no record or a null field, blob_ stays null and the stream reads as empty.
  if (!record || !block) return;
  const TkrFieldsDescriptor* fields = dataset->FieldsDescriptor();
  const auto* value = static_cast<const uint8_t*>(fields->GetFieldPtr(FieldIndex(), record));
  if (!value) return;
  // The low 32 bits: the offset of the BLOB's size word in the block stream, checked
  // against the block before anything is read.
  const uint64_t offset = rtl::GetU32(value);
  const auto blockSize = static_cast<uint64_t>(block->Size());
  const auto* base = static_cast<const uint8_t*>(block->Memory());
  // Each test guards the next, so no subtraction wraps and the size word is read only when it lies
  // inside the block. In a block of 100 bytes, offset 98 fails because 2 bytes are left for the
  // 4-byte word; offset 90 with a size of 7 fails because 6 bytes remain after the word.
  if (offset > blockSize || blockSize - offset < 4 ||
      blockSize - offset - 4 < rtl::GetU32(base + offset))
    throw EkrDatabaseError::CreateFmt(field, krErrIncompatibleStream,
                                      "The BLOB at %d lies outside the block of %d bytes",
                                      {static_cast<int64_t>(offset), block->Size()});
  size_ = rtl::GetU32(base + offset);
  // Points into the dataset's block and copies nothing, so the stream is valid only as long as
  // that block stays in memory.
  blob_ = base + offset + 4;
}

int64_t TkrBlockModeBlobStream::Read(void* buffer, int64_t count) {
  // A position at or behind the end gives 0 bytes, which also keeps the subtraction below
  // positive.
  if (!blob_ || count <= 0 || position_ < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, blob_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TkrBlockModeBlobStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  position_ = rtl::SeekTarget(position_, offset, origin, [&] { return Size(); });
  return position_;
}

void TkrBlockModeBlobStream::SetSize(int64_t) {
  throw EkrDatabaseError::CreateCode(krErrReadOnlyField);
}

void TkrBlockModeBlobStream::Truncate() {
  throw EkrDatabaseError::CreateCode(krErrReadOnlyField);
}

// ---- TkrBatchAppendBlobStream -----------------------------------------------------------

TkrBatchAppendBlobStream::TkrBatchAppendBlobStream(vcl::TBlobField* field,
                                                   vcl::TBlobStreamMode mode)
    : TkrBaseBlobStream(field, mode) {
  TkrDataset* dataset = DatasetOf();
  auto& streams = dataset->batchBlobStreams_;
  const size_t count = std::max<size_t>(
      static_cast<size_t>(dataset->FieldsDescriptor()->FieldCount()), FieldIndex() + 1u);
  // Growing the list moves the owning pointers but not the streams, so the plain pointers held by
  // other open BLOB streams stay valid.
  if (streams.size() < count) streams.resize(count);
  auto& stream = streams[static_cast<size_t>(FieldIndex())];
  // The dataset owns the content, which has to survive this object until PostToBatch collects it.
  // Opening the field again for the same record finds the same bytes, unless write mode empties
  // them.
  if (!stream) stream = std::make_unique<TkrMemoryStream>();
  if (mode == vcl::bmWrite) stream->SetSize(0);
  stream->SetPosition(0);
  // PostToBatch clears the list that owns this stream, so this object must be freed before the
  // record is posted: its destructor still uses the pointer.
  stream_ = stream.get();
}

TkrBatchAppendBlobStream::~TkrBatchAppendBlobStream() {
  stream_->SetPosition(0);
}

int64_t TkrBatchAppendBlobStream::Write(const void* buffer, int64_t count) {
  if (Mode() == vcl::bmRead) return 0;
  return stream_->Write(buffer, count);
}

void TkrBatchAppendBlobStream::Truncate() {
  // Without the test, a position behind the end would make SetSize lengthen the content.
  if (stream_->Position() < stream_->Size()) stream_->SetSize(stream_->Position());
}

// ---- TkrMemoBlobStream ------------------------------------------------------------------

TkrMemoBlobStream::TkrMemoBlobStream(vcl::TBlobField* field,
                                     std::unique_ptr<TkrBaseBlobStream> inner,
                                     vcl::TBlobStreamMode mode)
    : TkrBaseBlobStream(field, mode) {
  if (const TkrFieldDescriptor* engineField = EngineField(*DatasetOf(), *field)) {
    isWide_ = engineField->fdType() == krtBlobWideMemo;
    codePage_ = engineField->GetStorageCodePage();
  }
  inner->SetPosition(0);
  // Nothing to convert: the wrapped stream is used directly and inner_ stays null, which also
  // tells the destructor that there is no text to write back.
  if (!isWide_ && codePage_ == 0) {
    visible_ = std::move(inner);
  } else if (mode == vcl::bmWrite) {
    inner_ = std::move(inner);
    // The wrapped stream was opened in write mode too and is already empty, so there is no old
    // text to convert.
    visible_ = std::make_unique<TkrMemoryStream>();
  } else {
    inner_ = std::move(inner);
    std::string text;
    // The whole memo is converted at the start, from its stored form through wide text to code
    // page 0. Positions and sizes of this stream therefore count converted bytes, not stored ones.
    krWideStringToString(StoredToWide(ReadAll(*inner_), isWide_, codePage_), 0, text);
    visible_ = std::make_unique<rtl::TStringStream>(std::move(text));
  }
  visible_->SetPosition(0);
}

TkrMemoBlobStream::~TkrMemoBlobStream() {
  // Without a Write the stored memo needs no update, because in write mode the wrapped stream was
  // emptied when it was opened. inner_ is destroyed after this body, so its own destructor reports
  // the change once the bytes are written.
  if (!modified_ || !inner_) return;
  try {
    WriteBack();
  } catch (...) {
    // A destructor never raises; TkrMemoField writes its text without this step.
  }
}

void TkrMemoBlobStream::WriteBack() {
  std::string_view text;
  if (auto* s = dynamic_cast<rtl::TStringStream*>(visible_.get()))
    text = s->DataString();
  else if (auto* m = dynamic_cast<TkrMemoryStream*>(visible_.get()))
    text = std::string_view(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
  rtl::WideString wide;
  krStringToWideString(text, 0, wide);
  const std::string bytes = WideToStored(wide, isWide_, codePage_);
  // Writes over the old content from the start and cuts off the rest: 4 new bytes over 10 old ones
  // leave 4. An empty text skips the write and cuts at 0.
  inner_->SetPosition(0);
  if (!bytes.empty()) inner_->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  inner_->Truncate();
}

int64_t TkrMemoBlobStream::Write(const void* buffer, int64_t count) {
  if (Mode() == vcl::bmRead) return 0;
  modified_ = true;
  return visible_->Write(buffer, count);
}

void TkrMemoBlobStream::Truncate() {
  if (Mode() == vcl::bmRead) throw EkrDatabaseError::Create(Field(), krErrReadOnlyField);
  // When no conversion is needed the visible stream is the BLOB stream itself, which does the cut
  // and notes the change. Otherwise only the converted copy is shortened here, and the stored memo
  // follows in WriteBack.
  if (auto* blob = dynamic_cast<TkrBaseBlobStream*>(visible_.get())) {
    blob->Truncate();
  } else if (visible_->Position() < visible_->Size()) {
    visible_->SetSize(visible_->Position());
    modified_ = true;
  }
}

// ---- TkrMemoField -----------------------------------------------------------------------

namespace {

// Runs f with the field's Transliterate set to value, restoring it afterwards.
template <class F>
auto WithTransliterate(vcl::TField& field, bool value, F&& f) {
  // The setting is put back on the normal path and on an exception. The result is held in a
  // variable meanwhile, so f has to return a value; callers with nothing to return answer 0.
  const bool previous = field.Transliterate();
  field.SetTransliterate(value);
  try {
    auto result = f();
    field.SetTransliterate(previous);
    return result;
  } catch (...) {
    field.SetTransliterate(previous);
    throw;
  }
}

}  // namespace

TkrMemoField::TkrMemoField(rtl::TComponent* owner) : vcl::TMemoField(owner) {}

void TkrMemoField::Bind(bool binding) {
  vcl::TMemoField::Bind(binding);
  if (!binding) return;
  // With a dataset of another class, or a field the engine does not know, the binding values stay
  // as they were and the field keeps its earlier text handling.
  const auto* dataset = dynamic_cast<const TkrDataset*>(DataSet());
  if (const TkrFieldDescriptor* engineField = dataset ? EngineField(*dataset, *this) : nullptr)
    SetBinding(engineField->fdType() == krtBlobWideMemo, engineField->GetStorageCodePage());
}

std::string TkrMemoField::GetAsString() const {
  auto* self = const_cast<TkrMemoField*>(this);
  if (!isWide_) return vcl::TMemoField::GetAsString();
  // Transliteration is forced on, so that CreateBlobStream adds the converting memo stream;
  // without it the caller would get the UTF-16 bytes as text. The cast is needed for the setter,
  // whose change is undone before returning.
  return WithTransliterate(*self, true, [&] { return vcl::TMemoField::GetAsString(); });
}

void TkrMemoField::SetAsString(const std::string& value) {
  // The text goes to the stored form directly (not through a memo stream's write-back when
  // it is freed), so a failure raises here.
  if (isWide_ || codePage_ != 0) {
    rtl::WideString wide;
    krStringToWideString(value, 0, wide);
    // Handled here because SetAsWideString would call Clear for an empty text, whereas this stores
    // an empty string.
    if (wide.empty()) {
      WithTransliterate(*this, false, [&] {
        vcl::TMemoField::SetAsString(std::string());
        return 0;
      });
      return;
    }
    SetAsWideString(wide);
    return;
  }
  vcl::TMemoField::SetAsString(value);
}

rtl::WideString TkrMemoField::GetAsWideString() const {
  auto* self = const_cast<TkrMemoField*>(this);
  // Transliteration is off to get the stored bytes. With it on, the memo stream would have
  // converted them already and StoredToWide would convert them a second time.
  const std::string bytes = WithTransliterate(*self, false, [&] {
    std::unique_ptr<rtl::TStream> stream = DataSet()->CreateBlobStream(self, vcl::bmRead);
    return stream ? ReadAll(*stream) : std::string();
  });
  return StoredToWide(bytes, isWide_, codePage_);
}

rtl::Variant TkrMemoField::GetAsVariant() const {
  // Keeps a null field apart from a memo with no text, which GetAsWideString alone would both give
  // as an empty string.
  if (IsNull()) return rtl::Null();
  return rtl::Variant(GetAsWideString());
}

void TkrMemoField::SetAsWideString(const rtl::WideString& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  const std::string bytes = WideToStored(value, isWide_, codePage_);
  // The bytes are in stored form already, so the memo stream must not convert them again.
  WithTransliterate(*this, false, [&] {
    vcl::TMemoField::SetAsString(bytes);
    return 0;
  });
}

void TkrMemoField::SetVarValue(const rtl::Variant& value) {
  if (value.IsNull() || value.IsEmpty()) {
    Clear();
  } else if (value.VarType() == rtl::varOleStr) {
    SetAsWideString(rtl::VarToWideStr(value));
  } else {
    vcl::TMemoField::SetVarValue(value);
  }
}

// ---- TkrKeyAsVariantField ---------------------------------------------------------------

TkrKeyAsVariantField::TkrKeyAsVariantField(rtl::TComponent* owner) : vcl::TVariantField(owner) {}

rtl::Variant TkrKeyAsVariantField::GetAsVariant() const {
  rtl::Variant value;
  // In a dataset of another class the value stays empty.
  if (auto* dataset = dynamic_cast<TkrDataset*>(DataSet())) dataset->GetKeyAsVariant(value);
  return value;
}

std::string TkrKeyAsVariantField::GetAsString() const {
  const rtl::Variant value = GetAsVariant();
  if (!value.IsArray()) return rtl::VarToStr(value);
  std::string text;
  for (int32_t i = rtl::VarArrayLowBound(value, 1); i <= rtl::VarArrayHighBound(value, 1); ++i) {
    // The index test is needed when the first part is empty: the parts "" and "x" give ", x",
    // where a test of the text alone would drop the separator.
    if (!text.empty() || i > rtl::VarArrayLowBound(value, 1)) text += ", ";
    text += rtl::VarToStr(rtl::VarArrayGet(value, i));
  }
  return text;
}

// ---- The dataset's BLOB operations -------------------------------------------------------

std::unique_ptr<rtl::TStream> TkrDataset::CreateBlobStream(vcl::TField* field,
                                                           vcl::TBlobStreamMode mode) {
  CheckActive();
  if (!field) RaiseError(krErrInvalidParameter);
  auto* blobField = dynamic_cast<vcl::TBlobField*>(field);
  const TkrFieldDescriptor* engineField = EngineField(*this, *field);
  // Stops fields that are no BLOB on either side, the component's or the engine's, before
  // blobField is used below.
  if (!blobField || !engineField || !krIsBlobFieldType(engineField->fdType()))
    CheckField(field, krErrNotABlob);
  std::unique_ptr<TkrBaseBlobStream> stream;
  // The order matters: a block read with BLOBs included is served from the block. The batch
  // buffers serve only inserts while a batch is open, so an edit of an existing record still goes
  // to the server.
  if (State() == vcl::dsBlockRead && krHasBatchOption(blockReadOptions_, gboBlobs))
    stream = std::make_unique<TkrBlockModeBlobStream>(blobField, mode);
  else if (State() == vcl::dsInsert && batchLevel_ > 0)
    stream = std::make_unique<TkrBatchAppendBlobStream>(blobField, mode);
  else
    stream = std::make_unique<TkrBlobStream>(blobField, State() == vcl::dsOldValue, mode);
  // The memo stream takes over the stream made above and frees it with itself.
  if (field->Transliterate())
    stream = std::make_unique<TkrMemoBlobStream>(blobField, std::move(stream), mode);
  return stream;
}

bool TkrDataset::ReadWholeBlob(rtl::TStream& stream, std::string& bytes) {
  // Only a direct server stream can be read in this way. For the others, a memo stream included,
  // the answer is false and bytes is left alone.
  auto* server = dynamic_cast<TkrBlobStream*>(&stream);
  return server && server->ReadWhole(bytes);
}

void TkrDataset::CloseBlob(vcl::TField* field) {
  vcl::TRecordBuffer buffer = nullptr;
  if (GetActiveRecBuf(buffer)) CheckField(field, FreeBlobIfUnstored(buffer, field));
}

void TkrDataset::GetBlobNumber(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t& blobNr,
                               bool& isNull) {
  blobNr = 0;
  isNull = true;
  uint8_t value[8] = {};
  fieldsDescriptor_->GetFieldData(field->FieldNo() - 1, buffer, isNull, value);
  if (!isNull) blobNr = rtl::GetI64(value);
  // A stored number 0 means no BLOB, so callers can go by isNull alone.
  if (blobNr == 0) isNull = true;
}

void TkrDataset::SetBlobNumber(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t blobNr) {
  // The counterpart of GetBlobNumber: 0 is written as null, so the buffer does not come to hold a
  // 0 as a value.
  if (blobNr == 0) {
    fieldsDescriptor_->SetFieldNull(field->FieldNo() - 1, buffer, true);
    return;
  }
  uint8_t value[8];
  rtl::PutU64(value, static_cast<uint64_t>(blobNr));
  fieldsDescriptor_->SetFieldData(field->FieldNo() - 1, buffer, value);
}

int32_t TkrDataset::EnsureBlob(vcl::TRecordBuffer buffer, vcl::TField* field, int64_t& blobNr) {
  bool isNull = true;
  GetBlobNumber(buffer, field, blobNr, isNull);
  if (!isNull) return 0;
  const int32_t code = serverCursor_->BlobCreate(field->FieldNo() - 1, blobNr);
  // The number reaches the buffer only after the server has created the BLOB; on failure the field
  // stays null.
  if (code == 0) SetBlobNumber(buffer, field, blobNr);
  return code;
}

int32_t TkrDataset::FreeBlobIfUnstored(vcl::TRecordBuffer buffer, vcl::TField* field) {
  int64_t blobNr = 0;
  bool isNull = true;
  GetBlobNumber(buffer, field, blobNr, isNull);
  if (isNull) return 0;
  const int32_t code = serverCursor_->BlobFree(field->FieldNo() - 1, blobNr);
  // With any other error the number stays in the buffer, so the reference to the BLOB is not lost.
  if (code != 0 && code != krErrBlobModified) return code;
  // Freed, or kept by the stored record: either way the buffer no longer refers to it.
  SetBlobNumber(buffer, field, 0);
  return 0;
}

int32_t TkrDataset::TruncateBlob(vcl::TRecordBuffer buffer, vcl::TField* field,
                                 uint32_t newLength) {
  int64_t blobNr = 0;
  bool isNull = true;
  GetBlobNumber(buffer, field, blobNr, isNull);
  // A null field already has length 0, so cutting it there succeeds without a server call, while
  // any other length has no bytes to refer to.
  if (isNull) return newLength == 0 ? 0 : krErrBlobInvalidOffset;
  return serverCursor_->BlobTruncate(field->FieldNo() - 1, newLength, blobNr);
}

}  // namespace kr
