/*
 * Carries out INSERT, UPDATE and DELETE on one target table, from the binding of names to the
 * commit or rollback of the changed rows. Execute prepares the statement if it is not prepared
 * yet, starts a level of its own, changes the rows and ends the level by the result code: 0
 * commits, while another code or an exception rolls back. INSERT builds new records from defaults,
 * value lists or a query, whereas UPDATE and DELETE first collect the numbers of the matching
 * records and change them afterwards. The bound columns point into the open table's proxy, so they
 * have to be dropped before that table is given up. The server may ask for the table back at any
 * time, and a use count keeps it open while a statement works.
 */
#include "engine/sql/statements/krsqlDML.h"

#include <cstring>
#include <span>

#include "engine/dictionary/krsdDefaultValueEngine.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerRecordsDelete.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/query/krsqlValueLists.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The node's use for one scope.
struct TUse {
  // CloseRequested unprepares a statement only at a use count of zero, so the table stays open for
  // as long as one of these objects lives. Uses nest: Execute holds one while Prepare takes its
  // own.
  explicit TUse(TkrSqlLockNode& node) : node(node) { node.BeginUse(); }
  ~TUse() { node.EndUse(); }
  TkrSqlLockNode& node;
};

// Within each of the first three groups, types may be assigned to one another. A type in Own goes
// only to the very same type.
enum class TAssignGroup { Numeric, Binary, Character, Own };

TAssignGroup GroupOf(TkrFieldType type) {
  if (krSqlIsNumericType(type)) return TAssignGroup::Numeric;
  if (krSqlIsStringType(type)) return TAssignGroup::Character;
  if (type == krtBlob || type == krtBlobGraphic || type == krtByteArray)
    return TAssignGroup::Binary;
  return TAssignGroup::Own;
}

// The SQL name of a type as a value of that many decimals shows it.
std::string TypeName(TkrFieldType type, int32_t decimals) {
  return krFieldTypeSqlName(type, decimals == 0);
}

// The level the statement runs in, rolled back unless Commit is called.
class TStatementLevel {
 public:
  // Construction starts nothing. If Start is refused, running_ stays false and the destructor has
  // nothing to roll back.
  explicit TStatementLevel(TkrSqlDatabaseProxy& database) : database_(database) {}
  ~TStatementLevel() {
    // Still running at this point means that End was not reached, which in the Execute methods
    // happens when an exception leaves the scope.
    if (!running_) return;
    try {
      database_.Rollback();
    } catch (...) {
      // The statement's own failure is the one reported.
    }
  }
  int32_t Start(TkrSqlTableProxy* target) {
    TkrSqlTableProxy* const proxies[] = {target};
    const int32_t code = database_.StartTransactionFor(std::span(proxies), true, false);
    // A code other than 0 means that no level was opened; the caller returns the code without
    // calling End.
    running_ = code == 0;
    return code;
  }
  // Commits on success, else rolls back; the explicit transaction around stays as it was.
  void End(int32_t code) {
    // Cleared before the call below, so that an exception from Commit or Rollback does not make
    // the destructor roll back once more.
    running_ = false;
    if (code == 0)
      database_.Commit();
    else
      database_.Rollback();
  }

 private:
  TkrSqlDatabaseProxy& database_;
  // True only between a Start that returned 0 and the call of End.
  bool running_ = false;
};

// Raises the type-mismatch message unless the expression's value may go to the field.
void CheckValue(TkrSqlContext& context, TkrSqlSimpleExpression& expression,
                TkrSqlFieldProxy& field) {
  const TkrFieldType s = expression.GetDataType(context);
  const TkrFieldType t = field.DataType();
  bool ok;
  // Strict assignment goes by krSqlIsAssignable. The non-strict branches refuse only some targets
  // for binary and memo sources and let every other pair through to the conversion in SetValue.
  if (!field.TableProxy()->NonStrictAssignment()) {
    ok = krSqlIsAssignable(s, t);
    // Only a parameter gets more leeway than the type groups give: a krtDateTime value for a date
    // or time column, text for a GUID column, or a Null for a column of whatever type.
    if (!ok && expression.IsParameter())
      ok = ((t == krtDate || t == krtTime || t == krtDateTime) && s == krtDateTime) ||
           (t == krtGuid && krSqlIsStringType(s)) || expression.IsNull(context);
  } else if (GroupOf(s) == TAssignGroup::Binary) {
    // The range test depends on the order of the TkrFieldType values: a type inserted between
    // krtBlob and krtWideString would be accepted as a target here as well.
    ok = t == krtChar || t == krtWideChar || (t >= krtBlob && t <= krtWideString);
  } else if (s == krtBlobMemo || s == krtBlobWideMemo) {
    ok = krSqlIsStringType(t);
  } else {
    ok = true;
  }
  if (ok) return;
  throw rtl::Exception(rtl::Format(
      "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) "
      "are not assignment compatible",
      {TypeName(s, expression.GetDecimals(context)), field.Name(),
       TypeName(t, field.GetDecimals())}));
}

// Records with their defaults applied go into the target in batches of records, as the
// storage takes them fastest; a table with BLOB fields takes them one by one. The cursor
// applies no defaults of its own meanwhile: a Null the statement stored stays Null.
class TBatchedInserts {
 public:
  explicit TBatchedInserts(TkrSqlTableProxy& target) : target_(target) {
    // A single BLOB field is enough to leave active_ false. Insert then stores each record at once
    // and Finish has nothing to do.
    for (int32_t i = 0; i < target.FieldCount(); ++i)
      if (target.GetField(i)->IsBlob()) return;
    TkrServerBaseCursor& cursor = *target.GetCursor();
    // Remembered so that the destructor turns the option back on only where it was on before.
    restoreDefaults_ = (cursor.InsertOptions() & krInsertSetDefault) != 0;
    if (restoreDefaults_) cursor.OptionSet(krOptionInsertSetDefault, "False");
    target.BeginBulkInsert();
    active_ = true;
  }
  ~TBatchedInserts() {
    try {
      // Only a batch that Finish did not end is still active here, as after a refused row or an
      // exception. It is ended with the opposite flag to the one Finish passes.
      if (active_) target_.EndBulkInsert(true);
      if (restoreDefaults_) target_.GetCursor()->OptionSet(krOptionInsertSetDefault, "True");
    } catch (...) {
      // The statement's own failure is the one reported.
    }
  }
  // A copy would end the same batch and restore the same option a second time.
  TBatchedInserts(const TBatchedInserts&) = delete;
  TBatchedInserts& operator=(const TBatchedInserts&) = delete;

