// The definition changes of the table proxy: every one copies the table's dictionary, changes
// the copy and has the server database restructure the table to it, the records moved by a
// table mapper that pairs the old fields with the new ones by name.
#include <memory>
#include <string>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsqlTableRestructure";

// The field of that name in the copy; "Column %s not found in table" when it has none.
TkrFieldDescriptor* FieldOf(TkrDataDictionary& copy, const std::string& name) {
  TkrFieldDescriptor* field = copy.FieldsDescriptor()->FieldByName(name);
  if (!field)
    throw EkrSqlTableProxyException(TkrNoCode{},
                                    rtl::Format("Column %s not found in table", {name}));
  return field;
}

// The same test on the table's own dictionary, before anything is copied.
void CheckColumn(TkrServerBaseCursor* cursor, const std::string& name) {
  if (!cursor || !cursor->GetDictionary())
    throw EkrSqlTableProxyException(krErrCapabilityNotSupported);
  if (cursor->GetDictionary()->FieldsDescriptor()->FieldIndexByName(name) < 0)
    throw EkrSqlTableProxyException(TkrNoCode{},
                                    rtl::Format("Column %s not found in table", {name}));
}

void RaiseIfFailed(int32_t code) {
  if (code != 0) throw EkrSqlTableProxyException(code);
}

}  // namespace

int32_t TkrSqlTableProxy::Restructure(const std::function<void(TkrDataDictionary&)>& change,
                                      bool mapAfterChange,
                                      const std::function<void(TkrTableMapperDescriptor&)>& more) {
  if (!cursor_ || !cursor_->GetDictionary() || !databaseProxy_)
    throw EkrSqlTableProxyException(krErrCapabilityNotSupported);
  TkrDataDictionary* current = cursor_->GetDictionary();
  auto copy = rtl::Owned<TkrDataDictionary>(rtl::Create<TkrDataDictionary>(nullptr));
  copy->Assign(current);
  copy->MakeWritable();
  auto mapper = rtl::MakeOwned<TkrTableMapperDescriptor>();
  if (!mapAfterChange) mapper->MapByName(current, copy.get(), dlaFail);
  change(*copy);
  if (mapAfterChange) mapper->MapByName(current, copy.get(), dlaFail);
  if (more) more(*mapper);
  copy->FieldsDescriptor()->RecalcLayout();

  // The restructure needs the table to itself: the proxy lets its cursor go first.
  CloseCursor();
  TkrServerTaskInfo* task = nullptr;
  int32_t code = databaseProxy_->ServerDatabase()->StartTableRestructure(tableName_, "", copy.get(),
                                                                         mapper.get(), task);
  if (code != 0) return code;
  rtl::Owned<TkrServerTaskInfo> owned(task);
  task->Run();
  bool finished = false;
  TkrTaskStatus status;
  code = task->GetStatus(finished, status);
  if (code == 0) {
    RTL_ASSERT(kUnit, finished);
    code = status.ErrorCode;
  }
  return code;
}

namespace {

// A check added to the copy; an unnamed one is numbered so that a table can have more than
// one.
void AddCheck(TkrDataDictionary& copy, const std::string& name, const std::string& expression) {
  TkrFieldsDescriptor& fields = *copy.FieldsDescriptor();
  std::string checkName = name;
  if (checkName.empty()) {
    const TkrFieldsValidationsDescriptor* validations = fields.Validations();
    for (int32_t n = 0;; ++n) {
      checkName = "$SQL$DEFAULTCHECK" + std::to_string(n);
      if (!validations || validations->IndexOfValidation(checkName) < 0) break;
    }
  }
  krSqlAddCheckValidation(fields, checkName, expression);
}

}  // namespace

void TkrSqlTableProxy::AddCheckConstraint(const std::string& name, const std::string& expression) {
  RaiseIfFailed(Restructure([&](TkrDataDictionary& copy) { AddCheck(copy, name, expression); }));
}

bool TkrSqlTableProxy::DropCheckConstraint(const std::string& name) {
  if (!cursor_ || !cursor_->GetDictionary()) return false;
  const TkrFieldsValidationsDescriptor* validations =
      cursor_->GetDictionary()->FieldsDescriptor()->Validations();
  int32_t found = -1;
  for (int32_t i = validations ? validations->ValidationCount() - 1 : -1; i >= 0 && found < 0; --i)
    if (rtl::SameText(validations->Validation(i)->Name(), name)) found = i;
  if (found < 0) return false;
  RaiseIfFailed(Restructure([&](TkrDataDictionary& copy) {
    copy.FieldsDescriptor()->Validations()->RemoveValidation(found);
  }));
  return true;
}

int32_t TkrSqlTableProxy::AddColumn(const TkrSqlFieldDef& definition, const std::string& checkName,
                                    const std::string& checkCondition) {
  return Restructure([&](TkrDataDictionary& copy) {
    krSqlAddFieldOf(copy, definition);
    if (!checkCondition.empty()) AddCheck(copy, checkName, checkCondition);
  });
}

int32_t TkrSqlTableProxy::DropColumn(const std::string& name) {
  CheckColumn(cursor_, name);
  return Restructure(
      [&](TkrDataDictionary& copy) {
        copy.FieldsDescriptor()->DeleteField(FieldOf(copy, name)->fdNumber());
      },
      true);
}

