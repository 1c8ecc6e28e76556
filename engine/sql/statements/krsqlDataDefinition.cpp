#include "engine/sql/statements/krsqlDataDefinition.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllUtils.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/routines/krsqlTriggers.h"
#include "engine/sql/statements/krsqlAlterTable.h"
#include "engine/sql/statements/krsqlForeignKeyDefinitions.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

template <class T>
void Visit(T* node, TkrSqlNodeCallback callback, void* userData, void* data, bool subqueries) {
  if (node) node->ForEachNode(callback, userData, data, subqueries);
}

// The SQL text of a condition without the blanks around it.
std::string ConditionText(const TkrSqlCondExp& condition) {
  return rtl::Trim(rtl::WideToAnsi(condition.GetSqlText()));
}

bool SameNames(const std::vector<TkrSqlName>& a, const std::vector<TkrSqlName>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const TkrSqlName& x, const TkrSqlName& y) { return rtl::SameText(x.Get(), y.Get()); });
}

std::vector<TkrSqlName> CopyNames(const std::vector<TkrSqlName>& names) {
  std::vector<TkrSqlName> result;
  for (const TkrSqlName& n : names) result.push_back(krSqlCopyName(n));
  return result;
}

const char* ActionText(uint8_t action) {
  switch (action) {
    case kSqlRefCascade:
      return "CASCADE";
    case kSqlRefRestrict:
      return "RESTRICT";
    case kSqlRefSetNull:
      return "SET NULL";
    default:
      return "SET DEFAULT";
  }
}

std::string JoinNames(const std::vector<TkrSqlName>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i ? ", " : "") + krSqlQuotedName(names[i].Get());
  return text;
}

}  // namespace

// A check that names a column the table does not have could never be evaluated on the
// table's records.
std::string krSqlCheckConditionText(TkrSqlCondExp& condition,
                                    const std::function<bool(const std::string&)>& isField) {
  struct TWalk {
    const std::function<bool(const std::string&)>* isField;
    bool ok = true;
  } walk{&isField};
  condition.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        auto* w = static_cast<TWalk*>(userData);
        if (auto* ref = dynamic_cast<TkrSqlFieldRef*>(node))
          if (!(*w->isField)(ref->FieldName())) w->ok = false;
      },
      &walk, nullptr, true);
  const std::string text = ConditionText(condition);
  if (!condition.IsSelfContained() || !walk.ok)
    throw rtl::Exception("The check condition \"" + text + "\" is invalid");
  return text;
}

TkrSqlName krSqlCopyName(const TkrSqlName& name) {
  TkrSqlName copy;
  copy.Set(name.Get());
  return copy;
}

int32_t krSqlLazyLocaleId(int32_t& locale, const TkrSqlName& name, bool withPosition,
                          std::string_view failure) {
  if (locale != 0) return locale;
  const std::string text = name.Get();
  if (text.empty()) return locale;
  const int64_t found = krLocaleByName(text);
  if (found == -1)
    throw rtl::Exception(std::string(failure) + text +
                         (withPosition && name.Token() ? " " + name.PositionText() : ""));
  locale = static_cast<int32_t>(found);
  return locale;
}

int32_t krSqlLazyCodePage(int32_t& codePage, const TkrSqlName& name) {
  if (codePage != 0) return codePage;
  const std::string text = name.Get();
  if (text.empty()) return codePage;
  const int64_t found = krCodePageByName(text);
  if (found == -1) throw rtl::Exception("Invalid character set:" + text);
  codePage = static_cast<int32_t>(found);
  return codePage;
}

// ---- TkrSqlDDLRootNode ---------------------------------------------------------------------

void TkrSqlDDLRootNode::CheckNotInAtomicBlock() {
  if (!IsDDL()) return;
  for (TkrSqlNode* p = Parent(); p; p = p->Parent()) {
    if (!p->Is<TkrSqlStatementBlock>()) continue;
    if (static_cast<TkrSqlStatementBlock*>(p)->Atomic())
      throw rtl::Exception("DDL statements not allowed in ATOMIC blocks");
  }
}

TkrSqlDatabaseProxy& TkrSqlDDLRootNode::BoundDatabase() const {
  TkrSqlDatabaseProxy* proxy = Database();
  if (!proxy) RaiseStatementError("a data-definition statement needs a database");
  return *proxy;
}

// ---- TkrSqlTableElement --------------------------------------------------------------------

TkrSqlTableElement::~TkrSqlTableElement() = default;

void TkrSqlTableElement::SetDefaultLiteral(TkrSqlNodePtr literal) {
  defaultLiteral_ = krSqlOwnedAs<TkrSqlLiteral>(std::move(literal));
}

void TkrSqlTableElement::SetCheckCondition(TkrSqlNodePtr condition) {
  check_ = krSqlOwnedAs<TkrSqlCondExp>(std::move(condition));
}

void TkrSqlTableElement::SetCompareFlags(TkrSqlNodePtr flags) {
  compareFlags_ = krSqlOwnedAs<TkrSqlCompareFlags>(std::move(flags));
}

int32_t TkrSqlTableElement::GetLocaleId() {
  return krSqlLazyLocaleId(LocaleId, CollationName, false);
}

int32_t TkrSqlTableElement::GetCodePage() {
  return krSqlLazyCodePage(CodePage, CharacterSetName);
}

