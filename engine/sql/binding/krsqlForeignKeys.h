// Foreign keys of SQL tables. A foreign key is stored on both tables, in their "RefIntegrity"
// descriptors: the referencing (detail) table holds a reference to the referenced (master)
// table through the master's unique key, which requires the master row; it also gets an index
// "$SQL$FOREIGNKEY$DETAIL$INDEX#n$<master>" over its referencing columns. The master holds a
// reference to the detail table through that index, carrying the update and delete rules. The
// server's referential-integrity engines enforce both.
//
// The proxy operations (TkrSqlDatabaseProxy::ResolveForeignKey, AddReference,
// FindTableReferencingTable; TkrSqlTableProxy::AddForeignKey, AddMasterReference,
// DropReferentialConstraint, ReferencesTable, FindIndexUser, SetColumnsRequired) live in
// krsqlForeignKeys.cpp; the helpers they share are declared here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrCompKeyDescriptor;
class TkrDataDictionary;
class TkrFieldsDescriptor;
class TkrKeyFieldDescriptor;
class TkrServerDataDict;
class TkrSqlFieldDefList;
class TkrSqlTableProxy;

// The prefix of the detail indices of foreign keys.
inline constexpr std::string_view krSqlForeignKeyIndexPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";

// Referential rules: 0 cascade, 1 restrict (block), 2 set Null, 3 set default; any other value
// adds no action.
// One FOREIGN KEY clause on its way from a statement to the table definition.
class TkrSqlForeignKeyConstraint {
 public:
  std::string Name;
  std::string ReferencedTable;
  // The referenced table's unique key matching the columns (set by ResolveForeignKey).
  std::string ReferencedIndex;
  int32_t UpdateRule = 1;
  int32_t DeleteRule = 1;

  void AddColumn(int32_t fieldNumber, TkrFieldType type) {
    columns_.push_back(fieldNumber);
    types_.push_back(type);
  }
  void AddReferencedColumn(std::string_view name) { referenced_.emplace_back(name); }
  int32_t Column(int32_t i) const { return columns_[static_cast<size_t>(i)]; }
  TkrFieldType ColumnType(int32_t i) const { return types_[static_cast<size_t>(i)]; }
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  const std::vector<std::string>& ReferencedColumns() const { return referenced_; }

 private:
  std::vector<int32_t> columns_;
  std::vector<TkrFieldType> types_;
  std::vector<std::string> referenced_;
};

// The description of the indices SQL makes for keys.
inline constexpr const char* krSqlGeneratedKeyDescription = "SQL generated key";

// Appends the field to a key SQL makes (Nulls first); a large-object field raises
// EkrSqlTableProxyException "Columns of large object type are not allowed in contexts where
// ordering is required: <name>.".
TkrKeyFieldDescriptor* krSqlAddGeneratedKeyField(TkrCompKeyDescriptor& key,
                                                 const TkrFieldsDescriptor& fields,
                                                 int32_t fieldNumber, bool ascending);

class TkrReferenceDescriptor;
// The table a reference of the dictionary of table self leads to ("" when it cannot tell).
std::string krSqlReferenceTarget(const TkrReferenceDescriptor* reference, const std::string& self);

// "$SQL$FOREIGNKEY$DETAIL$INDEX#" + number + "$" + referenced table.
std::string krSqlForeignKeyIndexName(int32_t number, std::string_view referencedTable);

// Into the detail table's dictionary: the reference to the master (target chosen from the two
// names, the master's key index, one source per referencing column, the master row required)
// and the detail index over the referencing columns, whose constraint name is the
// constraint's name or else the index name ("Duplicate constraint name:%s" when that name is
// in use). Large-object columns are refused as key columns.
void krSqlAddForeignKeyDetail(TkrDataDictionary& dictionary, const std::string& tableName,
                              const TkrSqlForeignKeyConstraint& constraint,
                              const std::string& indexName);

// Into the master table's dictionary: the reference to the detail table through its detail
// index, one source per master column ("Invalid master column (%s) in REFERENCES clause" for a
// name the master lacks) and the update and delete actions of the rules.
void krSqlAddMasterReferenceTo(TkrDataDictionary& dictionary, const std::string& masterName,
                               const std::string& detailTable, const std::string& detailIndex,
                               int32_t deleteRule, int32_t updateRule,
                               const std::vector<std::string>& columns);

// Restructures the table to a copy of its dictionary changed by change: the proxy gives up its
// cursor first (also when the change raises, nothing is restructured then). A failed
// restructure raises EkrSqlTableProxyException with its code.
void krSqlRestructureTable(TkrSqlTableProxy& table,
                           const std::function<void(TkrDataDictionary&)>& change);

}  // namespace kr
