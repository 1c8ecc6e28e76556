// Data definition: the common frame of the CREATE, DROP and ALTER statements, CREATE TABLE with
// its column definitions and table constraints, and DROP TABLE.
//
// CREATE TABLE checks the statement, turns it into field definitions, key definitions and
// check texts and hands them to the database proxy, which builds the data dictionary and
// creates the table (krsqlTableDefinitions.cpp). Checks are stored as "name@condition" with the
// condition's SQL text, which the check road parses back whenever a record is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlDatabaseProxy;
class TkrSqlFieldDefList;
class TkrSqlTableProxy;

// ---- Shared by the data-definition statements ----

// A copy holding the name's text (not its token).
TkrSqlName krSqlCopyName(const TkrSqlName& name);
// The lazy lookups of a locale and a code page by name: a value already set is kept, an
// empty name gives 0, and a name that names nothing raises failure followed by the name
// (and the token's position when withPosition), or "Invalid character set:%s".
int32_t krSqlLazyLocaleId(int32_t& locale, const TkrSqlName& name, bool withPosition,
                          std::string_view failure = "Invalid collation name:");
int32_t krSqlLazyCodePage(int32_t& codePage, const TkrSqlName& name);
// The condition's SQL text for a check; "The check condition \"%s\" is invalid" when the
// condition is not self-contained or names a column isField does not know.
std::string krSqlCheckConditionText(TkrSqlCondExp& condition,
                                    const std::function<bool(const std::string&)>& isField);
// The table opened for exclusive use; the unable-to-open message when that fails.
rtl::Owned<TkrSqlTableProxy> krSqlOpenExclusive(TkrSqlNode* owner, TkrSqlDatabaseProxy& database,
                                                const std::string& tableName);

// The base of every data-definition statement: no table or column referenced, nothing to
// prepare or simplify.
class TkrSqlDDLRootNode : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlDDLRootNode, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  bool IsDDL() override { return true; }
  void Prepare(int, TkrSqlContext&) override {}
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

  // Raises "DDL statements not allowed in ATOMIC blocks" when the nearest enclosing block
  // with its ATOMIC flag set holds the statement.
  void CheckNotInAtomicBlock();

 protected:
  // The database the statement runs on; a statement that was never bound raises.
  TkrSqlDatabaseProxy& BoundDatabase() const;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

class TkrSqlCREATE : public TkrSqlDDLRootNode {
  KR_SQL_NODE_CLASS(TkrSqlCREATE, TkrSqlDDLRootNode)
 public:
  using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
};

class TkrSqlDROP : public TkrSqlDDLRootNode {
  KR_SQL_NODE_CLASS(TkrSqlDROP, TkrSqlDDLRootNode)
 public:
  using TkrSqlDDLRootNode::TkrSqlDDLRootNode;
};

// Referential action codes of REFERENCES and FOREIGN KEY.
enum : uint8_t {
  kSqlRefCascade = 0,
  kSqlRefRestrict = 1,
  kSqlRefSetNull = 2,
  kSqlRefSetDefault = 3
};

