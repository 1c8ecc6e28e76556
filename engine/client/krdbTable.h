// Datasets with indexes: TkrIndexDataSet chooses the active index by name or by field
// names, reads the index definitions from the table's dictionary, keeps six key buffers
// for ranges and key edits, sets ranges on the server cursor, links to a master dataset and
// searches through an index where it can. TkrTable opens a table of its database by name.
//
// A key buffer is a 10-byte header and the key area:
//   0  1 byte   modified (the buffer holds values)
//   1  1 byte   exclusive (the range end it describes is excluded)
//   2  4 bytes  field count (0: all key fields)
//   6  4 bytes  partial length (0 none; 2147483646 "partial key" for string fields)
//  10           for a composite key a whole record image (the key fields set through the
//               fields); for a reference-number key the 64-bit record reference; for a
//               token key a 16-bit character count and that many UTF-16 code units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client/krdbDataset.h"
#include "platform/db/DataSource.h"
#include "platform/db/FieldDefs.h"

namespace kr {

class TkrIndexDataSet;
class TkrTable;

// Key buffers, by index.
enum TkrKeyIndex : uint8_t {
  kiLookup,
  kiRangeStart,
  kiRangeEnd,
  kiCurRangeStart,
  kiCurRangeEnd,
  kiSave
};
inline constexpr int kKeyBufferCount = 6;

// Key-buffer header layout.
inline constexpr int32_t krkbModified = 0;
inline constexpr int32_t krkbExclusive = 1;
inline constexpr int32_t krkbFieldCount = 2;
inline constexpr int32_t krkbPartialLength = 6;
inline constexpr int32_t krkbHeaderSize = 10;
// The partial length of a "partial key" on a string field.
inline constexpr int32_t krPartialKeyLength = 2147483646;

// Flags of FillKeyBuffer: bit 0 exclusive, bit 1 partial key.
inline constexpr uint32_t krKeyFlagExclusive = 1;
inline constexpr uint32_t krKeyFlagPartial = 2;

// (Sender, Dictionary).
using TkrCreateTableEvent = rtl::TEvent<TkrDataset*, TkrDataDictionary*>;

// ---- TkrIndexDataSet -------------------------------------------------------------------

class TkrIndexDataSet : public TkrDataset {
  RTL_CLASS_META(TkrIndexDataSet, TkrDataset, rtl::TComponentClassInfo)
 public:
  explicit TkrIndexDataSet(rtl::TComponent* owner);
  ~TkrIndexDataSet() override;
  void BeforeDestruction() override;

  // ---- Index choice ----
  vcl::TIndexDefs* IndexDefs() const { return indexDefs_.get(); }
  // Empty when chosen by field names or when the default index is used.
  std::string IndexName() const;
  void SetIndexName(const std::string& value);
  // The field names when chosen by field names, else empty.
  std::string IndexFieldNames() const;
  void SetIndexFieldNames(const std::string& value);
  // The resolved index name while open (also when IndexName reads empty).
  const std::string& ActiveIndexName() const { return indexName_; }
  bool GetIsIndexField(vcl::TField* field) const override;
  // The active key: its fields (1-based field numbers), length, whether it is special.
  const std::vector<int32_t>& KeyFields() const { return keyFields_; }
  int32_t KeyLength() const { return keyLength_; }
  bool SpecialKey() const { return specialKey_; }
  int32_t IndexFieldCount() const { return static_cast<int32_t>(keyFields_.size()); }
  // The index-th key field; "Field index out of range", "Cannot access index field '%s'".
  vcl::TField* GetKeyField(int index) const;
  void AssignKeyField(int index, const rtl::Variant& source);

