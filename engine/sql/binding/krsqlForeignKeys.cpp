// Foreign keys on both tables, their resolution against the master's keys, the questions DROP
// TABLE and DROP INDEX ask before removing something, and the restructure that every change
// of an existing table's definition goes through.
#include "engine/sql/binding/krsqlForeignKeys.h"

#include <memory>
#include <string>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Keeps a foreign key as two references that must agree: the detail table holds a generated index
// and a reference that requires a master row, and the master table holds a reference back to that
// index carrying the update and delete rules. For a new table, AddForeignKeyDetails fills the
// dictionary and AddForeignKeyMasters then changes the masters; for an existing table,
// AddForeignKey does both sides itself. The generated index name ties the sides together, so both
// must be given the same one. A failure on one side takes back the other. The search methods walk
// stored dictionaries and tell the two kinds of reference apart by RequiresTarget.
constexpr const char* kUnit = "krsqlForeignKeys";

// The target of a reference from the table named self to the table named other.
TkrBaseTargetCursorDescriptorClass TargetClassFor(const std::string& other,
                                                  const std::string& self) {
  // The equal-name test comes first, so a self-reference gets the clone class, which stores no
  // table name. krSqlReferenceTarget reverses this choice and must be kept in step with it.
  if (rtl::SameText(other, self)) return TkrCloneTargetCursorDescriptor::StaticClassInfo();
  if (krSqlSameBaseTableName(other, self))
    return TkrRelativeTargetCursorDescriptor::StaticClassInfo();
  return TkrTableTargetCursorDescriptor::StaticClassInfo();
}

TkrReferenceDescriptor* AddReferenceTo(TkrDataDictionary& dictionary, const std::string& other,
                                       const std::string& self) {
  TkrBaseTargetCursorDescriptorClass cls = TargetClassFor(other, self);
  TkrReferenceDescriptor* reference =
      krGetRefIntegrityDescriptor(&dictionary)->AddReference(nullptr, cls);
  // A clone target falls through both casts and keeps no name; krSqlReferenceTarget answers with
  // the owning table's name for it.
  if (auto* table = dynamic_cast<TkrTableTargetCursorDescriptor*>(reference->TargetCursor()))
    table->SetTableName(other);
  else if (auto* relative =
               dynamic_cast<TkrRelativeTargetCursorDescriptor*>(reference->TargetCursor()))
    relative->SetTableName(other);
  return reference;
}

void AddFieldSource(TkrReferenceDescriptor* reference, int32_t fieldNumber) {
  auto* source = static_cast<TkrFieldSourceDescriptor*>(reference->AddSource());
  source->SetFieldNumber(fieldNumber);
  // Agrees with CheckRowsHaveMasters, which also passes over a row when one of its referencing
  // columns is null.
  source->SetSkipOnNull(true);
}

void AddAction(TkrReferenceDescriptor* reference, TkrBaseActionDescriptorClass cls) {
  // A null class adds nothing, so a rule outside 0 to 3, for which RuleAction returns null, leaves
  // the reference without an action for that event.
  if (cls) reference->AddAction(cls)->SetSkipOnNull(true);
}

// The action class of a referential rule (0 cascade, 1 block, 2 clear, 3 set default) for
// the modification or the deletion of the master row; null for any other rule.
TkrBaseActionDescriptorClass RuleAction(int32_t rule, bool onDelete) {
  // The range test guards the array index below. Rule 2 with onDelete true, for example, picks
  // actions[1][2], the clear action for deletion.
  if (rule < 0 || rule > 3) return nullptr;
  const TkrBaseActionDescriptorClass actions[2][4] = {
      {TkrCascadeModifyActionDescriptor::StaticClassInfo(),
       TkrBlockModifyActionDescriptor::StaticClassInfo(),
       TkrClearModifyActionDescriptor::StaticClassInfo(),
       TkrSetDefaultModifyActionDescriptor::StaticClassInfo()},
      {TkrCascadeDeleteActionDescriptor::StaticClassInfo(),
       TkrBlockDeleteActionDescriptor::StaticClassInfo(),
       TkrClearDeleteActionDescriptor::StaticClassInfo(),
       TkrSetDefaultDeleteActionDescriptor::StaticClassInfo()}};
  return actions[onDelete ? 1 : 0][rule];
}