void TkrSqlTableElement::AddDefinitionTo(TkrSqlContext& context, TkrSqlFieldDefList& defs,
                                         std::vector<rtl::Owned<TkrLocaleDescriptor>>& locales) {
  TkrLocaleDescriptor* locale = nullptr;
  const int32_t localeId = GetLocaleId();
  const int32_t codePage = GetCodePage();
  if (localeId != 0 || codePage != 0 || compareFlags_) {
    locales.emplace_back(rtl::Create<TkrLocaleDescriptor>(nullptr));
    locale = locales.back().get();
    locale->SetLocale(localeId);
    locale->SetCodePageOverride(static_cast<uint16_t>(codePage));
    if (compareFlags_) locale->SetCompareFlags(compareFlags_->AsCompareFlags());
  }
  rtl::Variant value;
  if (defaultLiteral_) defaultLiteral_->GetValue(context, value);
  defs.Add(ColumnName(), rtl::WideToAnsi(Description), DataType, Size, Decimals,
           static_cast<int32_t>(AutoIncInitial), static_cast<int32_t>(AutoIncStep),
           Required || IsPrimaryKey, DefaultKind, value, false, locale);
}

// Copies carry every field, the stored-only ones (Decimals, DefaultKind) included.
void TkrSqlTableElement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlTableElement>(source);
  column_ = krSqlCopyName(s.column_);
  DataType = s.DataType;
  Size = s.Size;
  Decimals = s.Decimals;
  Required = s.Required;
  IsPrimaryKey = s.IsPrimaryKey;
  IsUnique = s.IsUnique;
  IsForeignKey = s.IsForeignKey;
  DefaultKind = s.DefaultKind;
  AutoIncInitial = s.AutoIncInitial;
  AutoIncStep = s.AutoIncStep;
  LocaleId = s.LocaleId;
  CodePage = s.CodePage;
  OnUpdate = s.OnUpdate;
  OnDelete = s.OnDelete;
  Description = s.Description;
  CollationName = krSqlCopyName(s.CollationName);
  CharacterSetName = krSqlCopyName(s.CharacterSetName);
  ReferencedTable = krSqlCopyName(s.ReferencedTable);
  ReferencedColumn = krSqlCopyName(s.ReferencedColumn);
  PrimaryKeyName = krSqlCopyName(s.PrimaryKeyName);
  UniqueName = krSqlCopyName(s.UniqueName);
  CheckName = krSqlCopyName(s.CheckName);
  ForeignKeyName = krSqlCopyName(s.ForeignKeyName);
  defaultLiteral_ = krSqlCloneOf(s.defaultLiteral_, this);
  check_ = krSqlCloneOf(s.check_, this);
  compareFlags_ = krSqlCloneOf(s.compareFlags_, this);
}

bool TkrSqlTableElement::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlTableElement&>(other);
  return rtl::SameText(column_.Get(), o.column_.Get()) && DataType == o.DataType &&
         Size == o.Size && Decimals == o.Decimals && Required == o.Required &&
         IsPrimaryKey == o.IsPrimaryKey && IsUnique == o.IsUnique &&
         IsForeignKey == o.IsForeignKey && DefaultKind == o.DefaultKind &&
         AutoIncInitial == o.AutoIncInitial && AutoIncStep == o.AutoIncStep &&
         LocaleId == o.LocaleId && CodePage == o.CodePage && OnUpdate == o.OnUpdate &&
         OnDelete == o.OnDelete && Description == o.Description &&
         CollationName.Get() == o.CollationName.Get() &&
         CharacterSetName.Get() == o.CharacterSetName.Get() &&
         ReferencedTable.Get() == o.ReferencedTable.Get() &&
         ReferencedColumn.Get() == o.ReferencedColumn.Get() &&
         PrimaryKeyName.Get() == o.PrimaryKeyName.Get() && UniqueName.Get() == o.UniqueName.Get() &&
         CheckName.Get() == o.CheckName.Get() && ForeignKeyName.Get() == o.ForeignKeyName.Get() &&
         krSqlNodesEqual(defaultLiteral_.get(), o.defaultLiteral_.get()) &&
         krSqlNodesEqual(check_.get(), o.check_.get()) &&
         krSqlNodesEqual(compareFlags_.get(), o.compareFlags_.get());
}

std::u16string TkrSqlTableElement::DoGetSqlText() const {
  std::string text =
      " " + krSqlQuotedName(column_.Get()) + krSqlFieldTypeToSql(DataType, Decimals, Size);
  if (DataType == krtAutoInc)
    text += "(" + std::to_string(AutoIncInitial) + ", " + std::to_string(AutoIncStep) + ")";
  std::u16string result = rtl::AnsiToWide(text);
  if (compareFlags_) result += compareFlags_->GetSqlText();
  result += u" DEFAULT ";
  result += defaultLiteral_ ? defaultLiteral_->GetSqlText() : u"NULL ";
  text.clear();
  if (Required) text += " NOT NULL";
  if (IsPrimaryKey) text += " PRIMARY KEY";
  if (IsUnique) text += " UNIQUE";
  if (check_) text += " CHECK(" + ConditionText(*check_) + ") ";
  if (IsForeignKey) {
    text += " FOREIGN KEY REFERENCES " + krSqlQuotedName(ReferencedTable.Get());
    if (!ReferencedColumn.Get().empty())
      text += " (" + krSqlQuotedName(ReferencedColumn.Get()) + ")";
    text += std::string(" ON UPDATE ") + ActionText(OnUpdate);
    text += std::string(" ON DELETE ") + ActionText(OnDelete);
  }
  if (!CollationName.Get().empty())
    text += " COLLATION '" + CollationName.Get() + "'";
  else if (LocaleId != 0)
    text += " LOCALE " + std::to_string(LocaleId);
  if (!CharacterSetName.Get().empty())
    text += " CHARACTER SET '" + CharacterSetName.Get() + "'";
  else if (CodePage != 0)
    text += " CODEPAGE " + std::to_string(CodePage);
  return result + rtl::AnsiToWide(text);
}

