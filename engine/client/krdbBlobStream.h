// The dataset's BLOB streams and its memo and key fields.
//
// A dataset hands out one of four streams for a BLOB field (CreateBlobStream), by its state:
//   TkrBlobStream             the server BLOB of the active record, in 512 KiB calls
//   TkrBlockModeBlobStream    a BLOB carried in a block read, served from the block
//   TkrBatchAppendBlobStream  the field's memory buffer while batch appending an insert
//   TkrMemoBlobStream         wraps one of them for a transliterated field: the text
//                             between the field's stored form (UTF-16, or a code page) and
//                             the program's ANSI code page
// Each stream links itself into its dataset's list of open BLOB streams while it lives; the
// dataset refuses navigation and edits while the list is not empty.
//
// Destructors never raise: a stream that must write back when it is freed (a modified memo
// over a converting field) keeps its failure to itself; TkrMemoField therefore writes its
// text without that step, so AsString and AsWideString raise what fails.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/client/krdbDataset.h"
#include "engine/foundation/krllStreams.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Streams.h"

namespace kr {

// Texts of the BLOB streams (raised without an engine code, the field as component).
inline constexpr const char* krSNoFieldAccessFiltered =
    "No access to field whilst DataSet is being filtered";
inline constexpr const char* krSBlobReadOnly =
    "The field is readonly but BLOB stream is being opened for read/write access";
inline constexpr const char* krSBlobNotEditing =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
inline constexpr const char* krSNoFieldBuffer = "No access to field buffer";

// The base of the dataset's BLOB streams: each links itself to the end of its dataset's list
// of open BLOB streams and unlinks itself when it is freed.
class TkrBaseBlobStream : public rtl::TStream {
  RTL_CLASS(TkrBaseBlobStream, rtl::TStream)
 public:
  TkrBaseBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode);
  ~TkrBaseBlobStream() override;

  vcl::TBlobField* Field() const { return field_; }
  int32_t FieldIndex() const { return fieldIndex_; }
  TkrDataset* DatasetOf() const { return dataset_; }
  vcl::TBlobStreamMode Mode() const { return mode_; }
  TkrBaseBlobStream* PrevStream() const { return prev_; }
  TkrBaseBlobStream* NextStream() const { return next_; }

  // Cuts the BLOB at the current position.
  virtual void Truncate() = 0;

 private:
  vcl::TBlobField* field_;
  int32_t fieldIndex_;
  TkrDataset* dataset_;
  vcl::TBlobStreamMode mode_;
  TkrBaseBlobStream* prev_ = nullptr;
  TkrBaseBlobStream* next_ = nullptr;
};

// The server BLOB of the dataset's active record buffer.
class TkrBlobStream : public TkrBaseBlobStream {
  RTL_CLASS(TkrBlobStream, TkrBaseBlobStream)
 public:
  static constexpr int32_t kChunkSize = 524288;

  // Raises the texts above for a filtering dataset, a read-only field or old value opened
  // for writing, a dataset not editing, and a writing stream without a record buffer; a
  // reading stream without one stays unopened (it reads nothing). bmWrite empties the BLOB.
  TkrBlobStream(vcl::TBlobField* field, bool readOldValue, vcl::TBlobStreamMode mode);
  // When modified: the field is marked modified and the dataset told of the change.
  ~TkrBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return GetLength(); }
  // The BLOB's bytes and length together, chunk by chunk, from a stream still at its
  // start; false (for Size and Read to take over) where a call fails.
  bool ReadWhole(std::string& bytes);
  // 10502 in bmRead; else the BLOB is cut or extended to newSize.
  void SetSize(int64_t newSize) override;
  void Truncate() override;

  int64_t GetLength();
  bool Opened() const { return opened_; }
  bool Modified() const { return modified_; }

 protected:
  // Whether the failed call may run again after the record's BLOB number was reread (read
  // mode only; block and segment errors). Code may change to the record's own error.
  bool CanRetryAfterReload(int32_t& code);
  bool ReloadBlobNumber(int32_t& code);

 private:
  void CheckBlob(int32_t code) const;
  // The BLOB number of the buffer's field; false when it holds none.
  bool BlobNumber(int64_t& blobNr);
  // Cuts the BLOB to size (which must fit 32 bits).
  void CutAt(int64_t size);

  vcl::TRecordBuffer recordBuffer_ = nullptr;
  bool opened_ = false;
  bool modified_ = false;
  bool readOldValue_;
  int64_t position_ = 0;
  int32_t chunkSize_ = kChunkSize;
};

