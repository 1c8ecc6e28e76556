// A small in-memory dataset for the framework's tests: rows in a vector, a cursor that is an
// index into it, bookmarks that are row identifiers.
//
// Record buffer: for each field definition a presence byte and the field's native value,
// then the calculated-fields area, then the bookmark (the row identifier, 4 bytes) and the
// bookmark flag (1 byte).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/DataSet.h"

namespace dbtest {

struct TMemFieldDef {
  TMemFieldDef(std::string n, vcl::TFieldType t, int s = 0, bool r = false, bool calc = false,
               vcl::TFieldAttributes a = {})
      : name(std::move(n)), type(t), size(s), required(r), internalCalc(calc), attributes(a) {}
  std::string name;
  vcl::TFieldType type;
  int size;
  bool required;
  bool internalCalc;
  vcl::TFieldAttributes attributes;
};

class TMemDataSet : public vcl::TDataSet {
 public:
  explicit TMemDataSet(rtl::TComponent* owner) : vcl::TDataSet(owner) {}
  ~TMemDataSet() override;

  void SetFieldList(std::vector<TMemFieldDef> fields) { fieldList_ = std::move(fields); }
  // Appends a row of values (in field-definition order; Null leaves a field without value).
  // The dataset must be open.
  void AddRow(const std::vector<rtl::Variant>& values);
  int RowCount() const { return static_cast<int>(rows_.size()); }
  void SetReadOnly(bool v) { readOnly_ = v; }
  void SetUniDirectionalValue(bool v) { SetUniDirectional(v); }
  // Record buffers handed out and not yet returned.
  int BuffersOut() const { return buffersOut_; }
  int BufferCountValue() const { return BufferCount(); }
  int ActiveRecordValue() const { return ActiveRecord(); }
  // The number of InternalPost calls that stored a row.
  int Stores() const { return stores_; }
  // Makes the first post that reaches the store fail with this text (once).
  void FailNextStore(const std::string& text) { failStore_ = text; }
  // Makes persistent fields for every definition (reading the definitions first).
  void MakePersistentFields();

  bool GetFieldData(vcl::TField* field, void* buffer) override;
  using vcl::TDataSet::GetFieldData;
  void SetFieldData(vcl::TField* field, const void* buffer) override;
  using vcl::TDataSet::SetFieldData;
  bool BookmarkValid(vcl::TBookmark bookmark) override;
  int CompareBookmarks(vcl::TBookmark b1, vcl::TBookmark b2) override;

 protected:
  vcl::TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(vcl::TRecordBuffer& buffer) override;
  vcl::TGetResult GetRecord(vcl::TRecordBuffer buffer, vcl::TGetMode mode, bool doCheck) override;
  uint16_t GetRecordSize() override { return static_cast<uint16_t>(recordSize_); }
  void GetBookmarkData(vcl::TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(vcl::TRecordBuffer buffer, const void* data) override;
  vcl::TBookmarkFlag GetBookmarkFlag(vcl::TRecordBuffer buffer) override;
  void SetBookmarkFlag(vcl::TRecordBuffer buffer, vcl::TBookmarkFlag value) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int>(rows_.size()); }
  void InternalGotoBookmark(vcl::TBookmark bookmark) override;
  void InternalSetToRecord(vcl::TRecordBuffer buffer) override;
  void InternalInitRecord(vcl::TRecordBuffer buffer) override;
  void InternalAddRecord(const void* buffer, bool append) override;
  void InternalDelete() override;
  void InternalPost() override;
  void InternalEdit() override;
  bool GetCanModify() const override { return !readOnly_; }
  int GetRecordCount() const override { return static_cast<int>(rows_.size()); }
  int GetRecNo() const override;
  void ClearCalcFields(vcl::TRecordBuffer buffer) override;
  void RefreshInternalCalcFields(vcl::TRecordBuffer buffer) override;

 private:
  struct Row {
    int32_t id;
    std::vector<uint8_t> data;
  };
  // The buffer the fields read and write in the current state; null when none.
  vcl::TRecordBuffer ActiveRecBuf() const;
  int FieldOffset(int fieldNo) const { return offsets_[static_cast<size_t>(fieldNo - 1)]; }
  // The bookmark area of a buffer (the row identifier).
  uint8_t* BookmarkArea(vcl::TRecordBuffer buffer) const {
    return buffer + recordSize_ + CalcFieldsSize();
  }
  int32_t IdOf(vcl::TRecordBuffer buffer) const;
  int RowIndex(int32_t id) const;

  std::vector<TMemFieldDef> fieldList_;
  std::vector<Row> rows_;
  std::vector<int> offsets_;  // per field definition: its presence byte in the record
  std::vector<int> sizes_;    // per field definition: its native size
  std::vector<uint8_t> oldRecord_;
  int recordSize_ = 0;
  int bufferSize_ = 0;
  int pos_ = -1;
  int32_t nextId_ = 1;
  int buffersOut_ = 0;
  int stores_ = 0;
  std::string failStore_;
  bool open_ = false;
  bool readOnly_ = false;
};

}  // namespace dbtest