void TkrSqlTableElement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                       bool includeSubqueries) {
  callback(userData, this, data);
  Visit(defaultLiteral_.get(), callback, userData, data, includeSubqueries);
  Visit(check_.get(), callback, userData, data, includeSubqueries);
  Visit(compareFlags_.get(), callback, userData, data, includeSubqueries);
}

// ---- TkrSqlTableConstraint -----------------------------------------------------------------

TkrSqlTableConstraint::~TkrSqlTableConstraint() = default;

void TkrSqlTableConstraint::SetCheck(TkrSqlNodePtr condition) {
  check_ = krSqlOwnedAs<TkrSqlCondExp>(std::move(condition));
}

// Copies carry the constraint name as well.
void TkrSqlTableConstraint::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlTableConstraint>(source);
  IsPrimaryKey = s.IsPrimaryKey;
  IsUnique = s.IsUnique;
  OnUpdate = s.OnUpdate;
  OnDelete = s.OnDelete;
  Name = krSqlCopyName(s.Name);
  ReferencedTable = krSqlCopyName(s.ReferencedTable);
  Columns = CopyNames(s.Columns);
  ReferencedColumns = CopyNames(s.ReferencedColumns);
  check_ = krSqlCloneOf(s.check_, this);
}

bool TkrSqlTableConstraint::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlTableConstraint&>(other);
  return IsPrimaryKey == o.IsPrimaryKey && IsUnique == o.IsUnique && OnUpdate == o.OnUpdate &&
         OnDelete == o.OnDelete && rtl::SameText(Name.Get(), o.Name.Get()) &&
         rtl::SameText(ReferencedTable.Get(), o.ReferencedTable.Get()) &&
         SameNames(Columns, o.Columns) && SameNames(ReferencedColumns, o.ReferencedColumns) &&
         krSqlNodesEqual(check_.get(), o.check_.get());
}

std::u16string TkrSqlTableConstraint::DoGetSqlText() const {
  if (check_) return rtl::AnsiToWide("CHECK(" + ConditionText(*check_) + ")");
  std::string text = IsPrimaryKey ? "PRIMARY KEY (" : IsUnique ? "UNIQUE (" : "FOREIGN KEY (";
  text += JoinNames(Columns) + ") ";
  if (IsForeignKey()) text += " REFERENCES " + krSqlQuotedName(ReferencedTable.Get());
  return rtl::AnsiToWide(text);
}

void TkrSqlTableConstraint::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                          bool includeSubqueries) {
  callback(userData, this, data);
  Visit(check_.get(), callback, userData, data, includeSubqueries);
}

// ---- TkrSqlCREATETABLE ---------------------------------------------------------------------

TkrSqlCREATETABLE::~TkrSqlCREATETABLE() {
  ClearParts();
}

void TkrSqlCREATETABLE::ClearParts() {
  for (TkrSqlTableElement* e : elements_) e->Free();
  for (TkrSqlTableConstraint* c : constraints_) c->Free();
  for (TkrSqlCloneName* c : cloneNames_) c->Free();
  elements_.clear();
  constraints_.clear();
  cloneNames_.clear();
  query_.reset();
  ColumnNames.clear();
  compareFlags_.reset();
}

TkrSqlCloneName* TkrSqlCREATETABLE::AddCloneName(const TToken* database, const TToken* table) {
  auto clause = rtl::Owned<TkrSqlCloneName>(rtl::Create<TkrSqlCloneName>(this));
  if (database) clause->DatabaseName.SetToken(database);
  clause->TableName.SetToken(table);
  clause->Position = static_cast<int32_t>(elements_.size());
  cloneNames_.push_back(clause.release());
  return cloneNames_.back();
}

void TkrSqlCREATETABLE::SetQuery(TkrSqlNodePtr query) {
  query_ = krSqlOwnedAs<TkrSqlSELECT>(std::move(query));
}

TkrSqlTableElement* TkrSqlCREATETABLE::AddElement(rtl::Owned<TkrSqlTableElement> element) {
  elements_.push_back(element.release());
  return elements_.back();
}

TkrSqlTableConstraint* TkrSqlCREATETABLE::AddConstraint(
    rtl::Owned<TkrSqlTableConstraint> constraint) {
  constraints_.push_back(constraint.release());
  return constraints_.back();
}

int32_t TkrSqlCREATETABLE::FindElement(std::string_view name) const {
  for (size_t i = 0; i < elements_.size(); ++i)
    if (rtl::SameText(elements_[i]->ColumnName(), name)) return static_cast<int32_t>(i);
  return -1;
}

void TkrSqlCREATETABLE::SetCompareFlags(TkrSqlNodePtr flags) {
  compareFlags_ = krSqlOwnedAs<TkrSqlCompareFlags>(std::move(flags));
}

int32_t TkrSqlCREATETABLE::GetLocaleId() {
  return krSqlLazyLocaleId(LocaleId, CollationName, true);
}

int32_t TkrSqlCREATETABLE::GetCodePage() {
  return krSqlLazyCodePage(CodePage, CharacterSetName);
}

