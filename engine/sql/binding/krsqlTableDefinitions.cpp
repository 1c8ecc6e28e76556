// Table definitions of CREATE TABLE: the data dictionary built from field definitions, key
// definitions and check texts, and the table created from it.
#include <string>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllUtils.h"
#include "engine/foundation/krllVariantKinds.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Whether a constant of that Variant type may be the default of a field of that type.
bool DefaultSuits(TkrFieldType type, rtl::TVarType varType) {
  switch (type) {
    case krtBoolean:
      return varType == rtl::varBoolean;
    case krtChar:
    case krtWideChar:
    case krtBlobMemo:
    case krtShortString:
    case krtNullString:
    case krtWideString:
      return varType == rtl::varOleStr || varType == rtl::varString;
    case krtDate:
    case krtTime:
    case krtDateTime:
      return varType == rtl::varDate;
    default:
      break;
  }
  // Relies on the declaration order of TkrFieldType: each type from krtByte to krtCurrency must be
  // numeric, because a new type placed between them would be held to numeric defaults here. The
  // two BCD types are tested by name.
  if ((type >= krtByte && type <= krtCurrency) || type == krtBCD || type == krtFmtBCD)
    return krVarTypeIsNumber(varType);
  // A type with no rule above takes a constant of any Variant type.
  return true;
}

}  // namespace

