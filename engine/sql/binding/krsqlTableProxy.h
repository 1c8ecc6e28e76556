// What an SQL statement holds for one open table: a server cursor, a record buffer in the
// engine's record format, one field proxy per field, the active index and the operations
// statements and the query executor need: walk and position on records, read and write
// the record buffer, insert, modify and delete, bulk-insert into result tables, describe
// and choose indices and ranges, and tell interested parties when the proxy goes away.
//
// A table proxy is used by one statement, on its session's thread inside the session's
// activity lock: it calls the cursor's internal operations directly (no deadline, no lock
// per call; their exceptions reach the caller as exceptions). Only BlobCreate goes
// through the cursor's public operation.
//
// Where the operations live: krsqlTableProxy.cpp (records, bulk insertion, notifications,
// fields, lifetime), krsqlTableIndices.cpp (indices and ranges), krsqlTableCopies.cpp (copies
// for query results).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllStreams.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlFieldList.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlTableIndices.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrDataDictionary;
class TkrIndexDescriptor;
class TkrIndexFieldDef;
class TkrLocaleDescriptor;
struct TkrSqlFieldDef;
class TkrServerBaseCursor;
class TkrServerTableCursor;
class TkrSqlDatabaseProxy;
class TkrSqlFieldDefList;
class TkrSqlForeignKeyConstraint;
class TkrSqlNode;
class TkrSqlTableProxy;
class TkrTableMapperDescriptor;

// A handler told when a table proxy is destroyed: a routine and the object it is called on.
struct TkrSqlTableProxyNotify {
  void* Object = nullptr;
  void (*Code)(void* object, TkrSqlTableProxy* proxy) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TkrSqlTableProxyNotify&) const = default;
};

// Called for each record of ForEachRecord; false ends the walk.
using TkrSqlRecordCallback = bool (*)(void* object, void* data);
// Adds a reference number to the target set of IterateRefNrs; false ends the walk.
using TkrSqlRefNrCallback = bool (*)(void* target, int64_t refNr, void* data);

class TkrBaseTableDescriptor;
class TkrSqlContext;
struct TkrSqlLiveColumn;

// Makes the index descriptor (owned by the caller) that orders a work table: the builder's
// owner, the statement's context, the table's descriptor, a flag (true), whether large
// objects are left out (else refused), whether text compares with case, and the builder's
// own data and query.
using TkrSqlIndexBuilder = TkrIndexDescriptor* (*)(void* builderOwner, TkrSqlContext* context,
                                                   TkrBaseTableDescriptor* table, bool flag,
                                                   bool allowLargeObjects, bool caseSensitive,
                                                   void* extra, TkrSqlNode* query);
// The standard builder: "IndexOnAllFields", every field in order (large objects left out or
// refused), text ignoring case unless caseSensitive, Nulls first.
TkrIndexDescriptor* krSqlBuildIndexOnAllFields(void* builderOwner, TkrSqlContext* context,
                                               TkrBaseTableDescriptor* table, bool flag,
                                               bool allowLargeObjects, bool caseSensitive,
                                               void* extra, TkrSqlNode* query);

// Records buffered by bulk insertion before one batch insert stores them.
inline constexpr int32_t krSqlBulkBatchSize = 256;

class TkrSqlTableProxy : public TkrObject {
  RTL_CLASS(TkrSqlTableProxy, TkrObject)
 public:
  // Over cursor (owned unless the keep-cursor flag is set). tableName is replaced by the
  // cursor's form of the name when the two differ only in case.
  TkrSqlTableProxy(TkrSqlNode* owner, std::string_view alias, std::string_view tableName,
                   TkrServerBaseCursor* cursor, TkrSqlDatabaseProxy* databaseProxy);
  static TkrSqlTableProxy* Create(TkrSqlNode* owner, std::string_view alias,
                                  std::string_view tableName, TkrServerBaseCursor* cursor,
                                  TkrSqlDatabaseProxy* databaseProxy) {
    return rtl::Create<TkrSqlTableProxy>(owner, alias, tableName, cursor, databaseProxy);
  }
  // Notifies the recorded handlers, leaves the database proxy's temporary-table list and
  // closes the cursor (a failure is logged, never raised).
  void BeforeDestruction() override;
  ~TkrSqlTableProxy() override;

