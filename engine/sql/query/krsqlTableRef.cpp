/*
 * Resolves the table references of a FROM list: a named table or view, a table function, or a
 * nested table expression. Binding a reference to a SELECT block adds an internal entry to the
 * query's list, with a refresh hook where the source may have to be computed again before a new
 * reading. Opened tables are shared by pointer, so a reference and an internal entry each register
 * for a notice and drop their pointer when the table goes away. Look-ups of columns and tables
 * walk the list in order and go down into unnamed nested expressions. The list can also flatten
 * simple joins into separate items, moving their ON condition into WHERE.
 */
#include "engine/sql/query/krsqlTableRef.h"

#include <utility>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlJoin.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/statements/krsqlViews.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlTableRef";

// Does not return, so the code after a failed check may rely on the condition that was checked.
[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

// The names of the database's system tables: single-hash names that are no temporary table.
constexpr std::string_view kSystemTableNames[] = {
    "#META",
    "#TABLES",
    "#FIELDS",
    "#INDICES",
    "#INDEXES",
    "#INDEXFIELDS",
    "#FILES",
    "#DUMMY",
    "#FUNCTIONS",
    "#PROCEDURES",
    "#PROCEDURE_ARGUMENTS",
    "#TRIGGERS",
    "#VIEWS",
    "#COLLATIONS",
    "#CODEPAGES",
    "#CHECK_CONSTRAINTS",
    "#REFERENCES",
    "#FUNCTION_ARGUMENTS",
    "#SCHEMAS",
    "#FOREIGNKEY_CONSTRAINTS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
};

// A single-hash name counts as temporary unless it is in the system list, compared without regard
// to case: "#WORK" gives true, "#TABLES" and "#tables" give false, and a name that is not a
// single-hash name gives false at once.
bool IsTemporaryTableName(std::string_view name) {
  if (!krIsSingleHashName(name)) return false;
  for (std::string_view system : kSystemTableNames)
    if (rtl::SameText(system, name)) return false;
  return true;
}

struct TTemporarySearch {
  bool found = false;
};

// Callback for a node walk. The walk itself is not stopped by a hit; once found is set, the
// remaining calls return at once and keep the answer.
void FindTemporaryTable(void* userData, TkrSqlNode* node, void*) {
  auto* search = static_cast<TTemporarySearch*>(userData);
  if (search->found || !node->Is<TkrSqlTableRef>()) return;
  search->found = IsTemporaryTableName(static_cast<TkrSqlTableRef*>(node)->GetTableName());
}

struct TProxySearch {
  const TkrSqlTableProxy* proxy;
  bool found = false;
};

// Compares pointers, not names. A reference without a proxy would equal a null search value, so
// the caller must rule out null first, as UsesProxy does.
void FindProxy(void* userData, TkrSqlNode* node, void*) {
  auto* search = static_cast<TProxySearch*>(userData);
  if (!search->found && node->Is<TkrSqlTableRef>())
    search->found = static_cast<TkrSqlTableRef*>(node)->Proxy() == search->proxy;
}

// Name is the reference's alias or its table name (ASCII case).
bool IsNamed(const TkrSqlTableRef& ref, const std::string& name) {
  // The empty name is refused up front, because otherwise it would match every reference that
  // lacks an alias or a table name.
  return !name.empty() &&
         (rtl::SameText(ref.GetAlias(), name) || rtl::SameText(ref.GetTableName(), name));
}

}  // namespace

// ---- TkrSqlTableRef ----------------------------------------------------------------------

TkrSqlTableRef::TkrSqlTableRef(TkrSqlNode* parent) : TkrSqlNode(parent) {}

TkrSqlTableRef::~TkrSqlTableRef() {
  // Clear also withdraws the notification from the proxy, which may outlive this reference and
  // would otherwise call back into a destroyed object.
  Clear();
}

// For messages: the alias wins over the table name, and a reference with neither, such as a
// derived table without an alias, still gets a printable name.
std::string TkrSqlTableRef::GetDisplayName() const {
  std::string name = GetAlias();
  if (name.empty()) name = GetTableName();
  return name.empty() ? std::string("UNNAMED") : name;
}

TkrSqlTableExp* TkrSqlTableRef::TableExpression() const {
  return static_cast<TkrSqlTableExp*>(tableExpression_.get());
}

// Null is accepted and removes the expression. Otherwise both the type and the parent are checked
// before the move, so a failed check leaves the old expression in place; the unchecked cast in
// TableExpression relies on this type check.
void TkrSqlTableRef::SetTableExpression(TkrSqlNodePtr expression) {
  if (expression) {
    krSqlNodeAs<TkrSqlTableExp>(expression.get());
    if (expression->Parent() != this)
      AssertionFailure("a table expression made under another node", __LINE__);
  }
  tableExpression_ = std::move(expression);
}

