/*
 * Turns FOREIGN KEY and REFERENCES clauses into keys kept on both tables involved, and takes such
 * keys off again. The clauses of CREATE TABLE are split in two: those on other tables are resolved
 * at once, those on the table itself wait until it exists and then go through krSqlAddForeignKey.
 * Both routes meet in ResolveClause, which maps column names to field numbers and has the database
 * proxy find the referenced index. Removal starts from the detail index name, which carries the
 * name of the referenced table. TkrSqlForeignKeyTeardown is used in the order Collect, Run and,
 * when a later step fails, Restore.
 */
#include "engine/sql/statements/krsqlForeignKeyDefinitions.h"

#include <memory>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/statements/krsqlDataDefinition.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The table opened for exclusive use; the unable-to-open message when that fails.
rtl::Owned<TkrSqlTableProxy> OpenExclusive(TkrSqlDatabaseProxy& database, TkrSqlNode* owner,
                                           const std::string& tableName) {
  rtl::Owned<TkrSqlTableProxy> table(database.OpenTable(owner, "", tableName, "", 2, false, ""));
  if (!table) TkrSqlNode::RaiseCannotOpenTable(tableName);
  return table;
}

// A column of the table: its field number and type.
struct TColumn {
  // The field number is not stored: it is the element's position in the vector, so code that fills
  // the vector must list every field in field order.
  std::string Name;
  TkrFieldType Type;
};

// The key of a clause over the table's columns, its referenced index resolved.
TkrSqlForeignKeyConstraint ResolveClause(TkrSqlDatabaseProxy& target, const std::string& tableName,
                                         const TkrSqlForeignKeyClause& clause,
                                         const std::vector<TColumn>& columns,
                                         TkrSqlTableProxy* thisProxy) {
  TkrSqlForeignKeyConstraint key;
  key.Name = clause.Name;
  key.ReferencedTable = clause.ReferencedTable;
  key.UpdateRule = clause.OnUpdate;
  key.DeleteRule = clause.OnDelete;
  for (const std::string& written : clause.Columns) {
    // Names are compared without regard to case and the first match wins. With the columns ID and
    // CustNo, a written " custno " is trimmed and gives number 1; a name that is not found leaves
    // -1 and raises with the text as written.
    const std::string name = rtl::Trim(written);
    int32_t number = -1;
    for (size_t i = 0; i < columns.size() && number < 0; ++i)
      if (rtl::SameText(columns[i].Name, name)) number = static_cast<int32_t>(i);
    if (number < 0) throw rtl::Exception("Unknown constraint column:\"" + written + "\"");
    key.AddColumn(number, columns[static_cast<size_t>(number)].Type);
  }
  std::vector<std::string> referenced;
  for (const std::string& c : clause.ReferencedColumns) referenced.push_back(rtl::Trim(c));
  // The counts are compared only when referenced columns were written; an empty list is left to
  // ResolveForeignKey. Two columns against one referenced column raise here, before the database
  // is asked.
  if (!referenced.empty() && referenced.size() != clause.Columns.size())
    throw rtl::Exception("Table \"" + clause.ReferencedTable +
                         "\" does not have a unique key, which matches the constraint column "
                         "list. Referring table:" +
                         tableName + ". Column(s):" + rtl::Trim(clause.Columns.front()) +
                         ". Constraint name:" + clause.Name);
  // The key already carries its detail columns when it is passed in. The call can change
  // referenced, so the names are copied into the key only afterwards.
  target.ResolveForeignKey(clause.ReferencedTable, tableName, key.ReferencedIndex, clause.Columns,
                           key, thisProxy, referenced);
  // The master side always names the columns of the key found (also for an implicit
  // reference to the primary key).
  for (const std::string& c : referenced) key.AddReferencedColumn(c);
  return key;
}

std::vector<TColumn> ColumnsOf(const TkrSqlTableProxy& table) {
  std::vector<TColumn> columns;
  for (int32_t i = 0; i < table.FieldCount(); ++i)
    columns.push_back({table.GetField(i)->Name(), table.GetField(i)->DataType()});
  return columns;
}

