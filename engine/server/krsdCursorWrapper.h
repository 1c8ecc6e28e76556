// Edits the records of any abstract cursor one at a time, with a record buffer of its own, in
// the manner of a minimal dataset: browse, insert, edit, post, cancel. The SQL engine's
// statement log writes its rows through it.
//
// Engine codes of positioning, insert and modify raise EkrBaseDictionaryException with the
// code; the wrong mode raises "Already in Insert or Edit mode" or "Not in Insert or Edit mode".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrFieldsDescriptor;

class TkrsdCursorWrapper : public rtl::TObject {
  RTL_CLASS(TkrsdCursorWrapper, rtl::TObject)
 public:
  enum TMode : uint8_t { kBrowse = 0, kInsert = 1, kEdit = 2 };

  // Takes the cursor (freed with the wrapper) and reads its first record.
  explicit TkrsdCursorWrapper(TkrAbstractCursor* cursor);
  ~TkrsdCursorWrapper() override;
  TkrsdCursorWrapper(const TkrsdCursorWrapper&) = delete;
  TkrsdCursorWrapper& operator=(const TkrsdCursorWrapper&) = delete;

  // Browse mode on the first record; the read's code (8706 on an empty table, with the end
  // mark set).
  int32_t First();
  // A new record, every field null.
  void Insert();
  // The current record, locked.
  void Edit();
  // Stores the new or changed record, reads the current record again and browses.
  void Post();
  // Browses again on the current record; the read's code.
  int32_t Cancel();
  void SetFieldAsVariant(std::string_view fieldName, const rtl::Variant& value);
  // The BLOB field's whole text (in any mode): a new BLOB for a field without one, the
  // existing BLOB cut to the text's length and written over otherwise; an empty text makes
  // the field null. A failed BLOB operation raises with its code (and a BLOB made for the
  // text is deleted again).
  void SetBlobFieldAsString(std::string_view fieldName, std::string_view text);

  TkrAbstractCursor* Cursor() const { return cursor_; }
  TMode Mode() const { return mode_; }
  bool AtBeginning() const { return atBeginning_; }
  bool AtEnd() const { return atEnd_; }
  const uint8_t* Record() const { return record_.data(); }
  // Leaving edit mode releases the cursor's record locks.
  void SetState(TMode mode);

 private:
  // Raises EkrBaseDictionaryException for a non-zero code.
  static void Check(int32_t code);
  void RequireEditing() const;
  void RequireBrowsing() const;

  TkrAbstractCursor* cursor_;
  TkrFieldsDescriptor* fields_;
  std::vector<uint8_t> record_;
  TMode mode_ = kBrowse;
  bool atBeginning_ = false;
  bool atEnd_ = false;
};

}  // namespace kr