// Copies carry every field, the database qualifier included.
void TkrSqlCREATETABLE::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCREATETABLE>(source);
  ClearParts();
  TableName = krSqlCopyName(s.TableName);
  DatabaseName = krSqlCopyName(s.DatabaseName);
  CollationName = krSqlCopyName(s.CollationName);
  CharacterSetName = krSqlCopyName(s.CharacterSetName);
  StorageEngine = krSqlCopyName(s.StorageEngine);
  EncryptionEngine = krSqlCopyName(s.EncryptionEngine);
  EncryptionPassword = krSqlCopyName(s.EncryptionPassword);
  Description = s.Description;
  LocaleId = s.LocaleId;
  CodePage = s.CodePage;
  BlockSize = s.BlockSize;
  InitialSize = s.InitialSize;
  GrowSize = s.GrowSize;
  NoData = s.NoData;
  ColumnNames = CopyNames(s.ColumnNames);
  compareFlags_ = krSqlCloneOf(s.compareFlags_, this);
  query_ = krSqlCloneOf(s.query_, this);
  for (const TkrSqlTableElement* e : s.elements_)
    AddElement(krSqlOwnedAs<TkrSqlTableElement>(e->Clone(this)));
  for (const TkrSqlTableConstraint* c : s.constraints_)
    AddConstraint(krSqlOwnedAs<TkrSqlTableConstraint>(c->Clone(this)));
  for (const TkrSqlCloneName* c : s.cloneNames_)
    cloneNames_.push_back(krSqlOwnedAs<TkrSqlCloneName>(c->Clone(this)).release());
}

bool TkrSqlCREATETABLE::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlCREATETABLE&>(other);
  if (TableName.Get() != o.TableName.Get() ||
      !rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get()) || BlockSize != o.BlockSize ||
      InitialSize != o.InitialSize || GrowSize != o.GrowSize ||
      CollationName.Get() != o.CollationName.Get() ||
      CharacterSetName.Get() != o.CharacterSetName.Get() || LocaleId != o.LocaleId ||
      CodePage != o.CodePage || StorageEngine.Get() != o.StorageEngine.Get() ||
      EncryptionEngine.Get() != o.EncryptionEngine.Get() ||
      EncryptionPassword.Get() != o.EncryptionPassword.Get() || Description != o.Description ||
      !krSqlNodesEqual(compareFlags_.get(), o.compareFlags_.get()) || NoData != o.NoData ||
      !SameNames(ColumnNames, o.ColumnNames) || !krSqlNodesEqual(query_.get(), o.query_.get()) ||
      elements_.size() != o.elements_.size() || constraints_.size() != o.constraints_.size() ||
      cloneNames_.size() != o.cloneNames_.size())
    return false;
  for (size_t i = 0; i < elements_.size(); ++i)
    if (!elements_[i]->Equals(o.elements_[i])) return false;
  for (size_t i = 0; i < constraints_.size(); ++i)
    if (!constraints_[i]->Equals(o.constraints_[i])) return false;
  for (size_t i = 0; i < cloneNames_.size(); ++i)
    if (!cloneNames_[i]->Equals(o.cloneNames_[i])) return false;
  return true;
}

std::u16string TkrSqlCREATETABLE::DoGetSqlText() const {
  std::u16string text = rtl::AnsiToWide("CREATE TABLE " + krSqlQuotedName(TableName.Get()) + " ");
  if (BlockSize != 4) text += rtl::AnsiToWide("BLOCKSIZE " + std::to_string(BlockSize) + " ");
  if (!elements_.empty()) {
    text += u"(";
    for (size_t i = 0; i < elements_.size(); ++i) {
      if (i) text += u", ";
      text += elements_[i]->GetSqlText();
    }
    text += u") ";
  }
  for (const TkrSqlTableConstraint* c : constraints_) text += c->GetSqlText();
  return text;
}

void TkrSqlCREATETABLE::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                      bool includeSubqueries) {
  callback(userData, this, data);
  for (TkrSqlTableElement* e : elements_)
    e->ForEachNode(callback, userData, data, includeSubqueries);
  for (TkrSqlTableConstraint* c : constraints_)
    c->ForEachNode(callback, userData, data, includeSubqueries);
  for (TkrSqlCloneName* c : cloneNames_)
    c->ForEachNode(callback, userData, data, includeSubqueries);
  Visit(compareFlags_.get(), callback, userData, data, includeSubqueries);
  Visit(query_.get(), callback, userData, data, includeSubqueries);
}

// ---- TkrSqlCloneName -----------------------------------------------------------------------

void TkrSqlCloneName::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCloneName>(source);
  DatabaseName = krSqlCopyName(s.DatabaseName);
  TableName = krSqlCopyName(s.TableName);
  Position = s.Position;
}

bool TkrSqlCloneName::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlCloneName&>(other);
  return rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get()) &&
         rtl::SameText(TableName.Get(), o.TableName.Get()) && Position == o.Position;
}

std::u16string TkrSqlCloneName::DoGetSqlText() const {
  std::string text = "LIKE ";
  if (!DatabaseName.Get().empty()) text += DatabaseName.Get() + ".";
  return rtl::AnsiToWide(text + TableName.Get());
}

void TkrSqlCloneName::SaveToPSM(TkrSqlPSMWriter& writer) const {
  DatabaseName.Save(writer);
  TableName.Save(writer);
  writer.WriteInteger(Position);
}

void TkrSqlCloneName::LoadFromPSM(TkrSqlPSMReader& reader) {
  DatabaseName.Load(reader);
  TableName.Load(reader);
  Position = reader.ReadInteger();
}

namespace {

// The key definitions of CREATE TABLE as the database proxy takes them.
class TKeyList {
 public:
  explicit TKeyList(TkrSqlTableDefinition& definition) : definition_(definition) {}

  // A unique key over the field numbers; the same columns in the same order as an earlier
  // key raise.
  void Add(bool primary, const std::string& name, const std::vector<int32_t>& fields) {
    Claim(name);
    for (const std::vector<int32_t>& earlier : keys_)
      if (earlier == fields)
        throw rtl::Exception("Multiple unique constraints defined for the same set of columns");
    keys_.push_back(fields);
    std::vector<int32_t>& defs = definition_.IndexDefs;
    defs.push_back(2);
    defs.push_back(primary ? 1 : 0);
    defs.push_back(static_cast<int32_t>(definition_.ConstraintNames.size()));
    definition_.ConstraintNames.push_back(name.substr(0, 255));
    for (int32_t f : fields) {
      defs.push_back(f);
      defs.push_back(0);
    }
    defs.push_back(-1);
  }

