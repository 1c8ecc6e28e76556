/*
 * Holds what all callable routines share: the parameter records with their defaults, the result
 * fields, the description text, and the way a call site gives a routine back. Parameters are
 * appended one by one through AddParameter, which keeps their names unique, and are read back by
 * index through GetParmDef. Built-in functions inherit all of this but raise on copying,
 * comparing, storing, preparing and executing, because one shared instance serves many call sites.
 * That sharing is also why release is virtual: a loaded function frees itself, while a built-in
 * stays.
 */
#include "engine/sql/routines/krsqlRoutineBase.h"

#include <cmath>

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- Parameter definitions ---------------------------------------------------------------

TkrSqlParmDef::TkrSqlParmDef() = default;

TkrSqlParmDef::TkrSqlParmDef(std::string name, TkrFieldType dataType, int32_t decimals,
                             int32_t units, std::string characterSetName, int32_t codePage,
                             std::string collationName, int32_t localeId, uint8_t mode,
                             uint8_t defaultKind, rtl::Owned<TkrSqlLiteral> defaultLiteral)
    : decimals(decimals),
      units(units),
      name(std::move(name)),
      dataType(dataType),
      mode(mode),
      characterSetName(std::move(characterSetName)),
      codePage(codePage),
      collationName(std::move(collationName)),
      localeId(localeId),
      defaultKind(defaultKind),
      defaultLiteral(std::move(defaultLiteral)) {}

// Defined here because the header only forward-declares TkrSqlLiteral, and destroying the owned
// default literal needs the full type.
TkrSqlParmDef::~TkrSqlParmDef() = default;

std::unique_ptr<TkrSqlParmDef> TkrSqlParmDef::Clone() const {
  rtl::Owned<TkrSqlLiteral> literal;
  if (defaultLiteral) literal = krSqlOwnedAs<TkrSqlLiteral>(defaultLiteral->Clone(nullptr));
  return std::make_unique<TkrSqlParmDef>(name, dataType, decimals, units, characterSetName,
                                         codePage, collationName, localeId, mode, defaultKind,
                                         std::move(literal));
}

bool TkrSqlParmDef::SameAs(const TkrSqlParmDef& other) const {
  if (!rtl::SameText(name, other.name) || dataType != other.dataType ||
      decimals != other.decimals || units != other.units || defaultKind != other.defaultKind ||
      mode != other.mode)
    return false;
  // Past this line both literals exist. If one is missing, the records are equal only when the
  // other is missing too.
  if (!defaultLiteral || !other.defaultLiteral) return !defaultLiteral && !other.defaultLiteral;
  return defaultLiteral->Equals(other.defaultLiteral.get());
}

std::u16string TkrSqlParmDef::GetSqlText() const {
  return rtl::AnsiToWide(name);
}

// The clock kinds share the statement's start time, so every variable set within one statement
// sees the same moment. A start of 45000.75 gives 45000 as the date, 0.75 (18:00) as the time, and
// the whole number as the timestamp.
bool TkrSqlParmDef::DefaultValue(TkrSqlContext& context, rtl::Variant& value) const {
  const rtl::TDateTime start = context.StatementTime();
  switch (defaultKind) {
    case dkLiteral:
      // A literal kind without a literal leaves the switch and ends as Null, like dkNone and
      // dkEmpty.
      if (!defaultLiteral) break;
      defaultLiteral->GetValue(context, value);
      return true;
    case dkCurrentDate:
      value = rtl::VarFromDateTime(std::trunc(start));
      return true;
    case dkCurrentTime:
      value = rtl::VarFromDateTime(start - std::trunc(start));
      return true;
    case dkCurrentTimestamp:
      value = rtl::VarFromDateTime(start);
      return true;
    case dkNewGuid: {
      rtl::TGUID guid;
      rtl::CreateGUID(guid);
      value = rtl::Variant(std::u16string_view(rtl::AnsiToWide(rtl::GUIDToString(guid))));
      return true;
    }
    case dkCurrentUser:
      value = rtl::Unassigned();
      return false;
    default:
      break;
  }
  value = rtl::Null();
  return true;
}

// ---- The routine base --------------------------------------------------------------------

TkrSqlAbstractFunc::TkrSqlAbstractFunc(TkrSqlNode* parent) : TkrSqlRootNode(parent) {}

TkrSqlAbstractFunc::~TkrSqlAbstractFunc() = default;

void TkrSqlAbstractFunc::BindArguments(const TkrSqlArgExpressions&, TkrSqlContext&, int32_t&) {}

// The node deletes itself here, so the caller must not touch it afterwards. Built-ins override
// this with an empty body.
void TkrSqlAbstractFunc::Release() {
  Free();
}