// A read-only stream over a BLOB carried inside the dataset's block-read stream.
class TkrBlockModeBlobStream : public TkrBaseBlobStream {
  RTL_CLASS(TkrBlockModeBlobStream, TkrBaseBlobStream)
 public:
  // 10502 for a mode other than bmRead; 15498 for a BLOB that does not lie inside the block.
  TkrBlockModeBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t Position() override { return position_; }
  int64_t Size() override { return blob_ ? size_ : 0; }
  // 10502.
  void SetSize(int64_t newSize) override;
  void Truncate() override;

 private:
  const uint8_t* blob_ = nullptr;  // the BLOB's bytes, or null
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// The field's per-field buffer of the dataset's batch append (the dataset owns it).
class TkrBatchAppendBlobStream : public TkrBaseBlobStream {
  RTL_CLASS(TkrBatchAppendBlobStream, TkrBaseBlobStream)
 public:
  // Makes the field's buffer when missing; bmWrite empties it.
  TkrBatchAppendBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode);
  // The buffer's position goes back to 0; its content stays for the post.
  ~TkrBatchAppendBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override { return stream_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    return stream_->Seek(offset, origin);
  }
  int64_t Position() override { return stream_->Position(); }
  int64_t Size() override { return stream_->Size(); }
  void SetSize(int64_t newSize) override { stream_->SetSize(newSize); }
  void Truncate() override;

 private:
  TkrMemoryStream* stream_;
};

// A transliterating wrapper: the program sees the text in its ANSI code page.
class TkrMemoBlobStream : public TkrBaseBlobStream {
  RTL_CLASS(TkrMemoBlobStream, TkrBaseBlobStream)
 public:
  TkrMemoBlobStream(vcl::TBlobField* field, std::unique_ptr<TkrBaseBlobStream> inner,
                    vcl::TBlobStreamMode mode);
  // When modified over a converting field: the text is written back to the inner stream in
  // the field's form and the rest of the BLOB cut off.
  ~TkrMemoBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override { return visible_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    return visible_->Seek(offset, origin);
  }
  int64_t Position() override { return visible_->Position(); }
  int64_t Size() override { return visible_->Size(); }
  void SetSize(int64_t newSize) override { visible_->SetSize(newSize); }
  void Truncate() override;

  bool IsWide() const { return isWide_; }
  uint16_t CodePage() const { return codePage_; }

 private:
  void WriteBack();

  std::unique_ptr<TkrBaseBlobStream> inner_;  // kept only when the text is converted
  std::unique_ptr<rtl::TStream> visible_;
  bool isWide_ = false;
  uint16_t codePage_ = 0;
  bool modified_ = false;
};

// A memo field whose text is converted between its stored form and the program's code
// page.
class TkrMemoField : public vcl::TMemoField {
  RTL_CLASS_META(TkrMemoField, vcl::TMemoField, rtl::TComponentClassInfo)
 public:
  explicit TkrMemoField(rtl::TComponent* owner);
  bool IsWide() const { return isWide_; }
  uint16_t CodePage() const { return codePage_; }
  // Set when the field is bound to an engine field.
  void SetBinding(bool isWide, uint16_t codePage) {
    isWide_ = isWide;
    codePage_ = codePage;
  }

  void SetAsString(const std::string& value) override;
  // An empty text clears the field; else the text in the field's stored form.
  void SetAsWideString(const rtl::WideString& value) override;

 protected:
  void Bind(bool binding) override;
  std::string GetAsString() const override;
  rtl::WideString GetAsWideString() const override;
  // The wide text (Null for a null field).
  rtl::Variant GetAsVariant() const override;
  // Null or empty clears; wide text goes to SetAsWideString.
  void SetVarValue(const rtl::Variant& value) override;

 private:
  bool isWide_ = false;
  uint16_t codePage_ = 0;
};

// The read-only calculated field "_Key": the current record's bookmark as a variant.
class TkrKeyAsVariantField : public vcl::TVariantField {
  RTL_CLASS_META(TkrKeyAsVariantField, vcl::TVariantField, rtl::TComponentClassInfo)
 public:
  explicit TkrKeyAsVariantField(rtl::TComponent* owner);

 protected:
  rtl::Variant GetAsVariant() const override;
  // An array's elements as text joined by ", ".
  std::string GetAsString() const override;
  void SetVarValue(const rtl::Variant&) override {}
};

}  // namespace kr
