#include "engine/foundation/krllFieldTypes.h"

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeNames = {
    "krtBoolean",    "krtChar",        "krtWideChar",  "krtByte",        "krtWord16",
    "krtWord32",     "krtInt8",        "krtInt16",     "krtInt32",       "krtInt64",
    "krtAutoInc",    "krtSingle",      "krtDouble",    "krtExtended",    "krtCurrency",
    "krtDate",       "krtTime",        "krtDateTime",  "krtInterval",    "krtBlob",
    "krtBlobMemo",   "krtBlobGraphic", "krtByteArray", "krtShortString", "krtNullString",
    "krtWideString", "krtRecRev",      "krtGuid",      "krtBCD",         "krtBlobWideMemo",
    "krtFmtBCD",
};

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeIdentifiers = {
    "krtBoolean",    "krtChar",        "krtWideChar",  "krtByte",        "krtWord16",
    "krtWord32",     "krtInt8",        "krtInt16",     "krtInt32",       "krtInt64",
    "krtAutoInc",    "krtSingle",      "krtDouble",    "krtExtended",    "krtCurrency",
    "krtDate",       "krtTime",        "krtDateTime",  "krtInterval",    "krtBLOB",
    "krtBLOBMemo",   "krtBLOBGraphic", "krtByteArray", "krtShortString", "krtNullString",
    "krtWideString", "krtRecRev",      "krtGUID",      "krtBCD",         "krtBLOBWideMemo",
    "krtFmtBCD",
};

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeDisplayNames = {
    "Boolean",       "Char",       "Wide Char", "Byte",         "Word16",     "Word32",
    "Int8",          "Int16",      "Int32",     "Int64",        "AutoInc",    "Single",
    "Double",        "Extended",   "Currency",  "Date",         "Time",       "DateTime",
    "Interval",      "BLOB",       "BLOB Memo", "BLOB Graphic", "Byte Array", "ShortString",
    "NullString",    "WideString", "RecRev",    "GUID",         "BCD",        "BLOB Wide Memo",
    "Formatted BCD",
};

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlNames = {
    "BOOLEAN",
    "SINGLECHAR",
    "NSINGLECHAR",
    "BYTE",
    "WORD",
    "DWORD",
    "SHORTINT",
    "SMALLINT",
    "INTEGER",
    "BIGINT",
    "AUTOINC",
    "FLOAT",
    "DOUBLE PRECISION",
    "EXTENDED",
    "MONEY",
    "DATE",
    "TIME",
    "TIMESTAMP",
    "",
    "BINARY LARGE OBJECT",
    "CHARACTER LARGE OBJECT",
    "IMAGE",
    "BYTEARRAY",
    "SHORTSTRING",
    "CHARACTER",
    "NATIONAL CHARACTER",
    "RECREV",
    "GUID",
    "DECIMAL",
    "NATIONAL CHARACTER LARGE OBJECT",
    "DECIMAL",
};

const std::array<std::string_view, krFieldTypeCount> gkrFieldTypeSqlVaryingNames = {
    "BOOLEAN",
    "SINGLECHAR",
    "NSINGLECHAR",
    "BYTE",
    "WORD",
    "DWORD",
    "SHORTINT",
    "SMALLINT",
    "INTEGER",
    "BIGINT",
    "AUTOINC",
    "FLOAT",
    "DOUBLE PRECISION",
    "EXTENDED",
    "MONEY",
    "DATE",
    "TIME",
    "TIMESTAMP",
    "",
    "BINARY LARGE OBJECT",
    "CHARACTER LARGE OBJECT",
    "IMAGE",
    "BYTEARRAY",
    "SHORTSTRING",
    "CHARACTER VARYING",
    "NATIONAL CHARACTER VARYING",
    "RECREV",
    "GUID",
    "DECIMAL",
    "NATIONAL CHARACTER LARGE OBJECT",
    "DECIMAL",
};

const std::array<std::string_view, 3> gkrLockRequestTypeTexts = {"record lock", "read lock",
                                                                 "write lock"};

const std::array<std::string_view, 5> gkrLockConflictKindTexts = {
    "unknown", "record lock", "read lock", "write lock", "transaction"};

const std::array<std::string_view, 5> gkrSqlParamTypeTexts = {"", "IN", "OUT", "INOUT", "RESULT"};

namespace {

size_t Index(TkrFieldType type) {
  RTL_ASSERT("krllFieldTypes", krIsValidFieldType(type));
  return type;
}

}  // namespace

std::string krFieldTypeName(TkrFieldType type) {
  return std::string(gkrFieldTypeNames[Index(type)]);
}

std::string krFieldTypeDisplayName(TkrFieldType type) {
  return std::string(gkrFieldTypeDisplayNames[Index(type)]);
}

std::string krFieldTypeSqlName(TkrFieldType type, bool varying) {
  size_t i = Index(type);
  return std::string(varying ? gkrFieldTypeSqlVaryingNames[i] : gkrFieldTypeSqlNames[i]);
}

bool krFieldTypeFromName(std::string_view name, TkrFieldType& type) {
  for (size_t i = 0; i < gkrFieldTypeNames.size(); ++i)
    if (rtl::SameText(name, gkrFieldTypeNames[i])) {
      type = static_cast<TkrFieldType>(i);
      return true;
    }
  return false;
}

}  // namespace kr