std::u16string TkrSqlAbstractFunc::GetDescription() const {
  if (!descriptionToken_) return description_;
  std::u16string text = TokenAsWideString(descriptionToken_);
  // Strips one pair of matching quotes: 'abc' becomes abc. The length test keeps a lone quote
  // character from being taken for a pair.
  if (text.size() >= 2 && text.front() == text.back() && (text[0] == u'\'' || text[0] == u'"'))
    text = text.substr(1, text.size() - 2);
  return text;
}

void TkrSqlAbstractFunc::SetDescription(std::u16string_view v) {
  // Setting the text the token already gives keeps the token. For a new text the token has to be
  // cleared, since GetDescription prefers it over description_.
  if (descriptionToken_ && GetDescription() == v) return;
  descriptionToken_ = nullptr;
  description_ = std::u16string(v);
}

// The reference points into params_, so it is valid only until the list is cleared or the routine
// is freed.
TkrSqlParmDef& TkrSqlAbstractFunc::GetParmDef(int index) const {
  if (index < 0 || index >= ParmDefCount())
    rtl::AssertFailed("krsqlRoutineBase", "no such parameter", __LINE__);
  return *params_[static_cast<size_t>(index)];
}

void TkrSqlAbstractFunc::AddParameter(std::string_view name, TkrFieldType dataType,
                                      int32_t decimals, int32_t units,
                                      std::string_view characterSetName, int32_t codePage,
                                      std::string_view collationName, int32_t localeId,
                                      uint8_t defaultKind,
                                      rtl::Owned<TkrSqlLiteral> defaultLiteral) {
  // Checked before anything is appended, so a duplicate leaves the list as it was. The position in
  // the message is that of the routine's name.
  for (const auto& p : params_)
    if (rtl::SameText(p->name, name))
      throw rtl::Exception(rtl::Format("Duplicate name in parameter list:\"%s\" %s",
                                       {std::string(name), NamePositionText()}));
  params_.push_back(std::make_unique<TkrSqlParmDef>(
      std::string(name), dataType, decimals, units, std::string(characterSetName), codePage,
      std::string(collationName), localeId, pmIn, defaultKind, std::move(defaultLiteral)));
}

// Leaves the result locale and the result type source alone; these have their own fields.
void TkrSqlAbstractFunc::SetResultType(TkrFieldType type, int32_t decimals, int32_t units,
                                       std::string_view characterSetName, int32_t codePage,
                                       std::string_view collationName, int32_t localeId) {
  resultType_ = type;
  resultDecimals_ = decimals;
  resultUnits_ = units;
  resultCharacterSet_ = std::string(characterSetName);
  resultCodePage_ = codePage;
  resultCollation_ = std::string(collationName);
  resultLocaleId_ = localeId;
}

// ---- Built-ins: no structural operation ----------------------------------------------------

void TkrSqlBuiltinFunc::Assign(const TkrSqlNode&) {
  // RaiseNotImplemented must not return: several of the overrides below have a result type and no
  // return statement after it.
  RaiseNotImplemented("");
}
void TkrSqlBuiltinFunc::LoadFromPSM(TkrSqlPSMReader&) {
  RaiseNotImplemented("");
}
void TkrSqlBuiltinFunc::SaveToPSM(TkrSqlPSMWriter&) const {
  RaiseNotImplemented("");
}
void TkrSqlBuiltinFunc::Prepare(int, TkrSqlContext&) {
  RaiseNotImplemented("");
}
int32_t TkrSqlBuiltinFunc::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                   int32_t&) {
  RaiseNotImplemented("");
}
bool TkrSqlBuiltinFunc::Simplify() {
  RaiseNotImplemented("");
}
rtl::Owned<TkrSqlNode> TkrSqlBuiltinFunc::DoClone(TkrSqlNode*) const {
  RaiseNotImplemented("");
}
bool TkrSqlBuiltinFunc::DoEquals(const TkrSqlNode&) const {
  RaiseNotImplemented("");
}
std::u16string TkrSqlBuiltinFunc::DoGetSqlText() const {
  RaiseNotImplemented("");
}
void TkrSqlBuiltinFunc::DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) {
  RaiseNotImplemented("");
}

// The caller's pointer is cleared before the node is released, so it never refers to a freed node.
// Null is accepted and does nothing.
void krSqlReleaseRoutine(TkrSqlNode*& routine) {
  TkrSqlNode* r = routine;
  routine = nullptr;
  if (!r) return;
  if (auto* f = dynamic_cast<TkrSqlAbstractFunc*>(r))
    f->Release();
  else
    r->Free();
}

}  // namespace kr
