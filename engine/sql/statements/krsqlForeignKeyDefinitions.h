// FOREIGN KEY clauses of the data-definition statements: those of CREATE TABLE resolved against
// their referenced tables (a self-reference added once the table exists), a foreign key added
// to or dropped from an existing table (ALTER TABLE ... ADD CONSTRAINT ... FOREIGN KEY and DROP
// CONSTRAINT call krSqlAddForeignKey and krSqlDropForeignKey), and the foreign-key part of DROP
// TABLE: the refusal while another table refers to the table and the removal of the master
// sides of its own foreign keys, undone when the table cannot be dropped after all.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/binding/krsqlForeignKeys.h"

namespace kr {

class TkrSqlCREATETABLE;
class TkrSqlDatabaseProxy;
class TkrSqlFieldDefList;
class TkrSqlNode;
class TkrSqlTableConstraint;
class TkrSqlTableElement;
class TkrServerDataDict;

// One FOREIGN KEY clause as written.
struct TkrSqlForeignKeyClause {
  std::string Name;
  std::string ReferencedTable;
  std::vector<std::string> Columns;
  std::vector<std::string> ReferencedColumns;  // none: the referenced table's primary key
  uint8_t OnUpdate = 1;
  uint8_t OnDelete = 1;
};

// The REFERENCES clause of a column definition of the table (IsForeignKey set).
TkrSqlForeignKeyClause krSqlForeignKeyClauseOf(const TkrSqlTableElement& column,
                                               const std::string& tableName);
// The REFERENCES of the column definitions in order, then the FOREIGN KEY table constraints.
std::vector<TkrSqlForeignKeyClause> krSqlForeignKeyClauses(const TkrSqlCREATETABLE& statement);

// CREATE TABLE's foreign keys: every clause that refers to another table resolved into
// keys (columns found among fields, "Unknown constraint column:"%s"" otherwise); the
// self-references are left in selfReferences for krSqlAddSelfReferences.
void krSqlResolveForeignKeys(TkrSqlDatabaseProxy& target, const std::string& tableName,
                             const std::vector<TkrSqlForeignKeyClause>& clauses,
                             const TkrSqlFieldDefList& fields,
                             std::vector<TkrSqlForeignKeyConstraint>& keys,
                             std::vector<TkrSqlForeignKeyClause>& selfReferences);

// Adds the self-references to the table just created; when one fails the table is dropped
// again and the failure passes on.
void krSqlAddSelfReferences(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                            const std::string& tableName,
                            const std::vector<TkrSqlForeignKeyClause>& selfReferences);

// ALTER TABLE ADD CONSTRAINT ... FOREIGN KEY (and ADD of a column with REFERENCES, through
// krSqlForeignKeyClauseOf once the column exists): the foreign key added to the existing table
// (opened exclusively), its detail side on the table and its master side on the referenced
// table (the same table for a self-reference). Nothing stays changed when it fails.
void krSqlAddForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                        const std::string& tableName, const TkrSqlForeignKeyClause& clause);
void krSqlAddForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                        const std::string& tableName, const TkrSqlTableConstraint& constraint);
// ALTER TABLE: drops the foreign key whose constraint name (or detail index name) is
// constraintName, from both tables; false when the table has no such foreign key.
bool krSqlDropForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                         const std::string& tableName, const std::string& constraintName);

// DROP TABLE: raises "The table "%s" cannot be dropped. It is referred to from the table "%s""
// when another table has a foreign key on the table.
void krSqlCheckNotReferenced(TkrSqlDatabaseProxy& target, const std::string& tableName);

// DROP TABLE: the master sides of the table's foreign keys, taken off the referenced tables
// (all opened exclusively before anything changes) while the table is dropped. Restore puts
// them back when the drop fails.
class TkrSqlForeignKeyTeardown {
 public:
  TkrSqlForeignKeyTeardown(TkrSqlDatabaseProxy& target, std::string tableName);
  ~TkrSqlForeignKeyTeardown();
  // The detail indices of the table, read from its open proxy.
  void Collect(const std::vector<std::string>& indexNames);
  // Takes every master side off; a failure restores those taken and passes on.
  void Run();
  // Puts back what Run took (failures here are not reported: the first one is).
  void Restore() noexcept;

 private:
  TkrSqlDatabaseProxy& target_;
  std::string tableName_;
  std::vector<std::pair<std::string, std::string>> links_;  // master table, detail index
  // The masters changed, each with its dictionary as it was before.
  std::vector<std::pair<std::string, rtl::Owned<TkrServerDataDict>>> saved_;
};

}  // namespace kr
