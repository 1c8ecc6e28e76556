// The dataset's BLOB streams and its memo and key fields.
//
// Not built yet: the dataset offers no BLOB streams (12289); the fields are plain.
#include "engine/client/krdbBlobStream.h"

#include "engine/foundation/krllErrorCodes.h"

namespace kr {

TkrBaseBlobStream::TkrBaseBlobStream(vcl::TBlobField* field, vcl::TBlobStreamMode mode)
    : field_(field),
      fieldIndex_(field->FieldNo() - 1),
      dataset_(static_cast<TkrDataset*>(field->DataSet())),
      mode_(mode) {
  prev_ = dataset_->lastBlobStream_;
  if (prev_)
    prev_->next_ = this;
  else
    dataset_->firstBlobStream_ = this;
  dataset_->lastBlobStream_ = this;
}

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

TkrMemoField::TkrMemoField(rtl::TComponent* owner) : vcl::TMemoField(owner) {}

TkrKeyAsVariantField::TkrKeyAsVariantField(rtl::TComponent* owner) : vcl::TVariantField(owner) {}

std::unique_ptr<rtl::TStream> TkrDataset::CreateBlobStream(vcl::TField*, vcl::TBlobStreamMode) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::CloseBlob(vcl::TField*) {}
void TkrDataset::GetBlobNumber(vcl::TRecordBuffer, vcl::TField*, int64_t& blobNr, bool& isNull) {
  blobNr = 0;
  isNull = true;
}
void TkrDataset::SetBlobNumber(vcl::TRecordBuffer, vcl::TField*, int64_t) {}
int32_t TkrDataset::EnsureBlob(vcl::TRecordBuffer, vcl::TField*, int64_t& blobNr) {
  blobNr = 0;
  return krErrCapabilityNotSupported;
}
int32_t TkrDataset::FreeBlobIfUnstored(vcl::TRecordBuffer, vcl::TField*) {
  return 0;
}
int32_t TkrDataset::TruncateBlob(vcl::TRecordBuffer, vcl::TField*, uint32_t) {
  return krErrCapabilityNotSupported;
}

}  // namespace kr