std::vector<std::string> Names(const std::vector<TkrSqlName>& names) {
  std::vector<std::string> texts;
  for (const TkrSqlName& n : names) texts.push_back(n.Get());
  return texts;
}

// The referenced table that the detail index name ends with: after the "$" following the
// running number.
std::string ReferencedTableOf(const std::string& indexName) {
  // The search starts behind the prefix, so a "$" inside the prefix is not taken for the
  // separator, and it stops at the first one found. A prefix followed by "7$Orders" gives
  // "Orders", and "7$A$B" gives "A$B". Without a "$" the result is empty, which Collect takes as
  // no master.
  const size_t dollar = indexName.find('$', krSqlForeignKeyIndexPrefix.size());
  return dollar == std::string::npos ? std::string() : indexName.substr(dollar + 1);
}

}  // namespace

TkrSqlForeignKeyClause krSqlForeignKeyClauseOf(const TkrSqlTableElement& column,
                                               const std::string& tableName) {
  TkrSqlForeignKeyClause clause;
  clause.Name = column.ForeignKeyName.Get();
  clause.ReferencedTable = column.ReferencedTable.Get();
  // A column definition yields a key of exactly one column; longer keys come from table
  // constraints.
  clause.Columns.push_back(column.ColumnName());
  // REFERENCES t of the table itself without a column refers to the same-named column.
  if (!column.ReferencedColumn.Get().empty())
    clause.ReferencedColumns.push_back(column.ReferencedColumn.Get());
  else if (rtl::SameText(clause.ReferencedTable, tableName))
    clause.ReferencedColumns.push_back(column.ColumnName());
  clause.OnUpdate = column.OnUpdate;
  clause.OnDelete = column.OnDelete;
  return clause;
}

std::vector<TkrSqlForeignKeyClause> krSqlForeignKeyClauses(const TkrSqlCREATETABLE& statement) {
  std::vector<TkrSqlForeignKeyClause> clauses;
  for (const TkrSqlTableElement* e : statement.Elements())
    if (e->IsForeignKey) clauses.push_back(krSqlForeignKeyClauseOf(*e, statement.TableName.Get()));
  for (const TkrSqlTableConstraint* c : statement.Constraints()) {
    if (!c->IsForeignKey()) continue;
    TkrSqlForeignKeyClause clause;
    clause.Name = c->Name.Get();
    clause.ReferencedTable = c->ReferencedTable.Get();
    clause.Columns = Names(c->Columns);
    clause.ReferencedColumns = Names(c->ReferencedColumns);
    // The same default as for a column definition, applied to the whole list: FOREIGN KEY (A, B)
    // on the table itself without referenced columns gets A, B. For another table the list stays
    // empty.
    if (clause.ReferencedColumns.empty() &&
        rtl::SameText(clause.ReferencedTable, statement.TableName.Get()))
      clause.ReferencedColumns = clause.Columns;
    clause.OnUpdate = c->OnUpdate;
    clause.OnDelete = c->OnDelete;
    clauses.push_back(std::move(clause));
  }
  return clauses;
}

void krSqlResolveForeignKeys(TkrSqlDatabaseProxy& target, const std::string& tableName,
                             const std::vector<TkrSqlForeignKeyClause>& clauses,
                             const TkrSqlFieldDefList& fields,
                             std::vector<TkrSqlForeignKeyConstraint>& keys,
                             std::vector<TkrSqlForeignKeyClause>& selfReferences) {
  std::vector<TColumn> columns;
  for (int32_t i = 0; i < fields.Count(); ++i)
    columns.push_back({fields.GetDef(i).Name, fields.GetDef(i).Type});
  for (const TkrSqlForeignKeyClause& clause : clauses) {
    // The table does not exist yet, so its own keys cannot be looked up. The clause is copied
    // unresolved, and its column names are first checked when krSqlAddSelfReferences runs.
    if (rtl::SameText(clause.ReferencedTable, tableName)) {
      selfReferences.push_back(clause);
      continue;
    }
    // No proxy is passed because the table is not open. The field numbers in the key are positions
    // in fields, so the table has to be created with its fields in that same order.
    keys.push_back(ResolveClause(target, tableName, clause, columns, nullptr));
  }
}

