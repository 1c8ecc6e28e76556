/*
 * Turns CREATE TRIGGER and DROP TRIGGER into changes of a database's routine dictionary. Creating
 * finds the target database, takes the table exclusively, locks the dictionary and writes the
 * statement's own node tree as the stored row. SaveToPSM and LoadFromPSM are two halves of one
 * format and must change together, field by field. Dropping looks the row up under the same kind
 * of lock, takes the table when it still exists, and removes the row. The reference methods let a
 * trigger answer whether it depends on a table or column, without running it.
 */
#include "engine/sql/routines/krsqlTriggers.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllComponents.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The events in their stored order with the words of their text.
struct TEventWord {
  // A single flag that is tested against the events mask with &, so one trigger can carry several
  // events.
  uint8_t Event;
  const char16_t* Word;
};
constexpr TEventWord kEventWords[] = {
    {teInsert, u" INSERT "}, {teUpdate, u" UPDATE "}, {teDelete, u" DELETE "}};

// Returns a reference, so both Execute methods can go on without a null test; a statement bound to
// no database is refused here.
TkrSqlDatabaseProxy& TargetDatabase(TkrSqlDatabaseProxy* own, const std::string& alias) {
  if (!own) TkrSqlNode::RaiseStatementError("triggers need a database");
  return *own->DatabaseByAlias(alias);
}

// Used by CREATE, where a missing dictionary is an error. DROP asks for the dictionary itself,
// because there a missing one just means that the trigger is unknown.
TkrSqlPSMDictionary& TriggerDictionary(TkrSqlDatabaseProxy& database) {
  if (!database.PSMDictionary())
    throw rtl::Exception("No trigger table is available for this database");
  return *database.PSMDictionary();
}

// Opens the table for exclusive use; null when another cursor holds it or it is gone.
rtl::Owned<TkrSqlTableProxy> OpenExclusive(TkrSqlDatabaseProxy& database, TkrSqlNode* owner,
                                           const std::string& tableName) {
  return rtl::Owned<TkrSqlTableProxy>(database.OpenTable(owner, "", tableName, "", 2, false, ""));
}

}  // namespace

// ---- CREATE TRIGGER ------------------------------------------------------------------------

TkrSqlCREATETRIGGER::TkrSqlCREATETRIGGER(TkrSqlNode* parent) : TkrSqlTriggerDefinition(parent) {}

TkrSqlCREATETRIGGER::~TkrSqlCREATETRIGGER() {
  // The child nodes are released here, while this node is still whole; the update list at least is
  // created with this node as its parent.
  whenCondition_.reset();
  updateColumns_.reset();
  body_.reset();
}

void TkrSqlCREATETRIGGER::SetBody(rtl::Owned<TkrSqlStatementBlock> body) {
  body_ = std::move(body);
}

TkrSqlNodeList& TkrSqlCREATETRIGGER::EnsureUpdateColumns() {
  if (!updateColumns_) updateColumns_.reset(rtl::Create<TkrSqlNodeList>(this));
  return *updateColumns_;
}

void TkrSqlCREATETRIGGER::SetWhenCondition(rtl::Owned<TkrSqlCondExp> condition) {
  whenCondition_ = std::move(condition);
}

// False means there is no WHEN clause, and the caller's text is then left as it was; the result,
// not an empty text, tells the two cases apart.
bool TkrSqlCREATETRIGGER::ConditionText(std::u16string& text) const {
  if (!whenCondition_) return false;
  text = whenCondition_->GetSqlText();
  return true;
}

bool TkrSqlCREATETRIGGER::UpdateColumnsText(std::u16string& text) const {
  if (!updateColumns_) return false;
  text = updateColumns_->GetSqlText();
  return true;
}

void TkrSqlCREATETRIGGER::Assign(const TkrSqlNode&) {
  RaiseNotImplemented("TkrSqlCREATETRIGGER.Assign");
}

bool TkrSqlCREATETRIGGER::DoEquals(const TkrSqlNode&) const {
  RaiseNotImplemented("TkrSqlCREATETRIGGER.Equals");
}