  // The record buffer's record; a batch the table refuses raises its code.
  int32_t Insert() {
    // Without a batch the cursor's option was left as it was, so the call that applies no defaults
    // is what keeps a stored Null from being replaced.
    return active_ ? target_.InsertRecord(true) : target_.InsertRecordNoDefaults();
  }
  // Stores the last batch.
  int32_t Finish() {
    if (!active_) return 0;
    // Cleared before the batch is ended, so that an exception for a refused last batch does not
    // lead the destructor to end it again.
    active_ = false;
    target_.EndBulkInsert(false);
    return 0;
  }

 private:
  TkrSqlTableProxy& target_;
  // True from the start of the batches until Finish, and for a table with BLOB fields not at all.
  bool active_ = false;
  bool restoreDefaults_ = false;
};

// A column of a query's rows stored into a column of the target. A number or date of the
// same type, or 8-bit text of the same length and code page without blank padding, is copied
// as its bytes: what reading it as a value and storing that value would write, without the
// value and its conversions. Every other pair goes through the value and the assignment rules.
class TColumnStore {
 public:
  // The way depends only on the two field definitions, so it is chosen once here and Store merely
  // tests it for each row.
  TColumnStore(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target)
      : source_(source), target_(target), way_(WayOf(*source, *target)) {}

  void Store(rtl::Variant& value) {
    if (way_ == TWay::Value) {
      source_->GetValue(nullptr, value);
      // An empty variant leaves the field alone, so the target keeps what the record already held,
      // such as the default applied before the stores.
      if (!value.IsEmpty()) target_->SetValue(value, false, true);
      return;
    }
    // A Null must be stored explicitly: the target's record may already hold a default, which
    // would otherwise stay in place of the query's Null.
    if (source_->IsNull()) {
      target_->SetNull();
      return;
    }
    const uint8_t* from = source_->DataPointer();
    uint8_t* to = target_->DataPointer();
    // The copies below bypass SetValue, so the Null mark has to be cleared by hand. A column whose
    // mark was still set would read as Null in spite of its new bytes.
    target_->FieldsDescriptor()->SetFieldNull(target_->FieldNumber(),
                                              target_->TableProxy()->RecordBuffer(), false);
    // The target's length serves for both sides, because WayOf lets only fields of the same layout
    // come this far.
    const size_t length = static_cast<size_t>(target_->GetLength());
    if (way_ == TWay::Bytes) {
      std::memcpy(to, from, length);
      return;
    }
    // The text up to its terminator (the last byte is always the terminator's room).
    const void* end = std::memchr(from, 0, length - 1);
    // With a length of 10, the text "abc" gives n = 3 and the other 7 bytes are cleared. If there
    // is no zero among the first 9 bytes, n is 9 and only the last byte is cleared, so the stored
    // text is terminated either way.
    const size_t n =
        end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - from) : length - 1;
    std::memcpy(to, from, n);
    // Clearing the whole rest, not just one byte, removes what a longer default may have left
    // behind the new terminator.
    std::memset(to + n, 0, length - n);
  }

 private:
  enum class TWay : uint8_t { Value, Bytes, Text };

  static TWay WayOf(const TkrSqlFieldProxy& source, const TkrSqlFieldProxy& target) {
    // The same layout is the first condition, since a byte copy between fields of different sizes
    // would overrun the target or leave part of it unset.
    if (!krSqlSameFieldLayout(source, target) || source.IsBlob() || target.IsBlob())
      return TWay::Value;
    switch (source.DataType()) {
      case krtByte:
      case krtInt8:
      case krtWord16:
      case krtInt16:
      case krtInt32:
      case krtWord32:
      case krtInt64:
      case krtSingle:
      case krtDouble:
      case krtDate:
        return TWay::Bytes;
      case krtNullString:
        // The length must be at least 1 because Store searches length - 1 bytes in unsigned
        // arithmetic, where a length of 0 would wrap around to a huge count.
        return source.CodePage() == target.CodePage() && source.GetDecimals() <= 0 &&
                       target.GetDecimals() <= 0 && target.GetLength() >= 1
                   ? TWay::Text
                   : TWay::Value;
      // Types not named above, krtTime and krtDateTime among them, go through the value. Another
      // type may join the byte copy only if reading and storing its value would write exactly the
      // same bytes.
      default:
        return TWay::Value;
    }
  }

  TkrSqlFieldProxy* source_;
  TkrSqlFieldProxy* target_;
  TWay way_;
};

// The visible columns of a query's rows stored into the statement's columns of the target,
// one row at a time from the query's record buffer. The column counts must agree; the types
// are checked on the first row, where a Null says nothing about its column.
class TQueryRowStore {
 public:
  TQueryRowStore(TkrSqlTableProxy& source, TkrColumnList& columns, TkrSqlTableProxy& target)
      : target_(target) {
    // Hidden columns are neither counted nor stored, so it is the position in visible_, not the
    // field number in the source, that pairs with a column of the statement.
    for (int32_t i = 0; i < source.FieldCount(); ++i)
      if (!source.GetField(i)->IsHidden()) visible_.push_back(source.GetField(i));
    if (static_cast<int>(visible_.size()) != columns.Count())
      throw rtl::Exception(
          "Error in INSERT statement:Source table expression's column count does not match "
          "target table");
    // The object behind each column is the field proxy that TkrSqlINSERT::BindColumns added.
    // UPDATE's column list holds update items instead, so this cast fits INSERT's list only.
    for (size_t i = 0; i < visible_.size(); ++i)
      targets_.push_back(static_cast<TkrSqlFieldProxy*>(columns.GetItem(int(i))->Object()));
    stores_.reserve(visible_.size());
    for (size_t i = 0; i < visible_.size(); ++i) stores_.emplace_back(visible_[i], targets_[i]);
  }

  // The query's current row into a new record of the target; the insert's code.
  int32_t Insert(TBatchedInserts& batches) {
    // The types are checked here and not in the constructor because the check looks at the Nulls
    // of an actual row. A query without rows therefore raises no type error.
    if (first_) {
      CheckTypes();
      first_ = false;
    }
    // The defaults go in first and the query's values over them, so a target column that the
    // statement does not list keeps its default. With INSERT INTO t (a) SELECT x FROM s, only a is
    // overwritten.
    target_.InitRecord();
    target_.ApplyDefaults();
    for (TColumnStore& store : stores_) store.Store(value_);
    return batches.Insert();
  }