TkrSqlNodeList* TkrSqlTableRef::ColumnNames() const {
  return static_cast<TkrSqlNodeList*>(columnNames_.get());
}

void TkrSqlTableRef::SetColumnNames(TkrSqlNodePtr list) {
  krSqlNodeAs<TkrSqlNodeList>(list.get());
  columnNames_ = std::move(list);
}

// The list is made on first use because its mere presence has meaning: OpenTable then makes a
// renamed copy of the table, and Simplify leaves the join alone.
TkrSqlNodeList& TkrSqlTableRef::EnsureColumnNames() {
  if (!columnNames_) columnNames_.reset(rtl::Create<TkrSqlNodeList>(this));
  return *ColumnNames();
}

void TkrSqlTableRef::AddArgument(TkrSqlNodePtr expression) {
  arguments_.push_back(rtl::MakeOwned<TkrSqlExecParm>(std::move(expression)));
}

// An index outside 0 to ArgumentCount() - 1 raises a list error; with two arguments, 0 and 1 are
// valid and 2 throws.
TkrSqlSimpleExpression* TkrSqlTableRef::GetArgument(int i) const {
  if (i < 0 || i >= ArgumentCount())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  return arguments_[static_cast<size_t>(i)]->Expression();
}

void TkrSqlTableRef::SetProxy(TkrSqlTableProxy* proxy) {
  // Setting the same proxy again must do nothing: going on would free a proxy owned by this
  // reference and then store the dangling pointer.
  if (proxy == proxy_) return;
  // The member is emptied and the notification withdrawn before the old proxy is freed, so that
  // freeing it does not call back into this reference. A proxy with another owner is merely let
  // go.
  if (TkrSqlTableProxy* old = std::exchange(proxy_, nullptr)) {
    old->RemoveNotifications({this, &TkrSqlTableRef::NotifyProxyGone});
    if (old->Owner() == this) old->Free();
  }
  proxy_ = proxy;
  if (proxy_) proxy_->AddNotification({this, &TkrSqlTableRef::NotifyProxyGone});
}

// A hook that starts out null. Until something assigns it, opening a table function ends in the
// not-implemented error of OpenFunctionResult.
TkrSqlOpenTableFunctionFn gkrSqlOpenTableFunction = nullptr;

void TkrSqlTableRef::NotifyProxyGone(void* object, TkrSqlTableProxy* proxy) {
  static_cast<TkrSqlTableRef*>(object)->ProxyGone(proxy);
}

// One callback serves two registrations, the bound table and the function's result, so both
// pointers are compared.
void TkrSqlTableRef::ProxyGone(TkrSqlTableProxy* proxy) {
  if (proxy == proxy_) proxy_ = nullptr;
  if (proxy == functionResult_) functionResult_ = nullptr;
}

// ---- Binding ----

TkrSqlDatabaseProxy* TkrSqlTableRef::GetDatabaseProxy() const {
  // Null when the node has no owner; the methods that open tables treat a missing database as a
  // failed assertion.
  return Owner() ? Owner()->Database() : nullptr;
}

// Tries a table first and a view second, and leaves proxy_ as it was when neither exists.
// OpenTable calls it while proxy_ is null, so a proxy that is still null afterwards means that
// nothing bears the name.
void TkrSqlTableRef::OpenBaseTable(TkrSqlContext& context, TkrSqlNode* statement, int32_t mode) {
  TkrSqlDatabaseProxy* database = GetDatabaseProxy();
  if (!database) AssertionFailure("the statement has a database proxy", __LINE__);
  TkrSqlTableProxy* opened = nullptr;
  try {
    opened = database->OpenTable(statement, GetDatabaseName(), GetTableName(), GetAlias(), mode,
                                 false, "");
  } catch (const EkrSqlDatabaseProxyException& e) {
    // A missing folder is raised again with the same code but with the database name and its
    // position in the text added; other errors pass through unchanged.
    if (e.ErrorCode() != krErrFolderMissing) throw;
    throw EkrSqlDatabaseProxyException(krErrFolderMissing, std::string(krStandardTextPlaceholder) +
                                                               " (\"" + GetDatabaseName() + "\"" +
                                                               DatabaseNamePositionText() + ")");
  }
  // A name that no table bears may be a view's; a name that is neither leaves the reference
  // without a proxy and the caller reports it.
  isView_ = false;
  if (!opened) {
    opened = krSqlOpenView(*this, krSqlEnclosingScript(this), context,
                           *database->DatabaseByAlias(GetDatabaseName()), GetTableName());
    if (!opened) return;
    isView_ = true;
    // Remembers the run that has just evaluated the view, so that ReopenView can skip the first
    // refresh of that same run.
    viewOpenedIn_ = &context;
  }
  SetProxy(opened);
  opened->SetActiveIndex("");
}

