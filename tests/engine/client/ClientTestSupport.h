// Shared pieces of the client tests: the engine error a call raises, and a dataset of one
// record whose fields read and write an engine record image through the field mappers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/client/krdbBase.h"
#include "engine/client/krdbConversion.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "platform/db/DataSet.h"

namespace cltest {

using namespace kr;

// What a call raised as EkrDatabaseError: its code and shown message (code -1 when it
// raised nothing).
struct TRaised {
  int32_t code = -1;
  std::string message;
};

template <class F>
TRaised RaisedDatabaseError(F f) {
  try {
    f();
  } catch (const EkrDatabaseError& e) {
    return {e.ErrorCode(), e.Message()};
  }
  return {};
}

// A dataset of one record: the record image of a fields descriptor. Its field definitions
// come from TkrBaseVclFieldMapper::GetFieldInfo and its fields read and write the image
// through the converters of TkrBaseVclFieldMapper::GetFieldMappers, as the client's datasets
// do. The record stays where it is while the dataset is open; Post keeps an edit.
class TRecordDataSet : public vcl::TDataSet {
 public:
  explicit TRecordDataSet(rtl::TComponent* owner) : vcl::TDataSet(owner) {}
  ~TRecordDataSet() override { FreeHandlers(); }

  // The fields descriptor must outlive the dataset; the record is initialised empty.
  void SetFields(TkrFieldsDescriptor* fields) {
    fields_ = fields;
    record_.assign(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(record_.data());
  }
  uint8_t* Record() { return record_.data(); }
  void* FieldData(int32_t index) { return At(record_.data(), index); }
  // The field's value in the record being edited.
  void* ActiveFieldData(int32_t index) { return At(ActiveRec(), index); }

  bool GetFieldData(vcl::TField* field, void* buffer) override {
    const int32_t index = field->FieldNo() - 1;
    uint8_t* rec = ActiveRec();
    if (index < 0 || !rec || fields_->IsFieldNull(index, rec)) return false;
    const Handler& h = handlers_[static_cast<size_t>(index)];
    if (!h.toVcl) return false;
    if (buffer) h.toVcl(At(rec, index), buffer);
    return true;
  }
  using vcl::TDataSet::GetFieldData;
  void SetFieldData(vcl::TField* field, const void* buffer) override {
    const int32_t index = field->FieldNo() - 1;
    uint8_t* rec = ActiveRec();
    if (!buffer) {
      fields_->SetFieldNull(index, rec, true);
    } else {
      handlers_[static_cast<size_t>(index)].toKarvi(buffer, At(rec, index));
      fields_->SetFieldNull(index, rec, false);
    }
    DataEvent(vcl::deFieldChange, reinterpret_cast<intptr_t>(field));
  }
  using vcl::TDataSet::SetFieldData;

 protected:
  vcl::TRecordBuffer AllocRecordBuffer() override { return new uint8_t[record_.size() + kInfo](); }
  void FreeRecordBuffer(vcl::TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  vcl::TGetResult GetRecord(vcl::TRecordBuffer buffer, vcl::TGetMode mode, bool) override {
    if (mode == vcl::gmNext) {
      if (pos_ >= 0) return vcl::grEOF;
      pos_ = 0;
    } else if (mode == vcl::gmPrior) {
      if (pos_ <= 0) {
        pos_ = -1;
        return vcl::grBOF;
      }
    }
    std::memcpy(buffer, record_.data(), record_.size());
    buffer[record_.size()] = vcl::bfCurrent;
    return vcl::grOK;
  }
  uint16_t GetRecordSize() override { return static_cast<uint16_t>(record_.size()); }
  void GetBookmarkData(vcl::TRecordBuffer, void*) override {}
  void SetBookmarkData(vcl::TRecordBuffer, const void*) override {}
  vcl::TBookmarkFlag GetBookmarkFlag(vcl::TRecordBuffer buffer) override {
    return static_cast<vcl::TBookmarkFlag>(buffer[record_.size()]);
  }
  void SetBookmarkFlag(vcl::TRecordBuffer buffer, vcl::TBookmarkFlag value) override {
    buffer[record_.size()] = value;
  }
  void InternalOpen() override {
    FreeHandlers();
    handlers_.resize(static_cast<size_t>(fields_->FieldCount()));
    for (int32_t i = 0; i < fields_->FieldCount(); ++i) {
      Handler& h = handlers_[static_cast<size_t>(i)];
      h.mapper = TkrBaseVclFieldMapper::GetFieldMappers(*fields_->Field(i), h.toVcl, h.toKarvi);
    }
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    for (int i = 0; i < FieldCount(); ++i) {
      vcl::TField* f = Fields()->Fields(i);
      if (f->FieldNo() > 0)
        if (TkrBaseVclFieldMapper* m = handlers_[static_cast<size_t>(f->FieldNo() - 1)].mapper)
          m->BindField(f);
    }
    open_ = true;
    pos_ = -1;
  }
  void InternalClose() override {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FreeHandlers();
    open_ = false;
  }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs()->Clear();
    for (int32_t i = 0; i < fields_->FieldCount(); ++i) {
      vcl::TFieldType type;
      int32_t size;
      vcl::TFieldAttributes attributes;
      TkrBaseVclFieldMapper::GetFieldInfo(*fields_->Field(i), type, size, attributes);
      if (type == vcl::ftUnknown) continue;
      vcl::TFieldDef* def = FieldDefs()->AddFieldDef();
      def->SetName(fields_->Field(i)->fdName());
      def->SetDataType(type);
      def->SetSize(size);
      def->SetAttributes(attributes);
      def->SetFieldNo(i + 1);
      // As the client's datasets define BCD fields: the digits and the decimals.
      if (type == vcl::ftBCD) {
        def->SetPrecision(fields_->Field(i)->fdUnits());
        def->SetSize(fields_->Field(i)->fdDecPl());
      }
    }
  }
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = 1; }
  void InternalGotoBookmark(vcl::TBookmark) override {}
  void InternalSetToRecord(vcl::TRecordBuffer) override {}
  void InternalInitRecord(vcl::TRecordBuffer buffer) override { fields_->InitRecord(buffer); }
  void InternalAddRecord(const void*, bool) override {}
  void InternalDelete() override {}
  void InternalPost() override {
    vcl::TDataSet::InternalPost();
    std::memcpy(record_.data(), ActiveBuffer(), record_.size());
  }

 private:
  static constexpr size_t kInfo = 1;
  struct Handler {
    TkrVclFieldConverter toVcl;
    TkrVclFieldConverter toKarvi;
    TkrBaseVclFieldMapper* mapper = nullptr;  // owned
  };
  uint8_t* ActiveRec() { return State() == vcl::dsInactive ? nullptr : ActiveBuffer(); }
  uint8_t* At(uint8_t* record, int32_t index) const {
    return record + fields_->Field(index)->fdOffset();
  }
  void FreeHandlers() {
    for (Handler& h : handlers_)
      if (h.mapper) h.mapper->Free();
    handlers_.clear();
  }

  TkrFieldsDescriptor* fields_ = nullptr;
  std::vector<uint8_t> record_;
  std::vector<Handler> handlers_;
  int pos_ = -1;
  bool open_ = false;
};

}  // namespace cltest
