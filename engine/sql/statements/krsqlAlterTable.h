// ALTER TABLE: one change of an existing table per statement. The statement opens the table
// for exclusive use and hands the change to the table proxy, which restructures the table to
// a changed copy of its dictionary (krsqlTableRestructure.cpp); the values of the columns the
// change leaves alone come through unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

class TkrSqlTableProxy;

class TkrSqlALTER : public TkrSqlDDLRootNode {
  KR_SQL_NODE_CLASS(TkrSqlALTER, TkrSqlDDLRootNode)
 public:
  using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
  bool ClosesPrecedingStatements() override { return true; }
};

// The action of ALTER TABLE.
enum TkrSqlAlterKind : uint8_t {
  akAddColumn = 0,       // ADD [COLUMN] column definition
  akAlterColumn = 1,     // ALTER [COLUMN] c SET/DROP DEFAULT, NOT NULL, CAST, RENAME
  akDropColumn = 2,      // DROP [COLUMN [IF EXISTS]] c
  akAddConstraint = 3,   // ADD table constraint
  akDropConstraint = 4,  // DROP CONSTRAINT [IF EXISTS] name
  akColumnDescription = 5,
  akTableDescription = 6,
  akRenameTable = 7,  // RENAME [TO] name IGNORE | RESTRICT
};

// The loss action of RENAME and CAST: whether dependencies are checked first.
enum : int32_t { kSqlLossNone = 0, kSqlLossIgnore = 1, kSqlLossRestrict = 2 };

class TkrSqlALTERTABLE : public TkrSqlALTER {
  KR_SQL_NODE_CLASS(TkrSqlALTERTABLE, TkrSqlALTER)
 public:
  using TkrSqlALTER::TkrSqlALTER;
  ~TkrSqlALTERTABLE() override;

  uint8_t Kind = akAddColumn;
  bool IfExists = false;
  bool AddNotNull = false;
  bool DropNotNull = false;
  bool DropDefault = false;
  uint8_t DefaultKind = 0;  // of SET DEFAULT, as a column definition's
  std::u16string ColumnDescription;
  std::u16string TableDescription;
  TkrSqlName TableName;
  TkrSqlName DatabaseName;
  TkrSqlName ConstraintName;  // the constraint to drop
  TkrSqlName ReservedName;
  TkrSqlName NewName;  // the new column or table name
  int32_t Mode = kSqlLossNone;
  bool IsCast = false;
  bool IsRename = false;
  TkrFieldType CastDataType = krtBoolean;
  int32_t CastSize = 0;
  int32_t CastDecimals = 0;
  int32_t CastCodePage = 0;  // looked up from CastCharacterSetName on first read
  int32_t CastLocaleId = 0;  // looked up from CastCollationName on first read
  TkrSqlName CastCollationName;
  TkrSqlName CastCharacterSetName;

  // The column acted on (kinds 1, 2 and 5).
  TkrSqlColumn* Column() const { return column_.get(); }
  void SetColumn(TkrSqlNodePtr column);
  std::string ColumnName() const { return column_ ? column_->Name() : std::string(); }
  TkrSqlLiteral* DefaultLiteral() const { return defaultLiteral_.get(); }
  void SetDefaultLiteral(TkrSqlNodePtr literal);
  // The column definition to add (kind 0).
  TkrSqlTableElement* Element() const { return element_.get(); }
  void SetElement(TkrSqlNodePtr element);
  // The table constraint to add (kind 3).
  TkrSqlTableConstraint* Constraint() const { return constraint_.get(); }
  void SetConstraint(TkrSqlNodePtr constraint);
  TkrSqlCompareFlags* CastCompareFlags() const { return castCompareFlags_.get(); }
  void SetCastCompareFlags(TkrSqlNodePtr flags);

  // "Invalid character set:%s" and "Invalid collation name:%s" for names that name nothing.
  int32_t GetCastCodePage();
  int32_t GetCastLocaleId();

  // Copies carry every field, the database, the loss action and the CAST and RENAME parts
  // included; Equals compares what copies carry.
  void Assign(const TkrSqlNode& source) override;
  // 2: the loss action and the RENAME and CAST parts.
  int32_t StreamVersion() const override { return 2; }
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  void ClearParts();
  void AddColumnAction(TkrSqlContext& context, TkrSqlDatabaseProxy& target,
                       rtl::Owned<TkrSqlTableProxy>& table);
  void AlterColumnAction(TkrSqlContext& context, TkrSqlDatabaseProxy& target,
                         TkrSqlTableProxy& table);
  void DropColumnAction(TkrSqlDatabaseProxy& target, TkrSqlTableProxy& table);
  void AddConstraintAction(TkrSqlDatabaseProxy& target, rtl::Owned<TkrSqlTableProxy>& table);
  void DropConstraintAction(TkrSqlDatabaseProxy& target, rtl::Owned<TkrSqlTableProxy>& table);
  int32_t RenameTableAction(TkrSqlDatabaseProxy& target, rtl::Owned<TkrSqlTableProxy>& table);
  // Raises the message of the first object that depends on the column (what: "renamed",
  // "recast" or "dropped").
  void CheckColumnDependencies(TkrSqlDatabaseProxy& target, TkrSqlTableProxy& table,
                               const char* what);
  rtl::Owned<TkrSqlTableProxy> OpenAgain(TkrSqlDatabaseProxy& target);

  rtl::Owned<TkrSqlColumn> column_;
  rtl::Owned<TkrSqlLiteral> defaultLiteral_;
  rtl::Owned<TkrSqlTableElement> element_;
  rtl::Owned<TkrSqlTableConstraint> constraint_;
  rtl::Owned<TkrSqlCompareFlags> castCompareFlags_;
};

// The one road by which ALTER TABLE adds or drops a foreign key; table (this table's proxy)
// is freed first, as both sides are opened exclusively.
//   constraint: the FOREIGN KEY table constraint to add, or null to drop the constraint whose
//   index is indexName (a "$SQL$FOREIGNKEY$DETAIL$INDEX#" name) from the table.
void krSqlAlterForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                          rtl::Owned<TkrSqlTableProxy>& table, const std::string& tableName,
                          const TkrSqlTableConstraint* constraint, const std::string& indexName);

// Asks the target's routine dictionary, under its lock, whether a stored trigger, function,
// procedure or view (in that order) refers to the table, view or routine Name; the first that
// does raises head + "the trigger \"x\"" (or "the user-defined function", "the stored
// procedure", "the view"). Nothing is asked without a dictionary.
void krSqlCheckNoStoredReference(TkrSqlDatabaseProxy& target, const std::string& name,
                                 const std::string& head);

}  // namespace kr