std::u16string TkrSqlCREATETRIGGER::DoGetSqlText() const {
  std::u16string text = u"CREATE TRIGGER ";
  if (!DatabaseName().empty()) text += rtl::AnsiToWide(DatabaseName()) + u".";
  text += rtl::AnsiToWide(GetName());
  text += timing_ == ttAfter ? u" AFTER " : u" BEFORE";
  // The words come out in table order, not in the order the events were added: DELETE added before
  // INSERT still gives INSERT and then DELETE.
  for (const TEventWord& e : kEventWords)
    if (events_ & e.Event) text += e.Word;
  text += u" ON " + rtl::AnsiToWide(TableName()) + u" ";
  if (whenCondition_) text += u" WHEN (" + whenCondition_->GetSqlText() + u") ";
  if (body_) text += body_->GetSqlText();
  return text;
}

void TkrSqlCREATETRIGGER::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                        bool includeSubqueries) {
  callback(userData, this, data);
  if (body_) body_->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlCREATETRIGGER::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Checked before the first write, since the body is stored as a required node and a stream
  // without it could not be loaded again.
  if (!body_) RaiseStatementError("a trigger without its body");
  TkrSqlTriggerDefinition::SaveToPSM(writer);
  // The fields have no tags, so their order is the format. A new field needs a higher
  // StreamVersion and a matching version test in LoadFromPSM, as the locale id has.
  writer.WriteInteger(krEngineVersion);
  writer.WriteInteger(localeId_);
  name_.Save(writer);
  database_.Save(writer);
  table_.Save(writer);
  writer.WriteWideString(description_);
  writer.WriteInteger(events_);
  writer.WriteInteger(timing_);
  writer.WriteNode(*body_);
  writer.WriteWideString(sourceText_);
  writer.WriteOptionalNode(updateColumns_.get());
  oldAlias_.Save(writer);
  newAlias_.Save(writer);
  writer.WriteOptionalNode(whenCondition_.get());
}

void TkrSqlCREATETRIGGER::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlTriggerDefinition::LoadFromPSM(reader);
  storedEngineVersion_ = reader.ReadInteger();
  // Version 1 streams hold no locale id. Reading one there would swallow the start of the name and
  // shift all later fields, so 0 stands in for it.
  localeId_ = reader.CurrentVersion() > 1 ? reader.ReadInteger() : 0;
  name_.Load(reader);
  database_.Load(reader);
  table_.Load(reader);
  description_ = reader.ReadWideString();
  // The range is tested on the full integer, before it is narrowed to a byte. A stored 256 would
  // otherwise become 0 and pass as a trigger without events.
  const int32_t events = reader.ReadInteger();
  if (events < 0 || events > (teInsert | teUpdate | teDelete))
    reader.RaiseDamaged("unknown trigger events");
  events_ = static_cast<uint8_t>(events);
  const int32_t timing = reader.ReadInteger();
  if (timing != ttBefore && timing != ttAfter) reader.RaiseDamaged("an unknown trigger timing");
  timing_ = static_cast<uint8_t>(timing);
  // The last argument says whether the node may be absent: the body must be there, while the
  // column list and the condition may be missing, just as SaveToPSM writes them.
  body_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, false);
  sourceText_ = reader.ReadWideString();
  updateColumns_ = krSqlReadNodeAs<TkrSqlNodeList>(reader, this, true);
  // ReferencesColumn later treats each item as a TkrSqlInsertItem, so a list with another kind of
  // node is refused while loading.
  for (int i = 0; updateColumns_ && i < updateColumns_->Count(); ++i)
    if (!updateColumns_->GetItem(i)->Is<TkrSqlInsertItem>())
      reader.RaiseDamaged("an UPDATE OF column that is no name");
  oldAlias_.Load(reader);
  newAlias_.Load(reader);
  whenCondition_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
}