void krSqlAddSelfReferences(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                            const std::string& tableName,
                            const std::vector<TkrSqlForeignKeyClause>& selfReferences) {
  try {
    // Each call opens the table anew and releases it on return, so a later clause works on the
    // table with the earlier keys already in it.
    for (const TkrSqlForeignKeyClause& clause : selfReferences)
      krSqlAddForeignKey(target, owner, tableName, clause);
  } catch (...) {
    // The statement made the table: it goes again with its failure.
    target.DoDropTable(tableName);
    throw;
  }
}

void krSqlAddForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                        const std::string& tableName, const TkrSqlForeignKeyClause& clause) {
  // Opened before the clause is resolved: the columns are read from this proxy, and the same
  // exclusive hold then covers the change itself.
  rtl::Owned<TkrSqlTableProxy> table = OpenExclusive(target, owner, tableName);
  const bool self = rtl::SameText(clause.ReferencedTable, tableName);
  const TkrSqlForeignKeyConstraint key =
      ResolveClause(target, tableName, clause, ColumnsOf(*table), table.get());
  // For a self-reference the proxy already open serves as the master side too; for another table
  // null is passed.
  table->AddForeignKey(key, self ? table.get() : nullptr);
}

void krSqlAddForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                        const std::string& tableName, const TkrSqlTableConstraint& constraint) {
  TkrSqlForeignKeyClause clause;
  clause.Name = constraint.Name.Get();
  clause.ReferencedTable = constraint.ReferencedTable.Get();
  clause.Columns = Names(constraint.Columns);
  clause.ReferencedColumns = Names(constraint.ReferencedColumns);
  clause.OnUpdate = constraint.OnUpdate;
  clause.OnDelete = constraint.OnDelete;
  krSqlAddForeignKey(target, owner, tableName, clause);
}

bool krSqlDropForeignKey(TkrSqlDatabaseProxy& target, TkrSqlNode* owner,
                         const std::string& tableName, const std::string& constraintName) {
  rtl::Owned<TkrSqlTableProxy> table = OpenExclusive(target, owner, tableName);
  std::string indexName;
  for (int32_t i = 0; i < table->IndexCount() && indexName.empty(); ++i) {
    std::string name;
    table->IndexName(i, name);
    // Only names that begin with the foreign-key prefix are candidates, so an ordinary index that
    // happens to be called constraintName is not dropped. The loop ends at the first match.
    if (name.rfind(krSqlForeignKeyIndexPrefix, 0) != 0) continue;
    // The descriptor supplies the constraint name. When there is none, only the index name itself
    // can match.
    const TkrIndexDescriptor* index = table->IndexDescriptorByName(name);
    if (rtl::SameText(name, constraintName) ||
        (index && rtl::SameText(index->ConstraintName(), constraintName)))
      indexName = name;
  }
  if (indexName.empty()) return false;
  const std::string master = ReferencedTableOf(indexName);
  if (rtl::SameText(master, tableName)) {
    // Both sides live in the table's own dictionary.
    table->DropReferentialConstraint(tableName, indexName, "");
    table = OpenExclusive(target, owner, tableName);
    table->DropReferentialConstraint(master, "", indexName);
    return true;
  }
  // The master side goes first, because the teardown keeps a copy of the master's dictionary and
  // can put it back if the detail side fails. Run stands outside the try block since it restores
  // by itself before it raises.
  TkrSqlForeignKeyTeardown teardown(target, tableName);
  teardown.Collect({indexName});
  teardown.Run();
  try {
    // The detail side takes the index name as the third argument; the master side, in Run, takes
    // it as the second.
    table->DropReferentialConstraint(master, "", indexName);
  } catch (...) {
    teardown.Restore();
    throw;
  }
  return true;
}