  // ---- Virtual operations, in slot order ----

  // Indices of the table plus the borrowed ones.
  virtual int32_t IndexCount();
  virtual TkrServerBaseCursor* GetCursor() const { return cursor_; }
  // Lets a table look at the query that reads it; system tables use it.
  virtual void InspectQuery(TkrSqlNode* /*query*/) {}
  // Drops a same-named index only once the new one is certain; false (nothing changed)
  // when the key does not fit a page or the cursor refuses the index.
  virtual bool AddIndex(const std::string& name, const rtl::TStringList& columns,
                        uint8_t duplicates, bool primaryKey, bool ignoreCase);
  // Positions on the first record of the active index and range and reads it.
  virtual bool First();
  virtual int64_t GetRefNr();
  // Position of the named table index (ignoring case), -1 when absent.
  virtual int32_t IndexNumber(const std::string& name);
  virtual void GetIndexInfo(const std::string& name, uint8_t& kind, std::string& constraintName,
                            TkrSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                            bool& filtered);
  // Reads the record with that reference number into the record buffer; engine code.
  virtual int32_t GetRecordByRefNr(uint8_t lockType, int64_t refNr);
  virtual uint32_t RecordCount();
  // The keys of the active index inside the range set on it (the records without index).
  uint32_t RangeKeyCount();
  // Key fields of the active index when its key is composite, else 0.
  virtual int32_t SegmentCount();
  // Names of the indices led by field that pass the tests; answers their count.
  virtual int32_t IndicesOnField(TkrSqlFieldProxy* field, bool needIgnoreCase, bool wantNulls,
                                 bool avoidCaseSensitiveLocale, TkrSqlStringArray& names);
  // Calls callback for each record of the active index and range (the borrowed index's,
  // when one is active).
  virtual void ForEachRecord(void* data, bool backward, bool keepBuffer,
                             TkrSqlRecordCallback callback, void* callbackObject);
  // Reads the next record; false at the end.
  virtual bool Next();
  virtual void SetAllNull();
  virtual void SetActiveIndex(const std::string& name);
  // Engine code (0; failures raise).
  virtual int32_t SetRange(const TkrSqlVariantArray& low, const TkrSqlVariantArray& high,
                           int32_t lowCount, int32_t highCount, bool lowInclusive,
                           bool highInclusive, int32_t partialLength);
  virtual void IndexName(int32_t number, std::string& name);
  // Whom the cursor asks when it must be given up.
  virtual void SetCloseNotify(TkrCursorCloseRequestEvent handler);
  // Records a handler called at destruction; answers its position.
  virtual int32_t AddNotification(TkrSqlTableProxyNotify handler);
  // Forgets every recorded handler equal to handler (same object and same routine).
  virtual void RemoveNotifications(TkrSqlTableProxyNotify handler);

  // ---- Fields ----

  int32_t FieldCount() const { return fields_->Count(); }
  // ERangeError "Field Index out of range (i)" for a bad position.
  TkrSqlFieldProxy* FieldByIndex(int32_t i) const;
  TkrSqlFieldProxy* GetField(int32_t i) const { return fields_->GetField(i); }
  // Null when absent.
  TkrSqlFieldProxy* FieldByName(std::string_view name) const { return fields_->FieldByName(name); }
  // Raises "No visible fields in table" when every field is hidden.
  TkrSqlFieldProxy* FirstVisibleField() const;
  int32_t VisibleFieldCount() const;
  // A new definition list describing the fields.
  std::unique_ptr<TkrSqlFieldDefList> GetFieldDefs() const;

  // ---- Positioning ----