// Tells the detail side of a foreign key from the master side. krSqlAddForeignKeyDetail attaches
// the target-required action, while krSqlAddMasterReferenceTo attaches rule actions. A dictionary
// may hold both kinds, and for a self-reference both even name the same table.
bool RequiresTarget(const TkrReferenceDescriptor* reference) {
  for (int32_t i = 0; i < reference->ActionTotal(); ++i)
    if (reference->Action(i)->InheritsFrom(TkrTargetRequiredActionDescriptor::StaticClassInfo()))
      return true;
  return false;
}

std::string TargetOf(const TkrReferenceDescriptor* reference, const std::string& self) {
  return krSqlReferenceTarget(reference, self);
}

// Calls visit(reference) for each reference of the dictionary; true from visit stops.
template <class Visit>
bool AnyReference(const TkrDataDictionary& dictionary, Visit visit) {
  // The find variant may give null for a dictionary without referential integrity; the loop is
  // then not entered and the answer is false.
  const TkrRefIntegrityDescriptor* ri = krFindRefIntegrityDescriptor(&dictionary);
  for (int32_t i = 0; ri && i < ri->ReferenceCount(); ++i)
    if (visit(ri->Reference(i))) return true;
  return false;
}

// Null when the index's key is of another kind; callers treat such an index as unable to back a
// foreign key.
const TkrCompKeyDescriptor* CompositeKey(const TkrIndexDescriptor* index) {
  return dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  // The separator goes before each name but the first, so A and B give "A, B" and an empty list
  // gives an empty text.
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text;
}

// The stored dictionary of a table; null when it cannot be read.
rtl::Owned<TkrServerDataDict> ReadDictionary(TkrServerDatabase& database,
                                             const std::string& table) {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  // The engine code is dropped here, so a caller learns that the read failed but not why.
  // ResolveForeignKey raises its own message, while the searches pass over the table.
  if (database.DoTableGetDictionary(table, "", dictionary.get()) != 0) return nullptr;
  return dictionary;
}

// The names of the database's tables that SQL made (the stored-routine tables left out).
std::vector<std::string> UserTableNames(TkrServerDatabase& database) {
  rtl::TStringList list;
  // A failed listing raises instead of returning a short list, which the searches would take to
  // mean that nothing refers to the table.
  if (const int32_t rc = database.DoGetTableNames(list)) throw EkrSqlDatabaseProxyException(rc);
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i)
    if (list[i].find("$SQL$") == std::string::npos) names.push_back(list[i]);
  return names;
}

}  // namespace

// Adds one column to a generated key, with nulls sorted to the top. The large-object test runs
// before AddKeyField, so a refused column leaves the key as it was. The field number is used
// unchecked and must be valid for fields.
TkrKeyFieldDescriptor* krSqlAddGeneratedKeyField(TkrCompKeyDescriptor& key,
                                                 const TkrFieldsDescriptor& fields,
                                                 int32_t fieldNumber, bool ascending) {
  const TkrFieldDescriptor* field = fields.Field(fieldNumber);
  if (krIsBlobFieldType(static_cast<TkrFieldType>(field->FieldType())))
    throw EkrSqlTableProxyException(
        TkrNoCode{},
        "Columns of large object type are not allowed in contexts where ordering is "
        "required: " +
            field->fdName() + ".");
  TkrKeyFieldDescriptor* keyField = key.AddKeyField(fieldNumber);
  keyField->SetAscending(ascending);
  keyField->SetNullBehaviour(nbTop);
  return keyField;
}

// Number 0 and table Orders give the prefix followed by "0$Orders". The same name is the index
// name in the detail and the target index in the master's reference, so a change to the format
// must reach both sides together.
std::string krSqlForeignKeyIndexName(int32_t number, std::string_view referencedTable) {
  return std::string(krSqlForeignKeyIndexPrefix) + std::to_string(number) + "$" +
         std::string(referencedTable);
}