 private:
  void CheckTypes() const {
    for (size_t i = 0; i < visible_.size(); ++i) {
      if (visible_[i]->IsNull() ||
          krSqlIsAssignable(visible_[i]->DataType(), targets_[i]->DataType()))
        continue;
      // The column numbers in this message count from 0: a mismatch in the first column is
      // reported as column 0.
      TkrSqlNode::RaiseStatementError(rtl::Format(
          "The type for source column %d (column name \"%s\") is incompatible with the type for "
          "target column %d (column name \"%s\")",
          {int(i), visible_[i]->Name(), int(i), targets_[i]->Name()}));
    }
  }

  TkrSqlTableProxy& target_;
  std::vector<TkrSqlFieldProxy*> visible_;
  std::vector<TkrSqlFieldProxy*> targets_;
  std::vector<TColumnStore> stores_;
  // One variant serves all columns and rows, so that no new one has to be made for each value.
  rtl::Variant value_;
  bool first_ = true;
};

// A row the target refused while the query's rows were streamed: its code ends the rows.
struct TRowRefused {
  int32_t code;
};

// The server wants the target's cursor back: an idle statement lets its table go.
template <class TStatement>
void CloseRequested(void* data, TkrServerBaseCursor*) {
  auto* self = static_cast<TStatement*>(data);
  // The padlock is held from the test of the use count to the end of Unprepare. A statement in use
  // ignores the request and keeps its table. Unprepare takes a use of its own, but only after the
  // count has been tested.
  TkrPadlockGuard guard(self->EnsurePadlock());
  if (self->UseCount() == 0) self->Unprepare();
}

// The script a statement runs in, or null.
TkrSqlBlock* BlockOf(TkrSqlNode* node) {
  // The search starts at the node itself and climbs through its parents, so the innermost block is
  // the one found.
  for (TkrSqlNode* n = node; n; n = n->Parent())
    if (auto* block = dynamic_cast<TkrSqlBlock*>(n)) return block;
  return nullptr;
}

}  // namespace

bool krSqlIsAssignable(TkrFieldType source, TkrFieldType target) {
  if (source == target) return true;
  // Two different types of the group Own would compare as equal groups, so Own is ruled out first.
  // A krtBlob may go to a krtByteArray, as both are binary, while two unlike types in Own are
  // refused.
  const TAssignGroup group = GroupOf(source);
  return group != TAssignGroup::Own && group == GroupOf(target);
}

// ---- TkrSqlINSERT ------------------------------------------------------------------------

TkrSqlINSERT::~TkrSqlINSERT() {
  // The target's close notification holds a pointer to this statement. Unprepare removes it, so
  // that the server cannot call back into a destroyed object.
  try {
    Unprepare();
  } catch (...) {
    // A destructor cannot report.
  }
}

void TkrSqlINSERT::SetColumnNames(rtl::Owned<TkrSqlNodeList> list) {
  columnNames_ = std::move(list);
}

TkrSqlTableExp* TkrSqlINSERT::Query() const {
  return static_cast<TkrSqlTableExp*>(query_.get());
}

void TkrSqlINSERT::SetQuery(TkrSqlNodePtr query) {
  // The result is dropped because the call serves only as a check: a node of another class is
  // refused before it is taken over. The unchecked cast in Query relies on this.
  krSqlNodeAs<TkrSqlTableExp>(query.get());
  query_ = std::move(query);
}

TkrSqlValueListList* TkrSqlINSERT::Values() const {
  return static_cast<TkrSqlValueListList*>(values_.get());
}

void TkrSqlINSERT::SetValues(TkrSqlNodePtr values) {
  krSqlNodeAs<TkrSqlValueListList>(values.get());
  values_ = std::move(values);
}

void TkrSqlINSERT::Assign(const TkrSqlNode& source) {
  const TkrSqlINSERT& s = AssignSource<TkrSqlINSERT>(source);
  // Only the parts written in the statement are copied. Bound columns, the table proxy and
  // prepared_ are left out, so a new copy binds to its own open table when it is first executed.
  SetTableName(s.TableName());
  SetDatabaseName(s.DatabaseName());
  defaultValues_ = s.defaultValues_;
  columnNames_ = krSqlCloneOf(s.columnNames_, this);
  query_ = s.query_ ? s.query_->Clone(this) : nullptr;
  values_ = s.values_ ? s.values_->Clone(this) : nullptr;
}

void TkrSqlINSERT::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlColumnListOwner::SaveToPSM(writer);
  databaseName_.Save(writer);
  tableName_.Save(writer);
  writer.WriteBoolean(defaultValues_);
  // DEFAULT VALUES ends the stored form here, and LoadFromPSM stops at the same point. The order
  // of the fields is the stored format, so both methods have to change together.
  if (defaultValues_) return;
  writer.WriteBoolean(columnNames_ != nullptr);
  if (columnNames_) writer.WriteNode(*columnNames_);
  writer.WriteOptionalNode(query_.get());
  writer.WriteOptionalNode(values_.get());
}

void TkrSqlINSERT::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlColumnListOwner::LoadFromPSM(reader);
  // The first stored form had no database name.
  if (reader.CurrentVersion() >= 2)
    databaseName_.Load(reader);
  else
    databaseName_.Set("");
  tableName_.Load(reader);
  defaultValues_ = reader.ReadBoolean();
  // Cleared ahead of the early return, so that loading DEFAULT VALUES into a statement that was
  // filled before leaves no old query or rows beside it.
  columnNames_.reset();
  query_.reset();
  values_.reset();
  if (defaultValues_) return;
  // The column list has a Boolean of its own in front and is therefore read as a required node.
  // The query and the values were written as optional nodes and are read as such.
  if (reader.ReadBoolean()) columnNames_ = krSqlReadNodeAs<TkrSqlNodeList>(reader, this, false);
  query_ = krSqlReadNodeAs<TkrSqlTableExp>(reader, this, true);
  values_ = krSqlReadNodeAs<TkrSqlValueListList>(reader, this, true);
}

bool TkrSqlINSERT::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlINSERT*>(&other);
  // Names compare without regard to case, while the column list, the query and the rows compare
  // node by node.
  return o && defaultValues_ == o->defaultValues_ && rtl::SameText(TableName(), o->TableName()) &&
         rtl::SameText(DatabaseName(), o->DatabaseName()) &&
         krSqlNodesEqual(columnNames_.get(), o->columnNames_.get()) &&
         krSqlNodesEqual(query_.get(), o->query_.get()) &&
         krSqlNodesEqual(values_.get(), o->values_.get());
}