  // Through the table's record engine when the cursor is a table cursor; engine code.
  int32_t GotoRefNr(int64_t refNr);
  void MarkRecordPresent() { noCurrentRecord_ = false; }
  bool IsAtEnd();
  bool NoCurrentRecord() const { return noCurrentRecord_; }
  void IterateRefNrs(void* target, TkrSqlRefNrCallback callback, void* data);

  // ---- Record buffer ----

  // Zero-filled with every null flag set.
  void InitRecord();
  // The cursor's insert defaults, when it has a default-value handler.
  void ApplyDefaults();
  // Installs a buffer of the record length and answers the previous one. The proxy keeps
  // the buffer it made: whoever exchanges it out puts it back before the proxy goes.
  uint8_t* ExchangeRecordBuffer(uint8_t* newBuffer);
  uint8_t* RecordBuffer() const { return record_; }
  int32_t RecordLength() const { return recordLength_; }

  // ---- Writes ----

  // Buffered in bulk mode (answering 0); else stored with defaults, auto-increment values
  // and validations. A failure raises unless returnCode.
  int32_t InsertRecord(bool returnCode = false);
  // Auto-increment values and validations, no defaults; never raises.
  int32_t InsertRecordNoDefaults();
  int32_t ModifyRecord();
  int32_t DeleteRecord();
  void EmptyTable();
  // The table holds rows rows now and only this proxy writes it: while no block of the cache
  // changes, EmptyTable deletes that many without looking for more.
  void NoteRowCount(uint32_t rows);
  // After a refill's transaction level is committed: notes the rows the refill stored (when
  // only its batches wrote the table) with the block change stamp. FilledRowCount answers
  // that count while the stamp holds (no write anywhere since), else RecordCount.
  void NoteFilledRows();
  uint32_t FilledRowCount();

  // ---- Bulk insertion ----

  // Buffers up to 256 records per batch insert; tables with BLOB fields insert record by
  // record.
  void BeginBulkInsert();
  // EmptyTable, then BeginBulkInsert. A table known to hold one row (NoteRowCount) keeps it
  // until the first batch: a batch of one row takes its place, any other batch (or none at
  // the end) deletes it first. The same rows result; the fill runs in one transaction level
  // with the emptying, so a failure takes back both.
  void BeginRefill();
  // Stores what is still buffered unless failed.
  void EndBulkInsert(bool failed);
  bool InBulkInsert() const { return bulkInsert_; }

  // ---- Lifetime ----

  void CloseCursor();
  // A private proxy over a clone of the cursor.
  TkrSqlTableProxy* CloneFor(TkrSqlNode* owner);
  // Swaps cursors with other, keeps other's active index and frees other.
  void TakeOverCursor(TkrSqlTableProxy* other);
  void SetAlias(std::string_view name) { alias_ = name; }
  // Makes the proxy a live result over its cursor (krsqlLiveMapping.cpp): a mapping cursor
  // shows the columns (base fields and computed expressions, the active index's key fields
  // hidden when not listed) and writes the base fields back; a non-empty filter text becomes
  // the cursor's SQL filter (a failure raises EkrSqlDatabaseProxyException with its code).
  // The mapping cursor is then the one to hand out (MappingCursor) and owns the cursor.
  void MapLiveColumns(TkrSqlContext& context, const std::u16string& filterText,
                      const std::vector<TkrSqlLiveColumn>& columns);

  // ---- Options ----

  // The session's option NONSTRICTASSIGNMENT is "1".
  bool NonStrictAssignment();

  // ---- Indices (krsqlTableIndices.cpp) ----

