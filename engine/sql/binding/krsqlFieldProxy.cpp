/*
 * Converts one table field between its bytes in the table proxy's record buffer and a Variant.
 * Bind caches the field's type, offset, length and code page from the cursor's descriptors, and
 * the value methods work from that cache, so it must be refreshed when the table proxy changes
 * cursor. Ordinary values are converted in place in the record. For a BLOB field the record holds
 * just a 64-bit number, and the contents are read and written through the cursor under that
 * number. Cursor calls answer a code, and a nonzero one is raised as an exception.
 */
#include "engine/sql/binding/krsqlFieldProxy.h"

#include <cstring>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/foundation/krllNativeValues.h"
#include "engine/foundation/krllWideStringConv.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

TkrSqlFieldProxyFactory gkrSqlFieldProxyFactory = nullptr;

TkrSqlFieldProxy* krSqlDefaultFieldProxyFactory(TkrSqlTableProxy* tableProxy, int32_t position) {
  return TkrSqlFieldProxy::Create(tableProxy, position);
}

namespace {

// The settings SQL text converts with when no database proxy gives its own: "." decimals
// and "yyyy-mm-dd" dates, whatever the machine's.
const rtl::TFormatSettings& SqlFormatSettings() {
  // Built once on first use and kept for the whole run, so field proxies can hold its address in
  // formatSettings_.
  static const rtl::TFormatSettings settings = [] {
    rtl::TFormatSettings s;
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ',';
    s.DateSeparator = '-';
    s.ShortDateFormat = "yyyy-mm-dd";
    return s;
  }();
  return settings;
}

[[noreturn]] void RaiseBlobCode(int32_t code) {
  throw EkrSqlFieldProxyException(code);
}

}  // namespace

TkrSqlFieldProxy::TkrSqlFieldProxy(TkrSqlTableProxy* tableProxy, int32_t fieldNumber)
    : fieldNumber_(fieldNumber), tableProxy_(tableProxy) {
  Bind();
}

// Leaves the descriptor, cursor and format pointers null because Bind is not called. A derived
// class must fill in or override whatever it uses; in this class IsHidden and GetLocale allow for
// a missing descriptor, while GetName, GetUnits and GetLength do not.
TkrSqlFieldProxy::TkrSqlFieldProxy(TkrSqlTableProxy* tableProxy) : tableProxy_(tableProxy) {}

void TkrSqlFieldProxy::Bind() {
  cursor_ = tableProxy_->GetCursor();
  fieldsDescriptor_ = cursor_->GetFieldsDescriptor();
  fieldDescriptor_ = fieldsDescriptor_->Field(fieldNumber_);
  storedType_ = fieldDescriptor_->fdType();
  // Auto-increment and record-revision fields convert as plain 32-bit words. storedType_ keeps the
  // declared type, which the BLOB methods switch on.
  type_ = (storedType_ == krtAutoInc || storedType_ == krtRecRev) ? krtWord32 : storedType_;
  blob_ = krIsBlobFieldType(storedType_);
  TkrSqlDatabaseProxy* database = tableProxy_->DatabaseProxy();
  // The settings are borrowed, not copied: a database proxy that supplies them must outlive this
  // binding.
  formatSettings_ = database ? &database->FormatSettings() : &SqlFormatSettings();
  length_ = fieldDescriptor_->fdLength();
  offset_ = fieldDescriptor_->fdOffset();
  codePage_ = fieldDescriptor_->GetStorageCodePage();
  units_ = fieldDescriptor_->fdUnits();
  decimals_ = fieldDescriptor_->fdDecPl();
}

void TkrSqlFieldProxy::Rebind() {
  Bind();
}

// ---- Description -------------------------------------------------------------------------

void TkrSqlFieldProxy::GetName(std::string& name) const {
  name = fieldDescriptor_->fdName();
}

void TkrSqlFieldProxy::GetDescription(std::string& text) const {
  text = fieldDescriptor_->fdDescription();
}

// GetValue and GetBlobNr rely on the missing-buffer case being covered here, since they read
// through DataPointer right after this test.
bool TkrSqlFieldProxy::IsNull() const {
  const uint8_t* record = tableProxy_->RecordBuffer();
  return !record || fieldsDescriptor_->IsFieldNull(fieldNumber_, record);
}

int32_t TkrSqlFieldProxy::GetUnits() const {
  return fieldDescriptor_->fdUnits();
}

int32_t TkrSqlFieldProxy::GetLength() const {
  return fieldDescriptor_->fdLength();
}

// A short string of length 20 answers 160 and a 4-byte integer 16; a GUID ignores its length.
int32_t TkrSqlFieldProxy::GetSizeInfo() const {
  const int32_t length = fieldDescriptor_->fdLength();
  switch (fieldDescriptor_->fdType()) {
    case krtGuid:
      return 320;
    case krtBlobMemo:
    case krtShortString:
    case krtNullString:
    case krtWideString:
    case krtBlobWideMemo:
      return 8 * length;
    default:
      return 4 * length;
  }
}