// Needs columnNames_ to be set, which its callers test first. The names come out in list order.
std::vector<std::string> TkrSqlTableRef::DerivedNames() const {
  TkrSqlStringArray names;
  for (int i = 0; i < ColumnNames()->Count(); ++i)
    names.push_back(krSqlNodeAs<TkrSqlInsertItem>(ColumnNames()->GetItem(i))->Name());
  return names;
}

// Gives the table behind the reference, opening it when needed. A named table keeps its proxy from
// call to call until Unprepare or Clear, a nested expression is asked for its result each time,
// and a function result is reused while it exists. Null means that the name was not found or that
// the reference is empty.
TkrSqlTableProxy* TkrSqlTableRef::OpenTable(TkrSqlContext& context, TkrSqlNode* statement,
                                            int32_t mode) {
  if (!statement) AssertionFailure("Statement is given", __LINE__);
  if (!GetTableName().empty()) {
    if (!proxy_) {
      OpenBaseTable(context, statement, mode);
      if (!proxy_) return nullptr;
      // The copy under the derived names is made once per opening and replaces the table.
      if (columnNames_) {
        TkrSqlTableProxy* copy = proxy_->CopyRenamed(DerivedNames());
        // The copy takes over the owner before SetProxy lets go of the original, which may be
        // freed there. With the same owner the copy is later released under the same rule as the
        // table it replaces.
        copy->SetOwner(proxy_->Owner());
        SetProxy(copy);
      }
    }
    const std::string alias = GetAlias();
    // Runs on every call, not just on opening, so an alias that differs from the proxy's is
    // applied to an already open table too. A difference in case alone is ignored.
    if (!alias.empty() && !rtl::SameText(proxy_->Alias(), alias)) proxy_->SetAlias(alias);
    return proxy_;
  }
  if (tableExpression_) return TableExpression()->OpenResult(context, true);
  if (!GetFunctionName().empty()) {
    if (!functionResult_) OpenFunctionResult(context);
    return functionResult_;
  }
  return nullptr;
}

// Calls the hook on each call and stores the new result; reuse is decided by the caller, OpenTable
// testing functionResult_ first while BindToQuery does not.
void TkrSqlTableRef::OpenFunctionResult(TkrSqlContext& context) {
  if (!gkrSqlOpenTableFunction) RaiseNotImplemented(" opening a table function");
  functionResult_ = gkrSqlOpenTableFunction(*this, context);
  // The result is not owned here, so the notice is what clears functionResult_ when its owner
  // frees it.
  functionResult_->AddNotification({this, &TkrSqlTableRef::NotifyProxyGone});
  const std::string alias = GetAlias();
  if (!alias.empty() && !rtl::SameText(functionResult_->Alias(), alias))
    functionResult_->SetAlias(alias);
}

TkrSqlFieldProxy* TkrSqlTableRef::FindColumn(TkrSqlContext& context, const std::string& qualifier,
                                             const std::string& fieldName) {
  // An alias hides the table name as a qualifier: for "t AS a", a.x is looked up here while t.x is
  // not. Without an alias the table name must be non-empty, so that an empty qualifier does not
  // match a derived table.
  const std::string alias = GetAlias();
  if (alias.empty() ? rtl::SameText(qualifier, GetTableName()) && !GetTableName().empty()
                    : rtl::SameText(qualifier, alias)) {
    TkrSqlTableProxy* table = GetTableProxy(context);
    return table ? table->FieldByName(fieldName) : nullptr;
  }
  // An unnamed nested expression (a joined table) is searched inside.
  if (alias.empty() && GetTableName().empty() && tableExpression_)
    return TableExpression()->FindColumn(context, qualifier, fieldName);
  return nullptr;
}

// Unlike FindColumn this accepts the table name even when there is an alias, since it goes through
// IsNamed. A match opens the table if it is not open yet; an alias keeps the search from going
// inside the nested expression.
TkrSqlTableProxy* TkrSqlTableRef::FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                                 const std::string& name) {
  if (IsNamed(*this, name)) return OpenTable(context, statement, 0);
  if (GetAlias().empty() && tableExpression_)
    return TableExpression()->FindTableProxy(context, statement, name);
  return nullptr;
}

// Looks at the bound proxy and opens nothing, so the answer is false until the reference has been
// opened.
bool TkrSqlTableRef::HasColumn(std::string_view name) const {
  return proxy_ && proxy_->FieldByName(name) != nullptr;
}