std::u16string TkrSqlINSERT::DoGetSqlText() const {
  std::u16string text = u"INSERT INTO ";
  if (!DatabaseName().empty()) text += rtl::AnsiToWide(krSqlQuotedName(DatabaseName())) + u".";
  text += rtl::AnsiToWide(krSqlQuotedName(TableName())) + u" ";
  if (defaultValues_) return text + u"DEFAULT VALUES ";
  if (columnNames_) text += u"(" + columnNames_->GetSqlText() + u") ";
  if (values_) text += values_->GetSqlText();
  if (query_) text += query_->GetSqlText();
  return text;
}

void TkrSqlINSERT::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  if (columnNames_) columnNames_->ForEachNode(callback, userData, data, includeSubqueries);
  if (query_) query_->ForEachNode(callback, userData, data, includeSubqueries);
  if (values_) values_->ForEachNode(callback, userData, data, includeSubqueries);
}

bool TkrSqlINSERT::ReferencesTable(const std::string& tableName) {
  return rtl::SameText(TableName(), tableName) || (values_ && Values()->ReferencesTable(tableName));
}

bool TkrSqlINSERT::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  return values_ && Values()->ReferencesColumn(tableName, fieldName);
}

bool TkrSqlINSERT::Simplify() {
  return query_ && Query()->Simplify();
}

void TkrSqlINSERT::Prepare(int phase, TkrSqlContext&) {
  // Only phase 0 opens and binds; a call for another phase returns before it touches the state.
  if (phase != 0) return;
  TUse use(*this);
  ReleaseTarget();
  // Set again only at the very end, so a failure at any step leaves the statement unprepared and
  // the next Execute starts over.
  prepared_ = false;
  TkrSqlDatabaseProxy* database = Database();
  if (!database) RaiseStatementError("INSERT without a database");
  TkrSqlTableProxy* proxy =
      database->OpenTable(this, DatabaseName(), TableName(), "", 1, false, "");
  if (!proxy) {
    if (TableToken()) RaiseCannotOpenTableToken(TableToken());
    RaiseCannotOpenTable(TableName());
  }
  SetTableProxy(proxy);
  proxy->SetCloseNotify({this, &CloseRequested<TkrSqlINSERT>});
  try {
    BindColumns(*proxy);
  } catch (...) {
    // The columns point to field proxies of the target, so they are emptied before the target is
    // freed.
    Columns().Clear();
    ReleaseTarget();
    throw;
  }
  prepared_ = true;
}

void TkrSqlINSERT::BindColumns(TkrSqlTableProxy& target) {
  TkrSqlTableProxy* proxy = &target;
  Columns().Clear();
  // The order of Columns is what InsertValues and TQueryRowStore pair with the positions of the
  // values. A column list keeps the order in which it was written; without one, every field is
  // taken in table order.
  if (columnNames_) {
    for (int i = 0; i < columnNames_->Count(); ++i) {
      auto* item = krSqlNodeAs<TkrSqlInsertItem>(columnNames_->GetItem(i));
      TkrSqlFieldProxy* field = proxy->FieldByName(item->Name());
      if (!field) {
        if (item->NameToken()) RaiseUnknownColumnToken(item->NameToken());
        RaiseUnknownQualifiedColumn(TableName(), item->Name());
      }
      Columns().Add(item->Name(), field);
    }
  } else {
    for (int32_t i = 0; i < proxy->FieldCount(); ++i) {
      TkrSqlFieldProxy* field = proxy->GetField(i);
      Columns().Add(field->Name(), field);
    }
  }
}

void TkrSqlINSERT::ReleaseTarget() {
  if (TkrSqlTableProxy* proxy = TableProxy()) {
    // The pointer and the close notification are taken away before Free, so that closing the table
    // can neither reach this statement through CloseRequested nor leave it with a dangling proxy.
    SetTableProxy(nullptr);
    proxy->SetCloseNotify({});
    proxy->Free();
  }
}

void TkrSqlINSERT::Unprepare() {
  TUse use(*this);
  // The query and the values let go first, then the columns, and only then the target into which
  // the columns point.
  if (query_) Query()->Unprepare();
  if (values_) Values()->Unprepare();
  Columns().Clear();
  ReleaseTarget();
  prepared_ = false;
}

int32_t TkrSqlINSERT::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                              int32_t&, int32_t& rowsAffected) {
  cursor = nullptr;
  // Taken before prepared_ is looked at. Otherwise a close request could take the table away
  // between that test and the work on it.
  TUse use(*this);
  // A close request that met the statement idle has cleared prepared_, so a repeated execution may
  // have to open and bind its table anew here.
  if (!prepared_) Prepare(0, context);
  TStatementLevel level(*Database());
  if (const int32_t code = level.Start(TableProxy())) return code;
  int32_t inserted = 0;
  int32_t code = 0;
  try {
    rowsAffected = 0;
    if (defaultValues_)
      code = InsertDefaults(inserted);
    else if (values_)
      code = InsertValues(context, inserted);
    else if (query_)
      code = InsertQuery(context, inserted);
  } catch (...) {
    // The rollback itself is done by the destructor of level as the exception leaves, which is why
    // level is declared outside the try block.
    rowsAffected = 0;
    throw;
  }
  level.End(code);
  // The rows are counted as they are handed to the table, before the outcome is known. If the
  // third of five value rows is refused, inserted is 2, but the rollback has undone both and 0 is
  // reported.
  rowsAffected = code == 0 ? inserted : 0;
  return code;
}

int32_t TkrSqlINSERT::InsertDefaults(int32_t& rowsAffected) {
  TkrSqlTableProxy& target = *TableProxy();
  target.InitRecord();
  target.ApplyDefaults();
  // No value of the statement is involved here, so there is no explicit Null to be kept from a
  // default, as there is in InsertValues.
  const int32_t code = target.InsertRecord(true);
  if (code == 0) rowsAffected = 1;
  return code;
}