TkrSqlFieldProxy* TkrSqlCREATETRIGGER::ResolveColumn(TkrSqlContext&, uint8_t,
                                                     const std::string& tableName,
                                                     const std::string& fieldName,
                                                     const std::string& positionText, TkrSqlNode*,
                                                     uint8_t, uint8_t&, bool raiseIfUnknown) {
  // No row table is ever set for OLD or NEW: the trigger is kept, never run.
  const std::string oldAlias = oldAlias_.Get();
  // Both aliases are compared along with the fixed words, so after REFERENCING OLD AS o the
  // prefixes OLD and o are refused alike. This happens even when raiseIfUnknown is false.
  const std::string newAlias = newAlias_.Get();
  if (!tableName.empty() && (rtl::SameText(tableName, "OLD") ||
                             (!oldAlias.empty() && rtl::SameText(tableName, oldAlias))))
    throw EkrSqlPSMException(krNoCode, "Invalid use of OLD. pseudo-table prefix.");
  if (!tableName.empty() && (rtl::SameText(tableName, "NEW") ||
                             (!newAlias.empty() && rtl::SameText(tableName, newAlias))))
    throw EkrSqlPSMException(krNoCode, "Invalid use of trigger pseudo-table prefix.");
  // A caller that is only probing gets null for an ordinary unknown column; the two messages below
  // are for callers that need the column.
  if (!raiseIfUnknown) return nullptr;
  if (tableName.empty())
    throw EkrSqlPSMException(krNoCode, "Unknown column " + fieldName + positionText);
  throw rtl::Exception(rtl::Format("No node could resolve the column name %s.%s %s",
                                   {tableName, fieldName, positionText}));
}

int32_t TkrSqlCREATETRIGGER::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                                     int32_t&, int32_t&) {
  cursor = nullptr;
  TkrSqlDatabaseProxy& target = TargetDatabase(Database(), DatabaseName());
  const std::string tableName = TableName();
  // A "#" name is a temporary table, whether one of that name is open or not.
  if (!tableName.empty() && tableName[0] == '#')
    throw rtl::Exception("Triggers on temporary tables are not supported");
  {
    // This first open only finds out whether the table can be opened at all, so that a missing
    // table and a table in use get different messages. The block closes it again before the
    // exclusive open, which fails while another cursor holds the table.
    rtl::Owned<TkrSqlTableProxy> table(target.OpenTable(this, "", tableName, "", 1, false, ""));
    if (!table) {
      // With a token the error can point at the place in the statement; without one it has just
      // the name.
      if (table_.Token()) RaiseCannotOpenTableToken(table_.Token());
      RaiseCannotOpenTable(tableName);
    }
  }
  // The exclusive open proves that nobody uses the table while the trigger is added; it is
  // closed on every way out.
  rtl::Owned<TkrSqlTableProxy> exclusive = OpenExclusive(target, this, tableName);
  if (!exclusive)
    RaiseStatementError("Unable to obtain exclusive access to table: \"" + tableName + "\"" +
                        table_.PositionText());
  // Must be set before the node is written below, because SaveToPSM stores it.
  localeId_ = context.Locale() ? context.Locale()->Locale() : 0;
  TkrSqlPSMDictionary& dictionary = TriggerDictionary(target);
  // Held from AddBegin to AddEnd, so the row is added as one step. The guard is declared after the
  // exclusive table and is therefore released before the table is closed.
  TkrSqlPSMLockGuard lock(dictionary);
  const std::string name = GetName();
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary.AddBegin(TkrSqlPSMKind::Trigger, name);
  // The whole stream is written before the row is: a node that cannot be written leaves no
  // row behind.
  TkrSqlPSMWriter writer(*stream);
  writer.WriteNode(*this);
  // The table name goes into the row as its target; krSqlDropTriggersOnTable finds the trigger by
  // it when the table goes.
  dictionary.AddEnd(TkrSqlPSMKind::Trigger, name, tableName, description_, sourceText_,
                    std::move(stream));
  return 0;
}

bool TkrSqlCREATETRIGGER::ReferencesTable(const std::string& tableName) {
  return (body_ && body_->ReferencesTable(tableName)) ||
         (whenCondition_ && whenCondition_->ReferencesTable(tableName));
}

bool TkrSqlCREATETRIGGER::ReferencesColumn(const std::string& tableName,
                                           const std::string& fieldName) {
  if (body_ && body_->ReferencesColumn(tableName, fieldName)) return true;
  if (whenCondition_ && whenCondition_->ReferencesColumn(tableName, fieldName)) return true;
  // The UPDATE OF names belong to the trigger's own table, so they count only when that table is
  // asked about. With UPDATE OF Price ON Items, Items.Price is a reference and Orders.Price is
  // not.
  if (!updateColumns_ || !rtl::SameText(tableName, TableName())) return false;
  for (int i = 0; i < updateColumns_->Count(); ++i)
    if (rtl::SameText(krSqlNodeAs<TkrSqlInsertItem>(updateColumns_->GetItem(i))->Name(), fieldName))
      return true;
  return false;
}