// Writes the detail side into a dictionary: index, key fields, and a reference to the master's
// index. ReferencedIndex must already hold the resolved index name, as ResolveForeignKey finds it.
// Nothing is undone on an exception, so the caller has to discard the dictionary.
void krSqlAddForeignKeyDetail(TkrDataDictionary& dictionary, const std::string& tableName,
                              const TkrSqlForeignKeyConstraint& constraint,
                              const std::string& indexName) {
  TkrFieldsDescriptor* fields = dictionary.FieldsDescriptor();
  TkrMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  TkrIndexDescriptor* index = indices->AddIndex(indexName, 0, 2, krSqlGeneratedKeyDescription);
  // An unnamed constraint takes the index name, so the index has a constraint name either way.
  const std::string constraintName = constraint.Name.empty() ? indexName : constraint.Name;
  try {
    // Any engine exception raised while the name is set is reported as a duplicate name.
    index->SetConstraintName(constraintName);
  } catch (const EkrBaseException&) {
    throw rtl::Exception("Duplicate constraint name:" + constraintName);
  }
  auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
  TkrReferenceDescriptor* reference =
      AddReferenceTo(dictionary, constraint.ReferencedTable, tableName);
  reference->SetTargetIndex(constraint.ReferencedIndex);
  // Key fields and reference sources are added in one loop, so source k and key field k are the
  // same column. DropReferentialConstraint relies on this to find the reference that belongs to an
  // index.
  for (int32_t i = 0; i < constraint.ColumnCount(); ++i) {
    const int32_t fieldNumber = constraint.Column(i);
    if (fieldNumber < 0 || fieldNumber >= fields->FieldCount())
      rtl::AssertFailed(kUnit, "a referencing column of the table", __LINE__);
    krSqlAddGeneratedKeyField(*key, *fields, fieldNumber, true);
    AddFieldSource(reference, fieldNumber);
  }
  // This action marks the reference as a detail side; RequiresTarget looks for it, and without it
  // the searches for referencing tables would miss the foreign key.
  AddAction(reference, TkrTargetRequiredActionDescriptor::StaticClassInfo());
}

// Writes the master side: a reference to the detail's index with one source per referenced column
// and the two rule actions. Note that deleteRule comes before updateRule here, while
// TkrSqlDatabaseProxy::AddReference takes them the other way round; both are int32_t, so a swap
// would compile.
void krSqlAddMasterReferenceTo(TkrDataDictionary& dictionary, const std::string& masterName,
                               const std::string& detailTable, const std::string& detailIndex,
                               int32_t deleteRule, int32_t updateRule,
                               const std::vector<std::string>& columns) {
  TkrFieldsDescriptor* fields = dictionary.FieldsDescriptor();
  std::vector<int32_t> numbers;
  // All names are resolved before the reference is added, so an unknown column or an empty list
  // raises without leaving a half-built reference in the dictionary.
  for (const std::string& column : columns) {
    const int32_t number = fields->FieldIndexByName(column);
    if (number < 0)
      throw EkrSqlTableProxyException(
          TkrNoCode{}, "Invalid master column (" + column + ") in REFERENCES clause");
    numbers.push_back(number);
  }
  if (numbers.empty())
    throw rtl::Exception(
        "The master table in a references clause must have a unique or primary key that matches "
        "the referenced columns");
  TkrReferenceDescriptor* reference = AddReferenceTo(dictionary, detailTable, masterName);
  reference->SetTargetIndex(detailIndex);
  for (int32_t number : numbers) AddFieldSource(reference, number);
  AddAction(reference, RuleAction(updateRule, false));
  AddAction(reference, RuleAction(deleteRule, true));
}

void krSqlRestructureTable(TkrSqlTableProxy& table,
                           const std::function<void(TkrDataDictionary&)>& change) {
  // Turns a nonzero code from Restructure into an exception, which the roll-back in AddForeignKey
  // depends on.
  if (const int32_t code = table.Restructure(change)) throw EkrSqlTableProxyException(code);
}

// ---- TkrSqlDatabaseProxy ------------------------------------------------------------------

