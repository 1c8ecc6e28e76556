/*
 * Holds one record buffer and a mode, and moves data between the buffer and the cursor. Insert or
 * Edit fills the buffer and leaves browse mode, the field setters change only the buffer (BLOB
 * contents go straight to the cursor), and Post or Cancel returns to browsing with the buffer read
 * again. Mode changes pass through SetState, which ties the release of record locks to leaving
 * edit mode.
 */
#include "engine/server/krsdCursorWrapper.h"

#include <cstring>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllExceptions.h"

namespace kr {

TkrsdCursorWrapper::TkrsdCursorWrapper(TkrAbstractCursor* cursor)
    : cursor_(cursor), fields_(cursor->GetFieldsDescriptor()) {
  // The buffer must have its full size before First reads a record into it.
  record_.assign(static_cast<size_t>(fields_->GetRecordLength()), 0);
  First();
}

TkrsdCursorWrapper::~TkrsdCursorWrapper() {
  if (cursor_) cursor_->Free();
}

void TkrsdCursorWrapper::Check(int32_t code) {
  if (code != 0) throw EkrBaseDictionaryException(code);
}

void TkrsdCursorWrapper::RequireEditing() const {
  if (mode_ == kBrowse) throw EkrBaseException(krNoCode, "Not in Insert or Edit mode");
}

void TkrsdCursorWrapper::RequireBrowsing() const {
  if (mode_ != kBrowse) throw EkrBaseException(krNoCode, "Already in Insert or Edit mode");
}

void TkrsdCursorWrapper::SetState(TMode mode) {
  // Returning early for an unchanged mode means the locks are released once for each edit.
  if (mode == mode_) return;
  if (mode_ == kEdit) cursor_->RecordRelease(true);
  mode_ = mode;
}

int32_t TkrsdCursorWrapper::First() {
  atEnd_ = false;
  atBeginning_ = true;
  // An insert or edit in progress is dropped here without being stored, and its lock is released
  // before the cursor moves.
  SetState(kBrowse);
  Check(cursor_->SetToBegin());
  // Unlike the positioning above, a failed read is not raised: the caller learns of an empty table
  // from the code and the end mark.
  const int32_t code = cursor_->RecordGetNext(0, record_.data());
  if (code != 0) atEnd_ = true;
  return code;
}

void TkrsdCursorWrapper::Insert() {
  RequireBrowsing();
  // Clears what the previous record left in the buffer before the fields are initialised.
  std::memset(record_.data(), 0, record_.size());
  fields_->InitRecord(record_.data());
  SetState(kInsert);
}

void TkrsdCursorWrapper::Edit() {
  RequireBrowsing();
  cursor_->RecordGet(2, record_.data());  // a record gone meanwhile fails at the post
  SetState(kEdit);
}

void TkrsdCursorWrapper::Post() {
  RequireEditing();
  // A failed store raises before the mode changes, so the buffer and the mode stay and the caller
  // can correct the record or cancel.
  if (mode_ == kInsert)
    Check(cursor_->RecordInsert(0, record_.data()));
  else
    Check(cursor_->RecordModify(record_.data(), true));
  cursor_->RecordGet(0, record_.data());
  SetState(kBrowse);
}

int32_t TkrsdCursorWrapper::Cancel() {
  RequireEditing();
  // The lock goes first, then the read replaces the changed buffer with the record as it is
  // stored.
  SetState(kBrowse);
  return cursor_->RecordGet(0, record_.data());
}

void TkrsdCursorWrapper::SetFieldAsVariant(std::string_view fieldName, const rtl::Variant& value) {
  RequireEditing();
  fields_->SetFieldValueByName(record_.data(), fieldName, value);
}

void TkrsdCursorWrapper::SetBlobFieldAsString(std::string_view fieldName, std::string_view text) {
  const int32_t fieldNo = fields_->FieldIndexByName(fieldName);
  if (fieldNo < 0) throw EkrDictionaryItemException(krErrInvalidFieldName);
  int64_t blobNr = 0;
  bool isNull = true;
  fields_->GetFieldData(fieldNo, record_.data(), isNull, &blobNr);
  // A null field and a BLOB number of 0 are treated alike from here on: both mean that no BLOB
  // exists yet.
  if (isNull) blobNr = 0;
  const auto length = static_cast<uint32_t>(text.size());
  if (blobNr == 0) {
    if (text.empty()) {
      fields_->SetFieldNull(fieldNo, record_.data(), true);
      return;
    }
    // The text is stored, or the failure said: never a field left as it was in silence.
    Check(cursor_->BlobCreate(fieldNo, blobNr));
    const int32_t written = cursor_->BlobWrite(fieldNo, 0, blobNr, length, text.data());
    if (written != 0) {
      cursor_->BlobDelete(fieldNo, blobNr);
      Check(written);
    }
    // Only the buffer learns the new BLOB's number. The stored record refers to it after Post.
    fields_->SetFieldData(fieldNo, record_.data(), &blobNr);
    return;
  }
  uint32_t old = 0;
  if (const int32_t code = cursor_->BlobGetLength(fieldNo, old, blobNr, false))
    throw EkrDictionaryItemException(code);
  // Cutting is needed only when the text is shorter. An old length of 10 with a text of 4 is cut
  // to 4 and overwritten, while an old length of 4 with a text of 10 is simply written over and
  // beyond. An empty text cuts the BLOB to 0 before the field is made null.
  if (length < old) Check(cursor_->BlobTruncate(fieldNo, length, blobNr));
  if (text.empty()) {
    fields_->SetFieldNull(fieldNo, record_.data(), true);
    return;
  }
  Check(cursor_->BlobWrite(fieldNo, 0, blobNr, length, text.data()));
}

}  // namespace kr
