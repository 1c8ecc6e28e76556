// Field values written into record buffers, editing, posting and deleting on the server
// cursor, server-side filters, searches and the provider interface of TkrDataset.
//
// Not built yet: every operation here refuses with 12289 or does the least that keeps the
// dataset usable for reading.
#include "engine/client/krdbDataset.h"
#include "engine/foundation/krllErrorCodes.h"

namespace kr {

void TkrDataset::SetFieldData(vcl::TField*, const void*) {
  RaiseError(krErrCapabilityNotSupported);
}

void TkrDataset::InternalInitRecord(vcl::TRecordBuffer buffer) {
  if (fieldsDescriptor_) fieldsDescriptor_->InitRecord(buffer);
}

void TkrDataset::InternalEdit() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::InternalCancel() {}
void TkrDataset::InternalPost() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PostKeepLock() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PostToServer(bool) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::InternalAddRecord(const void*, bool) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::InternalDelete() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PostKeepEditing() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::GetKeyAsVariant(rtl::Variant& value) {
  value = rtl::Variant();
}
void TkrDataset::SetTableLock(uint8_t, bool) {
  RaiseError(krErrCapabilityNotSupported);
}

void TkrDataset::SetOptions(TkrDataSetOptions value) {
  options_ = value;
}
void TkrDataset::SetFilterType(TkrFilterType value) {
  filterType_ = value;
}
void TkrDataset::SetFilterText(const std::string& value) {
  vcl::TDataSet::SetFilterText(value);
}
void TkrDataset::SetFiltered(bool value) {
  vcl::TDataSet::SetFiltered(value);
}
void TkrDataset::SetFilterOptions(vcl::TFilterOptions value) {
  vcl::TDataSet::SetFilterOptions(value);
}
void TkrDataset::SetOnFilterRecord(const vcl::TFilterRecordEvent& value) {
  vcl::TDataSet::SetOnFilterRecord(value);
}
void TkrDataset::SetFilterAll(TkrFilterType type, const std::string& text,
                              vcl::TFilterOptions options) {
  filterType_ = type;
  vcl::TDataSet::SetFilterText(text);
  vcl::TDataSet::SetFilterOptions(options);
}
void TkrDataset::ActivateFilters() {}
void TkrDataset::DeactivateFilters() {}
const TkrBaseFilterDescriptor::MetaClass* TkrDataset::GetSimpleFilterDescriptorClass() const {
  return nullptr;
}
const TkrBaseFilterDescriptor::MetaClass* TkrDataset::GetSqlFilterDescriptorClass() const {
  return nullptr;
}
void TkrDataset::SetTextFilter(const std::string&, vcl::TFilterOptions) {}
void TkrDataset::SetCallbackFilter(const vcl::TFilterRecordEvent&) {}
TkrBaseFilterDescriptor* TkrDataset::BuildLocateFilter(const std::vector<vcl::TField*>&,
                                                       const rtl::Variant&, vcl::TLocateOptions) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PostWithRetry(const vcl::TDataSetErrorEvent&, void (TkrDataset::*method)()) {
  (this->*method)();
}
bool TkrDataset::FilterRecordCallback(uint32_t, const void*) {
  return true;
}

bool TkrDataset::LocateOnServer(std::string_view, const rtl::Variant&, bool, vcl::TLocateOptions) {
  RaiseError(krErrCapabilityNotSupported);
}
bool TkrDataset::Locate(std::string_view, const rtl::Variant&, vcl::TLocateOptions) {
  RaiseError(krErrCapabilityNotSupported);
}
rtl::Variant TkrDataset::Lookup(std::string_view, const rtl::Variant&, std::string_view) {
  RaiseError(krErrCapabilityNotSupported);
}
bool TkrDataset::FindRecord(bool, bool) {
  RaiseError(krErrCapabilityNotSupported);
}

void TkrDataset::PSStartTransaction() {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PSEndTransaction(bool) {
  RaiseError(krErrCapabilityNotSupported);
}
bool TkrDataset::PSInTransaction() {
  return false;
}
int TkrDataset::PSExecuteStatement(const std::string&, const std::vector<rtl::Variant>&) {
  RaiseError(krErrCapabilityNotSupported);
}
void TkrDataset::PSReset() {}
std::unique_ptr<rtl::Exception> TkrDataset::PSGetUpdateException(const rtl::Exception& e,
                                                                 const rtl::Exception*) {
  return e.Clone();
}
std::string TkrDataset::ConvertProviderParams(const std::string& sql) {
  return sql;
}

}  // namespace kr