void TkrSqlDatabaseProxy::ResolveForeignKey(const std::string& refTable,
                                            const std::string& thisTable, std::string& indexName,
                                            const std::vector<std::string>& columnNames,
                                            const TkrSqlForeignKeyConstraint& constraint,
                                            TkrSqlTableProxy* thisProxy,
                                            std::vector<std::string>& refColumns) {
  // Declared outside the branches because master points into it until the method ends.
  rtl::Owned<TkrServerDataDict> read;
  TkrDataDictionary* master = nullptr;
  // A self-reference is resolved against the dictionary of the table's open cursor; another
  // table's dictionary is read from the database.
  if (rtl::SameText(refTable, thisTable)) {
    if (!thisProxy || !thisProxy->GetCursor())
      rtl::AssertFailed(kUnit, "the table's own proxy", __LINE__);
    master = thisProxy->GetCursor()->GetDictionary();
  } else {
    read = ReadDictionary(*serverDatabase_, refTable);
    if (!read) throw rtl::Exception("Table \"" + refTable + "\" could not be opened");
    master = read.get();
  }
  const TkrFieldsDescriptor* fields = master->FieldsDescriptor();
  const TkrMainIndicesDescriptor* indices = master->IndicesDescriptor();
  // Compares the master's key column with the k-th referring column. The table is indexed by
  // master type first and referring type second, so the order of the two matters.
  const auto typeFits = [&](int32_t fieldNumber, int32_t k) {
    const auto masterType = static_cast<TkrFieldType>(fields->Field(fieldNumber)->FieldType());
    return krFieldTypeCompatible[masterType][constraint.ColumnType(k)];
  };

  // With named columns, the first index that fits is taken, be it primary or unique. Without them,
  // only the default index is considered, and refColumns is filled in for the caller.
  if (!refColumns.empty()) {
    for (const std::string& column : refColumns)
      if (fields->FieldIndexByName(column) < 0)
        throw rtl::Exception("Error: Table \"" + refTable +
                             "\" does not contain a column named \"" + column + "\"");
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) {
      const TkrIndexDescriptor* index = indices->Index(i);
      const TkrCompKeyDescriptor* key = CompositeKey(index);
      // A fitting index has duplicates mode 0 or 1, a composite key, no filter, and as many fields
      // as both column lists. The count tests must precede the loop below, which indexes
      // refColumns and the constraint's columns by key position.
      if ((index->Duplicates() != 0 && index->Duplicates() != 1) || !key || key->Filter() ||
          key->GetKeyFieldCount() != static_cast<int32_t>(refColumns.size()) ||
          key->GetKeyFieldCount() != constraint.ColumnCount())
        continue;
      bool matches = true;
      for (int32_t k = 0; matches && k < key->GetKeyFieldCount(); ++k) {
        const int32_t f = key->GetKeyField(k)->FieldNumber();
        // Names are compared position by position, so REFERENCES T(B, A) does not match a key on
        // A, B. A type that does not fit also rejects the index, and ends in the general "no
        // unique key" message if no other index matches.
        matches = rtl::SameText(fields->Field(f)->fdName(), refColumns[static_cast<size_t>(k)]) &&
                  typeFits(f, k);
      }
      if (matches) {
        indexName = index->Name();
        return;
      }
    }
    throw rtl::Exception("Table \"" + refTable +
                         "\" does not have a unique key, which matches the constraint column "
                         "list. Referring table:" +
                         thisTable + ". Column(s):" + JoinNames(columnNames) +
                         ". Constraint name:" + constraint.Name);
  }

  const int32_t number = indices ? indices->DefaultIndex() : -1;
  // A missing index list or a default index out of range gives null, which the test below reports
  // as a missing primary key.
  const TkrIndexDescriptor* index =
      number >= 0 && number < indices->IndexCount() ? indices->Index(number) : nullptr;
  const TkrCompKeyDescriptor* key = index ? CompositeKey(index) : nullptr;
  // Here mode 1 alone is accepted, whereas named columns may also use an index of mode 0. A
  // non-null key implies a non-null index, so the order of these tests matters.
  if (!key || index->Duplicates() != 1 || key->Filter() ||
      key->GetKeyFieldCount() != constraint.ColumnCount())
    throw rtl::Exception("Error: Table " + refTable +
                         " does not have a primary key, which matches the requested implicit "
                         "foreign key reference. Referring table:" +
                         thisTable + ". Constraint name:" + constraint.Name);
  for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
    const int32_t f = key->GetKeyField(k)->FieldNumber();
    // refColumns is empty on entry to this loop and receives the key's columns in key order. If a
    // later column has the wrong type, the names gathered so far stay in it when the exception
    // leaves.
    refColumns.push_back(fields->Field(f)->fdName());
    if (!typeFits(f, k))
      throw rtl::Exception(
          "Type mismatch on foreign reference key. Column:\"" + fields->Field(f)->fdName() +
          "\" (Column type: " +
          krFieldTypeSqlName(static_cast<TkrFieldType>(fields->Field(f)->FieldType())) +
          " - referring type: " + krFieldTypeSqlName(constraint.ColumnType(k)) + ")");
  }
  indexName = index->Name();
}