int32_t TkrSqlINSERT::InsertValues(TkrSqlContext& context, int32_t& rowsAffected) {
  TkrSqlTableProxy& target = *TableProxy();
  TkrSqlValueListList& rows = *Values();
  const int columns = Columns().Count();
  for (int r = 0; r < rows.Count(); ++r) {
    TkrSqlValueList& row = *rows.GetRow(r);
    // Each row starts from a new record with the defaults applied. A DEFAULT item, or a column for
    // which the row has no value, then needs no step of its own.
    target.InitRecord();
    target.ApplyDefaults();
    const int n = row.Count();
    // Too many values always fail; too few pass only with a column list. For the list (a, b, c) a
    // row of two values sets a and b and leaves c at its default, while without a list a row of
    // two for a table of three columns raises the second message. The test is made for each row,
    // so rows stored before it are undone by the rollback.
    if (n > columns)
      throw rtl::Exception(rtl::Format(
          "Column number mismatch. Source has more columns than target (%d vs %d)", {n, columns}));
    if (!columnNames_ && n != columns)
      throw rtl::Exception(
          "Error in INSERT statement:Source table expression's column count does not match "
          "target table");
    for (int k = 0; k < n; ++k) {
      TkrSqlValueItem& item = *row.GetValueItem(k);
      if (item.IsDefault()) continue;
      auto* field = static_cast<TkrSqlFieldProxy*>(Columns().GetItem(k)->Object());
      TkrSqlSimpleExpression* expression = item.Expression();
      // An item that is neither DEFAULT nor an expression stores Null, replacing a default applied
      // above.
      if (!expression) {
        field->SetNull();
        continue;
      }
      CheckValue(context, *expression, *field);
      rtl::Variant value;
      expression->GetValue(context, value);
      field->SetValue(value, false, true);
    }
    // The defaults are already in the record. Applying them again at the insert could replace a
    // Null that the row asked for.
    if (const int32_t code = target.InsertRecordNoDefaults()) return code;
    ++rowsAffected;
  }
  return 0;
}

int32_t TkrSqlINSERT::InsertQuery(TkrSqlContext& context, int32_t& rowsAffected) {
  TkrSqlTableProxy& target = *TableProxy();
  TkrSqlTableExp& query = *Query();
  // The query is computed afresh at every execution and its work table goes afterwards.
  struct TRelease {
    // Runs on return and on exception alike. As it is declared before store and batches, it is
    // destroyed after them, so the query's fields outlive the store that points to them.
    TkrSqlTableExp& query;
    ~TRelease() {
      try {
        query.Unprepare();
      } catch (...) {
      }
    }
  } release{query};
  // A plain query that does not read the target hands its rows on as it makes them, each
  // stored at once; any other fills its work table first.
  TkrSqlSELECT* select = query.SimpleSelect();
  TkrServerTableCursor* targetCursor = target.TableCursor();
  // BeginRowStream gets the target's root table so that it can decline, by returning null, a query
  // that reads this table. Streaming such a query could make it meet the rows that it has just
  // inserted. Without a table cursor streaming is not tried at all.
  TkrSqlTableProxy* streamed =
      select && targetCursor ? select->BeginRowStream(context, targetCursor->RootTable()) : nullptr;
  // In both cases the proxy's record buffer holds the current row, so TQueryRowStore need not know
  // which way the rows come.
  TkrSqlTableProxy* source = streamed ? streamed : query.OpenResult(context, true);
  if (!source) RaiseStatementError("the query has no result");
  TQueryRowStore store(*source, Columns(), target);
  TBatchedInserts batches(target);
  try {
    if (streamed) {
      struct TSink {
        TQueryRowStore& store;
        TBatchedInserts& batches;
        int32_t& rows;
        static void Row(void* object, TkrSqlTableProxy*) {
          auto& self = *static_cast<TSink*>(object);
          // The callback returns nothing, so a refused row can end the stream only by an
          // exception. The handler below turns it back into a plain result code.
          if (const int32_t code = self.store.Insert(self.batches)) throw TRowRefused{code};
          ++self.rows;
        }
      } sink{store, batches, rowsAffected};
      int32_t rowsRead = 0;
      select->StreamRows(context, &TSink::Row, &sink, rowsRead);
    } else {
      for (bool more = source->First(); more; more = source->Next()) {
        // In this loop the code can be returned directly; the destructor of batches then ends the
        // open batch.
        if (const int32_t code = store.Insert(batches)) return code;
        ++rowsAffected;
      }
    }
    // Called inside the try block because the last batch is stored only now and may be refused
    // like an earlier one. Its code then goes back to Execute, which rolls back the whole
    // statement.
    return batches.Finish();
  } catch (const TRowRefused& refused) {
    return refused.code;
  } catch (const EkrSqlDatabaseProxyException& e) {
    // A batch the table refused: its code, as a single record's would be.
    return e.ErrorCode();
  }
}

// ---- UPDATE and DELETE -------------------------------------------------------------------

TkrSqlSearchedStatement::TkrSqlSearchedStatement(TkrSqlNode* parent)
    : TkrSqlColumnListOwner(parent) {}

TkrSqlSearchedStatement::~TkrSqlSearchedStatement() {
  // The members of a derived class are already gone here, so the UnbindParts that Unprepare calls
  // is this class's own. UPDATE's items have been destroyed by then and need no unbinding.
  try {
    Unprepare();
  } catch (...) {
    // A destructor cannot report.
  }
}

TkrSqlTableRef* TkrSqlSearchedStatement::Target() const {
  return static_cast<TkrSqlTableRef*>(target_.get());
}

void TkrSqlSearchedStatement::SetTarget(TkrSqlNodePtr target) {
  krSqlNodeAs<TkrSqlTableRef>(target.get());
  target_ = std::move(target);
}

TkrSqlCondExp* TkrSqlSearchedStatement::Where() const {
  return static_cast<TkrSqlCondExp*>(where_.get());
}

void TkrSqlSearchedStatement::SetWhere(TkrSqlNodePtr where) {
  krSqlNodeAs<TkrSqlCondExp>(where.get());
  where_ = std::move(where);
}

void TkrSqlSearchedStatement::AssignSearch(const TkrSqlSearchedStatement& source) {
  target_ = source.target_ ? source.target_->Clone(this) : nullptr;
  where_ = source.where_ ? source.where_->Clone(this) : nullptr;
}

bool TkrSqlSearchedStatement::SearchEquals(const TkrSqlSearchedStatement& other) const {
  return krSqlNodesEqual(target_.get(), other.target_.get()) &&
         krSqlNodesEqual(where_.get(), other.where_.get());
}

// Target and condition are stored by separate methods because UPDATE writes its items between
// them. A statement without target is refused here, as LoadTarget reads the target as a required
// node.
void TkrSqlSearchedStatement::SaveTarget(TkrSqlPSMWriter& writer) const {
  if (!target_) RaiseStatementError("a statement without target table");
  writer.WriteNode(*target_);
}