TkrSqlFieldProxy* TkrSqlTableRef::MapField(TkrSqlContext& context, TkrSqlFieldProxy* field) {
  return tableExpression_ ? TableExpression()->FindFieldForRef(context, field) : nullptr;
}

bool TkrSqlTableRef::IsAmbiguousJoinColumn(std::string_view name) {
  return tableExpression_ && TableExpression()->IsAmbiguousJoinColumn(name);
}

namespace {

// Computes a nested expression's result again before its query reads it anew; a result
// that need not change is kept.
void RefreshNestedResult(void* object, TkrSqlContext& context) {
  static_cast<TkrSqlTableExp*>(object)->OpenResult(context, true);
}

// A view is evaluated afresh whenever its query reads it anew; a table needs nothing.
void RefreshView(void* object, TkrSqlContext& context) {
  static_cast<TkrSqlTableRef*>(object)->ReopenView(context);
}

}  // namespace

void TkrSqlTableRef::ReopenView(TkrSqlContext& context) {
  // Plain tables need no new evaluation, and a view that has not been opened has no proxy whose
  // cursor could be replaced.
  if (!isView_ || !proxy_) return;
  // The query's first reading of its sources follows their opening in the same run: the
  // view just evaluated is current (evaluating it again would double the work at every level
  // of views over views).
  if (std::exchange(viewOpenedIn_, nullptr) == &context) return;
  TkrSqlDatabaseProxy* database = GetDatabaseProxy();
  if (!database) AssertionFailure("the statement has a database proxy", __LINE__);
  TkrSqlTableProxy* fresh =
      krSqlOpenView(*this, krSqlEnclosingScript(this), context,
                    *database->DatabaseByAlias(GetDatabaseName()), GetTableName());
  if (!fresh) RaiseCannotOpenTable(GetTableName());
  // The proxy stays, so that the query's field references stay bound; the derived names'
  // copy is made again from the fresh result.
  if (columnNames_) {
    // The fresh result is held just long enough to be copied under the derived names and is freed
    // at the end of this block; the copy goes on to the proxy.
    rtl::Owned<TkrSqlTableProxy> opened(fresh);
    fresh = opened->CopyRenamed(DerivedNames());
  }
  proxy_->TakeOverCursor(fresh);
}

// Adds one internal entry to the query for this reference. A nested expression or a table function
// is computed here and its result attached; a named table or view gets its name and refresh hook
// but no proxy yet.
void TkrSqlTableRef::BindToQuery(TkrSqlContext& context, TkrSqlSELECT& query) {
  TkrInternalTableRefList& internals = query.InternalTableRefs();
  const std::string alias = GetAlias();
  // The name is checked before anything is registered: a failed binding leaves the query's
  // lists as they were.
  if (!alias.empty() && query.AliasIndex(alias) >= 0)
    RaiseStatementError("Ambiguous table reference:" + alias + AliasPositionText());
  auto internal = rtl::MakeOwned<TkrInternalTableRef>();
  internal->TableRef = this;
  if (tableExpression_) {
    // A derived table: its result is computed now and read like a table, under a name of
    // the "$$UNNAMED" series; the query does not own it.
    TkrSqlTableExp* expression = TableExpression();
    expression->Prepare(1, context);
    // A joined table's rows are computed when the query reads them (its refresh).
    TkrSqlTableProxy* result = expression->OpenResult(context, !expression->BareJoin());
    if (!result) RaiseCannotOpenTable(GetDisplayName());
    if (!alias.empty() && !rtl::SameText(result->Alias(), alias)) result->SetAlias(alias);
    internal->Name = internals.NextUnnamed();
    internal->TableExpression = expression;
    internal->Refresh = &RefreshNestedResult;
    internal->RefreshObject = expression;
    // Passing false leaves the result with its owner: replacing or destroying the entry withdraws
    // its notification but does not free the table.
    internal->SetProxy(result, false);
    internal->HoldsResult = true;
  } else if (!GetFunctionName().empty()) {
    // A table function runs afresh for each binding; its result belongs to the function.
    OpenFunctionResult(context);
    internal->Name = internals.NextUnnamed();
    internal->SetProxy(functionResult_, false);
    internal->HoldsResult = true;
  } else {
    internal->Name = GetTableName();
    internal->HoldsResult = false;
    internal->Refresh = &RefreshView;
    // The hook is set for every named source, because at this point it is not known whether the
    // name is a view's; ReopenView decides that later.
    internal->RefreshObject = this;
  }
  internals.Add(std::move(internal));
  // The alias maps to the position of the entry just added: with two entries already present, the
  // new one sits at index 2. The entry must therefore be added before its alias.
  if (!alias.empty()) query.AddAlias(alias, internals.Count() - 1);
}

