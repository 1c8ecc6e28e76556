// One field of a table proxy: reads the field's value out of the proxy's record buffer as a
// Variant, stores a Variant into it (BLOBs through the cursor), and reports the field's
// name, type, size and locale. Column references and the query executor read and write
// fields only through it; system-table fields derive from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrLocaleDescriptor;
class TkrServerBaseCursor;
class TkrSqlTableProxy;

// The grouping key of the query executor's current group, as a field proxy reads it: the
// key's fields by name, their null marks and their bytes in the group's key record.
class IkrSqlGroupKey {
 public:
  virtual ~IkrSqlGroupKey() = default;
  // Position of the key field named (compared without regard to case), -1 when absent.
  virtual int32_t FindKeyField(std::string_view name) const = 0;
  virtual bool KeyFieldIsNull(int32_t position) const = 0;
  // The key field's bytes in the group's key record, in the field's own native form.
  virtual const void* KeyFieldData(int32_t position) const = 0;
};

class TkrSqlFieldProxy : public TkrObject {
  RTL_CLASS(TkrSqlFieldProxy, TkrObject)
 public:
  TkrSqlFieldProxy(TkrSqlTableProxy* tableProxy, int32_t fieldNumber);
  static TkrSqlFieldProxy* Create(TkrSqlTableProxy* tableProxy, int32_t fieldNumber) {
    return rtl::Create<TkrSqlFieldProxy>(tableProxy, fieldNumber);
  }

  // ---- Virtual operations, in slot order ----

  virtual void GetName(std::string& name) const;
  virtual void GetDescription(std::string& text) const;
  // A nil record buffer counts as Null.
  virtual bool IsNull() const;
  virtual int32_t GetUnits() const;
  // Bytes of the field in the record.
  virtual int32_t GetLength() const;
  // Display size: 320 for a GUID, 8 x length for the text and memo types, 4 x length else.
  virtual int32_t GetSizeInfo() const;
  virtual int32_t GetDecimals() const;
  // The value; with a group key, the value of the same-named key field of the group.
  virtual void GetValue(const IkrSqlGroupKey* group, rtl::Variant& value);
  // Sets the null flag in the record buffer (the field's bytes zero-filled).
  virtual void SetNull();

  // ---- Values ----

  std::string Name() const {
    std::string n;
    GetName(n);
    return n;
  }
  // Stores the value; True when it was neither Empty nor Null. With cutText an over-long
  // text is cut instead of refused; without applyDecimals the field's decimals are not
  // applied. A failed conversion raises its message followed by " [Field: name]".
  bool SetValue(const rtl::Variant& value, bool cutText, bool applyDecimals);

  // ---- BLOBs ----

  // The field's BLOB number in the record buffer, 0 when Null.
  int64_t GetBlobNr() const;
  // Stores the number, Null for 0.
  void SetBlobNr(int64_t number);
  // The whole BLOB: a byte array with bounds 1 to length, or a wide string for the memo
  // types; Null for no BLOB or an empty one. A failed length query or read raises.
  void ReadBlob(rtl::Variant& value);
  // Replaces the BLOB's contents, creating the BLOB when the field has none; no data
  // deletes it. Every failure raises; a BLOB created here and not stored is deleted again.
  void WriteBlob(const rtl::Variant& value);
  // Deletes the field's BLOB (nothing when Null or 0); a failure raises.
  void DeleteBlob();
  // Whether the field's BLOB is a link to another table's BLOB, and which.
  bool GetBlobLinkInfo(std::string& table, int64_t& info) const;

  // ---- Description ----

  bool IsHidden() const;
  // The field's locale identifier, 2048 without a locale.
  int32_t LocaleId() const;
  TkrLocaleDescriptor* GetLocale() const;
  // Address of the field's bytes in the table proxy's record buffer.
  uint8_t* DataPointer() const;

  TkrFieldType DataType() const { return type_; }
  TkrFieldType StoredType() const { return storedType_; }
  bool IsBlob() const { return blob_; }
  bool IsComputed() const { return computed_; }
  void SetComputed(bool v) { computed_ = v; }
  bool IsJoinColumn() const { return joinColumn_; }
  void SetJoinColumn(bool v) { joinColumn_ = v; }
  int32_t Offset() const { return offset_; }
  int32_t FieldNumber() const { return fieldNumber_; }
  uint16_t CodePage() const { return codePage_; }
  TkrSqlTableProxy* TableProxy() const { return tableProxy_; }
  TkrFieldDescriptor* FieldDescriptor() const { return fieldDescriptor_; }
  // The descriptor of the record the field lies in (null bitmap included).
  TkrFieldsDescriptor* FieldsDescriptor() const { return fieldsDescriptor_; }
  TkrServerBaseCursor* Cursor() const { return cursor_; }
  TkrSqlFieldProxy* Partner() const { return partner_; }
  void SetPartner(TkrSqlFieldProxy* v) { partner_ = v; }

  // Binds the field again to the table proxy's current cursor (after the proxy took over
  // another cursor).
  void Rebind();

 protected:
  // Field 4 to 16 from the table proxy's cursor and field number.
  void Bind();
  // A field proxy without a table (system-table fields fill in what they need).
  explicit TkrSqlFieldProxy(TkrSqlTableProxy* tableProxy);

  bool joinColumn_ = false;
  bool blob_ = false;
  bool computed_ = false;
  int32_t offset_ = 0;
  int32_t length_ = 0;
  int32_t fieldNumber_ = 0;
  TkrSqlTableProxy* tableProxy_ = nullptr;
  TkrFieldType type_ = krtBoolean;
  TkrFieldType storedType_ = krtBoolean;
  TkrFieldDescriptor* fieldDescriptor_ = nullptr;
  TkrServerBaseCursor* cursor_ = nullptr;
  TkrFieldsDescriptor* fieldsDescriptor_ = nullptr;
  const rtl::TFormatSettings* formatSettings_ = nullptr;
  uint16_t codePage_ = 0;
  int32_t units_ = 0;
  int32_t decimals_ = 0;
  TkrSqlFieldProxy* partner_ = nullptr;

 private:
  // The BLOB's bytes the value stands for, as WriteBlob stores them.
  void BlobBytes(const rtl::Variant& value, std::string& bytes) const;
  // Converts native bytes of this field's type (the record's or a group key's) to a value.
  void NativeToValue(const void* data, rtl::Variant& value) const;
};

// Makes the field proxy of a table proxy's field; replaceable (the live mapping and system
// tables install their own). The binding unit's start installs the default.
using TkrSqlFieldProxyFactory = TkrSqlFieldProxy* (*)(TkrSqlTableProxy* tableProxy,
                                                      int32_t position);
extern TkrSqlFieldProxyFactory gkrSqlFieldProxyFactory;
// A plain TkrSqlFieldProxy.
TkrSqlFieldProxy* krSqlDefaultFieldProxyFactory(TkrSqlTableProxy* tableProxy, int32_t position);

}  // namespace kr