  bool IndexExists(const std::string& name);
  // Prefix followed by the first number whose name no index has.
  void UniqueIndexName(const std::string& prefix, std::string& name);
  TkrIndexDescriptor* IndexDescriptorByName(const std::string& name);
  void DefaultIndexName(std::string& name);
  bool HasPrimaryKey();
  int32_t ActiveIndexNumber();
  bool IsTokenIndexActive();
  void IndexNameOfConstraint(std::string& name, const std::string& constraintName,
                             bool nilWhenMissing);
  bool DescribeColumnIndex(const std::string& column, std::string& text);
  void FindIndexForColumns(std::string& name, const std::vector<TkrSqlFieldProxy*>& fields,
                           bool needIgnoreCase, bool wantNulls, bool avoidCaseSensitiveLocale,
                           int32_t& reserved, bool needCaseSensitive);
  bool HasIndexWithin(const rtl::TStringList& columns, bool allowNullTolerant);
  bool HasIndexStartingWith(const rtl::TStringList& columns, int32_t depth);
  void CheckUniqueColumnsFree(const TkrSqlIndexSegmentInfoArray& segments);
  int32_t CancelRange();
  void SetRangeToValue(const rtl::Variant& value);
  void AddIndexOnSegments(const std::string& name, uint8_t duplicates, bool primaryKey,
                          const std::vector<TkrIndexFieldDef*>& segments,
                          const std::string& constraintName);
  bool AddIndexDescriptor(TkrIndexDescriptor* indexDescriptor);
  // Orders the table as the builder's index does: by that index on a private table when it
  // can be added, else by sorting the records in place. An engine error code.
  int32_t AddBuiltIndex(TkrSqlContext* context, TkrSqlIndexBuilder builder, void* builderOwner,
                        void* extra, TkrSqlNode* query, bool caseSensitive, bool allowLargeObjects);
  void DropIndex(const std::string& name);
  // Whether the key leaves room for a B*-tree page of the table's block size.
  bool KeyFitsPage(TkrIndexDescriptor* indexDescriptor);
  // A borrowed index on columns: false when none is needed or possible.
  bool AddExtraIndex(const std::string& name, const rtl::TStringList& columns);

  // ---- Definition changes (krsqlTableRestructure.cpp) ----
  // Each changes a copy of the table's dictionary and has the server database restructure
  // the table to it, every record moved by a table mapper that pairs the fields by name. The
  // proxy gives up its cursor before the restructure (whether it succeeds or not): the caller
  // opens the table again to go on working with it. A column that the table does not have
  // raises "Column %s not found in table" before anything changes. Those answering an int32_t
  // answer the engine code of the restructure (0 when all went well).

  // A CHECK constraint; an empty name becomes "$SQL$DEFAULTCHECK" and the first number no
  // check of the table has. A failed restructure raises EkrSqlTableProxyException.
  void AddCheckConstraint(const std::string& name, const std::string& expression);
  // Removes the record-level check of that name (no case); false, and nothing restructured,
  // when there is none.
  bool DropCheckConstraint(const std::string& name);
  // Appends a field as the definition describes it (its locale is copied when given), with
  // the CHECK constraint of checkCondition when that is not empty (named as by
  // AddCheckConstraint) in the same restructure.
  int32_t AddColumn(const TkrSqlFieldDef& definition, const std::string& checkName = "",
                    const std::string& checkCondition = "");
  int32_t DropColumn(const std::string& name);
  // The field keeps its values under its new name.
  int32_t RenameColumn(const std::string& oldName, const std::string& newName);
  // A new type and size; the field's own locale is replaced by a copy of locale (or dropped).
  int32_t AlterColumnType(const std::string& name, TkrFieldType type,
                          const TkrLocaleDescriptor* locale, int32_t units, int32_t decimals);
  // 0 and nothing restructured when the field has no default.
  int32_t DropColumnDefault(const std::string& name);
  // 0 and nothing restructured when the flag already has that value.
  int32_t SetColumnRequired(const std::string& name, bool required);
  int32_t SetColumnDefault(const std::string& name, const rtl::Variant& value);
  // A computed default by kind: 2 empty, 3 current date, 4 current time, 5 current
  // timestamp, 6 new GUID, 7 current user.
  int32_t SetColumnSpecialDefault(const std::string& name, uint8_t kind);
  int32_t SetColumnDescription(const std::string& name, const std::string& text);
  // The description of the table's first file.
  int32_t SetTableDescription(const std::string& text);
  // The restructure protocol (krsqlTableRestructure.cpp): change applies the change to the
  // copy of the dictionary; the mapper is filled by name before it, or after it when
  // mapAfterChange, and more adds what pairing by name cannot know. The engine code.
  int32_t Restructure(const std::function<void(TkrDataDictionary& copy)>& change,
                      bool mapAfterChange = false,
                      const std::function<void(TkrTableMapperDescriptor& mapper)>& more = {});
  // For each name the first field of that name that is not required yet becomes required;
  // nothing is restructured when none changes. A failure raises
  // EkrSqlDatabaseProxyException.
  void SetColumnsRequired(const std::vector<std::string>& names);
  // Makes the named index the default index; a name no index has raises "Index %s not
  // found" (never silently the first index).
  void SetDefaultIndex(const std::string& name);

