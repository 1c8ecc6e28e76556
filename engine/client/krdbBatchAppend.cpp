// Batch append of TkrDataset: posted records collected in a memory stream and sent to the
// server cursor in one call per batch.
//
// Not built yet: Post posts directly, the batch operations refuse with 12289.
#include "engine/client/krdbDataset.h"
#include "engine/foundation/krllErrorCodes.h"

namespace kr {

void TkrDataset::Post() {
  vcl::TDataSet::Post();
}
void TkrDataset::BeginBatchAppend(int32_t) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::EndBatchAppend() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PostToBatch() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::FlushBatch() {
  RaiseError(krErrCapabilityNotSupported);
}

}  // namespace kr