  // A written constraint name (key or check) may be used once per table.
  void Claim(const std::string& name) {
    if (name.empty()) return;
    for (const std::string& used : names_)
      if (rtl::SameText(used, name)) throw rtl::Exception("Duplicate constraint name:" + name);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
  TkrSqlTableDefinition& definition_;
  std::vector<std::vector<int32_t>> keys_;
};

// The check text "name@condition"; a condition that cannot be checked on its own raises.
std::string CheckText(const TkrSqlName& name, TkrSqlCondExp& condition,
                      const TkrSqlFieldDefList& fields) {
  return name.Get() + "@" + krSqlCheckConditionText(condition, [&fields](const std::string& n) {
           return fields.Contains(n);
         });
}

uint8_t BlockSizeIndex(int32_t kilobytes) {
  switch (kilobytes) {
    case 4:
      return 0;
    case 8:
      return 1;
    case 16:
      return 2;
    case 32:
      return 3;
    case 64:
      return 4;
    default:
      throw rtl::Exception("Invalid block size specified for CREATE TABLE");
  }
}

}  // namespace

int32_t TkrSqlCREATETABLE::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                   int32_t&) {
  CheckNotInAtomicBlock();
  TkrSqlDatabaseProxy* target = BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  const std::string tableName = TableName.Get();
  // Tables and views share one name space: a view of the name keeps the table from being made.
  if (TkrSqlPSMDictionary* dictionary = target->PSMDictionary()) {
    TkrSqlPSMLockGuard lock(*dictionary);
    if (dictionary->Locate(TkrSqlPSMKind::View, tableName))
      throw rtl::Exception("Error " + TableName.PositionText() + ": A table (view) named \"" +
                           tableName + "\" already exists in the target database");
  }
  if (target->TableExists(tableName, ""))
    throw rtl::Exception("Error " + TableName.PositionText() + ": A table named \"" + tableName +
                         "\" already exists in the target database");
  if (query_) {
    CreateFromQuery(context);
    return 0;
  }

  TkrSqlTableDefinition definition;
  definition.Name = tableName;
  definition.BlockSizeIndex = BlockSizeIndex(BlockSize);

  int primaryKeys = 0;
  for (const TkrSqlTableElement* e : elements_) primaryKeys += e->IsPrimaryKey ? 1 : 0;
  for (const TkrSqlTableConstraint* c : constraints_) primaryKeys += c->IsPrimaryKey ? 1 : 0;
  if (primaryKeys > 1) throw rtl::Exception("Only one primary key definition may exist per table");

  TkrSqlFieldDefList fieldDefs;
  std::vector<rtl::Owned<TkrLocaleDescriptor>> locales;
  for (TkrSqlTableElement* e : elements_) e->AddDefinitionTo(context, fieldDefs, locales);
  // The LIKE sources stay open while the definitions point at their fields' locales.
  std::vector<rtl::Owned<TkrSqlTableProxy>> sources;
  AddClonedFields(fieldDefs, sources);

  // A column's field number among the definitions (LIKE clauses put theirs in between); -1
  // when none has the name.
  const auto fieldNumber = [&fieldDefs](const std::string& name) {
    for (int32_t i = 0; i < fieldDefs.Count(); ++i)
      if (rtl::SameText(fieldDefs.GetDef(i).Name, name)) return i;
    return -1;
  };
  TKeyList keys(definition);
  for (size_t i = 0; i < elements_.size(); ++i) {
    TkrSqlTableElement* e = elements_[i];
    if (e->IsPrimaryKey || e->IsUnique)
      keys.Add(e->IsPrimaryKey, (e->IsPrimaryKey ? e->PrimaryKeyName : e->UniqueName).Get(),
               {fieldNumber(e->ColumnName())});
    if (e->CheckCondition()) {
      keys.Claim(e->CheckName.Get());
      definition.Checks.push_back(CheckText(e->CheckName, *e->CheckCondition(), fieldDefs));
    }
  }
  for (TkrSqlTableConstraint* c : constraints_) {
    if (!c->IsPrimaryKey && !c->IsUnique) continue;
    for (size_t i = 0; i < c->Columns.size(); ++i)
      for (size_t j = i + 1; j < c->Columns.size(); ++j)
        if (rtl::SameText(c->Columns[i].Get(), c->Columns[j].Get()))
          throw rtl::Exception("Compound constraints may refer to the same column only once");
    std::vector<int32_t> fields;
    for (const TkrSqlName& column : c->Columns) {
      const int32_t position = fieldNumber(rtl::Trim(column.Get()));
      if (position < 0) throw rtl::Exception("Unknown constraint column:\"" + column.Get() + "\"");
      fields.push_back(position);
      if (c->IsPrimaryKey) fieldDefs.GetDef(position).Required = true;
    }
    keys.Add(c->IsPrimaryKey, c->Name.Get(), fields);
  }
  for (TkrSqlTableConstraint* c : constraints_)
    if (c->Check()) {
      keys.Claim(c->Name.Get());
      definition.Checks.push_back(CheckText(c->Name, *c->Check(), fieldDefs));
    }

  const std::vector<TkrSqlForeignKeyClause> foreignKeys = krSqlForeignKeyClauses(*this);
  for (const TkrSqlForeignKeyClause& clause : foreignKeys) keys.Claim(clause.Name);
  std::vector<TkrSqlForeignKeyClause> selfReferences;
  krSqlResolveForeignKeys(*target, tableName, foreignKeys, fieldDefs, definition.ForeignKeys,
                          selfReferences);

  definition.FieldDefs = &fieldDefs;
  definition.InitialSize = static_cast<uint32_t>(InitialSize);
  definition.GrowSize = static_cast<uint32_t>(GrowSize);
  definition.Description = rtl::WideToAnsi(Description);
  definition.RecordEngine = StorageEngine.Get();
  definition.EncryptionEngine = EncryptionEngine.Get();
  definition.Password = EncryptionPassword.Get();
  definition.LocaleId = GetLocaleId();
  definition.CodePage = GetCodePage();
  definition.CompareFlags = compareFlags_ ? compareFlags_->AsCompareFlags() : 0;
  target->CreateTable(definition);
  krSqlAddSelfReferences(*target, this, tableName, selfReferences);
  return 0;
}