// A table name settles the answer alone; a reference without one asks its nested expression, and a
// table function gives false.
bool TkrSqlTableRef::ReferencesTable(const std::string& name) {
  if (!GetTableName().empty()) return rtl::SameText(GetTableName(), name);
  return tableExpression_ && TableExpression()->ReferencesTable(name);
}

bool TkrSqlTableRef::ReferencesColumn(const std::string& table, const std::string& field) {
  return tableExpression_ && TableExpression()->ReferencesColumn(table, field);
}

bool TkrSqlTableRef::RefersToTemporaryTable() {
  if (IsTemporaryTableName(GetTableName())) return true;
  if (!tableExpression_) return false;
  TTemporarySearch search;
  // Sub-queries must be included in the walk, since a reference passes the walk on to its own
  // nested expression only with that flag.
  tableExpression_->ForEachNode(&FindTemporaryTable, &search, nullptr, true);
  return search.found;
}

// True when this reference or one nested in it is bound to the given proxy. Null gives false,
// although unbound references hold a null proxy as well.
bool TkrSqlTableRef::UsesProxy(const TkrSqlTableProxy* proxy) {
  if (proxy_ && proxy_ == proxy) return true;
  if (!tableExpression_ || !proxy) return false;
  TProxySearch search{proxy};
  tableExpression_->ForEachNode(&FindProxy, &search, nullptr, true);
  return search.found;
}

namespace {

// Looks one level deep: a join inside further parentheses or followed by set operands gives null.
// A null expression is allowed, so callers can pass TableExpression() unchecked.
TkrSqlJoinTableExp* BareJoinOf(const TkrSqlTableExp* exp) {
  return exp && exp->OperandCount() == 0 ? exp->JoinedTable() : nullptr;
}

}  // namespace

TkrSqlJoinTableExp* TkrSqlTableRef::FullOuterJoinOf() const {
  TkrSqlJoinTableExp* join = BareJoinOf(TableExpression());
  return join && join->Kind() == jkFullOuter ? join : nullptr;
}

TkrSqlJoinTableExp* TkrSqlTableRef::OneSidedOuterJoinOf() const {
  TkrSqlJoinTableExp* join = BareJoinOf(TableExpression());
  return join && (join->Kind() == jkLeftOuter || join->Kind() == jkRightOuter) ? join : nullptr;
}

bool TkrSqlTableRef::Simplify() {
  return tableExpression_ && TableExpression()->Simplify();
}

// Undoes the opening but keeps the parsed parts, so the next OpenTable looks the name up again.
// The view marker goes too; otherwise a later run using the same context address could skip a
// refresh it needs.
void TkrSqlTableRef::Unprepare() {
  SetProxy(nullptr);
  viewOpenedIn_ = nullptr;
  if (tableExpression_) TableExpression()->Unprepare();
}

void TkrSqlTableRef::Clear() {
  function_.reset();
  functionResult_ = nullptr;
  arguments_.clear();
  tableExpression_.reset();
  columnNames_.reset();
  SetProxy(nullptr);
  isView_ = false;
  functionName_ = TkrSqlName();
  alias_ = TkrSqlName();
  tableName_ = TkrSqlName();
  databaseName_ = TkrSqlName();
}

void TkrSqlTableRef::Assign(const TkrSqlNode& source) {
  const TkrSqlTableRef& ref = AssignSource<TkrSqlTableRef>(source);
  // The old parts go first, and the copies are cloned with this node as parent, as
  // SetTableExpression demands. Proxies are not copied; the copy opens its own.
  Clear();
  SetTableName(ref.GetTableName());
  SetDatabaseName(ref.GetDatabaseName());
  if (ref.tableExpression_) SetTableExpression(ref.tableExpression_->Clone(this));
  if (ref.columnNames_) SetColumnNames(ref.columnNames_->Clone(this));
  SetAlias(ref.GetAlias());
  SetFunctionName(ref.GetFunctionName());
  for (const auto& argument : ref.arguments_) AddArgument(argument->ExpressionNode()->Clone(this));
}

bool TkrSqlTableRef::DoEquals(const TkrSqlNode& other) const {
  const auto* ref = dynamic_cast<const TkrSqlTableRef*>(&other);
  return ref && rtl::AnsiCompareText(GetTableName(), ref->GetTableName()) == 0 &&
         rtl::AnsiCompareText(GetDatabaseName(), ref->GetDatabaseName()) == 0 &&
         rtl::AnsiCompareText(GetAlias(), ref->GetAlias()) == 0 &&
         krSqlNodesEqual(tableExpression_.get(), ref->tableExpression_.get()) &&
         krSqlNodesEqual(columnNames_.get(), ref->columnNames_.get());
}