void TkrSqlSearchedStatement::LoadTarget(TkrSqlPSMReader& reader) {
  target_ = krSqlReadNodeAs<TkrSqlTableRef>(reader, this, false);
}

void TkrSqlSearchedStatement::SaveWhere(TkrSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(where_.get());
}

void TkrSqlSearchedStatement::LoadWhere(TkrSqlPSMReader& reader) {
  where_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
}

std::u16string TkrSqlSearchedStatement::WhereText() const {
  return where_ ? u" WHERE " + where_->GetSqlText() : std::u16string();
}

TkrSqlFieldProxy* TkrSqlSearchedStatement::ResolveColumn(
    TkrSqlContext& context, uint8_t insideAggregate, const std::string& tableName,
    const std::string& fieldName, const std::string& positionText, TkrSqlNode* requestingNode,
    uint8_t flag, uint8_t& outerReference, bool raiseIfUnknown) {
  TkrSqlTableProxy* target = TableProxy();
  TkrSqlTableRef* ref = Target();
  // The statement's own table is asked first, under its name or its alias. Only a foreign
  // qualifier or a field that the table lacks climbs to the parent, so a column of the target
  // hides an outer name of the same spelling.
  if (target && ref &&
      (tableName.empty() || rtl::SameText(tableName, ref->GetTableName()) ||
       rtl::SameText(tableName, ref->GetAlias())))
    if (TkrSqlFieldProxy* field = target->FieldByName(fieldName)) return field;
  if (Parent())
    return TkrSqlColumnListOwner::ResolveColumn(context, insideAggregate, tableName, fieldName,
                                                positionText, requestingNode, flag, outerReference,
                                                raiseIfUnknown);
  if (!raiseIfUnknown) return nullptr;
  RaiseUnknownColumn((tableName.empty() ? fieldName : tableName + "." + fieldName) + positionText);
}

bool TkrSqlSearchedStatement::ReferencesTable(const std::string& tableName) {
  return (target_ && Target()->ReferencesTable(tableName)) ||
         (where_ && Where()->ReferencesTable(tableName));
}

bool TkrSqlSearchedStatement::ReferencesColumn(const std::string& tableName,
                                               const std::string& fieldName) {
  return (target_ && Target()->ReferencesColumn(tableName, fieldName)) ||
         (where_ && Where()->ReferencesColumn(tableName, fieldName));
}

bool TkrSqlSearchedStatement::Simplify() {
  // Once the target reports true, the condition is not visited in that call. A caller that wants
  // both simplified has to call until false comes back; UPDATE's version handles its values in the
  // same way.
  return (target_ && Target()->Simplify()) || (where_ && Where()->Simplify());
}

void TkrSqlSearchedStatement::Prepare(int phase, TkrSqlContext& context) {
  if (phase != 0) return;
  TUse use(*this);
  if (!target_) RaiseStatementError("a statement without target table");
  // Gives up whatever an earlier preparation left, including the row builder, whose table would be
  // the old proxy.
  Unprepare();
  // The reference owns the table it opens and gives it up when it is unprepared.
  TkrSqlTableProxy* proxy = Target()->OpenTable(context, Target(), 1);
  if (!proxy) RaiseCannotOpenTable(Target()->GetDisplayName());
  // Must come before the binding below, because ResolveColumn finds the target's columns through
  // TableProxy.
  SetTableProxy(proxy);
  proxy->SetCloseNotify({this, &CloseRequested<TkrSqlSearchedStatement>});
  try {
    BindTarget(context, *proxy);
    // Unbinding first makes the names resolve against the table just opened instead of an earlier
    // one. A condition that cannot serve as a Boolean is refused here, before a row is read.
    if (where_) {
      Where()->Unbind();
      Where()->CheckTypeCompatibility(context, krtBoolean);
      krSqlBindSubQueries(context, *Where());
    }
  } catch (...) {
    Unprepare();
    throw;
  }
  prepared_ = true;
}

void TkrSqlSearchedStatement::Unprepare() {
  TUse use(*this);
  // The builder goes first because it refers to the table and to the condition that are let go
  // below.
  rowBuilder_.reset();
  if (TkrSqlTableProxy* proxy = TableProxy()) {
    SetTableProxy(nullptr);
    // Unlike INSERT's, this proxy is not freed here, since it belongs to the table reference. Its
    // Unprepare comes last, after everything that points into the table has been unbound.
    proxy->SetCloseNotify({});
  }
  if (where_) Where()->Unbind();
  UnbindParts();
  Columns().Clear();
  if (target_) Target()->Unprepare();
  prepared_ = false;
}

bool TkrSqlSearchedStatement::CollectRow(void* object, void* argument) {
  auto* self = static_cast<TkrSqlSearchedStatement*>(object);
  // Only the record number is kept, so ApplyToRows has to read each record again before it is
  // changed.
  static_cast<std::vector<int64_t>*>(argument)->push_back(self->TableProxy()->GetRefNr());
  return true;
}

void TkrSqlSearchedStatement::CollectRows(TkrSqlContext& context, int32_t& rowsRead,
                                          std::vector<int64_t>& refNrs) {
  TkrSqlTableProxy& target = *TableProxy();
  // The builder and its analysis of the condition serve every execution.
  if (!rowBuilder_) {
    rowBuilder_.reset(rtl::Create<TkrSqlRowBuilder>(&context, nullptr, nullptr, Database(),
                                                    BlockOf(this), Where(), DirectiveB(), false));
    rowBuilder_->AddTable(&target);
  }
  // The builder is kept between executions, so its output settings are reset each time. The rows
  // go to CollectRow and not into a result table, hence the null Target.
  rowBuilder_->ClearOutputColumns();
  rowBuilder_->Target = nullptr;
  rowBuilder_->BuildRows(context, DirectiveI(), {this, &TkrSqlSearchedStatement::CollectRow},
                         krSqlOuterJoinNone, &refNrs, rowsRead);
}

int32_t TkrSqlSearchedStatement::Execute(TkrSqlContext& context, uint8_t&,
                                         TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                         int32_t& rowsAffected) {
  cursor = nullptr;
  TUse use(*this);
  if (!prepared_) Prepare(0, context);
  TkrSqlTableProxy& target = *TableProxy();
  TStatementLevel level(*Database());
  if (const int32_t code = level.Start(&target)) return code;
  int32_t changed = 0;
  int32_t code = 0;
  try {
    // UPDATE checks the types of its values here, so a mismatch is raised even if no row turns out
    // to match.
    BeforeScan(context);
    std::vector<int64_t> refNrs;
    // All matching rows are found before the first one is changed. If UPDATE t SET x = x + 1 WHERE
    // x < 10 changed rows while it scanned an index on x, a row with x = 7 could be met again as 8
    // and 9 and end at 10 instead of 8.
    CollectRows(context, rowsRead, refNrs);
    // From here on the records are fetched by number, so no index order is needed any more.
    target.SetActiveIndex("");
    code = ApplyToRows(context, target, refNrs, changed);
  } catch (...) {
    rowsAffected = 0;
    throw;
  }
  level.End(code);
  rowsAffected = code == 0 ? changed : 0;
  return code;
}

