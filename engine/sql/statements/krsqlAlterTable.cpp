/*
 * Carries out ALTER TABLE. Execute opens the table exclusively and hands it to the one action that
 * Kind selects. Actions that must close and reopen the table receive the owning handle by
 * reference, and may leave it empty; the others get the plain table. Refusals come first where
 * possible: dependency checks ask the stored objects, the table's indexes and the other tables
 * before a column is changed. Where a change takes two steps, a failure in the second undoes the
 * first and passes the error on.
 */
#include "engine/sql/statements/krsqlAlterTable.h"

#include <memory>
#include <vector>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/statements/krsqlForeignKeyDefinitions.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// These names serve twice: new key indexes are named from the first two, and DROP CONSTRAINT
// recognises generated and foreign-key indexes by finding the texts inside an index name. Changing
// one would leave the indexes of existing tables unrecognised.
constexpr const char* kPrimaryKeyIndex = "$SQL$PRIMARYKEY$INDEX#";
constexpr const char* kUniqueIndex = "$SQL$UNIQUE$INDEX#";
constexpr const char* kForeignKeyDetailIndex = "$SQL$FOREIGNKEY$DETAIL$INDEX#";

// The table methods report failure as a nonzero code; this turns the code into an exception, so
// that an action stops at the first failed step.
void RaiseIfFailed(int32_t code) {
  if (code != 0) throw EkrSqlException(code);
}

// Lets DoForEachNode pass its parts without testing each one, since which parts are set depends on
// the kind of statement.
template <class T>
void Visit(T* node, TkrSqlNodeCallback callback, void* userData, void* data, bool subqueries) {
  if (node) node->ForEachNode(callback, userData, data, subqueries);
}

// The stored objects whose dependencies are checked, in the order they are asked, with the
// words of their messages.
struct TDependentKind {
  TkrSqlPSMKind Kind;
  const char* Words;
};
// The first hit ends a check, so the order decides which object is named. A table used by both a
// trigger and a view is reported with the trigger.
constexpr TDependentKind kDependentKinds[] = {
    {TkrSqlPSMKind::Trigger, "the trigger"},
    {TkrSqlPSMKind::Function, "the user-defined function"},
    {TkrSqlPSMKind::Procedure, "the stored procedure"},
    {TkrSqlPSMKind::View, "the view"},
};

// The segments of a unique key over the named columns, each as the field compares.
std::vector<std::unique_ptr<TkrIndexFieldDef>> KeySegments(TkrSqlTableProxy& table,
                                                           const std::vector<std::string>& columns,
                                                           const std::string& tableName) {
  std::vector<std::unique_ptr<TkrIndexFieldDef>> segments;
  for (const std::string& column : columns) {
    // An unknown column is refused here, before an index exists, so the callers have nothing to
    // undo for the key itself.
    TkrSqlFieldProxy* field = table.FieldByName(column);
    if (!field)
      throw rtl::Exception("Column " + column +
                           " referenced in table constraint not found in table " + tableName);
    const TkrLocaleDescriptor* locale = field->GetLocale();
    // The segment takes over the field's own compare flags and locale, so the key treats two
    // values as equal on the same terms as the field; a field without a locale gives 0 for both.
    // The returned vector owns the segments, and callers must keep it alive while the raw pointers
    // taken from it are in use.
    segments.push_back(TkrIndexFieldDef::CreateFromFlags(field->FieldNumber(), false, false,
                                                         locale ? locale->GetCompareFlags() : 0,
                                                         locale ? locale->Locale() : 0, nbTop));
  }
  return segments;
}

}  // namespace

// Raises on the first stored object that uses the table. The head must end just before the
// object's words: "... referred to from " becomes "... referred to from the view "V"". A database
// without a routine dictionary has no such objects and passes.
void krSqlCheckNoStoredReference(TkrSqlDatabaseProxy& target, const std::string& name,
                                 const std::string& head) {
  TkrSqlPSMDictionary* psm = target.PSMDictionary();
  if (!psm) return;
  TkrSqlPSMLockGuard lock(*psm);
  for (const TDependentKind& k : kDependentKinds) {
    std::string referrer;
    if (psm->ReferencingTable(k.Kind, name, referrer))
      throw rtl::Exception(head + k.Words + " \"" + referrer + "\"");
  }
}