// DefaultKind selects the descriptor class. Only kind 1 carries a value, and a kind not listed
// leaves the field without a default.
void krSqlSetFieldDefault(TkrFieldDescriptor* field, const TkrSqlFieldDef& def) {
  switch (def.DefaultKind) {
    case 1: {
      // A DEFAULT of Null adds no descriptor, so it ends the same as no DEFAULT clause.
      if (def.DefaultValue.IsNull() || def.DefaultValue.IsEmpty()) return;
      // The type is tested before AddDefaultValue, so a mismatch throws without leaving a
      // half-filled descriptor on the field.
      if (!DefaultSuits(def.Type, def.DefaultValue.VarType()))
        throw rtl::Exception("Type mismatch in DEFAULT expression for field \"" + def.Name + "\"");
      static_cast<TkrConstDefaultValueDescriptor*>(field->AddDefaultValue())
          ->SetDefaultValue(def.DefaultValue);
      return;
    }
    case 2:
      field->AddDefaultValue(TkrEmptyDefaultValueDescriptor::StaticClassInfo());
      return;
    case 3:
    case 4:
    case 5:
      field->AddDefaultValue(TkrCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
      return;
    case 6:
      field->AddDefaultValue(TkrAutoGuidDefaultValueDescriptor::StaticClassInfo());
      return;
    case 7:
      field->AddDefaultValue(TkrCurrentUserDefaultValueDescriptor::StaticClassInfo());
      return;
    default:
      return;
  }
}

TkrFieldDescriptor* krSqlAddFieldOf(TkrDataDictionary& dictionary, const TkrSqlFieldDef& def) {
  TkrFieldDescriptor* field = dictionary.FieldsDescriptor()->AddField(
      def.Name, def.Description, def.Type, def.Units, def.Decimals, def.Required);
  if (def.Locale) field->AddLocaleDescriptor()->Assign(def.Locale);
  field->SetHidden(def.Hidden);
  krSqlSetFieldDefault(field, def);
  // Start 1 and step 1 need no descriptor. START 100 with step 1, for example, does, and it is
  // attached to the dictionary, not to the field.
  if (def.Type == krtAutoInc && (def.AutoIncStart != 1 || def.AutoIncStep != 1)) {
    auto* autoInc = static_cast<TkrAdvAutoIncDescriptor*>(
        dictionary.AddAutoIncDescriptor(TkrAdvAutoIncDescriptor::StaticClassInfo()));
    autoInc->SetStartValue(def.AutoIncStart);
    autoInc->SetIncrement(def.AutoIncStep);
  }
  return field;
}

// The container for validations is made with the first check and reused by later ones. Callers may
// therefore add checks one at a time without preparing the dictionary.
void krSqlAddCheckValidation(TkrFieldsDescriptor& fields, const std::string& name,
                             const std::string& condition) {
  TkrFieldsValidationsDescriptor* validations = fields.Validations();
  if (!validations) validations = fields.AddValidations();
  auto* check = static_cast<TkrSqlCheckValidationDescriptor*>(
      validations->AddValidation(name, TkrSqlCheckValidationDescriptor::StaticClassInfo()));
  check->SetExpression(rtl::AnsiToWide(condition));
  check->SetErrorMessage("CHECK CONSTRAINT \"" + condition + "\" failed");
}

namespace {

// The key groups of the definition as indices of the dictionary.
void AddKeys(TkrServerDataDict& dictionary, const TkrSqlTableDefinition& definition) {
  // IndexDefs is one flat list of groups: kind, primary flag, constraint name position, then pairs
  // of field number and descending flag, closed by -1. For example 2, 0, 0, 3, 0, 5, 1, -1 gives
  // "$SQL$UNIQUE$INDEX#0" with duplicates 1, the first constraint name, field 3 ascending and
  // field 5 descending.
  const std::vector<int32_t>& defs = definition.IndexDefs;
  if (defs.empty()) return;
  TkrMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  TkrFieldsDescriptor* fields = dictionary.FieldsDescriptor();
  int32_t primaryCount = 0;
  int32_t uniqueCount = 0;
  int32_t plainCount = 0;
  size_t i = 0;
  const auto next = [&]() -> int32_t {
    // A list that ends inside a group stops here instead of being read past its end.
    if (i >= defs.size()) rtl::AssertFailed("krsqlTableDefinitions", "a key terminator", __LINE__);
    return defs[i++];
  };
  while (i < defs.size()) {
    const int32_t kind = next();
    const bool primary = next() != 0;
    const int32_t namePosition = next();
    std::string name;
    uint8_t duplicates = 0;
    if (primary)
      name = "$SQL$PRIMARYKEY$INDEX#" + std::to_string(primaryCount++);
    else if (kind == 1)
      name = "$SQL$INDEX#" + std::to_string(plainCount++);
    else
      name = "$SQL$UNIQUE$INDEX#" + std::to_string(uniqueCount++);
    // The duplicates mode follows the kind alone and is not changed by the primary flag: kind 1
    // gives 2, kind 2 gives 1, any other kind gives 0.
    duplicates = kind == 1 ? 2 : kind == 2 ? 1 : 0;
    std::string constraintName;
    // A position outside the list, such as -1, means the key was given no name. The generated
    // index name then serves as the constraint name too, so the index always has one.
    if (namePosition >= 0 && static_cast<size_t>(namePosition) < definition.ConstraintNames.size())
      constraintName = definition.ConstraintNames[static_cast<size_t>(namePosition)];
    if (constraintName.empty()) constraintName = name;
    TkrIndexDescriptor* index =
        indices->AddIndex(name, 0, duplicates, krSqlGeneratedKeyDescription);
    index->SetConstraintName(constraintName);
    // The default index is what marks the primary key: TkrSqlTableProxy::HasPrimaryKey later looks
    // at nothing else.
    if (primary) indices->SetDefaultIndex(indices->IndexNumberByName(name));
    auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
    // The terminator is looked for only where a field number is due, so a descending flag is never
    // mistaken for it.
    for (int32_t fieldNumber = next(); fieldNumber != -1; fieldNumber = next()) {
      const bool descending = next() != 0;
      krSqlAddGeneratedKeyField(*key, *fields, fieldNumber, !descending);
    }
  }
}

void AddChecks(TkrServerDataDict& dictionary, const std::vector<std::string>& checks) {
  for (size_t i = 0; i < checks.size(); ++i) {
    std::string name;
    std::string condition;
    krSqlSplitCheckText(checks[i], name, condition);
    // The number is the position among all checks, named ones included: with "a@x > 0" first and
    // "y > 0" second, the second becomes "$SQL$DEFAULTCHECK1".
    if (name.empty()) name = "$SQL$DEFAULTCHECK" + std::to_string(i);
    krSqlAddCheckValidation(*dictionary.FieldsDescriptor(), name, condition);
  }
}

}  // namespace

// Splits at the first '@': "pos@qty > 0" gives the name "pos" and the condition "qty > 0". Further
// '@' signs stay in the condition, so an unnamed condition that contains one has to start with
// '@'.
void krSqlSplitCheckText(std::string_view text, std::string& name, std::string& condition) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    name.clear();
    condition = text;
    return;
  }
  name = text.substr(0, at);
  condition = text.substr(at + 1);
}

