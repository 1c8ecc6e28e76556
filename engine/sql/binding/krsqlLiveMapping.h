// The column mapping of a live query result: the result cursor shows the records of its base
// table in the query's column layout, so that a client reads the chosen and computed columns
// and writes the chosen ones back into the table.
//
// A base column is a copy of the table's field; a computed column is evaluated for each
// record by a column calculator from the expression's SQL text and is never written back. The
// key fields of the active index that the query does not show are carried as hidden fields,
// so that every mapped record still holds its whole key.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/server/krsrServerMappingCursor.h"
#include "engine/sql/binding/krsqlFilterStatements.h"

namespace kr {

class TkrSqlNode;

// One result column of a live result: a base column shows BaseField of the table; a computed
// one (Expression set, not owned) is evaluated from the expression's text.
struct TkrSqlLiveColumn {
  std::string Name;
  TkrSqlNode* Expression = nullptr;
  int32_t BaseField = -1;
};

// Evaluates an expression text against records of a cursor's layout: the text is compiled as
// the condition of "SELECT * FROM x WHERE " + text + ";" and its value, not its truth, is the
// answer. The record's fields stand in for the columns, BLOBs are read through the cursor.
class TkrSqlColumnCalculator : public TkrSqlCheckStatement {
  RTL_CLASS_META(TkrSqlColumnCalculator, TkrSqlCheckStatement, TkrSqlCheckStatementClassInfo)
 public:
  // field must be null (a calculator reads whole records); raises the parse road's errors.
  TkrSqlColumnCalculator(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                         TkrAbstractCursor* cursor, const std::u16string& expression);

  bool HasCursor() const { return Cursor() != nullptr; }
  // The value of the expression for the record; what the evaluation raised is raised again.
  void Calculate(const void* record, rtl::Variant& value);

 protected:
  bool Evaluate() override;

 private:
  rtl::Variant value_;
  std::exception_ptr failure_;
};

class TkrSqlLiveCursorMappingHandler : public TkrBaseMappingHandler {
  RTL_CLASS(TkrSqlLiveCursorMappingHandler, TkrBaseMappingHandler)
 public:
  // An empty mapped dictionary over the base table's fields.
  explicit TkrSqlLiveCursorMappingHandler(TkrFieldsDescriptor* baseFields);
  ~TkrSqlLiveCursorMappingHandler() override;

  // Appends a mapped field copying base field baseField (hidden when asked).
  void AddBaseField(const std::string& name, int32_t baseField, bool hidden);
  // Appends a computed field of that type; the calculator is taken over.
  void AddComputedField(const std::string& name, TkrFieldType type, int32_t units, int32_t decimals,
                        TkrSqlColumnCalculator* calculator);
  // Whether a mapped field shows the base field.
  bool ShowsBaseField(int32_t baseField) const;
  // Lays the mapped records out and fills the source-to-mapped map; the last step before the
  // mapping cursor is made.
  void Complete();

  int32_t MapFieldToSource(int32_t mappedFieldNo) override;
  int32_t MapFieldFromSource(int32_t sourceFieldNo) override;
  // The base columns (hidden key fields included) into the source record; computed columns
  // are not written back.
  int32_t MapRecordToSource(const void* mappedRecord, void* sourceRecord) override;
  // The base columns copied, the computed ones evaluated; a failed evaluation answers its
  // engine code.
  int32_t MapRecordFromSource(const void* sourceRecord, void* mappedRecord) override;

 private:
  // A name no mapped field has yet: name itself, else name followed by "_" and a number.
  std::string FreeName(const std::string& name) const;

  TkrFieldsDescriptor* baseFields_;
  std::vector<int32_t> fromSource_;
  std::vector<int32_t> toSource_;
  std::vector<rtl::Owned<TkrSqlColumnCalculator>> calculators_;
};

}  // namespace kr
