/*
 * Runs the table assertion of SQL test scripts and gives its syntax node copying, comparison, text
 * and storage. Execute opens both tables through the node's database, checks that their columns
 * match, replaces them by sorted copies when row order is to be ignored, and then walks the two in
 * step. The first mismatch ends the run with a test exception, while a difference in row count is
 * reported after both tables have been read to the end. A run that finds no difference returns 0
 * and no cursor.
 */
#include "engine/sql/routines/krsqlAssertion.h"

#include <vector>

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "engine/sql/statements/krsqlDataDefinition.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Does not return, so the callers go on as if the tested condition held.
[[noreturn]] void Fail(const std::string& message) {
  throw EkrSqlTestException(krNoCode, message);
}

// A fixed-length text column: its values compare without their trailing blanks.
bool IsFixedText(TkrSqlFieldProxy& field) {
  switch (field.DataType()) {
    case krtChar:
    case krtWideChar:
    case krtShortString:
    case krtNullString:
    case krtWideString:
      // For these text types a nonzero GetDecimals marks the fixed-length form; with 0 the
      // trailing blanks count in the comparison.
      return field.GetDecimals() != 0;
    default:
      return false;
  }
}

// Used for the failure message only. A value that cannot be converted yields a placeholder, so the
// conversion error does not hide the difference being reported.
std::string ValueText(const rtl::Variant& value) {
  if (value.IsNull()) return "<null>";
  try {
    return value.AsString();
  } catch (const std::exception&) {
    return "<cannot convert to string>";
  }
}

// One table of the comparison, opened for reading.
struct TCompared {
  std::string Name;
  rtl::Owned<TkrSqlTableProxy> Table;
  // Rows reached so far, the current one included; it serves both as the row number in messages
  // and as the final total.
  int64_t Rows = 0;
  // False once First or Next finds no row; the table is then not moved again.
  bool OnRow = false;
};

}  // namespace

void TkrSqlAssertion::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlAssertion>(source);
  first_ = krSqlCopyName(s.first_);
  second_ = krSqlCopyName(s.second_);
  ignoreOrder_ = s.ignoreOrder_;
}

// Another node class gives a null cast and so false. The order of the tables matters: a = b does
// not equal b = a.
bool TkrSqlAssertion::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlAssertion*>(&other);
  return o && rtl::SameText(first_.Get(), o->first_.Get()) &&
         rtl::SameText(second_.Get(), o->second_.Get()) && ignoreOrder_ == o->ignoreOrder_;
}

std::u16string TkrSqlAssertion::DoGetSqlText() const {
  return rtl::AnsiToWide("ASSERT TABLE " + first_.Get() + " = " + second_.Get() +
                         (ignoreOrder_ ? " IGNORE ORDER" : ""));
}

void TkrSqlAssertion::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlRootNode::SaveToPSM(writer);
  // LoadFromPSM reads in this same order; a change here needs the same change there.
  first_.Save(writer);
  second_.Save(writer);
  writer.WriteBoolean(ignoreOrder_);
}

void TkrSqlAssertion::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlRootNode::LoadFromPSM(reader);
  first_.Load(reader);
  second_.Load(reader);
  ignoreOrder_ = reader.ReadBoolean();
}

bool TkrSqlAssertion::ReferencesTable(const std::string& tableName) {
  return rtl::SameText(first_.Get(), tableName) || rtl::SameText(second_.Get(), tableName);
}

