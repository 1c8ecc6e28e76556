// Stored triggers: CREATE TRIGGER checks that its table can be taken for exclusive use and is
// no temporary table, then stores the statement itself as its statement-tree stream in the
// database's routine dictionary ("$SQL$TRIGGERS", with the table as the row's target); DROP
// TRIGGER removes it. Triggers are kept, listed and consulted by the dependency checks of
// the other definitions; no change of rows runs them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/routines/krsqlTriggerBase.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlTableProxy;

// CREATE TRIGGER [db.]name {BEFORE | AFTER} event [, event ...] ON table [REFERENCING ...]
// [DESCRIPTION text] [AS] [FOR EACH ROW] [WHEN (condition)] body.
// Stored form (version 2): engine version, locale id, name, database name, table name,
// description, events, timing, the body, the source text, the UPDATE OF list (optional),
// the old and the new row's aliases, the WHEN condition (optional).
class TkrSqlCREATETRIGGER : public TkrSqlTriggerDefinition {
  KR_SQL_NODE_CLASS(TkrSqlCREATETRIGGER, TkrSqlTriggerDefinition)
 public:
  explicit TkrSqlCREATETRIGGER(TkrSqlNode* parent);
  ~TkrSqlCREATETRIGGER() override;

  std::string GetName() const { return name_.Get(); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  std::string DatabaseName() const { return database_.Get(); }
  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  std::string TableName() const { return table_.Get(); }
  void SetTableToken(const TToken* t) { table_.SetToken(t); }
  void SetOldAliasToken(const TToken* t) { oldAlias_.SetToken(t); }
  void SetNewAliasToken(const TToken* t) { newAlias_.SetToken(t); }
  void SetDescription(std::u16string text) { description_ = std::move(text); }
  void SetSourceText(std::u16string text) { sourceText_ = std::move(text); }
  const std::u16string& SourceText() const { return sourceText_; }
  void AddEvent(uint8_t event) { events_ |= event; }
  void SetTiming(uint8_t timing) { timing_ = timing; }
  TkrSqlStatementBlock* Body() const { return body_.get(); }
  void SetBody(rtl::Owned<TkrSqlStatementBlock> body);
  // The UPDATE OF column names (TkrSqlInsertItem); null without the list.
  TkrSqlNodeList* UpdateColumns() const { return updateColumns_.get(); }
  // The list, made empty under this node when there is none.
  TkrSqlNodeList& EnsureUpdateColumns();
  TkrSqlCondExp* WhenCondition() const { return whenCondition_.get(); }
  void SetWhenCondition(rtl::Owned<TkrSqlCondExp> condition);
  // The locale of the session that created the trigger (0 for none).
  int32_t LocaleId() const { return localeId_; }

  // ---- TkrSqlTriggerDefinition ----
  uint8_t Events() const override { return events_; }
  uint8_t Timing() const override { return timing_; }
  bool ConditionText(std::u16string& text) const override;
  bool UpdateColumnsText(std::u16string& text) const override;
  std::string NewRowAlias() const override { return newAlias_.Get(); }
  std::string OldRowAlias() const override { return oldAlias_.Get(); }

  int32_t StreamVersion() const override { return 2; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // OLD and NEW (or their aliases) name the trigger's row tables, which nothing sets here.
  TkrSqlFieldProxy* ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                  const std::string& tableName, const std::string& fieldName,
                                  const std::string& positionText, TkrSqlNode* requestingNode,
                                  uint8_t flag, uint8_t& outerReference,
                                  bool raiseIfUnknown) override;
  // Checks the table and stores the trigger.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  // The body's references, and the UPDATE OF columns of the trigger's own table.
  bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) override;
  bool Simplify() override;
  void Unprepare() override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  rtl::Owned<TkrSqlStatementBlock> body_;
  std::u16string description_;
  TkrSqlName name_;
  TkrSqlName database_;
  TkrSqlName table_;
  uint8_t events_ = 0;
  uint8_t timing_ = ttBefore;
  int32_t storedEngineVersion_ = 0;
  std::u16string sourceText_;
  rtl::Owned<TkrSqlNodeList> updateColumns_;
  TkrSqlName oldAlias_;
  TkrSqlName newAlias_;
  rtl::Owned<TkrSqlCondExp> whenCondition_;
  int32_t localeId_ = 0;
};

// DROP TRIGGER [IF EXISTS] [db.]name. Stored form: name, database name, IfExists.
class TkrSqlDROPTRIGGER : public TkrSqlDROP {
  KR_SQL_NODE_CLASS(TkrSqlDROPTRIGGER, TkrSqlDROP)
 public:
  using TkrSqlDROP::TkrSqlDROP;

  std::string GetName() const { return name_.Get(); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  void SetDatabaseToken(const TToken* t) { database_.SetToken(t); }
  void SetIfExists(bool v) { ifExists_ = v; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;

 private:
  TkrSqlName name_;
  TkrSqlName database_;
  bool ifExists_ = false;
};

// Removes every stored trigger whose target is the table (a table that goes takes its
// triggers with it). Nothing happens without a routine dictionary.
void krSqlDropTriggersOnTable(TkrSqlDatabaseProxy& database, const std::string& tableName);

void krsqlTriggers_Initialize();
void krsqlTriggers_Finalize();

}  // namespace kr