int32_t TkrSqlTableProxy::RenameColumn(const std::string& oldName, const std::string& newName) {
  CheckColumn(cursor_, oldName);
  return Restructure([&](TkrDataDictionary& copy) { FieldOf(copy, oldName)->SetName(newName); },
                     true,
                     [&](TkrTableMapperDescriptor& mapper) {
                       // The field keeps its values under its new name.
                       static_cast<TkrRecordMapperDescriptor*>(mapper.RecordMapper())
                           ->AddFieldMapper(oldName, newName, dlaFail);
                     });
}

int32_t TkrSqlTableProxy::AlterColumnType(const std::string& name, TkrFieldType type,
                                          const TkrLocaleDescriptor* locale, int32_t units,
                                          int32_t decimals) {
  CheckColumn(cursor_, name);
  return Restructure([&](TkrDataDictionary& copy) {
    TkrFieldDescriptor* field = FieldOf(copy, name);
    bool required = field->fdRequired();
    int32_t length = 0;
    TkrFieldDescriptor::CalcTypeLayout(type, units, decimals, required, length);
    field->SetFieldType(type);
    field->SetUnits(units);
    field->SetDecPl(decimals);
    field->SetRequired(required);
    field->RemoveLocaleDescriptor();
    if (locale) field->AddLocaleDescriptor()->Assign(locale);
  });
}

int32_t TkrSqlTableProxy::DropColumnDefault(const std::string& name) {
  CheckColumn(cursor_, name);
  if (!cursor_->GetDictionary()->FieldsDescriptor()->FieldByName(name)->fdDefaultValue()) return 0;
  return Restructure([&](TkrDataDictionary& copy) { FieldOf(copy, name)->RemoveDefaultValue(); });
}

int32_t TkrSqlTableProxy::SetColumnRequired(const std::string& name, bool required) {
  CheckColumn(cursor_, name);
  if (cursor_->GetDictionary()->FieldsDescriptor()->FieldByName(name)->fdRequired() == required)
    return 0;
  return Restructure([&](TkrDataDictionary& copy) { FieldOf(copy, name)->SetRequired(required); });
}

int32_t TkrSqlTableProxy::SetColumnDefault(const std::string& name, const rtl::Variant& value) {
  CheckColumn(cursor_, name);
  return Restructure([&](TkrDataDictionary& copy) {
    TkrFieldDescriptor* field = FieldOf(copy, name);
    TkrSqlFieldDef def;
    def.Name = field->fdName();
    def.Type = field->fdType();
    def.DefaultKind = 1;
    def.DefaultValue = value;
    field->RemoveDefaultValue();
    krSqlSetFieldDefault(field, def);
  });
}

int32_t TkrSqlTableProxy::SetColumnSpecialDefault(const std::string& name, uint8_t kind) {
  if (kind < 2 || kind > 7) rtl::AssertFailed(kUnit, "a computed default kind", __LINE__);
  CheckColumn(cursor_, name);
  return Restructure([&](TkrDataDictionary& copy) {
    TkrFieldDescriptor* field = FieldOf(copy, name);
    TkrSqlFieldDef def;
    def.DefaultKind = kind;
    krSqlSetFieldDefault(field, def);
  });
}

int32_t TkrSqlTableProxy::SetColumnDescription(const std::string& name, const std::string& text) {
  CheckColumn(cursor_, name);
  return Restructure([&](TkrDataDictionary& copy) { FieldOf(copy, name)->SetDescription(text); });
}

int32_t TkrSqlTableProxy::SetTableDescription(const std::string& text) {
  return Restructure(
      [&](TkrDataDictionary& copy) { copy.FilesDescriptor()->File(0)->SetDescription(text); });
}

void TkrSqlTableProxy::SetColumnsRequired(const std::vector<std::string>& names) {
  if (!cursor_ || !cursor_->GetDictionary())
    throw EkrSqlDatabaseProxyException(krErrCapabilityNotSupported);
  // The first field of each name that is not required yet.
  const auto pick = [&names](const TkrFieldsDescriptor& fields) {
    std::vector<int32_t> picked;
    for (const std::string& name : names)
      for (int32_t i = 0; i < fields.FieldCount(); ++i)
        if (rtl::SameText(fields.Field(i)->fdName(), name) && !fields.Field(i)->fdRequired()) {
          picked.push_back(i);
          break;
        }
    return picked;
  };
  if (pick(*cursor_->GetDictionary()->FieldsDescriptor()).empty()) return;
  const int32_t code = Restructure([&](TkrDataDictionary& copy) {
    TkrFieldsDescriptor& fields = *copy.FieldsDescriptor();
    for (int32_t i : pick(fields)) fields.Field(i)->SetRequired(true);
  });
  if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

void TkrSqlTableProxy::SetDefaultIndex(const std::string& name) {
  if (!cursor_ || !cursor_->GetDictionary())
    throw EkrSqlDatabaseProxyException(krErrCapabilityNotSupported);
  const TkrMainIndicesDescriptor* indices = cursor_->GetDictionary()->IndicesDescriptor();
  // An unknown name is an error: the indices descriptor would make the first index the
  // default for it, quietly reordering every unordered read of the table.
  if (!indices || indices->IndexNumberByName(name) < 0)
    throw EkrSqlDatabaseProxyException(
        TkrNoCode{}, rtl::Format("Index %s not found in table %s", {name, tableName_}));
  const int32_t code = Restructure([&](TkrDataDictionary& copy) {
    TkrMainIndicesDescriptor* own = copy.IndicesDescriptor();
    own->SetDefaultIndex(own->IndexNumberByName(name));
  });
  if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

}  // namespace kr