// A constraint means add, and a null constraint means drop the one behind indexName; the argument
// that does not apply is ignored. The caller's handle is empty afterwards, so the table must be
// opened again before further use.
void krSqlAlterForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                          rtl::Owned<TkrSqlTableProxy>& table, const std::string& tableName,
                          const TkrSqlTableConstraint* constraint, const std::string& indexName) {
  // The foreign-key code opens the tables of both sides exclusively itself.
  table.reset();
  if (constraint)
    krSqlAddForeignKey(target, owner, tableName, *constraint);
  else
    krSqlDropForeignKey(target, owner, tableName, indexName);
}

// ---- TkrSqlALTERTABLE ----------------------------------------------------------------------

TkrSqlALTERTABLE::~TkrSqlALTERTABLE() = default;

// This and the other part setters take the node over and narrow it to the type the actions work
// with, so that the actions need no casts of their own.
void TkrSqlALTERTABLE::SetColumn(TkrSqlNodePtr column) {
  column_ = krSqlOwnedAs<TkrSqlColumn>(std::move(column));
}

void TkrSqlALTERTABLE::SetDefaultLiteral(TkrSqlNodePtr literal) {
  defaultLiteral_ = krSqlOwnedAs<TkrSqlLiteral>(std::move(literal));
}

void TkrSqlALTERTABLE::SetElement(TkrSqlNodePtr element) {
  element_ = krSqlOwnedAs<TkrSqlTableElement>(std::move(element));
}

void TkrSqlALTERTABLE::SetConstraint(TkrSqlNodePtr constraint) {
  constraint_ = krSqlOwnedAs<TkrSqlTableConstraint>(std::move(constraint));
}

void TkrSqlALTERTABLE::SetCastCompareFlags(TkrSqlNodePtr flags) {
  castCompareFlags_ = krSqlOwnedAs<TkrSqlCompareFlags>(std::move(flags));
}

// The cast action asks through this method instead of reading CastCodePage, because the character
// set's name also has a say in the result. The locale id below works the same way with the
// collation's name.
int32_t TkrSqlALTERTABLE::GetCastCodePage() {
  return krSqlLazyCodePage(CastCodePage, CastCharacterSetName);
}

int32_t TkrSqlALTERTABLE::GetCastLocaleId() {
  return krSqlLazyLocaleId(CastLocaleId, CastCollationName, true);
}

// Releases just the owned child nodes; the plain fields keep their values, which Assign overwrites
// one by one.
void TkrSqlALTERTABLE::ClearParts() {
  column_.reset();
  defaultLiteral_.reset();
  element_.reset();
  constraint_.reset();
  castCompareFlags_.reset();
}

void TkrSqlALTERTABLE::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlALTERTABLE>(source);
  ClearParts();
  Kind = s.Kind;
  IfExists = s.IfExists;
  AddNotNull = s.AddNotNull;
  DropNotNull = s.DropNotNull;
  DropDefault = s.DropDefault;
  DefaultKind = s.DefaultKind;
  ColumnDescription = s.ColumnDescription;
  TableDescription = s.TableDescription;
  TableName = krSqlCopyName(s.TableName);
  DatabaseName = krSqlCopyName(s.DatabaseName);
  ConstraintName = krSqlCopyName(s.ConstraintName);
  ReservedName = krSqlCopyName(s.ReservedName);
  NewName = krSqlCopyName(s.NewName);
  Mode = s.Mode;
  IsCast = s.IsCast;
  IsRename = s.IsRename;
  CastDataType = s.CastDataType;
  CastSize = s.CastSize;
  CastDecimals = s.CastDecimals;
  CastCodePage = s.CastCodePage;
  CastLocaleId = s.CastLocaleId;
  CastCollationName = krSqlCopyName(s.CastCollationName);
  CastCharacterSetName = krSqlCopyName(s.CastCharacterSetName);
  // The parts are cloned with this node as their new owner, so the two statements share no nodes
  // and either can be destroyed first.
  column_ = krSqlCloneOf(s.column_, this);
  defaultLiteral_ = krSqlCloneOf(s.defaultLiteral_, this);
  element_ = krSqlCloneOf(s.element_, this);
  constraint_ = krSqlCloneOf(s.constraint_, this);
  castCompareFlags_ = krSqlCloneOf(s.castCompareFlags_, this);
}

