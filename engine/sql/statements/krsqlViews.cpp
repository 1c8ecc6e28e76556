/*
 * Stores, drops and opens SQL views. Creating a view checks its definition and writes the whole
 * statement node into the database's routine dictionary; opening one reads that node back,
 * simplifies its query, runs it and returns a clone of the result table. Dropping first looks for
 * stored objects and tables that still refer to the view. Work on the dictionary is done under its
 * lock, while a running query is guarded by a per-thread stack of open views that stops recursion.
 * The node's save and load methods must agree on field order, since stored views depend on it.
 */
#include "engine/sql/statements/krsqlViews.h"

#include <memory>
#include <utility>
#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/statements/krsqlAlterTable.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// A view's simplification loop ends at the first step that changes nothing; a rewrite that
// never settles is cut off here.
constexpr int kMaxSimplifySteps = 1000;

// Carries the answer out of the node walk, whose callback has a void pointer as its one way to
// hand back state.
struct TTemporarySearch {
  bool found = false;
};

void FindTemporaryTable(void* userData, TkrSqlNode* node, void*) {
  auto* search = static_cast<TTemporarySearch*>(userData);
  // The walk goes on after a hit, so the flag is tested first; otherwise a later ordinary table
  // would overwrite true with false.
  if (!search->found && node->Is<TkrSqlTableRef>())
    search->found = static_cast<TkrSqlTableRef*>(node)->RefersToTemporaryTable();
}

// Whether the query reads a temporary table anywhere, its sub-queries included.
bool ReadsTemporaryTable(TkrSqlTableExp& query) {
  TTemporarySearch search;
  query.ForEachNode(&FindTemporaryTable, &search, nullptr, true);
  return search.found;
}

// The views the calling thread is opening, outermost first: a view met again inside its own
// opening reads itself and would open for ever.
struct TOpenView {
  // Databases are told apart by the proxy's address, so views of the same name in two databases do
  // not clash.
  const TkrSqlDatabaseProxy* Database;
  std::string Name;
};
// Per thread, so two threads may open the same view at once without being taken for a recursion.
thread_local std::vector<TOpenView> tOpening;

class TViewOpening {
 public:
  // Both checks come before the push. If either throws, the destructor does not run, so the stack
  // must still be as it was. With a limit of 64, the 64th nested view finds 63 entries and passes,
  // and the 65th finds 64 and is refused.
  TViewOpening(const TkrSqlDatabaseProxy& database, const std::string& name) {
    for (const TOpenView& v : tOpening)
      if (v.Database == &database && rtl::SameText(v.Name, name))
        throw rtl::Exception("The view \"" + name + "\" refers to itself");
    if (tOpening.size() >= static_cast<size_t>(kSqlMaxViewNesting))
      throw rtl::Exception(rtl::Format("Views nested more than %d deep", {kSqlMaxViewNesting}));
    tOpening.push_back({&database, name});
  }
  // Popping the last entry is right because these objects live in nested scopes on one thread;
  // copying is deleted below since a copy would pop twice.
  ~TViewOpening() { tOpening.pop_back(); }
  TViewOpening(const TViewOpening&) = delete;
  TViewOpening& operator=(const TViewOpening&) = delete;
};

// The stored definition of the view, read under the dictionary's lock; null when the database
// has no such view.
rtl::Owned<TkrSqlCREATEVIEW> LoadView(TkrSqlPSMDictionary& dictionary, const std::string& name,
                                      TkrSqlNode* parent) {
  TkrSqlPSMLockGuard lock(dictionary);
  if (!dictionary.Locate(TkrSqlPSMKind::View, name)) return nullptr;
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary.Load(TkrSqlPSMKind::View, name);
  TkrSqlPSMReader reader(*stream);
  TkrSqlNodePtr node = reader.ReadNode(parent);
  // The stream goes back to the dictionary before the node is checked, so the raise below does not
  // skip its return.
  dictionary.Release(TkrSqlPSMKind::View, std::move(stream));
  if (!node || !node->Is<TkrSqlCREATEVIEW>() ||
      !static_cast<TkrSqlCREATEVIEW*>(node.get())->Query())
    throw rtl::Exception(rtl::Format("Error loading view %s", {name}));
  return krSqlOwnedAs<TkrSqlCREATEVIEW>(std::move(node));
}

// Appends each table name given without a database to the string vector behind userData.
// Duplicates are kept; CheckNotReadingItself sorts them out.
void CollectUnqualifiedSource(void* userData, TkrSqlNode* node, void*) {
  if (!node->Is<TkrSqlTableRef>()) return;
  const auto* ref = static_cast<TkrSqlTableRef*>(node);
  if (!ref->GetTableName().empty() && ref->GetDatabaseName().empty())
    static_cast<std::vector<std::string>*>(userData)->push_back(ref->GetTableName());
}