void TkrSqlCREATETABLE::CreateFromQuery(TkrSqlContext& context) {
  TkrSqlSELECT& query = *query_;
  // The query's work table goes afterwards, also on a failure.
  struct TRelease {
    TkrSqlSELECT& query;
    ~TRelease() {
      try {
        query.Unprepare();
      } catch (...) {
      }
    }
  } release{query};
  query.SetDatabase(&BoundDatabase());
  TkrSqlTableProxy* result = query.OpenResult(context, !NoData);
  if (!result) RaiseStatementError("the query has no result");
  TkrSqlStringArray names;
  for (const TkrSqlName& n : ColumnNames) names.push_back(n.Get());
  int32_t visible = 0;
  for (int32_t i = 0; i < result->FieldCount(); ++i)
    visible += result->GetField(i)->IsHidden() ? 0 : 1;
  if (static_cast<int32_t>(names.size()) > visible)
    throw rtl::Exception("Error in CREATE TABLE: " + std::to_string(names.size()) +
                         " column names for a query of " + std::to_string(visible) + " columns");
  result->CopyTableTo(DatabaseName.Get(), TableName.Get(), !NoData,
                      names.empty() ? nullptr : &names, true);
}

namespace {

// The default kind of a field taken over from a LIKE source, by its default's class; the
// constant's value in value.
uint8_t DefaultKindOf(const TkrFieldDescriptor& field, rtl::Variant& value) {
  const TkrBaseDefaultValueDescriptor* d = field.fdDefaultValue();
  if (!d) return 0;
  if (const auto* c = dynamic_cast<const TkrConstDefaultValueDescriptor*>(d)) {
    c->GetDefaultValue(value);
    return 1;
  }
  if (dynamic_cast<const TkrEmptyDefaultValueDescriptor*>(d)) return 2;
  if (dynamic_cast<const TkrAutoGuidDefaultValueDescriptor*>(d)) return 6;
  if (dynamic_cast<const TkrCurrentUserDefaultValueDescriptor*>(d)) return 7;
  if (dynamic_cast<const TkrCurrentDateTimeDefaultValueDescriptor*>(d)) {
    switch (field.fdType()) {
      case krtDate:
        return 3;
      case krtTime:
        return 4;
      case krtDateTime:
        return 5;
      default:
        return 0;
    }
  }
  return 0;
}

}  // namespace

void TkrSqlCREATETABLE::AddClonedFields(TkrSqlFieldDefList& defs,
                                        std::vector<rtl::Owned<TkrSqlTableProxy>>& sources) {
  bool autoIncTaken = false;
  bool recRevTaken = false;
  for (auto c = cloneNames_.rbegin(); c != cloneNames_.rend(); ++c) {
    TkrSqlCloneName& clause = **c;
    TkrSqlDatabaseProxy* database = BoundDatabase().DatabaseByAlias(clause.DatabaseName.Get());
    sources.emplace_back(database->OpenTable(this, "", clause.TableName.Get(), "", 0, false, ""));
    TkrSqlTableProxy* source = sources.back().get();
    if (!source) RaiseCannotOpenTable(clause.TableName.Get());
    for (int32_t i = source->FieldCount() - 1; i >= 0; --i) {
      TkrSqlFieldProxy* field = source->GetField(i);
      const TkrFieldDescriptor* fd = field->FieldDescriptor();
      TkrFieldType type = field->DataType();
      // One auto-increment and one record-revision field at the most: the others become
      // plain numbers.
      if (type == krtAutoInc || type == krtRecRev) {
        bool& taken = type == krtAutoInc ? autoIncTaken : recRevTaken;
        if (taken) type = krtWord32;
        taken = true;
      }
      if (defs.Contains(field->Name()))
        throw rtl::Exception("Duplicated field name: " + field->Name() + " (LIKE " +
                             clause.TableName.Get() + ")");
      rtl::Variant value;
      const uint8_t kind = fd ? DefaultKindOf(*fd, value) : 0;
      defs.Insert(clause.Position, field->Name(), "", type, field->GetUnits(), field->GetDecimals(),
                  1, 1, fd && fd->fdRequired(), kind, value, false, field->GetLocale());
    }
  }
}

// ---- TkrSqlDROPTABLE -----------------------------------------------------------------------

void TkrSqlDROPTABLE::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDROPTABLE>(source);
  IfExists = s.IfExists;
  TableName = krSqlCopyName(s.TableName);
  DatabaseName = krSqlCopyName(s.DatabaseName);
}

bool TkrSqlDROPTABLE::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlDROPTABLE&>(other);
  return IfExists == o.IfExists && rtl::SameText(TableName.Get(), o.TableName.Get()) &&
         rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get());
}