bool TkrSqlALTERTABLE::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlALTERTABLE&>(other);
  // Names entered in different case count as the same name. The child nodes further down are
  // compared through pointers, so a part missing on both sides needs no separate test here.
  const auto same = [](const TkrSqlName& a, const TkrSqlName& b) {
    return rtl::SameText(a.Get(), b.Get());
  };
  return Kind == o.Kind && IfExists == o.IfExists && DefaultKind == o.DefaultKind &&
         DropDefault == o.DropDefault && AddNotNull == o.AddNotNull &&
         DropNotNull == o.DropNotNull && TableName.Get() == o.TableName.Get() &&
         same(DatabaseName, o.DatabaseName) && TableDescription == o.TableDescription &&
         ColumnDescription == o.ColumnDescription && same(ConstraintName, o.ConstraintName) &&
         same(ReservedName, o.ReservedName) && same(NewName, o.NewName) && Mode == o.Mode &&
         IsCast == o.IsCast && IsRename == o.IsRename && CastDataType == o.CastDataType &&
         CastSize == o.CastSize && CastDecimals == o.CastDecimals &&
         CastCodePage == o.CastCodePage && CastLocaleId == o.CastLocaleId &&
         same(CastCollationName, o.CastCollationName) &&
         same(CastCharacterSetName, o.CastCharacterSetName) &&
         krSqlNodesEqual(column_.get(), o.column_.get()) &&
         krSqlNodesEqual(defaultLiteral_.get(), o.defaultLiteral_.get()) &&
         krSqlNodesEqual(element_.get(), o.element_.get()) &&
         krSqlNodesEqual(constraint_.get(), o.constraint_.get()) &&
         krSqlNodesEqual(castCompareFlags_.get(), o.castCompareFlags_.get());
}

std::u16string TkrSqlALTERTABLE::DoGetSqlText() const {
  std::string head = "ALTER TABLE ";
  if (!DatabaseName.Get().empty()) head += krSqlQuotedName(DatabaseName.Get()) + ".";
  std::u16string text = rtl::AnsiToWide(head + krSqlQuotedName(TableName.Get()));
  // Stays empty when the statement has no column part, so the cases below can append it without a
  // test.
  const std::u16string column = column_ ? column_->GetSqlText() : std::u16string();
  switch (Kind) {
    case akAddColumn:
      text += u" ADD";
      if (element_) text += element_->GetSqlText();
      break;
    case akAlterColumn:
      text += u" ALTER " + column;
      if (DropDefault)
        text += u" DROP DEFAULT";
      else
        text += u" SET DEFAULT " + (defaultLiteral_ ? defaultLiteral_->GetSqlText() : u"NULL");
      break;
    case akDropColumn:
      text += u" DROP " + column;
      break;
    case akAddConstraint:
      text += u" ADD CONSTRAINT";
      break;
    case akDropConstraint:
      text += u" DROP CONSTRAINT";
      break;
    default:
      break;
  }
  return text;
}

void TkrSqlALTERTABLE::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  // The statement itself is reported before its parts, so a callback sees the parent first.
  callback(userData, this, data);
  Visit(column_.get(), callback, userData, data, includeSubqueries);
  Visit(defaultLiteral_.get(), callback, userData, data, includeSubqueries);
  Visit(element_.get(), callback, userData, data, includeSubqueries);
  Visit(constraint_.get(), callback, userData, data, includeSubqueries);
}

// For the actions that changed or closed the table and need it exclusively once more.
rtl::Owned<TkrSqlTableProxy> TkrSqlALTERTABLE::OpenAgain(TkrSqlDatabaseProxy& target) {
  return krSqlOpenExclusive(this, target, TableName.Get());
}