int32_t TkrSqlSearchedStatement::ApplyToRows(TkrSqlContext& context, TkrSqlTableProxy& target,
                                             const std::vector<int64_t>& refNrs, int32_t& changed) {
  for (const int64_t refNr : refNrs) {
    // As changed grows by one with each row, the check runs before rows 1, 129, 257 and so on:
    // often enough for a long statement, without its cost on every row.
    if (changed % 128 == 0) krTimeoutCheck();
    int32_t code = target.GetRecordByRefNr(2, refNr);
    if (code == 0) code = ApplyToRow(context, target);
    // A record that cannot be fetched ends the statement just as a refused change does. Execute
    // then rolls back the rows changed so far and reports none.
    if (code != 0) return code;
    ++changed;
  }
  return 0;
}

// ---- DELETE --------------------------------------------------------------------------------

void TkrSqlDELETE::Assign(const TkrSqlNode& source) {
  AssignSearch(AssignSource<TkrSqlDELETE>(source));
}

void TkrSqlDELETE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlSearchedStatement::SaveToPSM(writer);
  SaveTarget(writer);
  SaveWhere(writer);
}

void TkrSqlDELETE::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlSearchedStatement::LoadFromPSM(reader);
  LoadTarget(reader);
  LoadWhere(reader);
}

int32_t TkrSqlDELETE::ApplyToRow(TkrSqlContext&, TkrSqlTableProxy& target) {
  return target.DeleteRecord();
}

int32_t TkrSqlDELETE::ApplyToRows(TkrSqlContext& context, TkrSqlTableProxy& target,
                                  const std::vector<int64_t>& refNrs, int32_t& changed) {
  TkrServerTableCursor* table = target.TableCursor();
  // A target without a table cursor, or a table that krDeletesInBatch turns down, has its rows
  // deleted one by one through ApplyToRow.
  if (!table || !krDeletesInBatch(*table))
    return TkrSqlSearchedStatement::ApplyToRows(context, target, refNrs, changed);
  const int32_t code = krServerRecordsDelete(*table, refNrs);
  // The batch gives back only a code, so on success all the collected records count as deleted. On
  // failure changed stays 0.
  if (code == 0) changed = static_cast<int32_t>(refNrs.size());
  return code;
}

bool TkrSqlDELETE::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlDELETE*>(&other);
  return o && SearchEquals(*o);
}

std::u16string TkrSqlDELETE::DoGetSqlText() const {
  std::u16string text = u"DELETE FROM ";
  if (Target()) text += Target()->GetSqlText();
  return text + u" " + WhereText();
}

void TkrSqlDELETE::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  if (Target()) Target()->ForEachNode(callback, userData, data, includeSubqueries);
  if (Where()) Where()->ForEachNode(callback, userData, data, includeSubqueries);
}

// ---- UPDATE items --------------------------------------------------------------------------

TkrSqlSimpleExpression* TkrSqlUpdateItem::Value() const {
  return static_cast<TkrSqlSimpleExpression*>(value_.get());
}

void TkrSqlUpdateItem::SetValue(TkrSqlNodePtr value) {
  krSqlNodeAs<TkrSqlSimpleExpression>(value.get());
  value_ = std::move(value);
}

void TkrSqlUpdateItem::ComputeValue(TkrSqlContext& context) {
  // An item without an expression gets Null. For SET c = DEFAULT this does no harm, because
  // StoreValue looks at isDefault_ before it looks at newValue_.
  if (value_)
    Value()->GetValue(context, newValue_);
  else
    newValue_ = rtl::Null();
}

void TkrSqlUpdateItem::StoreValue(TkrSqlTableProxy& target) {
  if (isDefault_) {
    // The default the column gets on insert; a column without one becomes Null.
    TkrDefaultValueHandler* defaults = target.GetCursor()->DefaultValueHandler();
    if (!defaults || !defaults->ApplyToField(target.RecordBuffer(), field_->FieldNumber()))
      field_->SetNull();
    return;
  }
  // An empty variant is stored as Null here, whereas TColumnStore leaves the target field alone in
  // that case.
  if (newValue_.IsNull() || newValue_.IsEmpty())
    field_->SetNull();
  else
    field_->SetValue(newValue_, false, true);
}

void TkrSqlUpdateItem::DefineColumn(TkrColumnList& columns) {
  // The list gets the item itself, not a field proxy as in INSERT's list, so the objects behind
  // the two lists must not be confused.
  columns.Add(ColumnName(), this);
}

void TkrSqlUpdateItem::Assign(const TkrSqlNode& source) {
  const TkrSqlUpdateItem& s = AssignSource<TkrSqlUpdateItem>(source);
  // The bound field and the computed value are not copied. They belong to one preparation and one
  // row, and BindTarget sets the field for the copy.
  SetColumnName(s.ColumnName());
  isDefault_ = s.isDefault_;
  value_ = s.value_ ? s.value_->Clone(this) : nullptr;
}

void TkrSqlUpdateItem::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlColumnDefiner::SaveToPSM(writer);
  columnName_.Save(writer);
  writer.WriteBoolean(isDefault_);
  writer.WriteOptionalNode(value_.get());
}

void TkrSqlUpdateItem::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlColumnDefiner::LoadFromPSM(reader);
  columnName_.Load(reader);
  isDefault_ = reader.ReadBoolean();
  value_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, true);
}

bool TkrSqlUpdateItem::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlUpdateItem*>(&other);
  return o && rtl::SameText(ColumnName(), o->ColumnName()) && isDefault_ == o->isDefault_ &&
         krSqlNodesEqual(value_.get(), o->value_.get());
}

std::u16string TkrSqlUpdateItem::DoGetSqlText() const {
  std::u16string text = rtl::AnsiToWide(krSqlQuotedName(ColumnName())) + u" = ";
  if (isDefault_) return text + u"DEFAULT ";
  if (value_) return text + value_->GetSqlText();
  return text + u"NULL ";
}