void krSqlCheckNotReferenced(TkrSqlDatabaseProxy& target, const std::string& tableName) {
  std::string other;
  if (target.FindTableReferencingTable(tableName, other))
    throw rtl::Exception("The table \"" + tableName +
                         "\" cannot be dropped. It is referred to from the table \"" + other +
                         "\"");
}

// ---- TkrSqlForeignKeyTeardown -------------------------------------------------------------

TkrSqlForeignKeyTeardown::TkrSqlForeignKeyTeardown(TkrSqlDatabaseProxy& target,
                                                   std::string tableName)
    : target_(target), tableName_(std::move(tableName)) {}

// Defined here because the header only forward-declares TkrServerDataDict, which saved_ owns.
// Destruction restores nothing: after a successful drop the saved dictionaries are simply
// discarded.
TkrSqlForeignKeyTeardown::~TkrSqlForeignKeyTeardown() = default;

void TkrSqlForeignKeyTeardown::Collect(const std::vector<std::string>& indexNames) {
  for (const std::string& name : indexNames) {
    if (name.find(krSqlForeignKeyIndexPrefix) == std::string::npos) continue;
    const std::string master = ReferencedTableOf(name);
    // A self-reference goes with the table's own dictionary.
    if (master.empty() || rtl::SameText(master, tableName_)) continue;
    // Two keys on the same master give two links, and a further call adds to the list instead of
    // replacing it.
    links_.emplace_back(master, name);
  }
}

void TkrSqlForeignKeyTeardown::Run() {
  // Every master is opened for exclusive use before the first one changes: a master in use
  // stops the statement while nothing is changed yet.
  {
    // These proxies are released at the end of the block, before the second pass opens the masters
    // again one at a time. A master with several links is opened once here.
    std::vector<rtl::Owned<TkrSqlTableProxy>> masters;
    for (const auto& [master, index] : links_) {
      (void)index;
      bool open = false;
      for (const auto& m : masters) open = open || rtl::SameText(m->TableName(), master);
      if (!open) masters.push_back(OpenExclusive(target_, nullptr, master));
    }
  }
  try {
    for (const auto& [master, index] : links_) {
      rtl::Owned<TkrSqlTableProxy> proxy = OpenExclusive(target_, nullptr, master);
      bool saved = false;
      for (const auto& s : saved_) saved = saved || rtl::SameText(s.first, master);
      // Saved before the first drop on this master and only once: a copy taken at its second link
      // would already lack the first key. Links (A, i1), (A, i2), (B, i3) make three drops but
      // save two dictionaries.
      if (!saved) {
        auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
        dictionary->Assign(proxy->GetCursor()->GetDictionary());
        saved_.emplace_back(master, std::move(dictionary));
      }
      proxy->DropReferentialConstraint(tableName_, index, "");
    }
  } catch (...) {
    Restore();
    throw;
  }
}

void TkrSqlForeignKeyTeardown::Restore() noexcept {
  // The try block is inside the loop, so a master that cannot be restored does not keep the
  // following ones from being restored.
  for (auto& [master, dictionary] : saved_) {
    try {
      rtl::Owned<TkrSqlTableProxy> proxy = OpenExclusive(target_, nullptr, master);
      const TkrServerDataDict* before = dictionary.get();
      // The whole earlier dictionary is assigned, not just the lost constraint. The pointer stays
      // valid because saved_ owns the dictionary until the loop has ended.
      krSqlRestructureTable(*proxy, [before](TkrDataDictionary& copy) { copy.Assign(before); });
    } catch (const std::exception&) {
      // The failure that made the statement undo its work is the one reported.
    }
  }
  // With the list empty, a second Restore does nothing, for example after a failed Run that has
  // already restored.
  saved_.clear();
}

}  // namespace kr