int32_t TkrSqlALTERTABLE::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                  int32_t&) {
  // Comes before the table is opened, so a statement refused for this reason has touched nothing.
  CheckNotInAtomicBlock();
  TkrSqlDatabaseProxy& target = *BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  // The handle owns the open table and closes it on every way out, including an exception from an
  // action.
  rtl::Owned<TkrSqlTableProxy> table(target.OpenTable(this, "", TableName.Get(), "", 2, false, ""));
  if (!table) RaiseCannotOpenTableToken(TableName.Token());
  // The actions for adding a column, for constraints and for renaming get the handle itself,
  // because they may close the table; the others work on the table as it is open here.
  switch (Kind) {
    case akAddColumn:
      AddColumnAction(context, target, table);
      return 0;
    case akAlterColumn:
      AlterColumnAction(context, target, *table);
      return 0;
    case akDropColumn:
      DropColumnAction(target, *table);
      return 0;
    case akAddConstraint:
      AddConstraintAction(target, table);
      return 0;
    case akDropConstraint:
      DropConstraintAction(target, table);
      return 0;
    case akColumnDescription:
      RaiseIfFailed(table->SetColumnDescription(ColumnName(), rtl::WideToAnsi(ColumnDescription)));
      return 0;
    case akTableDescription:
      RaiseIfFailed(table->SetTableDescription(rtl::WideToAnsi(TableDescription)));
      return 0;
    case akRenameTable:
      return RenameTableAction(target, table);
    // Reached with a kind that has no case above; the raise does not return, so no result is
    // needed after it.
    default:
      RaiseStatementError("unknown ALTER TABLE action");
  }
}

// Raises when something still refers to the column; otherwise it returns and changes nothing. The
// word in what completes the message: "renamed" gives "The column "T.C" cannot be renamed. It is
// referred to from ...", followed by the referrer.
void TkrSqlALTERTABLE::CheckColumnDependencies(TkrSqlDatabaseProxy& target, TkrSqlTableProxy& table,
                                               const char* what) {
  const std::string tableName = TableName.Get();
  const std::string column = ColumnName();
  const std::string head = std::string("The column \"") + tableName + "." + column +
                           "\" cannot be " + what + ". It is referred to from ";
  if (TkrSqlPSMDictionary* psm = target.PSMDictionary()) {
    // The lock covers only the questions to the dictionary and is released before the indexes and
    // the other tables are looked at.
    TkrSqlPSMLockGuard lock(*psm);
    for (const TDependentKind& k : kDependentKinds) {
      std::string name;
      if (psm->ReferencingColumn(k.Kind, tableName, column, name))
        throw rtl::Exception(head + k.Words + " \"" + name + "\"");
    }
  }
  // An index of the table itself counts as a reference too, so a column that is part of a key
  // cannot be dropped until the key is gone.
  std::string index;
  if (table.DescribeColumnIndex(column, index))
    throw rtl::Exception("The column \"" + column + "\" cannot be " + what +
                         ". It is referred to from the index \"" + index + "\"");
  std::string other;
  // Last come the other tables, where a column can be in use although nothing in its own table or
  // the dictionary mentions it.
  if (target.FindTableReferencingColumn(tableName, column, other))
    throw rtl::Exception(head + "the table \"" + other + "\"");
}