namespace {

// The table opened for exclusive use; "Table "%s" could not be opened" when it cannot be.
rtl::Owned<TkrSqlTableProxy> OpenMaster(TkrSqlDatabaseProxy& proxy, const std::string& table) {
  rtl::Owned<TkrSqlTableProxy> master(proxy.OpenTable(nullptr, "", table, "", 2, false, ""));
  if (!master) throw rtl::Exception("Table \"" + table + "\" could not be opened");
  return master;
}

// Raises the engine's missing-master code when a row of detail whose referencing columns are
// all given has no row of that key in master.
void CheckRowsHaveMasters(TkrSqlTableProxy& detail, const TkrSqlForeignKeyConstraint& constraint,
                          TkrSqlTableProxy& master) {
  const int32_t count = constraint.ColumnCount();
  // The master must be on the referenced index before SetRange, since the range values are given
  // in that key's order.
  master.SetActiveIndex(constraint.ReferencedIndex);
  TkrSqlVariantArray key(static_cast<size_t>(count));
  // The key slots are reused from row to row. A row (5, null) is skipped without a look at the
  // master; a row (5, 7) sets the range from (5, 7) to (5, 7), and First must find a row in it.
  // The scan moves the detail's cursor and ends at the first row without a master.
  for (bool more = detail.First(); more; more = detail.Next()) {
    bool given = true;
    for (int32_t i = 0; i < count && given; ++i) {
      detail.GetField(constraint.Column(i))->GetValue(nullptr, key[static_cast<size_t>(i)]);
      given = !key[static_cast<size_t>(i)].IsNull();
    }
    if (!given) continue;
    master.SetRange(key, key, count, count, true, true, 0);
    if (!master.First()) throw EkrSqlTableProxyException(krErrMasterRecordMissing);
  }
}

}  // namespace

void TkrSqlDatabaseProxy::AddReference(const std::string& refTable, const std::string& detailTable,
                                       TkrSqlTableProxy* detailProxy,
                                       const std::string& detailIndex,
                                       const std::vector<std::string>& columns, int32_t updateRule,
                                       int32_t deleteRule) {
  // A self-reference goes through the proxy the caller already holds, rather than opening the same
  // table a second time for exclusive use.
  if (rtl::SameText(refTable, detailTable)) {
    if (!detailProxy) rtl::AssertFailed(kUnit, "the detail table's proxy", __LINE__);
    detailProxy->AddMasterReference(detailTable, detailIndex, deleteRule, updateRule, columns);
    return;
  }
  rtl::Owned<TkrSqlTableProxy> master = OpenMaster(*this, refTable);
  master->AddMasterReference(detailTable, detailIndex, deleteRule, updateRule, columns);
}

void TkrSqlDatabaseProxy::RemoveReference(const std::string& refTable,
                                          const std::string& detailTable,
                                          const std::string& detailIndex) {
  rtl::Owned<TkrSqlTableProxy> master = OpenMaster(*this, refTable);
  // The empty last argument makes this a master-side removal: the reference goes, but no index of
  // the master is touched. The result is ignored, so a reference that is already absent is no
  // error.
  master->DropReferentialConstraint(detailTable, detailIndex, "");
}

bool TkrSqlDatabaseProxy::FindTableReferencingTable(const std::string& table,
                                                    std::string& otherTable) {
  for (const std::string& name : UserTableNames(*serverDatabase_)) {
    // A table's references to itself do not count as another table's use of it.
    if (rtl::SameText(name, table)) continue;
    rtl::Owned<TkrServerDataDict> dictionary = ReadDictionary(*serverDatabase_, name);
    if (!dictionary) continue;
    if (AnyReference(*dictionary, [&](const TkrReferenceDescriptor* r) {
          // Testing RequiresTarget keeps master sides out. If Orders refers to Customers, both
          // dictionaries name each other, but a search for Orders must not report Customers merely
          // for holding the rules.
          return RequiresTarget(r) && rtl::SameText(TargetOf(r, name), table);
        })) {
      otherTable = name;
      return true;
    }
  }
  return false;
}