// One column definition.
class TkrSqlTableElement : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlTableElement, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  ~TkrSqlTableElement() override;

  std::string ColumnName() const { return column_.Get(); }
  void SetColumnToken(const TToken* t) { column_.SetToken(t); }
  void SetColumnName(std::string_view v) { column_.Set(v); }

  TkrFieldType DataType = krtBoolean;
  int32_t Size = 0;
  int32_t Decimals = 0;  // scale; the Fixed flag of character types; FLOAT's precision
  bool Required = false;
  bool IsPrimaryKey = false;
  bool IsUnique = false;
  bool IsForeignKey = false;
  uint8_t DefaultKind = 0;
  int64_t AutoIncInitial = 1;
  int64_t AutoIncStep = 1;
  int32_t LocaleId = 0;  // LOCALE n; else looked up from the collation name
  int32_t CodePage = 0;  // CODEPAGE n; else looked up from the character set name
  uint8_t OnUpdate = kSqlRefRestrict;
  uint8_t OnDelete = kSqlRefRestrict;
  std::u16string Description;
  TkrSqlName CollationName;
  TkrSqlName CharacterSetName;
  TkrSqlName ReferencedTable;
  TkrSqlName ReferencedColumn;
  TkrSqlName PrimaryKeyName, UniqueName, CheckName, ForeignKeyName;

  TkrSqlLiteral* DefaultLiteral() const { return defaultLiteral_.get(); }
  void SetDefaultLiteral(TkrSqlNodePtr literal);
  TkrSqlCondExp* CheckCondition() const { return check_.get(); }
  void SetCheckCondition(TkrSqlNodePtr condition);
  TkrSqlCompareFlags* CompareFlags() const { return compareFlags_.get(); }
  void SetCompareFlags(TkrSqlNodePtr flags);

  // The lazy readers: "Invalid collation name:%s", "Invalid character set:%s".
  int32_t GetLocaleId();
  int32_t GetCodePage();
  // Appends the column's definition: a locale when a locale, a code page or compare flags
  // are given (kept in locales), required also as a primary key, the default literal's value
  // in the context.
  void AddDefinitionTo(TkrSqlContext& context, TkrSqlFieldDefList& defs,
                       std::vector<rtl::Owned<TkrLocaleDescriptor>>& locales);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName column_;
  rtl::Owned<TkrSqlLiteral> defaultLiteral_;
  rtl::Owned<TkrSqlCondExp> check_;
  rtl::Owned<TkrSqlCompareFlags> compareFlags_;
};

// One table constraint: CHECK when it has a condition, else PRIMARY KEY, UNIQUE or FOREIGN
// KEY by its flags.
class TkrSqlTableConstraint : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlTableConstraint, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  // 2: the referenced columns and the actions.
  int32_t StreamVersion() const override { return 2; }
  ~TkrSqlTableConstraint() override;

  bool IsPrimaryKey = false;
  bool IsUnique = false;
  uint8_t OnUpdate = kSqlRefRestrict;
  uint8_t OnDelete = kSqlRefRestrict;
  TkrSqlName Name;
  TkrSqlName ReferencedTable;
  std::vector<TkrSqlName> Columns;
  std::vector<TkrSqlName> ReferencedColumns;

  bool IsForeignKey() const { return !check_ && !IsPrimaryKey && !IsUnique; }
  TkrSqlCondExp* Check() const { return check_.get(); }
  void SetCheck(TkrSqlNodePtr condition);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlCondExp> check_;
};

// One LIKE clause of CREATE TABLE: a table whose columns are copied at the clause's place.
class TkrSqlCloneName : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlCloneName, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  TkrSqlName DatabaseName;
  TkrSqlName TableName;
  int32_t Position = 0;  // the column definitions written before the clause

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// CREATE TABLE: the definition form (column definitions, table constraints, LIKE clauses) or
// the AS form, which copies a query's result.
class TkrSqlCREATETABLE : public TkrSqlCREATE {
  KR_SQL_NODE_CLASS(TkrSqlCREATETABLE, TkrSqlCREATE)
 public:
  using TkrSqlCREATE::TkrSqlCREATE;
  ~TkrSqlCREATETABLE() override;

  TkrSqlName TableName;
  TkrSqlName DatabaseName;
  TkrSqlName CollationName;
  TkrSqlName CharacterSetName;
  TkrSqlName StorageEngine;
  TkrSqlName EncryptionEngine;
  TkrSqlName EncryptionPassword;
  std::u16string Description;
  int32_t LocaleId = 0;
  int32_t CodePage = 0;
  int32_t BlockSize = 4;  // kilobytes
  int32_t InitialSize = 4;
  int32_t GrowSize = 1;
  // The AS form: WITH NO DATA, and the names given to the result's first columns.
  bool NoData = false;
  std::vector<TkrSqlName> ColumnNames;