  // ---- Keys and ranges ----
  void SetKey() { EditKeyBuffer(kiLookup, true); }
  void EditKey() { EditKeyBuffer(kiLookup, false); }
  // Positions on the key of the lookup buffer; false when no record has it.
  bool GotoKey();
  // Positions on the first record at or after the key.
  void GotoNearest();
  bool FindKey(const std::vector<rtl::Variant>& keyValues);
  void FindNearest(const std::vector<rtl::Variant>& keyValues);
  void SetRangeStart() { EditKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { EditKeyBuffer(kiRangeEnd, true); }
  void EditRangeStart() { EditKeyBuffer(kiRangeStart, false); }
  void EditRangeEnd() { EditKeyBuffer(kiRangeEnd, false); }
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<rtl::Variant>& startValues,
                const std::vector<rtl::Variant>& endValues);
  bool KeyExclusive() const;
  void SetKeyExclusive(bool value);
  int KeyFieldCount() const;
  void SetKeyFieldCount(int value);
  // In the set-key state: ends the key edit (Commit keeps the values).
  void Post() override;
  void Cancel() override;
  void SetFieldData(vcl::TField* field, const void* buffer) override;
  using TkrDataset::SetFieldData;

  // ---- Master-detail ----
  vcl::TDataSource* MasterSource() const;
  // "Circular data link with data source [%s]" for a source linked to this dataset.
  void SetMasterSource(vcl::TDataSource* value);
  std::string MasterFields() const;
  void SetMasterFields(const std::string& value);
  vcl::TDataSource* GetDataSource() const override { return MasterSource(); }
  vcl::TMasterDataLink* MasterLink() const { return masterLink_.get(); }

  // Stores a token key (a 16-bit count and UTF-16 code units) into a key buffer whose key
  // area the buffer's header precedes: at most keyLength / 2 - 1 code units, never ending
  // on a high surrogate; no text leaves the buffer unmodified.
  static void StoreTokenKey(uint8_t* buffer, std::u16string text, int32_t keyLength,
                            uint32_t flags);

  // ---- Provider interface ----
  // The index definition of the default order (in IndexDefs), or null.
  const vcl::TIndexDef* PSGetDefaultOrder();
  std::vector<const vcl::TIndexDef*> PSGetIndexDefs();
  std::string PSGetKeyFields();
  // Parameters (name and value; an empty name assigns by position) become the range on
  // the key fields, from and to the same values; no parameters cancel the range.
  void PSSetParams(const std::vector<std::pair<std::string, rtl::Variant>>& params);

  // ---- Virtual operations, in slot order ----
  virtual bool IsFieldDefsStored() const { return false; }
  virtual bool IsIndexDefsStored() const { return false; }
  virtual void FillKeyBuffer(TkrKeyIndex keyIndex, const std::vector<rtl::Variant>& values,
                             const std::vector<rtl::Variant>& moreValues, uint32_t flags);
  virtual bool DropRange();

 protected:
  // ---- Overrides of the dataset ----
  void CalcBookmarkSize() override;
  void AllocKeyBuffers() override;
  void FreeKeyBuffers() override;
  vcl::TRecordBuffer GetKeyRecBuf() override;
  void CursorReleased() override;
  bool LocateOnServer(std::string_view keyFields, const rtl::Variant& keyValues, bool locate,
                      vcl::TLocateOptions options) override;
  void ApplyMasterLink() override;
  void InternalClose() override;
  void UpdateIndexDefs() override;
  void DataEvent(vcl::TDataEvent event, intptr_t info) override;
  void DoOnNewRecord() override;

  // ---- Index steps ----
  void SetIndex(const std::string& name, bool byFieldNames);
  void ResolveIndexName(const std::string& name, bool byFieldNames, std::string& indexName);
  void SwitchToIndex(const std::string& indexName);
  // After the table's cursor opened: the first key-buffer allocation switches to the
  // chosen index.
  void SetSwitchOnAlloc(bool value) { switchOnAlloc_ = value; }
  void SetResolvedIndexName(const std::string& value) { indexName_ = value; }
  bool NoIndexName() const { return noIndexName_; }
  bool ByFieldNames() const { return byFieldNames_; }
  const std::string& StoredIndexFieldNames() const { return indexFieldNames_; }