// Raises when the query would read the view Name of the database, directly or through the
// views it reads (the tables of the database come first, as when a view is opened). Only
// names of the view's own database are followed; the opening refuses the rest.
void CheckNotReadingItself(TkrSqlDatabaseProxy& database, TkrSqlPSMDictionary& dictionary,
                           const std::string& name, TkrSqlTableExp& query) {
  // A work list rather than recursion: names still to be looked at. Creating A over B, where the
  // stored B reads A, starts with B, loads it, adds A, and then A matches the new name and raises.
  std::vector<std::string> pending;
  query.ForEachNode(&CollectUnqualifiedSource, &pending, nullptr, true);
  std::vector<std::string> seen;
  while (!pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    if (rtl::SameText(next, name))
      throw rtl::Exception("The view \"" + name + "\" would refer to itself");
    bool known = false;
    // Without this list two stored views that read each other, or one view reached by several
    // paths, would be expanded again and again.
    for (const std::string& s : seen) known = known || rtl::SameText(s, next);
    if (known) continue;
    seen.push_back(next);
    // A table has no query to follow, so the branch ends here. A name that is neither table nor
    // view also ends quietly, because LoadView then returns null.
    if (database.TableExists(next, "")) continue;
    if (rtl::Owned<TkrSqlCREATEVIEW> view = LoadView(dictionary, next, nullptr))
      view->Query()->ForEachNode(&CollectUnqualifiedSource, &pending, nullptr, true);
  }
}

}  // namespace

TkrSqlBlock* krSqlEnclosingScript(TkrSqlNode* node) {
  // Begins with the node itself and stops at the first block met on the way up.
  for (TkrSqlNode* n = node; n; n = n->Parent())
    if (n->Is<TkrSqlBlock>()) return static_cast<TkrSqlBlock*>(n);
  return nullptr;
}

// ---- TkrSqlCREATEVIEW ----------------------------------------------------------------------

TkrSqlCREATEVIEW::~TkrSqlCREATEVIEW() = default;

void TkrSqlCREATEVIEW::SetColumnList(TkrSqlNodePtr list) {
  columnList_ = krSqlOwnedAs<TkrSqlNodeList>(std::move(list));
}

TkrSqlNodeList& TkrSqlCREATEVIEW::EnsureColumnList() {
  // Once made, the list counts as present even while empty, and krSqlOpenView then compares its
  // count with the result's fields. Call this when a column is about to be added, not just to
  // look.
  if (!columnList_) columnList_.reset(rtl::Create<TkrSqlNodeList>(this));
  return *columnList_;
}

void TkrSqlCREATEVIEW::SetQuery(TkrSqlNodePtr query) {
  query_ = krSqlOwnedAs<TkrSqlTableExp>(std::move(query));
}

bool TkrSqlCREATEVIEW::ReferencesTable(const std::string& tableName) {
  return query_ && query_->ReferencesTable(tableName);
}

bool TkrSqlCREATEVIEW::ReferencesColumn(const std::string& tableName,
                                        const std::string& fieldName) {
  return query_ && query_->ReferencesColumn(tableName, fieldName);
}

bool TkrSqlCREATEVIEW::Simplify() {
  // True means that a step changed something. Without a query the answer is false, which ends a
  // loop that repeats until nothing changes.
  return query_ && query_->Simplify();
}

void TkrSqlCREATEVIEW::Unprepare() {
  if (query_) query_->Unprepare();
}

void TkrSqlCREATEVIEW::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCREATEVIEW>(source);
  Name = krSqlCopyName(s.Name);
  DatabaseName = krSqlCopyName(s.DatabaseName);
  Description = s.Description;
  SourceText = s.SourceText;
  // The column list and the query are cloned with this node as their parent, so the copy shares no
  // child with the source.
  columnList_ = krSqlCloneOf(s.columnList_, this);
  query_ = krSqlCloneOf(s.query_, this);
}

bool TkrSqlCREATEVIEW::DoEquals(const TkrSqlNode& other) const {
  // The cast is unchecked: the caller must have made sure that both nodes are of this class.
  // Description and SourceText do not take part in the comparison.
  const auto& o = static_cast<const TkrSqlCREATEVIEW&>(other);
  return rtl::SameText(Name.Get(), o.Name.Get()) &&
         rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get()) &&
         krSqlNodesEqual(columnList_.get(), o.columnList_.get()) &&
         krSqlNodesEqual(query_.get(), o.query_.get());
}