// Each form starts with a space so that it can follow a keyword directly. Quoting aside, table t
// in database d with alias a and derived column x gives " d.t AS a (x)".
std::u16string TkrSqlTableRef::DoGetSqlText() const {
  // Every form writes what the grammar reads back: a table function as TABLE(...), and the
  // derived column names after any form.
  std::string text;
  const std::string alias = GetAlias();
  std::u16string wide;
  if (!GetFunctionName().empty()) {
    wide = u" TABLE(" + rtl::AnsiToWide(krSqlQuotedName(GetFunctionName())) + u"(";
    for (size_t i = 0; i < arguments_.size(); ++i) {
      if (i > 0) wide += u",";
      wide += arguments_[i]->GetSqlText();
    }
    wide += u"))";
  } else if (tableExpression_) {
    wide = NestedText();
  } else {
    const std::string database = GetDatabaseName();
    if (!database.empty()) text = krSqlQuotedName(database) + ".";
    wide = u" " + rtl::AnsiToWide(text + krSqlQuotedName(GetTableName()));
  }
  if (!alias.empty()) wide += u" AS " + rtl::AnsiToWide(krSqlQuotedName(alias));
  if (columnNames_) wide += u" (" + columnNames_->GetSqlText() + u")";
  return wide;
}

std::u16string TkrSqlTableRef::NestedText() const {
  // An item of a FROM list holds a joined table or a parenthesized query expression in a
  // table expression of its own, which the text leaves to the grammar to make again: the
  // joined table as it is, the query expression with the parentheses it brings. Elsewhere
  // (a side of a join) the expression is written in parentheses.
  const TkrSqlTableExp* exp = TableExpression();
  // Set operands rule out the short form: without its own parentheses, a UNION in the nested
  // expression would run into the text around it.
  if (Parent() && !Parent()->Is<TkrSqlJoinTableExp>() && exp->OperandCount() == 0) {
    if (exp->JoinedTable() || exp->NestedTableExp()) return exp->GetSqlText();
  }
  return u" (" + exp->GetSqlText() + u")";
}

void TkrSqlTableRef::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  // The reference is reported before its parts. The derived names are visited even when
  // sub-queries are left out, while the nested expression is not.
  callback(userData, this, data);
  if (tableExpression_ && includeSubqueries)
    tableExpression_->ForEachNode(callback, userData, data, includeSubqueries);
  if (columnNames_) columnNames_->ForEachNode(callback, userData, data, includeSubqueries);
}

// The order of the writes is the stored format and must match LoadFromPSM step by step. The
// argument count precedes the arguments so that the reader knows how many follow.
void TkrSqlTableRef::SaveToPSM(TkrSqlPSMWriter& writer) const {
  tableName_.Save(writer);
  databaseName_.Save(writer);
  writer.WriteOptionalNode(tableExpression_.get());
  writer.WriteOptionalNode(columnNames_.get());
  alias_.Save(writer);
  functionName_.Save(writer);
  writer.WriteInteger(ArgumentCount());
  for (const auto& argument : arguments_) writer.WriteNode(*argument->ExpressionNode());
}

void TkrSqlTableRef::LoadFromPSM(TkrSqlPSMReader& reader) {
  // Loading replaces everything, including a bound proxy; without this the arguments read below
  // would be appended to the old ones.
  Clear();
  tableName_.Load(reader);
  databaseName_.Load(reader);
  SetTableExpression(krSqlReadNodeAs<TkrSqlTableExp>(reader, this, true));
  SetColumnNames(krSqlReadNodeAs<TkrSqlNodeList>(reader, this, true));
  alias_.Load(reader);
  functionName_.Load(reader);
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddArgument(krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false));
}

// ---- TkrSqlTableRefList ------------------------------------------------------------------

bool TkrSqlTableRefList::HasAlias(std::string_view name) const {
  // An empty name matches a reference without an alias, so callers should pass a real name.
  for (int i = 0; i < Count(); ++i)
    if (rtl::SameText(GetTableRef(i)->GetAlias(), name)) return true;
  return false;
}

bool TkrSqlTableRefList::ReferencesTable(const std::string& name) {
  for (int i = 0; i < Count(); ++i)
    if (GetTableRef(i)->ReferencesTable(name)) return true;
  return false;
}

bool TkrSqlTableRefList::ReferencesColumn(const std::string& table, const std::string& field) {
  for (int i = 0; i < Count(); ++i)
    if (GetTableRef(i)->ReferencesColumn(table, field)) return true;
  return false;
}

bool TkrSqlTableRefList::RefersToTemporaryTable() {
  for (int i = 0; i < Count(); ++i)
    if (GetTableRef(i)->RefersToTemporaryTable()) return true;
  return false;
}

bool TkrSqlTableRefList::UsesProxy(const TkrSqlTableProxy* proxy) {
  for (int i = 0; i < Count(); ++i)
    if (GetTableRef(i)->UsesProxy(proxy)) return true;
  return false;
}