// Adds the detail sides to the dictionary of a table being defined, with no other table changed.
// ReferencedColumns must not be empty for a self-reference, or krSqlAddMasterReferenceTo raises.
void TkrSqlDatabaseProxy::AddForeignKeyDetails(TkrServerDataDict& dictionary,
                                               const TkrSqlTableDefinition& definition) {
  const std::vector<TkrSqlForeignKeyConstraint>& keys = definition.ForeignKeys;
  if (keys.empty()) return;
  // The referential-integrity engines reach their targets by name in the database; a
  // temporary table has none there.
  if (krIsSingleHashName(definition.Name) || definition.StorageKind == 3)
    throw rtl::Exception("FOREIGN KEY constraints are not allowed on temporary tables");
  for (size_t i = 0; i < keys.size(); ++i) {
    const TkrSqlForeignKeyConstraint& key = keys[i];
    // The number is the key's position in the definition. AddForeignKeyMasters computes the name
    // from the same position, so the list must not be reordered between the two calls.
    const std::string indexName =
        krSqlForeignKeyIndexName(static_cast<int32_t>(i), key.ReferencedTable);
    krSqlAddForeignKeyDetail(dictionary, definition.Name, key, indexName);
    // Both sides of a self-reference live in this one dictionary, so its master side is added now
    // and AddForeignKeyMasters skips it.
    if (rtl::SameText(key.ReferencedTable, definition.Name))
      krSqlAddMasterReferenceTo(dictionary, definition.Name, definition.Name, indexName,
                                key.DeleteRule, key.UpdateRule, key.ReferencedColumns());
  }
}

void TkrSqlDatabaseProxy::AddForeignKeyMasters(const TkrSqlTableDefinition& definition) {
  const std::vector<TkrSqlForeignKeyConstraint>& keys = definition.ForeignKeys;
  // Lives outside the try so that the handler knows how far the loop came. If the third of three
  // keys fails, done is 2 and the master sides of keys 0 and 1 are removed.
  size_t done = 0;
  try {
    for (; done < keys.size(); ++done) {
      const TkrSqlForeignKeyConstraint& key = keys[done];
      if (rtl::SameText(key.ReferencedTable, definition.Name)) continue;
      // The null proxy is acceptable because self-references, the case in which AddReference needs
      // one, were skipped just above.
      AddReference(key.ReferencedTable, definition.Name, nullptr,
                   krSqlForeignKeyIndexName(static_cast<int32_t>(done), key.ReferencedTable),
                   key.ReferencedColumns(), key.UpdateRule, key.DeleteRule);
    }
  } catch (...) {
    // Neither the new table nor a master side of its foreign keys stays behind.
    for (size_t i = 0; i < done; ++i) {
      const TkrSqlForeignKeyConstraint& key = keys[i];
      if (rtl::SameText(key.ReferencedTable, definition.Name)) continue;
      try {
        RemoveReference(key.ReferencedTable, definition.Name,
                        krSqlForeignKeyIndexName(static_cast<int32_t>(i), key.ReferencedTable));
      } catch (const std::exception&) {
        // The first failure is the one reported.
      }
    }
    DoDropTable(definition.Name);
    // Rethrows the exception that stopped the loop; those caught during the removals do not
    // replace it.
    throw;
  }
}

bool TkrSqlDatabaseProxy::FindTableReferencingColumn(const std::string& table,
                                                     const std::string& column,
                                                     std::string& otherTable) {
  rtl::Owned<TkrServerDataDict> master = ReadDictionary(*serverDatabase_, table);
  if (!master) return false;
  // Whether the named index of the master has the column among its key fields.
  const auto keyHoldsColumn = [&](const std::string& indexName) {
    const TkrMainIndicesDescriptor* indices = master->IndicesDescriptor();
    // An index name the master does not have gives -1 and so a null key, and the answer is that
    // the column is not held.
    const int32_t n = indices ? indices->IndexNumberByName(indexName) : -1;
    const TkrCompKeyDescriptor* key = n >= 0 ? CompositeKey(indices->Index(n)) : nullptr;
    for (int32_t k = 0; key && k < key->GetKeyFieldCount(); ++k)
      if (rtl::SameText(
              master->FieldsDescriptor()->Field(key->GetKeyField(k)->FieldNumber())->fdName(),
              column))
        return true;
    return false;
  };
  for (const std::string& name : UserTableNames(*serverDatabase_)) {
    if (rtl::SameText(name, table)) continue;
    rtl::Owned<TkrServerDataDict> dictionary = ReadDictionary(*serverDatabase_, name);
    if (!dictionary) continue;
    if (AnyReference(*dictionary, [&](const TkrReferenceDescriptor* r) {
          // A foreign key uses the column when the master index it targets has that column in its
          // key; TargetIndex therefore names an index of master, not of the table being searched.
          return RequiresTarget(r) && rtl::SameText(TargetOf(r, name), table) &&
                 keyHoldsColumn(r->TargetIndex());
        })) {
      otherTable = name;
      return true;
    }
  }
  return false;
}

// ---- TkrSqlTableProxy ---------------------------------------------------------------------