void TkrSqlALTERTABLE::AddColumnAction(TkrSqlContext& context, TkrSqlDatabaseProxy& target,
                                       rtl::Owned<TkrSqlTableProxy>& table) {
  // The statement must have its element part here; it holds the new column together with the
  // constraints written beside it.
  TkrSqlTableElement& e = *element_;
  const std::string column = e.ColumnName();
  // Everything that can be refused is refused before the table changes.
  if (e.IsPrimaryKey && table->HasPrimaryKey())
    throw rtl::Exception(rtl::Format("Table %s already has a primary key", {table->TableName()}));
  std::string checkText;
  if (e.CheckCondition())
    checkText = krSqlCheckConditionText(*e.CheckCondition(), [&](const std::string& name) {
      // The new column is not in the table yet, so its name is accepted separately. Without that,
      // CHECK (Price > 0) on a new column Price would be refused as using an unknown column.
      return rtl::SameText(name, column) || table->FieldByName(name) != nullptr;
    });
  TkrSqlFieldDefList defs;
  // Owns the locale descriptors made along with the definition, and keeps them until the method
  // ends, past the AddColumn call that uses the definition.
  std::vector<rtl::Owned<TkrLocaleDescriptor>> locales;
  e.AddDefinitionTo(context, defs, locales);
  RaiseIfFailed(table->AddColumn(defs.GetDef(0), e.CheckName.Get(), checkText));
  // A column without a key or a reference is finished after one step and needs no way back.
  if (!e.IsPrimaryKey && !e.IsUnique && !e.IsForeignKey) return;

  // The key or the reference of the new column; when it cannot be made, the column goes
  // again, so that the statement changes all or nothing.
  table = OpenAgain(target);
  try {
    if (e.IsPrimaryKey || e.IsUnique) {
      // The primary key's index has a fixed name, as a table has at most one. A unique key asks
      // the table for a name built on its prefix, since there can be several. An unnamed
      // constraint then takes the index name.
      std::string indexName = kPrimaryKeyIndex;
      if (!e.IsPrimaryKey) table->UniqueIndexName(kUniqueIndex, indexName);
      std::string constraintName = (e.IsPrimaryKey ? e.PrimaryKeyName : e.UniqueName).Get();
      if (constraintName.empty()) constraintName = indexName;
      auto segments = KeySegments(*table, {column}, TableName.Get());
      // The key covers just the new column, so the single segment is passed on; it stays owned by
      // the vector.
      std::vector<TkrIndexFieldDef*> defs{segments[0].get()};
      table->AddIndexOnSegments(indexName, 1, e.IsPrimaryKey, defs, constraintName);
    }
    if (e.IsForeignKey) {
      // The reference beside the column is rewritten as a table constraint with one column, so it
      // takes the same path as ADD CONSTRAINT. Without a named target column the list of
      // referenced columns stays empty.
      rtl::Owned<TkrSqlTableConstraint> reference(rtl::Create<TkrSqlTableConstraint>(this));
      reference->Name = krSqlCopyName(e.ForeignKeyName);
      reference->ReferencedTable = krSqlCopyName(e.ReferencedTable);
      reference->Columns.emplace_back().Set(column);
      if (!e.ReferencedColumn.Get().empty())
        reference->ReferencedColumns.emplace_back().Set(e.ReferencedColumn.Get());
      reference->OnUpdate = e.OnUpdate;
      reference->OnDelete = e.OnDelete;
      // Has to follow the key's index, because this call closes the table that AddIndexOnSegments
      // works on.
      krSqlAlterForeignKey(target, this, table, TableName.Get(), reference.get(), "");
    }
  } catch (...) {
    // The handle may be open or already empty, depending on where the failure came from; clearing
    // it makes both cases alike before the exclusive reopen.
    table.reset();
    table = OpenAgain(target);
    table->DropColumn(column);
    // Passes on the failure that started the undoing, so the user learns why the key or the
    // reference was refused.
    throw;
  }
}