int32_t TkrSqlFieldProxy::GetDecimals() const {
  return fieldDescriptor_->fdDecPl();
}

bool TkrSqlFieldProxy::IsHidden() const {
  // A system-table column has no descriptor.
  return fieldDescriptor_ && fieldDescriptor_->fdHidden();
}

TkrLocaleDescriptor* TkrSqlFieldProxy::GetLocale() const {
  return fieldDescriptor_ ? fieldDescriptor_->GetLocaleDescriptor() : nullptr;
}

int32_t TkrSqlFieldProxy::LocaleId() const {
  const TkrLocaleDescriptor* locale = GetLocale();
  return locale ? locale->Locale() : 2048;
}

// Without the test, a missing buffer would give a non-null address made of the offset alone.
uint8_t* TkrSqlFieldProxy::DataPointer() const {
  uint8_t* record = tableProxy_->RecordBuffer();
  return record ? record + offset_ : nullptr;
}

// ---- Values ------------------------------------------------------------------------------

void TkrSqlFieldProxy::NativeToValue(const void* data, rtl::Variant& value) const {
  krNativeToVariant(type_, codePage_, units_, decimals_, data, static_cast<size_t>(length_), value);
}

void TkrSqlFieldProxy::GetValue(const IkrSqlGroupKey* group, rtl::Variant& value) {
  // With a group the record buffer is never touched: the value comes from the group's key record,
  // found by name because positions in the key differ from field numbers. A field that is not part
  // of the grouping raises.
  if (group) {
    const std::string name = Name();
    const int32_t position = group->FindKeyField(name);
    if (position < 0)
      throw rtl::Exception("Referenced field \"" + name + "\" must be in the grouping list.");
    if (group->KeyFieldIsNull(position))
      value = rtl::Variant::NullValue();
    else
      NativeToValue(group->KeyFieldData(position), value);
    return;
  }
  if (IsNull()) {
    value = rtl::Variant::NullValue();
    return;
  }
  if (blob_) {
    ReadBlob(value);
    return;
  }
  NativeToValue(DataPointer(), value);
}

void TkrSqlFieldProxy::SetNull() {
  fieldsDescriptor_->SetFieldNull(fieldNumber_, tableProxy_->RecordBuffer(), true);
}

bool TkrSqlFieldProxy::SetValue(const rtl::Variant& value, bool cutText, bool applyDecimals) {
  if (krVarIsEmptyOrNull(value)) {
    // The BLOB must go before the field is set to Null: DeleteBlob takes the number from the
    // record, and after SetNull it would find 0 and leave the BLOB behind.
    if (blob_) DeleteBlob();
    SetNull();
    return false;
  }
  if (blob_) {
    WriteBlob(value);
    return true;
  }
  uint8_t* record = tableProxy_->RecordBuffer();
  fieldsDescriptor_->SetFieldNull(fieldNumber_, record, false);
  try {
    // Without applyDecimals the converter is given 0 in place of the field's decimals.
    krVariantToNative(*formatSettings_, type_, codePage_, units_, applyDecimals ? decimals_ : 0,
                      value, record + offset_, static_cast<size_t>(length_), cutText);
  } catch (const rtl::Exception& e) {
    // Rethrown as the base exception class, so callers get the extended message but not the
    // original type.
    throw rtl::Exception(e.Message() + " [Field: " + Name() + "]");
  }
  return true;
}

// ---- BLOBs -------------------------------------------------------------------------------

int64_t TkrSqlFieldProxy::GetBlobNr() const {
  if (IsNull()) return 0;
  return rtl::GetI64(DataPointer());
}

void TkrSqlFieldProxy::SetBlobNr(int64_t number) {
  // Number 0 is never stored as data; "no BLOB" is kept as Null, which GetBlobNr turns back into
  // 0.
  if (number == 0) {
    SetNull();
    return;
  }
  fieldsDescriptor_->SetFieldData(fieldNumber_, tableProxy_->RecordBuffer(), &number);
}