bool TkrSqlCREATETRIGGER::Simplify() {
  return body_ && body_->Simplify();
}

void TkrSqlCREATETRIGGER::Unprepare() {
  if (body_) body_->Unprepare();
}

// ---- DROP TRIGGER --------------------------------------------------------------------------

void TkrSqlDROPTRIGGER::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDROPTRIGGER>(source);
  name_ = krSqlCopyName(s.name_);
  database_ = krSqlCopyName(s.database_);
  ifExists_ = s.ifExists_;
}

bool TkrSqlDROPTRIGGER::DoEquals(const TkrSqlNode& other) const {
  // Another class of node gives null here and so compares as unequal. Names are compared without
  // regard to case.
  const auto* o = dynamic_cast<const TkrSqlDROPTRIGGER*>(&other);
  return o && rtl::SameText(name_.Get(), o->name_.Get()) &&
         rtl::SameText(database_.Get(), o->database_.Get()) && ifExists_ == o->ifExists_;
}

std::u16string TkrSqlDROPTRIGGER::DoGetSqlText() const {
  return u"DROP TRIGGER " + rtl::AnsiToWide(name_.Get());
}

void TkrSqlDROPTRIGGER::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlDROP::SaveToPSM(writer);
  name_.Save(writer);
  database_.Save(writer);
  writer.WriteBoolean(ifExists_);
}

void TkrSqlDROPTRIGGER::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlDROP::LoadFromPSM(reader);
  name_.Load(reader);
  database_.Load(reader);
  ifExists_ = reader.ReadBoolean();
}

int32_t TkrSqlDROPTRIGGER::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                                   int32_t&) {
  cursor = nullptr;
  TkrSqlDatabaseProxy& target = TargetDatabase(Database(), database_.Get());
  const std::string name = name_.Get();
  TkrSqlPSMDictionary* dictionary = target.PSMDictionary();
  std::string tableName;
  std::u16string description, source;
  if (dictionary) {
    // Held over both the lookup and the removal, so the row found by Info is still the one that
    // Drop removes.
    TkrSqlPSMLockGuard lock(*dictionary);
    if (dictionary->Info(TkrSqlPSMKind::Trigger, name, &tableName, description, source)) {
      // Nobody may use the table while its trigger goes.
      rtl::Owned<TkrSqlTableProxy> table;
      // A trigger whose table is already gone can still be dropped; there is then nothing to lock.
      // When the table exists, it stays open exclusively until Drop has finished.
      if (!tableName.empty() && target.TableExists(tableName, "")) {
        table = OpenExclusive(target, this, tableName);
        if (!table) RaiseCannotOpenTable(tableName);
      }
      dictionary->Drop(TkrSqlPSMKind::Trigger, name);
      return 0;
    }
  }
  // Reached both without a dictionary and with one that lacks the name; IF EXISTS turns either
  // case into success.
  if (ifExists_) return 0;
  throw EkrSqlPSMException(krNoCode, "Unknown trigger:" + name);
}

void krSqlDropTriggersOnTable(TkrSqlDatabaseProxy& database, const std::string& tableName) {
  TkrSqlPSMDictionary* dictionary = database.PSMDictionary();
  if (!dictionary) return;
  TkrSqlPSMLockGuard lock(*dictionary);
  // The names are collected into a separate list first, so removing rows does not disturb the walk
  // over them.
  std::unique_ptr<rtl::TStringList> names = dictionary->TriggerNamesForTable(tableName);
  for (int i = 0; i < names->Count(); ++i) dictionary->Drop(TkrSqlPSMKind::Trigger, (*names)[i]);
}

// ---- Unit ----------------------------------------------------------------------------------

void krsqlTriggers_Initialize() {
  // Both classes are registered because their nodes have a stored form; krsqlTriggers_Finalize
  // takes them out in the reverse order.
  krSqlRegisterPSMClass(TkrSqlCREATETRIGGER::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlDROPTRIGGER::StaticClassInfo());
}

void krsqlTriggers_Finalize() {
  krSqlUnregisterPSMClass(TkrSqlDROPTRIGGER::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlCREATETRIGGER::StaticClassInfo());
}

}  // namespace kr