void TkrSqlALTERTABLE::AlterColumnAction(TkrSqlContext& context, TkrSqlDatabaseProxy& target,
                                         TkrSqlTableProxy& table) {
  const std::string column = ColumnName();
  // The forms are tested in a fixed order and the first that applies ends the method: rename,
  // cast, NOT NULL, then the default.
  if (IsRename) {
    // The references are looked for in RESTRICT mode; in another mode the rename goes ahead
    // without asking.
    if (Mode == kSqlLossRestrict) CheckColumnDependencies(target, table, "renamed");
    RaiseIfFailed(table.RenameColumn(column, NewName.Get()));
    return;
  }
  if (IsCast) {
    if (Mode == kSqlLossRestrict) CheckColumnDependencies(target, table, "recast");
    rtl::Owned<TkrLocaleDescriptor> locale;
    const int32_t localeId = GetCastLocaleId();
    const int32_t codePage = GetCastCodePage();
    // Without a collation, a character set or compare flags the descriptor stays null, and the
    // column type is changed with no locale given. Any one of the three is enough to create it.
    if (localeId != 0 || codePage != 0 || castCompareFlags_) {
      locale.reset(rtl::Create<TkrLocaleDescriptor>(nullptr));
      locale->SetLocale(localeId);
      locale->SetCodePageOverride(static_cast<uint16_t>(codePage));
      if (castCompareFlags_) locale->SetCompareFlags(castCompareFlags_->AsCompareFlags());
    }
    RaiseIfFailed(
        table.AlterColumnType(column, CastDataType, locale.get(), CastSize, CastDecimals));
    return;
  }
  if (AddNotNull || DropNotNull) {
    // AddNotNull serves as the new value: with SET NOT NULL it is true and the column becomes
    // required, and with only DropNotNull set it is false and the requirement is lifted.
    RaiseIfFailed(table.SetColumnRequired(column, AddNotNull));
    return;
  }
  // Kind 0 carries no default to set, so it ends the same way as an explicit DROP DEFAULT.
  if (DropDefault || DefaultKind == 0) {
    RaiseIfFailed(table.DropColumnDefault(column));
    return;
  }
  if (DefaultKind == 1) {
    // Stays empty when there is no literal, which the test below treats like NULL.
    rtl::Variant value;
    if (defaultLiteral_) defaultLiteral_->GetValue(context, value);
    // SET DEFAULT NULL written as a literal drops the default as well.
    RaiseIfFailed(value.IsNull() || value.IsEmpty() ? table.DropColumnDefault(column)
                                                    : table.SetColumnDefault(column, value));
    return;
  }
  // Any kind other than 0 and 1 has no literal to evaluate; the kind itself is handed to the
  // table.
  RaiseIfFailed(table.SetColumnSpecialDefault(column, DefaultKind));
}

void TkrSqlALTERTABLE::DropColumnAction(TkrSqlDatabaseProxy& target, TkrSqlTableProxy& table) {
  const std::string column = ColumnName();
  // Tested before the dependencies, so IF EXISTS on a missing column ends quietly, and without it
  // the user is told that the column is missing.
  if (!table.FieldByName(column)) {
    if (IfExists) return;
    throw rtl::Exception("Column \"" + table.TableName() + "\".\"" + column + "\" not found");
  }
  CheckColumnDependencies(target, table, "dropped");
  const int32_t code = table.DropColumn(column);
  // This code gets words of its own, because the user can act on them: the column is the table's
  // last one. Other nonzero codes go through RaiseIfFailed.
  if (code == 10003)
    throw EkrSqlException(code, "The table descriptor requires a minimum of one column definition");
  RaiseIfFailed(code);
}

void TkrSqlALTERTABLE::AddConstraintAction(TkrSqlDatabaseProxy& target,
                                           rtl::Owned<TkrSqlTableProxy>& table) {
  TkrSqlTableConstraint& c = *constraint_;
  const std::string tableName = TableName.Get();
  // A check, a foreign key and a unique or primary key take separate ways; whatever is neither of
  // the first two is handled as a key below.
  if (c.Check()) {
    // The condition may use only columns the table already has; unlike ADD COLUMN, there is no new
    // name to allow for.
    const std::string text = krSqlCheckConditionText(
        *c.Check(), [&](const std::string& name) { return table->FieldByName(name) != nullptr; });
    table->AddCheckConstraint(c.Name.Get(), text);
    return;
  }
  if (c.IsForeignKey()) {
    krSqlAlterForeignKey(target, this, table, tableName, &c, "");
    return;
  }
  std::vector<std::string> columns;
  // Blanks around a name are removed so that the lookup in KeySegments finds the field. The order
  // is kept, as it becomes the order of the key's segments.
  for (const TkrSqlName& n : c.Columns) columns.push_back(rtl::Trim(n.Get()));
  auto segments = KeySegments(*table, columns, tableName);
  std::string indexName = kPrimaryKeyIndex;
  if (!c.IsPrimaryKey) table->UniqueIndexName(kUniqueIndex, indexName);
  TkrSqlIndexSegmentInfoArray infos;
  for (const auto& s : segments) infos.push_back({s->FieldNumber});
  // Asked with the field numbers alone and before the index is made, so a refusal here leaves the
  // table unchanged.
  table->CheckUniqueColumnsFree(infos);
  const std::string constraintName = c.Name.Get().empty() ? indexName : c.Name.Get();
  // Plain pointers into the segments, which remain the owner and must live until the index has
  // been added.
  std::vector<TkrIndexFieldDef*> defs;
  for (const auto& s : segments) defs.push_back(s.get());
  table->AddIndexOnSegments(indexName, 1, c.IsPrimaryKey, defs, constraintName);
  // A unique key is complete at this point and its columns keep their own rule on NULL.
  if (!c.IsPrimaryKey) return;
  // A primary key's columns are required; when they cannot be made so, the key goes again.
  table.reset();
  try {
    // The reopen is inside the try as well, so a table that cannot be taken again also leads to
    // the removal of the new key.
    table = OpenAgain(target);
    table->SetColumnsRequired(columns);
  } catch (...) {
    table.reset();
    table = OpenAgain(target);
    // Removes the index made above under the same name, so the statement does not leave a primary
    // key whose columns may be null.
    table->DropIndex(indexName);
    throw;
  }
}