void TkrSqlTableRefList::Unprepare() {
  for (int i = 0; i < Count(); ++i) GetTableRef(i)->Unprepare();
}

TkrSqlFieldProxy* TkrSqlTableRefList::FindColumn(TkrSqlContext& context,
                                                 const std::string& qualifier,
                                                 const std::string& fieldName) {
  // The first reference in list order that yields a field wins, and the later ones are not asked,
  // so a duplicate goes unnoticed here.
  for (int i = 0; i < Count(); ++i)
    if (TkrSqlFieldProxy* field = GetTableRef(i)->FindColumn(context, qualifier, fieldName))
      return field;
  return nullptr;
}

TkrSqlTableProxy* TkrSqlTableRefList::FindTableProxy(TkrSqlContext& context, TkrSqlNode* statement,
                                                     const std::string& name) {
  for (int i = 0; i < Count(); ++i)
    if (TkrSqlTableProxy* table = GetTableRef(i)->FindTableProxy(context, statement, name))
      return table;
  return nullptr;
}

namespace {

// The reference among Ref and the sides of its joined tables, depth first, named Name.
TkrSqlTableRef* FindNamedSide(TkrSqlTableRef* ref, const std::string& name) {
  // A join side may be absent, so null is accepted and simply ends this branch of the search.
  if (!ref) return nullptr;
  if (IsNamed(*ref, name)) return ref;
  TkrSqlJoinTableExp* join = BareJoinOf(ref->TableExpression());
  if (!join) return nullptr;
  if (TkrSqlTableRef* found = FindNamedSide(join->LeftTable(), name)) return found;
  return FindNamedSide(join->RightTable(), name);
}

}  // namespace

// Appends the fields of the table called name to the vector, keeping what it already holds. When
// no table matches or the match cannot be opened, the result is null and the vector is unchanged.
TkrSqlTableProxy* TkrSqlTableRefList::CollectFieldsOf(TkrSqlContext& context,
                                                      const std::string& name,
                                                      std::vector<TkrSqlFieldProxy*>& fields) {
  TkrSqlTableRef* match = nullptr;
  // Items of the list itself are tried before any join side. With a join of a and b followed by a
  // plain b, the name b picks the second item although the join comes first.
  for (int i = 0; i < Count() && !match; ++i)
    if (IsNamed(*GetTableRef(i), name)) match = GetTableRef(i);
  for (int i = 0; i < Count() && !match; ++i) {
    TkrSqlJoinTableExp* join = BareJoinOf(GetTableRef(i)->TableExpression());
    if (!join) continue;
    match = FindNamedSide(join->LeftTable(), name);
    if (!match) match = FindNamedSide(join->RightTable(), name);
  }
  if (!match) return nullptr;
  TkrSqlTableProxy* table = match->GetTableProxy(context);
  if (!table) return nullptr;
  for (int32_t f = 0; f < table->FieldCount(); ++f) fields.push_back(table->GetField(f));
  return table;
}

// Makes at most one rewrite per call and returns true for it, so full flattening takes repeated
// calls until false. A side that is itself a join becomes a list item and can be flattened by the
// next call; nested expressions are entered when no item here qualifies.
bool TkrSqlTableRefList::Simplify() {
  auto* select = dynamic_cast<TkrSqlSELECT*>(Parent());
  if (!select) AssertionFailure("Parent is TkrSqlSELECT", __LINE__);
  for (int i = 0; i < Count(); ++i) {
    TkrSqlTableRef* item = GetTableRef(i);
    TkrSqlJoinTableExp* join = BareJoinOf(item->TableExpression());
    if (!join || !join->LeftTable() || !join->RightTable()) continue;
    // A named join is read through its name: its sides cannot stand for it.
    if (!item->GetAlias().empty() || item->ColumnNames()) continue;
    // The ON condition must be a single AND term: its factors can then be added one by one to each
    // WHERE term. An ON with an OR, such as p OR q, has two terms and the join stays whole.
    TkrSqlCondExp* on = join->OnCondition();
    // An inner join without ON or USING is malformed: left whole, its binding refuses it
    // rather than the list reading it as a cross join.
    if (join->Kind() != jkCross && (join->Kind() != jkInner || join->Natural() ||
                                    join->UsingList() || !on || on->TermCount() != 1))
      continue;
    // The two sides take the item's place: the columns of "*" keep their order.
    Insert(i, join->LeftTable()->Clone(this));
    // Each insertion pushes the original join one place on. For x, (a JOIN b), y with i = 1 the
    // list becomes x, a, b, (a JOIN b), y, and the join now stands at index 3, that is i + 2.
    Insert(i + 1, join->RightTable()->Clone(this));
    if (join->Kind() == jkInner && on) {
      // (r OR s) AND (p AND q) is (r AND p AND q) OR (s AND p AND q).
      if (!select->WhereCondition()) {
        // The new WHERE gets one term without factors, because the loop below adds to existing
        // terms; with no term at all the join condition would be lost.
        rtl::Owned<TkrSqlCondExp> where(rtl::Create<TkrSqlCondExp>(select));
        where->AddTerm(rtl::Owned<TkrSqlCondTerm>(rtl::Create<TkrSqlCondTerm>(where.get())));
        select->SetWhereCondition(std::move(where));
      }
      TkrSqlCondExp* where = select->WhereCondition();
      const TkrSqlCondTerm* factors = on->GetTerm(0);
      for (int t = 0; t < where->TermCount(); ++t) {
        TkrSqlCondTerm* term = where->GetTerm(t);
        // Each term gets its own clones, as a factor is owned by the term it hangs under. With
        // WHERE r OR s and ON p AND q, four factors are made.
        for (int f = 0; f < factors->FactorCount(); ++f)
          term->AddFactor(krSqlOwnedAs<TkrSqlCondFactor>(factors->GetFactor(f)->Clone(term)));
      }
    }
    // The original join goes last, because join, on and factors all point into it and are read up
    // to here.
    Delete(i + 2);
    return true;
  }
  for (int i = 0; i < Count(); ++i)
    if (GetTableRef(i)->Simplify()) return true;
  return false;
}