std::u16string TkrSqlCREATEVIEW::DoGetSqlText() const {
  std::string text = "VIEW " + krSqlQuotedName(Name.Get());
  if (columnList_) {
    text += "(";
    for (int i = 0; i < columnList_->Count(); ++i)
      text += (i ? ", " : "") +
              krSqlQuotedName(krSqlNodeAs<TkrSqlInsertItem>(columnList_->GetItem(i))->Name());
    text += ")";
  }
  std::u16string result = rtl::AnsiToWide(text + " AS ");
  if (query_) result += query_->GetSqlText();
  return result;
}

void TkrSqlCREATEVIEW::SaveToPSM(TkrSqlPSMWriter& writer) const {
  if (!query_) RaiseStatementError("a view without its query");
  // This order is the stored format: name, database name, optional column list, query,
  // description. LoadFromPSM reads the same sequence, so a change here must be made there too and
  // affects views already stored.
  Name.Save(writer);
  DatabaseName.Save(writer);
  writer.WriteOptionalNode(columnList_.get());
  writer.WriteNode(*query_);
  writer.WriteWideString(Description);
}

void TkrSqlCREATEVIEW::LoadFromPSM(TkrSqlPSMReader& reader) {
  Name.Load(reader);
  DatabaseName.Load(reader);
  columnList_ = krSqlReadNodeAs<TkrSqlNodeList>(reader, this, true);
  // Checking the item class at load time lets later code treat every list entry as a named column.
  // A missing list is allowed and skips the loop.
  for (int i = 0; columnList_ && i < columnList_->Count(); ++i)
    if (!columnList_->GetItem(i)->Is<TkrSqlInsertItem>())
      reader.RaiseDamaged("a view column that is no name");
  query_ = krSqlReadNodeAs<TkrSqlTableExp>(reader, this, false);
  Description = reader.ReadWideString();
}

int32_t TkrSqlCREATEVIEW::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                  int32_t&) {
  TkrSqlDatabaseProxy* target = BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  const std::string name = Name.Get();
  // Every check comes before anything is written.
  if (target->TableExists(name, ""))
    throw rtl::Exception(
        rtl::Format("Error%s: A table named \"%s\" already exists in this database",
                    {Name.PositionText(), name}));
  if (query_ && ReadsTemporaryTable(*query_))
    throw rtl::Exception("Views on temporary tables are not supported");
  // A stored view is later opened under some other script, where the parameters of this one do not
  // exist.
  if (TkrSqlBlock* script = krSqlEnclosingScript(this); script && script->ParamCount() > 0)
    throw rtl::Exception("View definition can not have parameters.");
  TkrSqlPSMDictionary* dictionary = target->PSMDictionary();
  if (!dictionary) throw rtl::Exception("No view table is available for this database");
  // Held to the end of the method, so the recursion check and the new row see the same dictionary.
  // CheckNotReadingItself takes the lock again through LoadView, so it has to allow nesting on one
  // thread.
  TkrSqlPSMLockGuard lock(*dictionary);
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary->AddBegin(TkrSqlPSMKind::View, name);
  if (query_) CheckNotReadingItself(*target, *dictionary, name, *query_);
  // The whole stream is written before the row is: a node that cannot be written leaves no
  // row behind.
  TkrSqlPSMWriter writer(*stream);
  writer.WriteNode(*this);
  dictionary->AddEnd(TkrSqlPSMKind::View, name, "", Description, SourceText, std::move(stream));
  return 0;
}

// ---- TkrSqlDROPVIEW ------------------------------------------------------------------------

void TkrSqlDROPVIEW::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDROPVIEW>(source);
  IfExists = s.IfExists;
  Name = krSqlCopyName(s.Name);
  DatabaseName = krSqlCopyName(s.DatabaseName);
}

bool TkrSqlDROPVIEW::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlDROPVIEW&>(other);
  return IfExists == o.IfExists && rtl::SameText(Name.Get(), o.Name.Get()) &&
         rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get());
}

std::u16string TkrSqlDROPVIEW::DoGetSqlText() const {
  return rtl::AnsiToWide("DROP VIEW " + krSqlQuotedName(Name.Get()) +
                         (IfExists ? " IF EXISTS" : ""));
}

void TkrSqlDROPVIEW::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // LoadFromPSM below reads these three values in the same order.
  Name.Save(writer);
  DatabaseName.Save(writer);
  writer.WriteBoolean(IfExists);
}