void TkrSqlFieldProxy::ReadBlob(rtl::Variant& value) {
  const int64_t blobNr = GetBlobNr();
  if (blobNr == 0) {
    value = rtl::Variant::NullValue();
    return;
  }
  // A length that cannot be read is an error, never the value the variable held before.
  uint32_t length = 0;
  if (const int32_t rc = cursor_->InternalBlobGetLength(fieldNumber_, blobNr, length, false))
    RaiseBlobCode(rc);
  if (length == 0) {
    value = rtl::Variant::NullValue();
    return;
  }
  TkrMemoryStream stream;
  if (const int32_t rc = cursor_->InternalBlobRead(fieldNumber_, blobNr, 0, length, stream, false))
    RaiseBlobCode(rc);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // The stream may hold fewer bytes than the length asked for; the smaller count keeps the copies
  // below inside both buffers.
  const size_t got = static_cast<size_t>(std::min<int64_t>(stream.Size(), length));
  switch (storedType_) {
    case krtBlobWideMemo: {
      // Sized from the reported length, so a short read leaves zero characters at the end. An odd
      // last byte is dropped: length 7 gives 3 characters and copies 6 bytes.
      rtl::WideString text(length / 2, u'\0');
      std::memcpy(text.data(), bytes, std::min(got, text.size() * 2));
      value = rtl::Variant(std::move(text));
      break;
    }
    case krtBlobMemo: {
      rtl::WideString text;
      krStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), got), codePage_,
                           text);
      value = rtl::Variant(std::move(text));
      break;
    }
    default: {
      rtl::Variant array = rtl::VarArrayCreate({1, static_cast<int32_t>(length)}, rtl::varByte);
      auto* target = static_cast<uint8_t*>(rtl::VarArrayLock(array));
      // Clears the whole array first, so bytes that a short read did not deliver are zero.
      std::memset(target, 0, length);
      if (got) std::memcpy(target, bytes, got);
      rtl::VarArrayUnlock(array);
      value = std::move(array);
      break;
    }
  }
}

// Arrays pass through as raw bytes. Wide text is converted to the code page for a memo and
// otherwise stored as its two-byte characters, so "AB" takes 4 bytes in a wide memo. Any other
// value is turned into text first: the number 12 becomes "12", 4 bytes in a wide memo and 2
// elsewhere.
void TkrSqlFieldProxy::BlobBytes(const rtl::Variant& value, std::string& bytes) const {
  if (value.IsArray()) {
    // Every element, whatever the array's bounds.
    krVarArrayToString(value, bytes);
    return;
  }
  if (value.VarType() == rtl::varOleStr) {
    const rtl::WideString& text = value.RawWideString();
    if (storedType_ == krtBlobMemo) {
      krWideStringBufferToString(text.data(), text.size(), codePage_, bytes);
    } else {
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    }
    return;
  }
  std::string text = rtl::VarToStr(value);
  if (storedType_ == krtBlobWideMemo) {
    rtl::WideString wide;
    krStringToWideString(text, 0, wide);
    bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    return;
  }
  bytes = std::move(text);
}

void TkrSqlFieldProxy::WriteBlob(const rtl::Variant& value) {
  std::string bytes;
  // Converted before the first cursor call, so a conversion that raises leaves the existing BLOB
  // untouched.
  BlobBytes(value, bytes);
  const auto length = static_cast<uint32_t>(bytes.size());
  const int64_t blobNr = GetBlobNr();
  if (blobNr == 0) {
    if (bytes.empty()) {
      SetNull();
      return;
    }
    int64_t made = 0;
    if (const int32_t rc = cursor_->BlobCreate(fieldNumber_, made)) RaiseBlobCode(rc);
    if (const int32_t rc =
            cursor_->InternalBlobWrite(fieldNumber_, made, 0, length, bytes.data())) {
      // The new BLOB belongs to no record: it goes again, and the field stays as it was.
      cursor_->InternalBlobDelete(fieldNumber_, made);
      RaiseBlobCode(rc);
    }
    // The record receives the number only after the write succeeded, so it never points to a BLOB
    // whose first write failed.
    SetBlobNr(made);
    return;
  }
  if (bytes.empty()) {
    // Deleted before the field becomes Null; if the deletion fails, the record still holds the
    // number.
    if (const int32_t rc = cursor_->InternalBlobDelete(fieldNumber_, blobNr)) RaiseBlobCode(rc);
    SetNull();
    return;
  }
  uint32_t old = 0;
  if (const int32_t rc = cursor_->InternalBlobGetLength(fieldNumber_, blobNr, old, false))
    RaiseBlobCode(rc);
  // Writing from offset 0 replaces only the bytes it covers. When 40 bytes replace 100, the old
  // last 60 would remain without the truncation.
  if (length < old) {
    if (const int32_t rc = cursor_->InternalBlobTruncate(fieldNumber_, blobNr, length))
      RaiseBlobCode(rc);
  }
  if (const int32_t rc = cursor_->InternalBlobWrite(fieldNumber_, blobNr, 0, length, bytes.data()))
    RaiseBlobCode(rc);
}

// The record keeps the deleted number, so the caller has to set the field to Null afterwards, as
// SetValue does.
void TkrSqlFieldProxy::DeleteBlob() {
  const int64_t blobNr = GetBlobNr();
  if (blobNr == 0) return;
  if (const int32_t rc = cursor_->InternalBlobDelete(fieldNumber_, blobNr)) RaiseBlobCode(rc);
}

bool TkrSqlFieldProxy::GetBlobLinkInfo(std::string& table, int64_t& info) const {
  return cursor_->GetBlobLinkInfo(fieldNumber_, GetBlobNr(), table, info);
}

}  // namespace kr