void TkrSqlTableProxy::AddMasterReference(const std::string& detailTable,
                                          const std::string& detailIndex, int32_t deleteRule,
                                          int32_t updateRule,
                                          const std::vector<std::string>& columns) {
  const std::string masterName = tableName_;
  krSqlRestructureTable(*this, [&](TkrDataDictionary& copy) {
    krSqlAddMasterReferenceTo(copy, masterName, detailTable, detailIndex, deleteRule, updateRule,
                              columns);
  });
}

// Adds a foreign key to a table that may already hold rows. The order is: choose a free index
// name, check the stored rows, change the master, then change the detail. The checks come first so
// that a row without a master raises before either dictionary is altered.
void TkrSqlTableProxy::AddForeignKey(const TkrSqlForeignKeyConstraint& constraint,
                                     TkrSqlTableProxy* masterProxy) {
  const std::string detailName = tableName_;
  const bool self = rtl::SameText(constraint.ReferencedTable, detailName);
  if (self && masterProxy != this)
    rtl::AssertFailed(kUnit, "the table itself as master of a self-reference", __LINE__);
  TkrDataDictionary* current = cursor_ ? cursor_->GetDictionary() : nullptr;
  if (!current) rtl::AssertFailed(kUnit, "an open detail table", __LINE__);
  std::string indexName;
  const TkrMainIndicesDescriptor* indices = current->IndicesDescriptor();
  // Takes the lowest number free for this master. A table created with keys to A and B has 0$A and
  // 1$B after the prefix; a further key to B finds 0$B unused and takes it.
  for (int32_t n = 0;; ++n) {
    indexName = krSqlForeignKeyIndexName(n, constraint.ReferencedTable);
    if (!indices || indices->IndexNumberByName(indexName) < 0) break;
  }
  std::vector<std::string> masterColumns = constraint.ReferencedColumns();
  // krSqlAddMasterReferenceTo refuses an empty list, so the referencing columns' own names stand
  // in; it raises if the master has no column of such a name.
  if (masterColumns.empty())
    for (int32_t i = 0; i < constraint.ColumnCount(); ++i)
      masterColumns.push_back(current->FieldsDescriptor()->Field(constraint.Column(i))->fdName());

  {
    // Rows already stored must keep the key as new ones do.
    rtl::Owned<TkrSqlTableProxy> master(
        self
            ? CloneFor(nullptr)
            : databaseProxy_->OpenTable(nullptr, "", constraint.ReferencedTable, "", 0, false, ""));
    if (!master)
      throw rtl::Exception("Table \"" + constraint.ReferencedTable + "\" could not be opened");
    CheckRowsHaveMasters(*this, constraint, *master);
  }
  // The proxy used for the row check has been released by the end of its block, before
  // AddReference opens the same master for exclusive use.
  if (!self)
    databaseProxy_->AddReference(constraint.ReferencedTable, detailName, this, indexName,
                                 masterColumns, constraint.UpdateRule, constraint.DeleteRule);
  try {
    // For a self-reference, both sides are written in one restructure, so there is no separate
    // master change to take back.
    krSqlRestructureTable(*this, [&](TkrDataDictionary& copy) {
      krSqlAddForeignKeyDetail(copy, detailName, constraint, indexName);
      if (self)
        krSqlAddMasterReferenceTo(copy, detailName, detailName, indexName, constraint.DeleteRule,
                                  constraint.UpdateRule, masterColumns);
    });
  } catch (...) {
    // The master keeps no side of a foreign key that its detail does not have.
    if (!self) {
      try {
        databaseProxy_->RemoveReference(constraint.ReferencedTable, detailName, indexName);
      } catch (const std::exception&) {
        // The first failure is the one reported.
      }
    }
    throw;
  }
}

