// The system tables: a table name of one leading "#" that names one of the rows of
// krSqlMetaTables() opens a read-only table whose rows are made on demand from the data
// dictionaries of the database's tables, the stored-routine dictionary and the engine's lists
// of locales and code pages.
//
// A system table has no cursor of its own. Its rows are walked with First/Next and its
// columns compute their values from the walk's current position. When the query engine needs
// a cursor (a whole walk with ForEachRecord, or indices), the table copies its rows once into
// an in-memory table, and from then on values, counts, reference numbers and indices come from
// that copy. A query that restricts TABLE_NAME to one constant walks only that table's
// dictionary and makes no copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrDataDictionary;
class TkrSqlContext;
class TkrSqlDicTable;

// One column of a system table.
struct TkrSqlDicColumn {
  const char* Name;
  TkrFieldType Type;
  int32_t Units;
};

class TkrSqlDicField : public TkrSqlFieldProxy {
  RTL_CLASS(TkrSqlDicField, TkrSqlFieldProxy)
 public:
  TkrSqlDicField(TkrSqlDicTable* ownerTable, std::string_view name, int32_t units,
                 TkrFieldType type, int32_t valueIndex);

  void GetName(std::string& name) const override { name = name_; }
  void GetDescription(std::string& text) const override { text.clear(); }
  bool IsNull() const override { return false; }
  int32_t GetUnits() const override { return units_; }
  // The bytes the column takes once copied (its units for text, the type's size else).
  int32_t GetLength() const override;
  int32_t GetSizeInfo() const override;
  int32_t GetDecimals() const override { return 0; }
  // From the copy's current record once the owner is filled, else computed.
  void GetValue(const IkrSqlGroupKey* group, rtl::Variant& value) override;
  // A computed column has no null flag to set.
  void SetNull() override {}
  // The value of the owner's current row; Null while the owner has no current row.
  virtual void ComputeValue(rtl::Variant& value);

  int32_t ValueIndex() const { return valueIndex_; }

 private:
  TkrSqlDicTable* ownerTable_;
  std::string name_;
  int32_t valueIndex_;
};

class TkrSqlDicTable : public TkrSqlTableProxy {
  RTL_CLASS(TkrSqlDicTable, TkrSqlTableProxy)
 public:
  // Owner must not be null: it is the statement that opens the table (and owns the copy).
  TkrSqlDicTable(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name);
  void BeforeDestruction() override;
  ~TkrSqlDicTable() override;

  int32_t IndexCount() override;
  TkrServerBaseCursor* GetCursor() const override;
  void InspectQuery(TkrSqlNode* query) override;
  bool AddIndex(const std::string& name, const rtl::TStringList& columns, uint8_t duplicates,
                bool primaryKey, bool ignoreCase) override;
  bool First() override;
  int64_t GetRefNr() override;
  int32_t IndexNumber(const std::string& name) override;
  void GetIndexInfo(const std::string& name, uint8_t& kind, std::string& constraintName,
                    TkrSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                    bool& filtered) override;
  int32_t GetRecordByRefNr(uint8_t lockType, int64_t refNr) override;
  uint32_t RecordCount() override;
  int32_t SegmentCount() override;
  int32_t IndicesOnField(TkrSqlFieldProxy* field, bool needIgnoreCase, bool wantNulls,
                         bool avoidCaseSensitiveLocale, TkrSqlStringArray& names) override;
  void ForEachRecord(void* data, bool backward, bool keepBuffer, TkrSqlRecordCallback callback,
                     void* callbackObject) override;
  bool Next() override;
  void SetAllNull() override;
  void SetActiveIndex(const std::string& name) override;
  int32_t SetRange(const TkrSqlVariantArray& low, const TkrSqlVariantArray& high, int32_t lowCount,
                   int32_t highCount, bool lowInclusive, bool highInclusive,
                   int32_t partialLength) override;
  void IndexName(int32_t number, std::string& name) override;
  void SetCloseNotify(TkrCursorCloseRequestEvent handler) override;

  // Picks up a TABLE_NAME restriction from the WHERE of the SELECT that reads the table:
  // each AND factor "TABLE_NAME = constant" (also UPPER(TABLE_NAME) or LOWER(TABLE_NAME)) of a
  // condition without OR. A constant that holds a parameter is passed over (its value changes
  // between runs).
  void InspectSelect(TkrSqlContext& context, TkrSqlNode* select);

  // Makes the in-memory copy (empty) when there is none.
  void Materialize();
  // Fills the copy once, inside a transaction: rolled back and raised again on a failure.
  void FillCopy();

  TkrSqlTableProxy* Copy() const { return copy_.get(); }
  bool Filled() const { return filled_; }
  int32_t RestrictionCount() const { return restrictionCount_; }
  const std::string& RestrictionText() const { return restrictionText_; }
  bool NoCurrentRow() const { return noCurrentRow_; }
  int64_t RowOrdinal() const { return rowOrdinal_; }

  // The column value of the current row (Null in the base class); never called while there
  // is no current row.
  virtual void ComputeColumn(int32_t column, rtl::Variant& value);

 protected:
  // Adds the columns in order, each with its position as value index.
  void AddColumns(std::span<const TkrSqlDicColumn> columns);
  // The walk of the class: positions on its first row or the next one; false at the end.
  virtual bool WalkFirst() = 0;
  virtual bool WalkNext() = 0;

  // ---- The table walk shared by the classes over the database's tables ----

  int32_t WalkCount() const { return walkList_.Count(); }
  const std::string& WalkName(int32_t position) const { return walkList_[position]; }
  // The dictionary of the walk list entry at the position; null when it cannot be read.
  TkrDataDictionary* DictionaryAt(int32_t position);
  TkrDataDictionary* CurrentDictionary() { return DictionaryAt(tablePosition_); }
  // The dictionary of any table of the database through the cache; null when unreadable.
  TkrDataDictionary* DictionaryNamed(const std::string& tableName);
  // The current table's position in the full list.
  int32_t CurrentTableIndex() const;
  const std::string& CurrentTableName() const { return walkList_[tablePosition_]; }
  // The server database's alias.
  std::string DatabaseAlias() const;
  // Narrows the walk list to the restriction (or widens it to the full list again).
  void ApplyTableNameRestriction();
  int32_t LongestWalkName() const;

  int32_t tablePosition_ = 0;

 private:
  void LoadTableNames();
  bool WalkFirstRow();
  bool WalkNextRow();

  rtl::TStringList walkList_;
  rtl::TStringList fullList_;
  int64_t rowOrdinal_ = 0;
  bool noCurrentRow_ = false;
  rtl::Owned<TkrSqlTableProxy> copy_;
  bool filled_ = false;
  int32_t cachedPosition_ = -1;
  TkrDataDictionary* cachedDictionary_ = nullptr;
  int32_t restrictionCount_ = 0;
  std::string restrictionText_;
  bool cacheBegun_ = false;
};

// The float text of a default value: 15 significant digits in exponent form without a "+",
// trailing zeros of the mantissa or a bare "." ("1.5E0", "1E2", "-2.5E-1").
std::string krSqlDicFloatText(double value);

// Lets a system table opened by a SELECT look at the SELECT's WHERE (nothing for other
// tables).
void krSqlInspectSystemTable(TkrSqlContext& context, TkrSqlTableProxy* table, TkrSqlNode* select);

void krsqlSystemTables_Initialize();
void krsqlSystemTables_Finalize();

}  // namespace kr