void TkrSqlDROPVIEW::LoadFromPSM(TkrSqlPSMReader& reader) {
  Name.Load(reader);
  DatabaseName.Load(reader);
  IfExists = reader.ReadBoolean();
}

int32_t TkrSqlDROPVIEW::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&, int32_t&) {
  TkrSqlDatabaseProxy* target = BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  const std::string name = Name.Get();
  TkrSqlPSMDictionary* dictionary = target->PSMDictionary();
  // Shared by the two ways a view can be missing, no dictionary at all and no such entry: with
  // IfExists the statement succeeds and does nothing, otherwise it raises.
  const auto unknown = [&] {
    if (IfExists) return 0;
    throw rtl::Exception("Unknown view:\"" + name + "\"");
  };
  if (!dictionary) return unknown();
  // Covers the lookup, the reference checks and the drop together, so that no one else taking this
  // lock can change the dictionary in between.
  TkrSqlPSMLockGuard lock(*dictionary);
  if (!dictionary->Locate(TkrSqlPSMKind::View, name)) return unknown();
  // Ends in an open phrase because the name of whatever refers to the view is added after it.
  const std::string head = "The view \"" + name + "\" cannot be dropped. It is referred to from ";
  krSqlCheckNoStoredReference(*target, name, head);
  std::string other;
  if (target->FindTableReferencingTable(name, other))
    throw rtl::Exception(head + "The table \"" + other + "\"");
  dictionary->Drop(TkrSqlPSMKind::View, name);
  return 0;
}

// ---- Opening a view ------------------------------------------------------------------------

TkrSqlTableProxy* krSqlOpenView(TkrSqlTableRef& tableRef, TkrSqlBlock* script,
                                TkrSqlContext& context, TkrSqlDatabaseProxy& database,
                                const std::string& name) {
  TkrSqlPSMDictionary* dictionary = database.PSMDictionary();
  // Null tells the caller that there is no such view; failures while opening an existing one are
  // raised instead.
  if (!dictionary || name.empty()) return nullptr;
  // The definition hangs under the script, so that its names resolve as the query's do; the
  // lock is held while it is read, not while the query runs (a nested view takes it itself).
  TkrSqlNode* parent = script ? static_cast<TkrSqlNode*>(script) : tableRef.Owner();
  rtl::Owned<TkrSqlCREATEVIEW> view = LoadView(*dictionary, name, parent);
  if (!view) return nullptr;
  // Placed after the load, so an unknown name never enters the stack. It must live until the query
  // has run, because nested views are opened during OpenResult and look for themselves in this
  // stack.
  TViewOpening opening(database, name);
  if (script) script->LogVerbose("View definition:" + rtl::WideToAnsi(view->GetSqlText()));
  view->AttachDatabase(&database);
  // The condition does the work, so the body is empty. Reaching the limit is no error: the query
  // is opened in the form it has by then.
  for (int step = 0; step < kMaxSimplifySteps && view->Simplify(); ++step) {
  }
  TkrSqlTableProxy* result = view->Query()->OpenResult(context, true);
  if (!result) TkrSqlNode::RaiseCannotOpenTable(name);
  // The clone keeps the result's table when the view and its result go.
  rtl::Owned<TkrSqlTableProxy> table(result->CloneFor(&tableRef));
  if (TkrSqlNodeList* columns = view->ColumnList()) {
    // Names are matched to fields by position, so the counts must agree: a view declared with two
    // columns over a query yielding three is refused.
    if (table->FieldCount() != columns->Count())
      throw rtl::Exception(
          "Mismatch between the number of column in the view definition and in the source table "
          "expression");
    TkrSqlStringArray names;
    for (int i = 0; i < columns->Count(); ++i)
      names.push_back(krSqlNodeAs<TkrSqlInsertItem>(columns->GetItem(i))->Name());
    // The renamed copy is made before reset frees the clone it was made from.
    table.reset(table->CopyRenamed(names));
  }
  // Until this point the table is freed if anything throws; from here the raw pointer is handed to
  // the caller.
  return table.release();
}

// ---- Registration --------------------------------------------------------------------------

namespace {
// One array serves both registration and its undoing, so a statement class added here is covered
// by both.
const TkrSqlNodeClass kStoredClasses[] = {TkrSqlCREATEVIEW::StaticClassInfo(),
                                          TkrSqlDROPVIEW::StaticClassInfo()};
}  // namespace

void krsqlViews_Initialize() {
  for (TkrSqlNodeClass c : kStoredClasses) krSqlRegisterPSMClass(c);
}

void krsqlViews_Finalize() {
  for (TkrSqlNodeClass c : kStoredClasses) krSqlUnregisterPSMClass(c);
}

}  // namespace kr
