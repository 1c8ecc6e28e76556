/*
 * Turns field types into display names, raises database errors that name their component, and
 * splits field lists at semicolons, one name a call.
 */
#include "platform/db/DBTypes.h"

#include <algorithm>
#include <string>

namespace vcl {

namespace {

// Indexed by the TFieldType value, so the order must follow the enum; a name left out would shift
// those after it and leave a null at the end.
constexpr const char* kFieldTypeNames[kFieldTypeCount] = {
    "Unknown",     "String",    "SmallInt",  "Integer",    "Word",     "Boolean",    "Float",
    "Currency",    "BCD",       "Date",      "Time",       "DateTime", "Bytes",      "VarBytes",
    "AutoInc",     "Blob",      "Memo",      "Graphic",    "FmtMemo",  "ParadoxOle", "dBaseOle",
    "TypedBinary", "Cursor",    "FixedChar", "WideString", "Largeint", "ADT",        "Array",
    "Reference",   "DataSet",   "OraBlob",   "OraClob",    "Variant",  "Interface",  "IDispatch",
    "Guid",        "TimeStamp", "FMTBcd"};

}  // namespace

const char* FieldTypeName(TFieldType type) {
  return type < kFieldTypeCount ? kFieldTypeNames[type] : "Unknown";
}

void DatabaseError(std::string_view message, const rtl::TComponent* component) {
  // The message goes in as an argument, not as the format, so a % inside it stays as it is.
  if (component && !component->Name().empty())
    throw EDatabaseError(rtl::Format("%s: %s", {component->Name(), message}));
  throw EDatabaseError(std::string(message));
}

void DatabaseErrorFmt(std::string_view format, rtl::ArrayOfConst args,
                      const rtl::TComponent* component) {
  DatabaseError(rtl::Format(format, args), component);
}

std::string ExtractFieldName(std::string_view fields, int& pos) {
  size_t start = pos < 1 ? 0 : std::min(static_cast<size_t>(pos - 1), fields.size());
  size_t i = start;
  while (i < fields.size() && fields[i] != ';') ++i;
  std::string result = rtl::Trim(fields.substr(start, i - start));
  if (i < fields.size()) ++i;
  // For "ID; Name", pos goes from 1 to 4 and then to 9, past the 8 characters, which tells a
  // caller the list is done.
  pos = static_cast<int>(i) + 1;
  return result;
}

}  // namespace vcl