// Works for either side of a foreign key. With detailIndex empty, it removes the first reference
// to refTable, narrowed by targetIndex if given. With detailIndex set, it removes the detail side
// whose columns are those of that index, and the index too.
bool TkrSqlTableProxy::DropReferentialConstraint(const std::string& refTable,
                                                 const std::string& targetIndex,
                                                 const std::string& detailIndex) {
  TkrDataDictionary* current = cursor_ ? cursor_->GetDictionary() : nullptr;
  if (!current) rtl::AssertFailed(kUnit, "an open table", __LINE__);
  const std::string self = tableName_;
  // The position of the matching reference, -1 when none.
  const auto find = [&](const TkrDataDictionary& dictionary) -> int32_t {
    const TkrRefIntegrityDescriptor* ri = krFindRefIntegrityDescriptor(&dictionary);
    const TkrMainIndicesDescriptor* indices = dictionary.IndicesDescriptor();
    const TkrCompKeyDescriptor* key = nullptr;
    if (!detailIndex.empty() && indices) {
      const int32_t n = indices->IndexNumberByName(detailIndex);
      if (n >= 0) key = CompositeKey(indices->Index(n));
    }
    for (int32_t i = 0; ri && i < ri->ReferenceCount(); ++i) {
      const TkrReferenceDescriptor* r = ri->Reference(i);
      if (!rtl::SameText(TargetOf(r, self), refTable)) continue;
      if (!targetIndex.empty() && !rtl::SameText(r->TargetIndex(), targetIndex)) continue;
      if (!detailIndex.empty()) {
        // A reference does not name its own index, so the pair is recognised by columns: an index
        // on fields 3, 5 matches sources 3, 5 but not 5, 3. RequiresTarget keeps out the master
        // side of a self-reference, which can have the same target table.
        if (!key || key->GetKeyFieldCount() != r->SourceTotal() || !RequiresTarget(r)) continue;
        bool same = true;
        for (int32_t j = 0; same && j < r->SourceTotal(); ++j) {
          // A source that is not a plain field gives null here and rules the reference out.
          const auto* source = dynamic_cast<const TkrFieldSourceDescriptor*>(r->Source(j));
          same = source && source->FieldNumber() == key->GetKeyField(j)->FieldNumber();
        }
        if (!same) continue;
      }
      return i;
    }
    return -1;
  };
  // Looking first in the open dictionary avoids a restructure when there is nothing to drop.
  if (find(*current) < 0) return false;
  krSqlRestructureTable(*this, [&](TkrDataDictionary& copy) {
    // The position is looked up again in the copy, as it must belong to the dictionary it is
    // deleted from. The index is removed afterwards because find reads its key; the other way
    // round, find would return -1.
    krGetRefIntegrityDescriptor(&copy)->DeleteReference(find(copy));
    if (!detailIndex.empty()) copy.IndicesDescriptor()->RemoveIndexByName(detailIndex);
  });
  return true;
}

bool TkrSqlTableProxy::ReferencesTable(const std::string& table) {
  TkrDataDictionary* current = cursor_ ? cursor_->GetDictionary() : nullptr;
  // Without an open cursor the answer is false, unlike DropReferentialConstraint, which asserts.
  if (!current) return false;
  const std::string self = tableName_;
  return AnyReference(*current, [&](const TkrReferenceDescriptor* r) {
    return RequiresTarget(r) && rtl::SameText(TargetOf(r, self), table);
  });
}

// Looks for any reference that targets the index, so master sides pointing at a generated detail
// index count too, and so do references in this table itself. The loop does not stop at a match:
// if tables A and C both use the index and are listed in that order, table ends as C. It is left
// unchanged when the result is false.
bool TkrSqlTableProxy::FindIndexUser(const std::string& indexName, std::string& table) {
  if (!IndexDescriptorByName(indexName))
    throw rtl::Exception("Index descriptor for index \"" + indexName + "\" not found");
  bool found = false;
  for (const std::string& name : UserTableNames(*databaseProxy_->ServerDatabase())) {
    rtl::Owned<TkrServerDataDict> dictionary =
        ReadDictionary(*databaseProxy_->ServerDatabase(), name);
    if (!dictionary) continue;
    if (AnyReference(*dictionary, [&](const TkrReferenceDescriptor* r) {
          return rtl::SameText(TargetOf(r, name), tableName_) &&
                 rtl::SameText(r->TargetIndex(), indexName);
        })) {
      table = name;
      found = true;
    }
  }
  return found;
}

std::string krSqlReferenceTarget(const TkrReferenceDescriptor* reference, const std::string& self) {
  const TkrBaseTargetCursorDescriptor* target = reference->TargetCursor();
  if (dynamic_cast<const TkrCloneTargetCursorDescriptor*>(target)) return self;
  if (const auto* table = dynamic_cast<const TkrTableTargetCursorDescriptor*>(target))
    return table->TableName();
  if (const auto* relative = dynamic_cast<const TkrRelativeTargetCursorDescriptor*>(target))
    return relative->TableName();
  // A null target or one of another class ends here with an empty name.
  return "";
}

}  // namespace kr