  const std::vector<TkrSqlTableElement*>& Elements() const { return elements_; }
  const std::vector<TkrSqlCloneName*>& CloneNames() const { return cloneNames_; }
  // A LIKE clause at the place after the elements added so far.
  TkrSqlCloneName* AddCloneName(const TToken* database, const TToken* table);
  // The query of the AS form; null in the definition form.
  TkrSqlSELECT* Query() const { return query_.get(); }
  void SetQuery(TkrSqlNodePtr query);
  const std::vector<TkrSqlTableConstraint*>& Constraints() const { return constraints_; }
  TkrSqlTableElement* AddElement(rtl::Owned<TkrSqlTableElement> element);
  TkrSqlTableConstraint* AddConstraint(rtl::Owned<TkrSqlTableConstraint> constraint);
  // Position of the first element of that column name (no case), -1 when none.
  int32_t FindElement(std::string_view name) const;
  TkrSqlCompareFlags* CompareFlags() const { return compareFlags_.get(); }
  void SetCompareFlags(TkrSqlNodePtr flags);

  int32_t GetLocaleId();
  int32_t GetCodePage();

  void Assign(const TkrSqlNode& source) override;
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

  // The AS form: the query's result becomes the table.
  void CreateFromQuery(TkrSqlContext& context);
  // The fields of the LIKE sources, each at its clause's place among the definitions; the
  // sources are kept open in sources.
  void AddClonedFields(TkrSqlFieldDefList& defs,
                       std::vector<rtl::Owned<TkrSqlTableProxy>>& sources);

  std::vector<TkrSqlTableElement*> elements_;        // owned
  std::vector<TkrSqlTableConstraint*> constraints_;  // owned
  std::vector<TkrSqlCloneName*> cloneNames_;         // owned
  rtl::Owned<TkrSqlSELECT> query_;
  rtl::Owned<TkrSqlCompareFlags> compareFlags_;
};

// DROP TABLE [IF EXISTS] [database.]table.
class TkrSqlDROPTABLE : public TkrSqlDROP {
  KR_SQL_NODE_CLASS(TkrSqlDROPTABLE, TkrSqlDROP)
 public:
  using TkrSqlDROP::TkrSqlDROP;

  bool IfExists = false;
  TkrSqlName TableName;
  TkrSqlName DatabaseName;

  bool ClosesPrecedingStatements() override { return true; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
};

// One column of CREATE INDEX.
class TkrSqlIndexElement : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlIndexElement, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  ~TkrSqlIndexElement() override;

  TkrSqlName Column;
  TkrSqlName CollationName;
  bool Descending = false;
  bool IgnoreCase = false;
  uint8_t NullBehaviour = 0;  // TkrNullBehaviour
  int32_t LocaleId = 0;       // LOCALE n; else looked up from the collation name

  TkrSqlCompareFlags* CompareFlags() const { return compareFlags_.get(); }
  void SetCompareFlags(TkrSqlNodePtr flags);
  // "Unknown collation:%s" for a name that names no installed locale.
  int32_t GetLocaleId();

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlCompareFlags> compareFlags_;
};

// CREATE [UNIQUE | PRIMARY] INDEX name ON [database.]table (columns).
class TkrSqlCREATEINDEX : public TkrSqlCREATE {
  KR_SQL_NODE_CLASS(TkrSqlCREATEINDEX, TkrSqlCREATE)
 public:
  using TkrSqlCREATE::TkrSqlCREATE;
  ~TkrSqlCREATEINDEX() override;

  bool IsPrimaryKey = false;
  bool IsUnique = false;
  TkrSqlName IndexName;
  TkrSqlName TableName;
  TkrSqlName DatabaseName;

  const std::vector<TkrSqlIndexElement*>& Elements() const { return elements_; }
  TkrSqlIndexElement* AddElement(rtl::Owned<TkrSqlIndexElement> element);

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  void ClearElements();
  std::vector<TkrSqlIndexElement*> elements_;  // owned
};

// DROP INDEX [IF EXISTS] [database.]table.index.
class TkrSqlDROPINDEX : public TkrSqlDROP {
  KR_SQL_NODE_CLASS(TkrSqlDROPINDEX, TkrSqlDROP)
 public:
  using TkrSqlDROP::TkrSqlDROP;

  bool IfExists = false;
  TkrSqlName IndexName;
  TkrSqlName TableName;
  TkrSqlName DatabaseName;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
};

// Registers the data-definition statements and their parts with the node stream.
void krsqlDataDefinition_Initialize();
void krsqlDataDefinition_Finalize();

}  // namespace kr
