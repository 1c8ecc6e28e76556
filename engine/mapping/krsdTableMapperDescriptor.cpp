/*
 * Builds a table mapping by pairing names, first the fields of the two tables and then their
 * nested tables, going down one level for each pair found. The streamed form is the base's part
 * followed by a version number, and reading must keep that order.
 */
#include "engine/mapping/krsdTableMapperDescriptor.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kr {

namespace {

struct NamedTable {
  std::string name;
  const TkrBaseTableDescriptor* table;
};

// The entries point at tables owned by the dictionary and are good only while it lives. A table
// without a nested tables descriptor gives an empty list.
std::vector<NamedTable> SortedTables(const TkrBaseTableDescriptor* table) {
  std::vector<NamedTable> tables;
  const TkrTablesDescriptor* nested = table->TablesDescriptor();
  for (int32_t i = 0; nested && i < nested->TableCount(); ++i)
    tables.push_back({nested->Table(i)->Name(), nested->Table(i)});
  std::stable_sort(tables.begin(), tables.end(), [](const NamedTable& a, const NamedTable& b) {
    return krCompareNamesNoCase(a.name, b.name) < 0;
  });
  return tables;
}

}  // namespace

TkrExceptionClass TkrTableMapperDescriptor::ExceptionClass() const {
  return EkrTableMapperDescriptorException::StaticClassInfo();
}

void TkrTableMapperDescriptor::MapByName(const TkrBaseTableDescriptor* sourceTable,
                                         const TkrBaseTableDescriptor* targetTable,
                                         TkrDataLossAction action) {
  // The cast relies on AddRecordMapper making an object of the class passed to it.
  auto* records = static_cast<TkrRecordMapperDescriptor*>(
      AddRecordMapper(TkrRecordMapperDescriptor::StaticClassInfo()));
  records->MapFieldsByName(sourceTable->FieldsDescriptor(), targetTable->FieldsDescriptor(),
                           action);
  const std::vector<NamedTable> sources = SortedTables(sourceTable);
  const std::vector<NamedTable> targets = SortedTables(targetTable);
  size_t s = 0, t = 0;
  while (s < sources.size() && t < targets.size()) {
    const int c = krCompareNamesNoCase(sources[s].name, targets[t].name);
    if (c < 0) {
      ++s;
    } else if (c > 0) {
      ++t;
    } else {
      // The nested mapping is filed under the source table's name, whose letter case may differ
      // from the target's. The recursion ends where either side has no nested tables, or none of
      // equal name.
      auto* nested = static_cast<TkrTableMapperDescriptor*>(
          AddTableMapper(sources[s].name, TkrTableMapperDescriptor::StaticClassInfo()));
      nested->MapByName(sources[s].table, targets[t].table, action);
      ++s;
      ++t;
    }
  }
}

void TkrTableMapperDescriptor::WriteProperties(TkrWriter& writer, int32_t targetVersion) const {
  TkrBaseTableMapperDescriptor::WriteProperties(writer, targetVersion);
  writer.WriteInteger(1);
}

void TkrTableMapperDescriptor::ReadProperties(TkrReader& reader) {
  TkrBaseTableMapperDescriptor::ReadProperties(reader);
  if (reader.ReadInteger() != 1) ExceptionClass()->createCode(krErrIncompatibleStream)->Raise();
}

void krsdTableMapperDescriptor_Initialize() {
  TkrTableMapperDescriptor::StaticClassInfo()->RegisterDescriptor();
}

void krsdTableMapperDescriptor_Finalize() {
  TkrTableMapperDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