void TkrSqlALTERTABLE::DropConstraintAction(TkrSqlDatabaseProxy& target,
                                            rtl::Owned<TkrSqlTableProxy>& table) {
  const std::string name = ConstraintName.Get();
  if (name.empty()) throw rtl::Exception("Name of constraint to drop cannot be blank");
  // Check constraints are tried first, so a check wins over an index of the same name.
  if (table->DropCheckConstraint(name)) return;
  std::string indexName;
  // The name may be that of the index itself, or that of a constraint which the table translates
  // into its index name. IfExists is passed along for a name that is not found.
  if (table->IndexExists(name))
    indexName = name;
  else
    table->IndexNameOfConstraint(indexName, name, IfExists);
  // No index was found and nothing was raised, so there is nothing to drop.
  if (indexName.empty()) return;
  // A foreign key cannot be dropped as a mere index, since the other table is involved too; the
  // foreign-key code does it and needs the table closed.
  if (indexName.find(kForeignKeyDetailIndex) != std::string::npos) {
    krSqlAlterForeignKey(target, this, table, TableName.Get(), nullptr, indexName);
    return;
  }
  const bool exists = table->IndexExists(indexName);
  const bool generated = indexName.find(kUniqueIndex) != std::string::npos ||
                         indexName.find(kPrimaryKeyIndex) != std::string::npos;
  // Refuses only an index that is missing, carries no generated name and was not asked for with IF
  // EXISTS. A constraint resolved to an index such as "$SQL$UNIQUE$INDEX#1" counts as generated
  // and gets past this test.
  if (!exists && !generated && !IfExists) throw rtl::Exception("Invalid DROP CONSTRAINT statement");
  std::string user;
  // Another table's reference may rest on this key, and dropping the index would leave that
  // reference without its target.
  if (exists && table->FindIndexUser(indexName, user))
    throw rtl::Exception("Index \"" + TableName.Get() + "\".\"" + indexName +
                         "\" cannot be dropped. It is being referenced from table \"" + user +
                         "\"");
  // A missing index is skipped under IF EXISTS; without it, the drop is still attempted.
  if (exists || !IfExists) table->DropIndex(indexName);
}

int32_t TkrSqlALTERTABLE::RenameTableAction(TkrSqlDatabaseProxy& target,
                                            rtl::Owned<TkrSqlTableProxy>& table) {
  // The table must be closed to be renamed.
  table.reset();
  const std::string tableName = TableName.Get();
  // In RESTRICT mode a stored object or another table that mentions the old name stops the rename,
  // as its reference would no longer find the table. The stored objects are asked first, so they
  // are the ones named when both kinds exist.
  if (Mode == kSqlLossRestrict) {
    krSqlCheckNoStoredReference(
        target, tableName,
        "The table \"" + tableName + "\" cannot be renamed. It is referred to from ");
    std::string other;
    if (target.FindTableReferencingTable(tableName, other))
      throw rtl::Exception("The table \"" + tableName +
                           "\" cannot be renamed. It is referred to from the table \"" + other +
                           "\"");
  }
  return target.ServerDatabase()->DoTableRename(tableName, NewName.Get(), "");
}

}  // namespace kr