  // ---- Copies for query results (krsqlTableCopies.cpp) ----
  // Each makes an unindexed private temporary table from the field definitions (unless said
  // otherwise), fills it inside one transaction (rolled back and raised again on a failure)
  // and hands it to the caller, also when it stays empty.

  // Rows without duplicates: ordered on every column first unless alreadyOrdered, then each
  // row that differs from its predecessor (two Nulls are equal here) is copied.
  TkrSqlTableProxy* CopyDistinct(TkrSqlContext* context, TkrSqlNode* owner, bool alreadyOrdered,
                                 bool allowLargeObjects, bool copyBlobsByValue, bool caseSensitive);
  // At most count rows of the current order after skipping start rows; nothing for count <= 0.
  TkrSqlTableProxy* CopyTop(TkrSqlNode* owner, int64_t count, int64_t start, bool copyBlobsByValue);
  // Every row, field i named names[i] while there are names; owned by this proxy's owner.
  TkrSqlTableProxy* CopyRenamed(const TkrSqlStringArray& names);
  // Every row, in a table indexed ("#SORTINDEX", active) on its first 64 orderable fields; a
  // failed copy raises EkrSqlTableProxyException with its code.
  TkrSqlTableProxy* CreateSortedCopy(TkrSqlNode* owner);
  // Whether two rows are equal in every column, none of them Null.
  bool HasDuplicates(TkrSqlContext* context, bool caseSensitive);
  // A new table destName (a "#" name: a temporary table) of the database aliased destAlias,
  // with this table's definition: field i named (*names)[i] when names are given, every
  // description cleared; with strip no indices and no referential constraints (a base table
  // gets the sequential access index). With copyRecords every record is copied, each BLOB into
  // a new one. The table is built under a work name and replaces a table destName only once it
  // is complete: a failure leaves an existing destName as it was and no new table behind.
  void CopyTableTo(const std::string& destAlias, const std::string& destName, bool copyRecords,
                   const TkrSqlStringArray* names, bool strip);

  // ---- Definition changes (krsqlForeignKeys.cpp) ----
  // Each restructures the table; the proxy has no cursor afterwards.

  // The foreign key on this (detail) table: its reference, its detail index (the first free
  // number) and, for a self-reference, the master side in the same dictionary; otherwise the
  // master side goes to the referenced table first and is taken off again when the
  // restructure of this table fails.
  void AddForeignKey(const TkrSqlForeignKeyConstraint& constraint, TkrSqlTableProxy* masterProxy);
  // The master side of a foreign key of detailTable on this table.
  void AddMasterReference(const std::string& detailTable, const std::string& detailIndex,
                          int32_t deleteRule, int32_t updateRule,
                          const std::vector<std::string>& columns);
  // Takes off the first reference to refTable that matches: with targetIndex, the one through
  // that index of refTable (a master side); with detailIndex, the one whose sources are that
  // index's key fields (a detail side), and the index goes too. False when none matched
  // (nothing is restructured then).
  bool DropReferentialConstraint(const std::string& refTable, const std::string& targetIndex,
                                 const std::string& detailIndex);
  // Whether this table has a foreign key on table.
  bool ReferencesTable(const std::string& table);
  // Whether a foreign key of some table of the database uses the named index of this table;
  // table names it. "Index descriptor for index "%s" not found" for an unknown index.
  bool FindIndexUser(const std::string& indexName, std::string& table);