TkrSqlNodePtr TkrSqlTableRefList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlTableRefList>(newParent));
  copy->Assign(*this);
  return copy;
}

// ---- TkrInternalTableRef -----------------------------------------------------------------

TkrInternalTableRef::~TkrInternalTableRef() {
  SetProxy(nullptr, false);
}

void TkrInternalTableRef::SetProxy(TkrSqlTableProxy* proxy, bool owned) {
  // When the proxy is unchanged, just the ownership flag is updated. For a new one, ownsProxy_
  // still describes the old proxy at the Free and is set for the new one at the end, so this order
  // must stay.
  if (proxy != proxy_) {
    if (TkrSqlTableProxy* old = std::exchange(proxy_, nullptr)) {
      old->RemoveNotifications({this, &TkrInternalTableRef::ProxyGone});
      if (ownsProxy_) old->Free();
    }
    proxy_ = proxy;
    if (proxy_) proxy_->AddNotification({this, &TkrInternalTableRef::ProxyGone});
  }
  // Null is never marked as owned, whatever the caller passes.
  ownsProxy_ = proxy_ && owned;
}

void TkrInternalTableRef::ProxyGone(void* object, TkrSqlTableProxy* proxy) {
  auto* self = static_cast<TkrInternalTableRef*>(object);
  if (proxy == self->proxy_) {
    self->proxy_ = nullptr;
    // Someone else has freed the table, so ownership is dropped with the pointer; neither a later
    // SetProxy nor the destructor will free it again.
    self->ownsProxy_ = false;
  }
}

// ---- TkrInternalTableRefList -------------------------------------------------------------

TkrInternalTableRefList::~TkrInternalTableRefList() {
  Clear();
}

TkrInternalTableRef* TkrInternalTableRefList::Add(rtl::Owned<TkrInternalTableRef> item) {
  if (!items_) items_ = std::make_unique<std::vector<rtl::Owned<TkrInternalTableRef>>>();
  items_->push_back(std::move(item));
  // The returned pointer stays valid when the vector grows, since the vector moves the owning
  // pointers and not the entries, until Clear destroys them.
  return items_->back().get();
}

void TkrInternalTableRefList::Clear() {
  // Destroying the entries runs their destructors, which withdraw the notifications and free the
  // proxies they own.
  items_.reset();
}

TkrInternalTableRef* TkrInternalTableRefList::GetItem(int i) const {
  if (i < 0 || i >= Count()) throw rtl::Exception("Index out of range");
  return (*items_)[static_cast<size_t>(i)].get();
}

int TkrInternalTableRefList::IndexOf(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (rtl::SameText((*items_)[static_cast<size_t>(i)]->Name, name)) return i;
  return -1;
}

// Gives the first free name of the series without reserving it: with "$$UNNAMED" and "$$UNNAMED_2"
// taken the result is "$$UNNAMED_3". The entry must be added before the next call, or the same
// name comes out twice.
std::string TkrInternalTableRefList::NextUnnamed() const {
  std::string name = "$$UNNAMED";
  for (int n = 2; IndexOf(name) >= 0; ++n) name = "$$UNNAMED_" + rtl::IntToStr(n);
  return name;
}

}  // namespace kr