std::u16string TkrSqlDROPTABLE::DoGetSqlText() const {
  return rtl::AnsiToWide(std::string("DROP TABLE ") + (IfExists ? "IF EXISTS " : "") +
                         krSqlQuotedName(TableName.Get()));
}

int32_t TkrSqlDROPTABLE::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                 int32_t&) {
  CheckNotInAtomicBlock();
  TkrSqlDatabaseProxy& own = BoundDatabase();
  TkrSqlDatabaseProxy* target = own.DatabaseByAlias(DatabaseName.Get());
  const std::string tableName = TableName.Get();
  if (IfExists && !target->TableExists(tableName, "")) return 0;
  const std::string where = target == &own
                                ? "\"" + tableName + "\" "
                                : "\"" + DatabaseName.Get() + "\".\"" + tableName + "\" ";
  // Temporary tables have no dependencies.
  if (!krIsSingleHashName(tableName)) {
    krSqlCheckNoStoredReference(
        *target, tableName,
        "The table \"" + tableName + "\" cannot be dropped. It is referred to from ");
    krSqlCheckNotReferenced(*target, tableName);
  }
  TkrSqlForeignKeyTeardown foreignKeys(*target, tableName);
  {
    // The exclusive open proves that no other cursor uses the table; it is closed again
    // before the table goes.
    rtl::Owned<TkrSqlTableProxy> table(target->OpenTable(this, "", tableName, "", 2, false, ""));
    if (!table) {
      if (target->TableExists(tableName, ""))
        throw rtl::Exception("Can't DROP table. Unable to open table for exclusive use:" + where +
                             TableName.PositionText());
      throw rtl::Exception("Can't DROP table. No such table:" + where + TableName.PositionText());
    }
    std::vector<std::string> indexNames(static_cast<size_t>(table->IndexCount()));
    for (size_t i = 0; i < indexNames.size(); ++i)
      table->IndexName(static_cast<int32_t>(i), indexNames[i]);
    foreignKeys.Collect(indexNames);
  }
  // The master sides of the table's foreign keys go with it, or stay when it cannot go.
  foreignKeys.Run();
  try {
    target->DropTable(tableName);
  } catch (...) {
    foreignKeys.Restore();
    throw;
  }
  // The table's triggers go with it; while the table could not go they stay.
  if (!krIsSingleHashName(tableName)) krSqlDropTriggersOnTable(*target, tableName);
  return 0;
}

// ---- TkrSqlIndexElement --------------------------------------------------------------------

TkrSqlIndexElement::~TkrSqlIndexElement() = default;

void TkrSqlIndexElement::SetCompareFlags(TkrSqlNodePtr flags) {
  compareFlags_ = krSqlOwnedAs<TkrSqlCompareFlags>(std::move(flags));
}

int32_t TkrSqlIndexElement::GetLocaleId() {
  return krSqlLazyLocaleId(LocaleId, CollationName, false, "Unknown collation:");
}

// Copies carry the collation name and the Null placement as well.
void TkrSqlIndexElement::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlIndexElement>(source);
  Column = krSqlCopyName(s.Column);
  CollationName = krSqlCopyName(s.CollationName);
  Descending = s.Descending;
  IgnoreCase = s.IgnoreCase;
  NullBehaviour = s.NullBehaviour;
  LocaleId = s.LocaleId;
  compareFlags_ = krSqlCloneOf(s.compareFlags_, this);
}

bool TkrSqlIndexElement::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlIndexElement&>(other);
  return rtl::SameText(Column.Get(), o.Column.Get()) && Descending == o.Descending &&
         IgnoreCase == o.IgnoreCase && NullBehaviour == o.NullBehaviour && LocaleId == o.LocaleId &&
         CollationName.Get() == o.CollationName.Get() &&
         krSqlNodesEqual(compareFlags_.get(), o.compareFlags_.get());
}

std::u16string TkrSqlIndexElement::DoGetSqlText() const {
  std::u16string text = rtl::AnsiToWide(" " + krSqlQuotedName(Column.Get()));
  if (Descending) text += u" DESC";
  if (LocaleId != 0) text += rtl::AnsiToWide(" LOCALE:" + std::to_string(LocaleId));
  if (compareFlags_) text += compareFlags_->GetSqlText();
  static constexpr const char16_t* kNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM",
                                               u" NULLS AS ASCEND", u" NO NULLS", u" NULLS ONLY"};
  if (NullBehaviour < std::size(kNulls)) text += kNulls[NullBehaviour];
  return text;
}

void TkrSqlIndexElement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                       bool) {
  callback(userData, this, data);
}

// ---- TkrSqlCREATEINDEX ---------------------------------------------------------------------

TkrSqlCREATEINDEX::~TkrSqlCREATEINDEX() {
  ClearElements();
}

void TkrSqlCREATEINDEX::ClearElements() {
  for (TkrSqlIndexElement* e : elements_) e->Free();
  elements_.clear();
}

TkrSqlIndexElement* TkrSqlCREATEINDEX::AddElement(rtl::Owned<TkrSqlIndexElement> element) {
  elements_.push_back(element.release());
  return elements_.back();
}

// Copies carry the index name as well.
void TkrSqlCREATEINDEX::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCREATEINDEX>(source);
  IsPrimaryKey = s.IsPrimaryKey;
  IsUnique = s.IsUnique;
  IndexName = krSqlCopyName(s.IndexName);
  TableName = krSqlCopyName(s.TableName);
  DatabaseName = krSqlCopyName(s.DatabaseName);
  ClearElements();
  for (const TkrSqlIndexElement* e : s.elements_)
    AddElement(krSqlOwnedAs<TkrSqlIndexElement>(e->Clone(this)));
}