void TkrSqlUpdateItem::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  if (value_) value_->ForEachNode(callback, userData, data, includeSubqueries);
}

TkrSqlNodePtr TkrSqlUpdateList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlUpdateList>(newParent));
  copy->Assign(*this);
  return copy;
}

// ---- UPDATE --------------------------------------------------------------------------------

TkrSqlUPDATE::TkrSqlUPDATE(TkrSqlNode* parent)
    : TkrSqlSearchedStatement(parent), items_(rtl::MakeOwned<TkrSqlUpdateList>(this)) {}

void TkrSqlUPDATE::Assign(const TkrSqlNode& source) {
  const TkrSqlUPDATE& s = AssignSource<TkrSqlUPDATE>(source);
  AssignSearch(s);
  items_->Assign(*s.items_);
}

void TkrSqlUPDATE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlSearchedStatement::SaveToPSM(writer);
  SaveTarget(writer);
  // The items lie between the target and the condition in the stored form, and LoadFromPSM has to
  // read them in that order.
  writer.WriteNode(*items_);
  SaveWhere(writer);
}

void TkrSqlUPDATE::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlSearchedStatement::LoadFromPSM(reader);
  LoadTarget(reader);
  items_ = krSqlReadNodeAs<TkrSqlUpdateList>(reader, this, false);
  LoadWhere(reader);
}

bool TkrSqlUPDATE::ReferencesTable(const std::string& tableName) {
  if (TkrSqlSearchedStatement::ReferencesTable(tableName)) return true;
  for (int i = 0; i < items_->Count(); ++i)
    if (TkrSqlSimpleExpression* value = items_->GetUpdateItem(i)->Value())
      if (value->ReferencesTable(tableName)) return true;
  return false;
}

bool TkrSqlUPDATE::ReferencesColumn(const std::string& tableName, const std::string& fieldName) {
  if (TkrSqlSearchedStatement::ReferencesColumn(tableName, fieldName)) return true;
  for (int i = 0; i < items_->Count(); ++i)
    if (TkrSqlSimpleExpression* value = items_->GetUpdateItem(i)->Value())
      if (value->ReferencesColumn(tableName, fieldName)) return true;
  return false;
}

bool TkrSqlUPDATE::Simplify() {
  if (TkrSqlSearchedStatement::Simplify()) return true;
  for (int i = 0; i < items_->Count(); ++i)
    if (TkrSqlSimpleExpression* value = items_->GetUpdateItem(i)->Value())
      if (value->Simplify()) return true;
  return false;
}

void TkrSqlUPDATE::BindTarget(TkrSqlContext& context, TkrSqlTableProxy& target) {
  Columns().Clear();
  for (int i = 0; i < items_->Count(); ++i) items_->GetUpdateItem(i)->DefineColumn(Columns());
  for (int i = 0; i < items_->Count(); ++i) {
    TkrSqlUpdateItem& item = *items_->GetUpdateItem(i);
    TkrSqlFieldProxy* field = target.FieldByName(item.ColumnName());
    if (!field) {
      if (item.ColumnToken()) RaiseUnknownColumnToken(item.ColumnToken());
      RaiseUnknownQualifiedColumn(Target()->GetDisplayName(), item.ColumnName());
    }
    // BeforeScan and StoreValue use this field without testing it for null, so no item may be left
    // unbound here. An unknown column raises before this line.
    item.SetField(field);
    // The value's type is checked by the assignment rules at every execution (as INSERT's
    // values are), which honour the session's NONSTRICTASSIGNMENT.
    if (TkrSqlSimpleExpression* value = item.Value()) {
      value->Unbind();
      krSqlBindSubQueries(context, *value);
    }
  }
}

void TkrSqlUPDATE::BeforeScan(TkrSqlContext& context) {
  for (int i = 0; i < items_->Count(); ++i) {
    TkrSqlUpdateItem& item = *items_->GetUpdateItem(i);
    // SET c = DEFAULT and SET c = NULL bring no expression and so have no type to check.
    if (TkrSqlSimpleExpression* value = item.Value()) CheckValue(context, *value, *item.Field());
  }
}

int32_t TkrSqlUPDATE::ApplyToRow(TkrSqlContext& context, TkrSqlTableProxy& target) {
  // Every value from the row as it was read first, then the stores.
  for (int i = 0; i < items_->Count(); ++i) items_->GetUpdateItem(i)->ComputeValue(context);
  // For SET a = b, b = a on a row with a = 1 and b = 2, the computed values are 2 and 1, and the
  // columns trade places. Storing each value right after computing it would leave 2 in both.
  for (int i = 0; i < items_->Count(); ++i) items_->GetUpdateItem(i)->StoreValue(target);
  return target.ModifyRecord();
}

void TkrSqlUPDATE::UnbindParts() {
  for (int i = 0; i < items_->Count(); ++i) {
    TkrSqlUpdateItem& item = *items_->GetUpdateItem(i);
    // The field proxies belong to the table that Unprepare gives up shortly after this call, so
    // none may be kept past it.
    item.SetField(nullptr);
    if (TkrSqlSimpleExpression* value = item.Value()) value->Unbind();
  }
}

bool TkrSqlUPDATE::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlUPDATE*>(&other);
  return o && SearchEquals(*o) && items_->Equals(o->items_.get());
}

std::u16string TkrSqlUPDATE::DoGetSqlText() const {
  std::u16string text = u"UPDATE ";
  if (Target()) text += Target()->GetSqlText();
  return text + u" SET " + items_->GetSqlText() + WhereText();
}

void TkrSqlUPDATE::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  if (Target()) Target()->ForEachNode(callback, userData, data, includeSubqueries);
  items_->ForEachNode(callback, userData, data, includeSubqueries);
  if (Where()) Where()->ForEachNode(callback, userData, data, includeSubqueries);
}

// ---- Unit ----------------------------------------------------------------------------------

void krsqlDML_Initialize() {
  // The update list and its items are read back as nodes of their own, so they need an entry just
  // as the statements do.
  krSqlRegisterPSMClass(TkrSqlINSERT::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlDELETE::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlUPDATE::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlUpdateList::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlUpdateItem::StaticClassInfo());
}

void krsqlDML_Finalize() {
  // Undoes the registrations in reverse order; a class added to the list above needs its line here
  // too.
  krSqlUnregisterPSMClass(TkrSqlUpdateItem::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlUpdateList::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlUPDATE::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlDELETE::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlINSERT::StaticClassInfo());
}

}  // namespace kr