// Fills a dictionary in memory first, then creates either a temporary cursor or a stored table
// from it. An error in the definition is thrown before either exists.
void TkrSqlDatabaseProxy::CreateTable(const TkrSqlTableDefinition& definition) {
  if (definition.Name.empty() || !definition.FieldDefs)
    rtl::AssertFailed("krsqlTableDefinitions", "a table name and field definitions", __LINE__);
  const bool temporary = krIsSingleHashName(definition.Name) || definition.StorageKind == 3;
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFileDescriptor* file = dictionary->FilesDescriptor()->File(0);
  file->SetBlockSize(definition.BlockSizeIndex);
  file->SetInitialBlocks(definition.InitialSize);
  file->SetGrowBlocks(definition.GrowSize);
  file->SetDescription(definition.Description);
  dictionary->SetEncryptionEngineName(definition.EncryptionEngine);

  // Locale 0 and 2048 both count as no particular locale. With code page and compare flags also 0
  // the table gets no locale descriptor, while locale 2048 with a code page set still gets one,
  // and only the code page is checked.
  if ((definition.LocaleId != 0 && definition.LocaleId != 2048) || definition.CodePage != 0 ||
      definition.CompareFlags != 0) {
    if (definition.LocaleId != 0 && definition.LocaleId != 2048 &&
        !krIsValidLocale(static_cast<uint32_t>(definition.LocaleId)))
      throw rtl::Exception("Invalid locale id:" + std::to_string(definition.LocaleId));
    if (definition.CodePage != 0 && !krIsValidCodePage(static_cast<uint32_t>(definition.CodePage)))
      throw rtl::Exception("Invalid code page id:" + std::to_string(definition.CodePage));
    TkrLocaleDescriptor* locale = dictionary->AddLocaleDescriptor();
    locale->SetLocale(definition.LocaleId);
    locale->SetCodePageOverride(static_cast<uint16_t>(definition.CodePage));
    locale->SetCompareFlags(definition.CompareFlags);
  }

  const TkrSqlFieldDefList& defs = *definition.FieldDefs;
  // Fields go in first, in list order, because the field numbers in IndexDefs refer to them.
  for (int32_t i = 0; i < defs.Count(); ++i) krSqlAddFieldOf(*dictionary, defs.GetDef(i));
  if (!dictionary->RecordDescriptor()) dictionary->AddRecordDescriptor();
  AddKeys(*dictionary, definition);
  AddChecks(*dictionary, definition.Checks);
  AddForeignKeyDetails(*dictionary, definition);

  if (temporary) {
    int index;
    // The position is not needed; only the fact that the name is taken matters.
    if (tempTables_.Find(definition.Name, index))
      throw EkrSqlProxyException(TkrNoCode{},
                                 "Temporary table \"" + definition.Name + "\" already exists");
    if (krSqlIsMetaTableName(definition.Name))
      throw EkrSqlProxyException(TkrNoCode{},
                                 "\"" + definition.Name + "\" is a reserved table name");
    dictionary->Validate(true);
    // The cursor gets a bare pointer. The dictionary stays owned by this method and is freed on
    // return.
    TkrServerTableCursor* cursor = TkrServerTableCursor::CreateTemporary(
        serverDatabase_, dictionary.get(), static_cast<uint32_t>(krTimeoutRemaining()));
    RegisterTempTable(definition.Name, cursor);
    // Temporary tables leave here, so AddForeignKeyMasters runs for stored tables only.
    return;
  }
  dictionary->Validate(true);
  if (const int32_t rc = serverDatabase_->DoTableCreate(false, definition.Name, definition.Password,
                                                        dictionary.get(), definition.StorageKind))
    RaiseCode(rc);
  // Reached only after the table was created without an error code.
  AddForeignKeyMasters(definition);
}

}  // namespace kr