bool TkrSqlCREATEINDEX::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlCREATEINDEX&>(other);
  if (IsPrimaryKey != o.IsPrimaryKey || IsUnique != o.IsUnique ||
      !rtl::SameText(IndexName.Get(), o.IndexName.Get()) ||
      !rtl::SameText(TableName.Get(), o.TableName.Get()) ||
      !rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get()) ||
      elements_.size() != o.elements_.size())
    return false;
  for (size_t i = 0; i < elements_.size(); ++i)
    if (!elements_[i]->Equals(o.elements_[i])) return false;
  return true;
}

std::u16string TkrSqlCREATEINDEX::DoGetSqlText() const {
  std::u16string text = rtl::AnsiToWide(std::string("CREATE") + (IsUnique ? " UNIQUE" : "") +
                                        (IsPrimaryKey ? " PRIMARY" : "") + " INDEX " +
                                        krSqlQuotedName(IndexName.Get()) + " ON " +
                                        krSqlQuotedName(TableName.Get()) + " (");
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i) text += u", ";
    text += elements_[i]->GetSqlText();
  }
  return text + u")";
}

rtl::Owned<TkrSqlTableProxy> krSqlOpenExclusive(TkrSqlNode* owner, TkrSqlDatabaseProxy& database,
                                                const std::string& tableName) {
  rtl::Owned<TkrSqlTableProxy> table(database.OpenTable(owner, "", tableName, "", 2, false, ""));
  if (!table) TkrSqlNode::RaiseCannotOpenTable(tableName);
  return table;
}

int32_t TkrSqlCREATEINDEX::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                   int32_t&) {
  CheckNotInAtomicBlock();
  TkrSqlDatabaseProxy* target = BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  const std::string tableName = TableName.Get();
  rtl::Owned<TkrSqlTableProxy> table = krSqlOpenExclusive(this, *target, tableName);
  if (krIsSingleHashName(tableName) && table->RecordCount() > 0)
    throw rtl::Exception(
        "You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  std::vector<std::unique_ptr<TkrIndexFieldDef>> segments;
  for (TkrSqlIndexElement* e : elements_) {
    TkrSqlFieldProxy* field = table->FieldByName(e->Column.Get());
    if (!field)
      throw rtl::Exception("Column " + e->Column.Get() + " referenced in CREATE INDEX not found " +
                           "in table " + tableName);
    const TkrSqlCompareFlags* flags = e->CompareFlags();
    segments.push_back(std::make_unique<TkrIndexFieldDef>(
        field->FieldNumber(), e->Descending, e->IgnoreCase, flags && flags->IgnoreKanaType,
        flags && flags->IgnoreNonSpace, flags && flags->IgnoreSymbols, flags && flags->IgnoreWidth,
        e->GetLocaleId(), flags && flags->UseStringSort,
        static_cast<TkrNullBehaviour>(e->NullBehaviour)));
  }
  std::vector<TkrIndexFieldDef*> defs;
  for (const auto& d : segments) defs.push_back(d.get());
  table->AddIndexOnSegments(IndexName.Get(), IsUnique || IsPrimaryKey ? 1 : 2, IsPrimaryKey, defs,
                            "");
  if (IsPrimaryKey) {
    std::vector<std::string> columns;
    for (TkrSqlIndexElement* e : elements_) columns.push_back(e->Column.Get());
    table->SetColumnsRequired(columns);
  }
  return 0;
}

// ---- TkrSqlDROPINDEX -----------------------------------------------------------------------

void TkrSqlDROPINDEX::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDROPINDEX>(source);
  IfExists = s.IfExists;
  IndexName = krSqlCopyName(s.IndexName);
  TableName = krSqlCopyName(s.TableName);
  DatabaseName = krSqlCopyName(s.DatabaseName);
}

bool TkrSqlDROPINDEX::DoEquals(const TkrSqlNode& other) const {
  const auto& o = static_cast<const TkrSqlDROPINDEX&>(other);
  return IfExists == o.IfExists && rtl::SameText(IndexName.Get(), o.IndexName.Get()) &&
         rtl::SameText(TableName.Get(), o.TableName.Get()) &&
         rtl::SameText(DatabaseName.Get(), o.DatabaseName.Get());
}

std::u16string TkrSqlDROPINDEX::DoGetSqlText() const {
  std::string text = std::string("DROP INDEX ") + (IfExists ? "IF EXISTS " : "");
  if (!DatabaseName.Get().empty()) text += krSqlQuotedName(DatabaseName.Get()) + ".";
  return rtl::AnsiToWide(text + krSqlQuotedName(TableName.Get()) + "." +
                         krSqlQuotedName(IndexName.Get()));
}

int32_t TkrSqlDROPINDEX::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                 int32_t&) {
  CheckNotInAtomicBlock();
  TkrSqlDatabaseProxy* target = BoundDatabase().DatabaseByAlias(DatabaseName.Get());
  const std::string indexName = IndexName.Get();
  if (indexName.find("$SQL$FOREIGNKEY$DETAIL$INDEX#") != std::string::npos)
    throw rtl::Exception(
        "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP "
        "CONSTRAINT instead");
  rtl::Owned<TkrSqlTableProxy> table = krSqlOpenExclusive(this, *target, TableName.Get());
  if (IfExists && !table->IndexExists(indexName)) return 0;
  // An unknown index is left to the drop, which names it.
  if (std::string user; table->IndexExists(indexName) && table->FindIndexUser(indexName, user))
    throw rtl::Exception("Index \"" + TableName.Get() + "\".\"" + indexName +
                         "\" cannot be dropped. It is being referenced from table \"" + user +
                         "\"");
  table->DropIndex(indexName);
  return 0;
}

}  // namespace kr