  // ---- Key buffers ----
  uint8_t* KeyBuffer(TkrKeyIndex index) const { return keyBuffers_[index].get(); }
  void InitKeyBuffer(uint8_t* buffer);
  void EditKeyBuffer(TkrKeyIndex keyIndex, bool clear);
  void EndKeyEdit(bool commit);
  bool SetCursorRange();
  void SetLinkRanges(const std::vector<vcl::TField*>& masterFields);
  void FillRefKey(uint8_t* buffer, const std::vector<rtl::Variant>& values,
                  const std::vector<rtl::Variant>& moreValues, uint32_t flags);
  void FillTokenKey(uint8_t* buffer, const std::vector<rtl::Variant>& values,
                    const std::vector<rtl::Variant>& moreValues, uint32_t flags);
  // Runs edit in a temporary set-key state on the buffer, initialised and made current;
  // afterwards the state is restored and no buffer is current.
  template <class F>
  void EditKeyInTempState(uint8_t* buffer, F&& edit);
  // Positions the cursor by the key buffer (SetToKey); answers the code.
  int32_t GotoKeyBuffer(uint8_t* buffer, uint8_t searchAction);
  // Whether the key buffers' data holds what the server cursor reads from a key.
  int32_t CheckKeyData();

  // ---- Search ----
  bool FieldsMatchIndex(const std::vector<vcl::TField*>& fields, bool caseInsensitive) const;
  TkrAbstractCursor* FindLocateCursor(const std::string& fieldNames,
                                      const std::vector<vcl::TField*>& fields,
                                      bool caseInsensitive);
  int32_t GetForKey(TkrAbstractCursor* cursor, int32_t fieldCount, int32_t partialLength,
                    bool keyIsKey, const void* key, void* recordBuffer);

 private:
  using TKeyFiller = void (TkrIndexDataSet::*)(uint8_t*, const std::vector<rtl::Variant>&,
                                               const std::vector<rtl::Variant>&, uint32_t);
  void MasterChanged(rtl::TObject* sender);
  void MasterDisabled(rtl::TObject* sender);
  bool IndexDefsUpToDate() const { return indexDefsUpToDate_; }

  std::unique_ptr<vcl::TIndexDefs> indexDefs_;
  bool indexDefsUpToDate_ = false;
  bool byFieldNames_ = false;
  bool noIndexName_ = true;
  std::string indexName_;
  std::string indexFieldNames_;
  std::vector<int32_t> keyFields_;
  std::vector<bool> keyCaseInsensitive_;
  bool specialKey_ = false;
  int32_t keyLength_ = 0;
  TKeyFiller keyFiller_ = nullptr;
  int32_t keyBufferSize_ = 0;
  std::unique_ptr<uint8_t[]> keyBuffers_[kKeyBufferCount];
  uint8_t* currentKeyBuffer_ = nullptr;
  bool switchOnAlloc_ = false;
  // The last index-assisted locate: its field names, case flag and cloned cursor.
  std::string locateFieldNames_;
  bool locateCaseInsensitive_ = false;
  bool locateCacheValid_ = false;
  // While a located key is being assigned to the temporary record.
  bool locating_ = false;
  rtl::Owned<TkrAbstractCursor> locateCursor_;
  std::unique_ptr<vcl::TMasterDataLink> masterLink_;
};

// ---- TkrTable --------------------------------------------------------------------------

class TkrTable : public TkrIndexDataSet {
  RTL_CLASS_META(TkrTable, TkrIndexDataSet, rtl::TComponentClassInfo)
 public:
  explicit TkrTable(rtl::TComponent* owner);

  const std::string& TableName() const { return tableName_; }
  const std::string& Password() const { return password_; }
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool value) { storeDefs_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  // Also suppresses reads.
  void SetWriteOnly(bool value);
  // Published; the components do not fire it.
  TkrCreateTableEvent OnCreateTable;

  bool GetExists() override;
  bool IsFieldDefsStored() const override;
  bool IsIndexDefsStored() const override;
  std::string PSGetTableName() const { return tableName_; }
  void PSSetCommandText(const std::string& text);

  // ---- Virtual operations, in slot order ----
  virtual void SetTableName(const std::string& value);
  virtual void SetPassword(const std::string& value);

 protected:
  void OpenServerCursor() override;
  bool GetCanModify() const override;

 private:
  std::string tableName_;
  std::string password_;
  bool storeDefs_ = false;
  bool readOnly_ = false;
  bool exclusive_ = false;
};

}  // namespace kr