int32_t TkrSqlAssertion::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                                 int32_t&) {
  cursor = nullptr;
  TkrSqlDatabaseProxy* database = Database();
  if (!database) RaiseStatementError("ASSERT TABLE needs a database");
  TCompared tables[2];
  const TkrSqlName* names[2] = {&first_, &second_};
  for (int i = 0; i < 2; ++i) {
    tables[i].Name = names[i]->Get();
    tables[i].Table.reset(database->OpenTable(this, "", tables[i].Name, "", 0, false, ""));
    if (!tables[i].Table) {
      // A name that came from the parser still has its token, which goes into the error; otherwise
      // the bare name is reported.
      if (names[i]->Token()) RaiseCannotOpenTableToken(names[i]->Token());
      RaiseCannotOpenTable(tables[i].Name);
    }
  }
  TkrSqlTableProxy* a = tables[0].Table.get();
  TkrSqlTableProxy* b = tables[1].Table.get();
  const int32_t count = a->FieldCount();
  // Must come first: the loops below use one index for both tables.
  if (count != b->FieldCount()) Fail("Column counts differ");
  std::vector<bool> trim(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlFieldProxy& fa = *a->GetField(i);
    TkrSqlFieldProxy& fb = *b->GetField(i);
    const std::string index = std::to_string(i);
    // Column names compare exactly, letter case included, unlike the table names in DoEquals.
    if (fa.Name() != fb.Name())
      Fail("The names of column #" + index + " differs (" + fa.Name() + " <> " + fb.Name() + ")");
    if (fa.DataType() != fb.DataType())
      Fail("The type of column #" + index + " (" + fa.Name() + ") differs");
    if (fa.GetUnits() != fb.GetUnits())
      Fail("The size of column #" + index + " (" + fa.Name() + ") differs");
    trim[static_cast<size_t>(i)] = IsFixedText(fa);
  }
  // The copy is made from the open table before reset releases that table.
  if (ignoreOrder_)
    for (TCompared& t : tables) t.Table.reset(t.Table->CreateSortedCopy(this));
  // The sorted copies have replaced the tables, so the earlier pointers may no longer be used.
  a = tables[0].Table.get();
  b = tables[1].Table.get();
  for (TCompared& t : tables) t.OnRow = t.Table->First();
  // Goes on until both tables are at their end, so that the totals are complete. With 3 and 5
  // rows, rows 1 to 3 are compared and rows 4 and 5 only counted.
  while (tables[0].OnRow || tables[1].OnRow) {
    for (TCompared& t : tables)
      if (t.OnRow) ++t.Rows;
    if (tables[0].OnRow && tables[1].OnRow) {
      for (int32_t i = 0; i < count; ++i) {
        TkrSqlFieldProxy& fa = *a->GetField(i);
        TkrSqlFieldProxy& fb = *b->GetField(i);
        rtl::Variant va, vb;
        fa.GetValue(nullptr, va);
        fb.GetValue(nullptr, vb);
        // Two Nulls count as equal; a Null against a value falls through to the failure.
        if (va.IsNull() && vb.IsNull()) continue;
        const bool t = trim[static_cast<size_t>(i)];
        if (!va.IsNull() && !vb.IsNull() &&
            krSqlCompareVariants(krSqlOpEqual, va, vb, fa.GetLocale(), fb.GetLocale(), t, t, true))
          continue;
        // Both counters are equal here. Rows count from 1, fields from 0.
        Fail("Value of field " + std::to_string(i) + " (" + fa.Name() + ") differs in row " +
             std::to_string(tables[0].Rows) + " (" + ValueText(va) + " vs " + ValueText(vb) + ")");
      }
    }
    for (TCompared& t : tables)
      if (t.OnRow) t.OnRow = t.Table->Next();
  }
  if (tables[0].Rows != tables[1].Rows)
    Fail("Number of rows differ. Table " + tables[0].Name + " has " +
         std::to_string(tables[0].Rows) + " rows whereas table " + tables[1].Name + " has " +
         std::to_string(tables[1].Rows) + " rows");
  return 0;
}

void krsqlAssertion_Initialize() {
  krSqlRegisterPSMClass(TkrSqlAssertion::StaticClassInfo());
}

void krsqlAssertion_Finalize() {
  krSqlUnregisterPSMClass(TkrSqlAssertion::StaticClassInfo());
}

}  // namespace kr
