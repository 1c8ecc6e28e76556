// The dataset's BLOB streams and its memo and key fields.
#pragma once

#include <cstdint>

#include "engine/client/krdbDataset.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Streams.h"

namespace kr {

// The base of the dataset's BLOB streams: each links itself into its dataset's list of
// open BLOB streams while it lives.
class TkrBaseBlobStream : public rtl::TStream {
  RTL_CLASS(TkrBaseBlobStream, rtl::TStream)
 public:
  TkrBaseBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode);
  ~TkrBaseBlobStream() override;

  vcl::TBlobField* Field() const { return field_; }
  TkrDataset* DatasetOf() const { return dataset_; }
  vcl::TBlobStreamMode Mode() const { return mode_; }

 private:
  vcl::TBlobField* field_;
  int32_t fieldIndex_;
  TkrDataset* dataset_;
  vcl::TBlobStreamMode mode_;
  TkrBaseBlobStream* prev_ = nullptr;
  TkrBaseBlobStream* next_ = nullptr;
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

 private:
  bool isWide_ = false;
  uint16_t codePage_ = 0;
};

// The read-only calculated field "_Key": the current record's bookmark as a variant.
class TkrKeyAsVariantField : public vcl::TVariantField {
  RTL_CLASS_META(TkrKeyAsVariantField, vcl::TVariantField, rtl::TComponentClassInfo)
 public:
  explicit TkrKeyAsVariantField(rtl::TComponent* owner);
};

}  // namespace kr