  // ---- State ----

  const std::string& TableName() const { return tableName_; }
  const std::string& Alias() const { return alias_; }
  const std::string& ActiveIndexName() const { return activeIndex_; }
  TkrSqlDatabaseProxy* DatabaseProxy() const { return databaseProxy_; }
  TkrServerTableCursor* TableCursor() const;
  TkrSqlNode* Owner() const { return owner_; }
  void SetOwner(TkrSqlNode* owner) { owner_ = owner; }
  bool IsPrivate() const { return private_; }
  void SetPrivate(bool v) { private_ = v; }
  bool KeepCursor() const { return keepCursor_; }
  void SetKeepCursor(bool v) { keepCursor_ = v; }
  bool IsSystemTable() const { return systemTable_; }
  void SetSystemTable(bool v) { systemTable_ = v; }
  TkrServerBaseCursor* MappingCursor() const { return mappingCursor_; }
  TkrSqlTableProxy* AlternateProxy() const { return alternate_; }
  const std::string& Description() const { return description_; }
  void SetDescription(std::string_view v) { description_ = v; }
  TkrSQLFieldList* Fields() const { return fields_.get(); }
  // Batch inserts made by bulk insertion so far, and the records each stored.
  const std::vector<int32_t>& BulkBatches() const { return bulkBatches_; }

 protected:
  // A proxy without a cursor of its own (the system tables): no record buffer, no fields
  // until the class adds its own.
  TkrSqlTableProxy(TkrSqlNode* owner, std::string_view tableName,
                   TkrSqlDatabaseProxy* databaseProxy);
  // The record engine from a table cursor (the transaction is the cursor's at each read).
  void TakeRecordEngine();
  // Stores the buffered records with one batch insert.
  void FlushBulk();
  bool HasBlobField() const;
  void ForgetRowCounts();
  void DeleteKeptRow();

  TkrServerBaseCursor* cursor_ = nullptr;
  TkrBaseRecordEngine* recordEngine_ = nullptr;
  std::string tableName_;
  std::string alias_;
  std::vector<uint8_t> lowKey_;
  std::vector<uint8_t> highKey_;
  std::unique_ptr<uint8_t[]> ownRecord_;
  uint8_t* record_ = nullptr;  // ownRecord_ unless exchanged
  TkrSqlDatabaseProxy* databaseProxy_ = nullptr;
  std::string activeIndex_ = krSqlUnknownIndexName;
  bool private_ = false;
  bool keepCursor_ = false;
  int32_t recordLength_ = 0;
  bool noCurrentRecord_ = false;
  TkrSqlNode* owner_ = nullptr;
  TkrServerBaseCursor* mappingCursor_ = nullptr;
  bool systemTable_ = false;
  bool bulkInsert_ = false;
  // NoteRowCount's count and the block change stamp it holds at (0: none).
  uint32_t notedRows_ = 0;
  uint64_t notedStamp_ = 0;
  // The row a refill has yet to replace or delete (BeginRefill).
  int64_t replaceRef_ = 0;
  // The rows a refill stored so far (-1: not known); NoteFilledRows' count and stamp.
  int64_t fillRows_ = -1;
  uint32_t filledRows_ = 0;
  uint64_t filledStamp_ = 0;
  int32_t bulkCount_ = 0;
  std::unique_ptr<TkrMemoryStream> bulkStream_;
  // Borrowed indices: name, auxiliary proxy (owned).
  struct TBorrowedIndex {
    std::string Name;
    rtl::Owned<TkrSqlTableProxy> Proxy;
  };
  std::vector<TBorrowedIndex> borrowed_;
  TkrSqlTableProxy* alternate_ = nullptr;
  int64_t refNrOverride_ = 0;
  std::vector<TkrSqlTableProxyNotify> notifications_;
  std::string nonStrictAssignment_;
  std::unique_ptr<TkrSQLFieldList> fields_;
  std::string description_;
  std::vector<int32_t> bulkBatches_;
};

}  // namespace kr
