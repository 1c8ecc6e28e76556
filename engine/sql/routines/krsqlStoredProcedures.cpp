/*
 * Checks CREATE PROCEDURE definitions, stores them in the database's routine dictionary, drops
 * routines from it, and runs calls to procedures and cursor functions. A definition is saved as
 * its own node tree; a call loads that tree on first use, keeps it until Unprepare, and makes
 * itself the parent, so the upward walk that finds the calling routine's data access goes on into
 * the caller. Arguments are evaluated and type-checked, copied into a fresh context, and after the
 * run the OUT and INOUT values are written back to the caller's variables, parameters or columns.
 * Dictionary searches and changes run under the dictionary's lock. The argument and access helpers
 * take plain definitions and parameter lists, so functions can use them too.
 */
#include "engine/sql/routines/krsqlStoredProcedures.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllComponents.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "engine/sql/routines/krsqlStoredFunctions.h"
#include "engine/sql/statements/krsqlDML.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// The order of the writes is the stored format: krSqlLoadRoutineParameter reads the same fields in
// the same order, so a change here needs the same change there and a way to read definitions
// already stored. The mode comes last and is written on request; procedures ask for it.
void krSqlSaveRoutineParameter(TkrSqlPSMWriter& writer, const TkrSqlParmDef& p, bool withMode) {
  writer.WriteString(p.name);
  writer.WriteInteger(p.dataType);
  writer.WriteInteger(p.units);
  writer.WriteInteger(p.decimals);
  writer.WriteString(p.characterSetName);
  writer.WriteString(p.collationName);
  writer.WriteInteger(p.localeId);
  writer.WriteInteger(p.codePage);
  if (withMode) writer.WriteInteger(p.mode);
}

// Without a stored mode the record keeps the mode it was constructed with. The caller must pass
// the same withMode as the writer did, or each later read of the stream is shifted by one integer.
std::unique_ptr<TkrSqlParmDef> krSqlLoadRoutineParameter(TkrSqlPSMReader& reader, bool withMode) {
  auto p = std::make_unique<TkrSqlParmDef>();
  p->name = reader.ReadString();
  p->dataType = static_cast<TkrFieldType>(reader.ReadInteger());
  p->units = reader.ReadInteger();
  p->decimals = reader.ReadInteger();
  p->characterSetName = reader.ReadString();
  p->collationName = reader.ReadString();
  p->localeId = reader.ReadInteger();
  p->codePage = reader.ReadInteger();
  if (!withMode) return p;
  const int32_t mode = reader.ReadInteger();
  // The mode is tested as a full integer before it is narrowed to a byte. After the cast a damaged
  // 256 would have become 0 and could pass for a real mode.
  if (mode < pmIn || mode > pmInOut) reader.RaiseDamaged("an unknown parameter mode");
  p->mode = static_cast<uint8_t>(mode);
  return p;
}

namespace {

// Null fits every range, so a Null argument can go to a small integer parameter whatever its own
// type. A value that is not numeric is refused here, even if it is a string that spells a number.
bool InRange(const rtl::Variant& value, double low, double high) {
  if (value.IsNull()) return true;
  if (!rtl::VarIsNumeric(value)) return false;
  const double v = value.AsDouble();
  return v >= low && v <= high;
}

bool OneOf(TkrFieldType t, std::initializer_list<TkrFieldType> types) {
  for (TkrFieldType x : types)
    if (x == t) return true;
  return false;
}

}  // namespace

// Equal types fit at once, without a look at the value. Otherwise the small integer types and
// 32-bit ones decide by the value, and the remaining groups by the actual type alone. For a
// krtByte parameter a krtInt32 argument of 200 fits, while 300 or -1 does not.
bool krSqlArgumentFits(TkrFieldType formal, TkrFieldType actual, const rtl::Variant& value) {
  if (formal == actual) return true;
  switch (formal) {
    case krtByte:
      return InRange(value, 0, 255);
    case krtWord16:
      return InRange(value, 0, 65535);
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      return InRange(value, 0, 4294967295.0);
    case krtInt8:
      return InRange(value, -128, 127);
    case krtInt16:
      return InRange(value, -32768, 32767);
    case krtInt32:
      return InRange(value, -2147483648.0, 2147483647.0);
    // The 64-bit case goes by type because InRange compares as double, which cannot represent
    // every 64-bit integer exactly. As a result a Null typed krtDouble is refused here, although a
    // krtInt32 parameter would accept it.
    case krtInt64:
      return OneOf(actual, {krtByte, krtWord16, krtWord32, krtAutoInc, krtRecRev, krtInt8, krtInt16,
                            krtInt32, krtInt64});
    case krtSingle:
    case krtDouble:
    case krtExtended:
    case krtCurrency:
    case krtBCD:
    case krtFmtBCD:
      return OneOf(actual, {krtInt8, krtInt16, krtInt32, krtInt64, krtSingle, krtDouble,
                            krtExtended, krtCurrency, krtBCD, krtFmtBCD});
    case krtBlob:
    case krtBlobGraphic:
    case krtByteArray:
      return OneOf(actual, {krtBlob, krtBlobGraphic, krtByteArray});
    // The string and memo types, narrow and wide, accept one another. Length is not tested here,
    // so a text longer than the parameter's units still passes this check.
    case krtChar:
    case krtWideChar:
    case krtBlobMemo:
    case krtShortString:
    case krtNullString:
    case krtWideString:
    case krtBlobWideMemo:
      return OneOf(actual, {krtChar, krtWideChar, krtBlobMemo, krtShortString, krtNullString,
                            krtWideString, krtBlobWideMemo});
    // A type without a case of its own fits just itself, through the equality test at the top.
    default:
      return false;
  }
}

namespace {

// The highest data access the statements of a definition need.
uint8_t NeededDataAccess(TkrSqlNode& definition) {
  uint8_t needed = daNoSql;
  // The walk includes subqueries, so a SELECT nested inside an expression counts as reading data.
  // The need can rise but not fall: once an INSERT, UPDATE or DELETE has set the highest level, a
  // later SELECT leaves it there.
  definition.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        auto& need = *static_cast<uint8_t*>(userData);
        if (node->Is<TkrSqlINSERT>() || node->Is<TkrSqlUPDATE>() || node->Is<TkrSqlDELETE>())
          need = daModifiesSqlData;
        else if (gkrSqlSelectClass && node->InheritsFrom(gkrSqlSelectClass) &&
                 need < daReadsSqlData)
          need = daReadsSqlData;
      },
      &needed, nullptr, true);
  return needed;
}

}  // namespace

// Compares what the definition declares with what its statements need. For example, a body with
// one SELECT and one UPDATE needs daModifiesSqlData, so a declaration of daReadsSqlData is refused
// with the first of the two messages below. A definition without such statements may declare more
// than it uses.
void krSqlCheckRoutineDataAccess(TkrSqlNode& definition, const TkrSqlRoutineCharacteristics& c) {
  if (c.DataAccess == daNoSql && c.Language == 0)
    throw rtl::Exception("Only CLR routines may specify NO SQL as SQL-data access indication");
  const uint8_t needed = NeededDataAccess(definition);
  if (needed == daModifiesSqlData && c.DataAccess < daModifiesSqlData)
    throw rtl::Exception(
        "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke "
        "INSERT, UPDATE or DELETE");
  if (needed == daReadsSqlData && c.DataAccess < daReadsSqlData)
    throw rtl::Exception(
        "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may "
        "invoke SELECT");
}

// Raises instead of returning when there is no database or the database has no dictionary, so
// callers can use the reference without a test.
TkrSqlPSMDictionary& krSqlRoutineDictionary(TkrSqlDatabaseProxy* proxy) {
  if (!proxy || !proxy->PSMDictionary())
    TkrSqlNode::RaiseStatementError("stored routines need a database");
  return *proxy->PSMDictionary();
}

// An empty alias means the statement's own database; any other alias is resolved through that
// database's proxy. The result is what the routine is later bound to, so a routine called through
// an alias runs against the aliased database.
TkrSqlDatabaseProxy* krSqlRoutineDatabase(TkrSqlDatabaseProxy* proxy, const std::string& alias) {
  if (!proxy) TkrSqlNode::RaiseStatementError("stored routines need a database");
  return alias.empty() ? proxy : proxy->DatabaseByAlias(alias);
}

// Functions and procedures share one set of names, since DROP ROUTINE and the call forms look up a
// bare name. Call this with the dictionary locked and keep the lock until the new entry is added,
// or another session could take the name in between.
void krSqlCheckRoutineNameFree(TkrSqlPSMDictionary& dictionary, const std::string& name) {
  if (dictionary.Locate(TkrSqlPSMKind::Function, name))
    throw EkrSqlPSMException(krNoCode, "A function with the name %s already exists", {name});
  if (dictionary.Locate(TkrSqlPSMKind::Procedure, name))
    throw EkrSqlPSMException(krNoCode, "A procedure with the name %s already exists", {name});
}

// The data access of the routine the node runs in; outside any, every access is allowed.
uint8_t krSqlCallingDataAccess(TkrSqlNode* node) {
  // The walk starts at the node itself and stops at the nearest enclosing routine, so in nested
  // calls the innermost routine sets the limit. It relies on loaded routines having the calling
  // statement as their parent.
  for (TkrSqlNode* n = node; n; n = n->Parent()) {
    if (auto* procedure = dynamic_cast<TkrSqlCREATEPROC*>(n))
      return procedure->Characteristics().DataAccess;
    if (auto* function = dynamic_cast<TkrSqlCREATEFUNC*>(n))
      return function->Characteristics().DataAccess;
  }
  return daModifiesSqlData;
}

namespace {

// The count is kept per thread, so calls that run in parallel on other threads do not use up this
// thread's depth.
thread_local int tCallDepth = 0;

}  // namespace

// Counts one routine call for as long as the object lives, which stops endless recursion with an
// error before the stack runs out.
TkrSqlRoutineCallDepth::TkrSqlRoutineCallDepth() {
  // The test comes before the increment because the destructor does not run for an object whose
  // constructor throws. Counting first would leave the depth one too high after each refused call.
  // With kLimit calls already active, the next one is refused.
  if (tCallDepth >= kLimit)
    throw rtl::Exception(rtl::Format(
        "Routine calls are nested too deeply: more than %d calls run one inside another",
        {kLimit}));
  ++tCallDepth;
}

TkrSqlRoutineCallDepth::~TkrSqlRoutineCallDepth() {
  --tCallDepth;
}

// ---- CREATE PROCEDURE ----------------------------------------------------------------------

TkrSqlCREATEPROC::TkrSqlCREATEPROC(TkrSqlNode* parent) : TkrSqlCREATE(parent) {}

TkrSqlCREATEPROC::~TkrSqlCREATEPROC() {
  // The body may refer to the locale it was prepared in.
  body_.reset();
}

// Names are compared without regard to case, because parameters are later found by name in the
// context, where two that differ only in case could not be told apart by this rule. On a duplicate
// the list stays as it was and the rejected record is destroyed.
void TkrSqlCREATEPROC::AddParameter(std::unique_ptr<TkrSqlParmDef> parameter) {
  for (const auto& p : params_)
    if (rtl::SameText(p->name, parameter->name))
      throw rtl::Exception(
          rtl::Format("Duplicate name in parameter list:\"%s\" %s", {parameter->name, ""}));
  params_.push_back(std::move(parameter));
}

void TkrSqlCREATEPROC::Assign(const TkrSqlNode&) {
  RaiseNotImplemented("TkrSqlCREATEPROC.Assign");
}

bool TkrSqlCREATEPROC::DoEquals(const TkrSqlNode&) const {
  RaiseNotImplemented("TkrSqlCREATEPROC.Equals");
}

std::u16string TkrSqlCREATEPROC::DoGetSqlText() const {
  std::u16string text = u"CREATE PROCEDURE " + rtl::AnsiToWide(GetName()) + u"(";
  for (const auto& p : params_) text += p->GetSqlText();
  return text + u") AS " + (body_ ? body_->GetSqlText() : std::u16string());
}

// Visits the procedure itself before its body, so a callback sees the definition node as well as
// the statements in it.
void TkrSqlCREATEPROC::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  if (body_) body_->ForEachNode(callback, userData, data, includeSubqueries);
}

// Writes the stored form that LoadFromPSM reads back field by field; both must change together. A
// body must be set, since it is written without a test, while the reader of the statement supplies
// the version that LoadFromPSM looks at.
void TkrSqlCREATEPROC::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlCREATE::SaveToPSM(writer);
  writer.WriteInteger(krEngineVersion);
  writer.WriteInteger(localeId_);
  writer.WriteString(GetName());
  writer.WriteWideString(description_);
  writer.WriteInteger(static_cast<int32_t>(params_.size()));
  for (const auto& p : params_) krSqlSaveRoutineParameter(writer, *p, true);
  writer.WriteNode(*body_);
  writer.WriteWideString(sourceText_);
  writer.WriteInteger(characteristics_.NullCall);
  writer.WriteInteger(characteristics_.DataAccess);
}

void TkrSqlCREATEPROC::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlCREATE::LoadFromPSM(reader);
  storedEngineVersion_ = reader.ReadInteger();
  // Definitions of version 1 hold no locale. They get 0, which makes Invoke run them in the
  // caller's locale instead of a descriptor of their own.
  localeId_ = reader.CurrentVersion() > 1 ? reader.ReadInteger() : 0;
  name_.Set(reader.ReadString());
  description_ = reader.ReadWideString();
  params_.clear();
  // A parameter takes at least three string lengths and six integers.
  const int32_t count = reader.ReadCount(4 * 9);
  for (int32_t i = 0; i < count; ++i) params_.push_back(krSqlLoadRoutineParameter(reader, true));
  body_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, false);
  sourceText_ = reader.ReadWideString();
  characteristics_.NullCall = static_cast<uint8_t>(reader.ReadInteger());
  // The access level is checked before it is narrowed to a byte, as with the parameter mode. It
  // must be in range because the calls compare levels by order to decide who may call whom.
  const int32_t access = reader.ReadInteger();
  if (access < daNoSql || access > daModifiesSqlData) reader.RaiseDamaged("an unknown data access");
  characteristics_.DataAccess = static_cast<uint8_t>(access);
  // The body has just been replaced, so the next Invoke has to prepare it again.
  bodyBound_ = false;
}

// Defines the procedure and does not run it. The clauses are checked first, so an invalid
// definition fails before the dictionary is locked, and the locale is set before the node is
// written because it is part of the stored form.
int32_t TkrSqlCREATEPROC::Execute(TkrSqlContext& context, uint8_t&, TkrAbstractCursor*& cursor,
                                  int32_t&, int32_t&) {
  cursor = nullptr;
  krSqlCheckRoutineDataAccess(*this, characteristics_);
  if (characteristics_.NullCall != 0)
    throw rtl::Exception("Procedures may not specify a Null-call clause");
  // Every call runs in the locale of the session that created the procedure.
  localeId_ = context.Locale() ? context.Locale()->Locale() : 0;
  TkrSqlDatabaseProxy* proxy = krSqlRoutineDatabase(Database(), DatabaseName());
  TkrSqlPSMDictionary& dictionary = krSqlRoutineDictionary(proxy);
  // The lock covers the name check and both halves of the add, so the name found free is still
  // free when the entry is completed.
  TkrSqlPSMLockGuard lock(dictionary);
  const std::string name = GetName();
  krSqlCheckRoutineNameFree(dictionary, name);
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary.AddBegin(TkrSqlPSMKind::Procedure, name);
  TkrSqlPSMWriter writer(*stream);
  // Writes the whole statement node, class included, so that a later call can read it back through
  // ReadNode as a runnable procedure.
  writer.WriteNode(*this);
  dictionary.AddEnd(TkrSqlPSMKind::Procedure, name, "", description_, sourceText_,
                    std::move(stream));
  return 0;
}

bool TkrSqlCREATEPROC::ReferencesTable(const std::string& tableName) {
  return body_ && body_->ReferencesTable(tableName);
}

bool TkrSqlCREATEPROC::ReferencesColumn(const std::string& tableName,
                                        const std::string& fieldName) {
  return body_ && body_->ReferencesColumn(tableName, fieldName);
}

// Clearing the flag goes with unpreparing the body: if it stayed set, the next Invoke would run a
// body that is no longer prepared.
void TkrSqlCREATEPROC::Unprepare() {
  if (body_) body_->Unprepare();
  bodyBound_ = false;
}

// Runs the body with values in parameter order. The vector is both input and output: IN values are
// read from it, and the entries of OUT and INOUT parameters are overwritten after the run. It may
// be null for a call without values, and a shorter vector leaves the remaining parameters unset.
int32_t TkrSqlCREATEPROC::Invoke(TkrSqlContext& caller, std::vector<rtl::Variant>* values,
                                 uint8_t& liveResult, TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                 int32_t& rowsAffected) {
  cursor = nullptr;
  // Held until the method returns or throws, so the nested calls made by the body are counted on
  // top of this one.
  TkrSqlRoutineCallDepth depth;
  if (!body_) RaiseStatementError("the procedure " + GetName() + " has no body");
  // The creating session's locale, made once: the prepared body may keep it.
  if (localeId_ != 0 && !locale_) {
    locale_.reset(rtl::Create<TkrLocaleDescriptor>(nullptr));
    locale_->SetIsLiteralDefaultLocale(true);
    locale_->SetLocale(localeId_);
  }
  // The body gets a context of its own, so the caller's variables are not visible by name and a
  // recursive call has separate values. The statement time and option source are carried over,
  // which keeps time values consistent with the calling statement.
  TkrSqlContext context(locale_ ? locale_.get() : caller.Locale(), caller.StatementTime());
  context.SetOptionSource(caller.OptionSource());
  rtl::TStringList names;
  for (const auto& p : params_) names.AddObject(p->name, p.get());
  // Parameters and the variables declared in the body go into one list and are declared together,
  // before Prepare, because the body's names are resolved against this context.
  krSqlCollectDeclarations(*body_, names);
  context.DeclareVariables(names);
  // Preparation happens on the first call and is reused by later ones until Unprepare or a reload.
  // The database must be set first, since preparing resolves the tables the body names.
  if (!bodyBound_) {
    body_->SetDatabase(Database());
    body_->Prepare(1, context);
    bodyBound_ = true;
  }
  if (values)
    for (size_t i = 0; i < params_.size() && i < values->size(); ++i)
      context.SetValue(params_[i]->name, (*values)[i], nullptr);
  int32_t code = 0;
  {
    context.PushScope(std::make_unique<TkrSqlExecScope>(skRoutine));
    // The scope is popped by a destructor so that it also goes when the body throws. The
    // parameters were declared before it was pushed, so their final values can still be read after
    // this block.
    struct TPop {
      TkrSqlContext& context;
      ~TPop() { context.PopScope(); }
    } pop{context};
    code = body_->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
  }
  // The values are copied out whatever code the body returned, but an exception skips this step
  // and leaves the caller's vector as it was passed in.
  if (values)
    for (size_t i = 0; i < params_.size() && i < values->size(); ++i)
      if (params_[i]->mode != pmIn) context.GetValue(params_[i]->name, (*values)[i]);
  return code;
}

// ---- DROP ROUTINE --------------------------------------------------------------------------

void TkrSqlDROPROUTINE::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlDROPROUTINE>(source);
  name_.Set(s.GetName());
  database_.Set(s.database_.Get());
  ifExists_ = s.ifExists_;
  checkReferences_ = s.checkReferences_;
  kind_ = s.kind_;
}

bool TkrSqlDROPROUTINE::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlDROPROUTINE*>(&other);
  return o && rtl::SameText(GetName(), o->GetName()) &&
         rtl::SameText(database_.Get(), o->database_.Get()) && ifExists_ == o->ifExists_ &&
         checkReferences_ == o->checkReferences_;
}

std::u16string TkrSqlDROPROUTINE::DoGetSqlText() const {
  std::string text = "DROP ROUTINE ";
  if (!database_.Get().empty()) text += database_.Get() + ".";
  text += GetName();
  if (ifExists_) text += " IF EXISTS";
  return rtl::AnsiToWide(text);
}

void TkrSqlDROPROUTINE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlDROP::SaveToPSM(writer);
  writer.WriteString(database_.Get());
  writer.WriteString(GetName());
  writer.WriteBoolean(ifExists_);
  writer.WriteBoolean(checkReferences_);
}

void TkrSqlDROPROUTINE::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlDROP::LoadFromPSM(reader);
  database_.Set(reader.ReadString());
  name_.Set(reader.ReadString());
  ifExists_ = reader.ReadBoolean();
  checkReferences_ = reader.ReadBoolean();
  // The kind is not part of the stored form, so a loaded statement acts as a plain DROP ROUTINE:
  // it looks for either kind and checks references just when the stored flag asks for it.
  kind_ = rkRoutine;
}

int32_t TkrSqlDROPROUTINE::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                                   int32_t&) {
  cursor = nullptr;
  TkrSqlDatabaseProxy* proxy = krSqlRoutineDatabase(Database(), database_.Get());
  TkrSqlPSMDictionary& dictionary = krSqlRoutineDictionary(proxy);
  TkrSqlPSMLockGuard lock(dictionary);
  const std::string name = GetName();
  // A function is looked for first, and a procedure only if none was found. With kind_ at
  // rkProcedure the function search is skipped, and with rkFunction the procedure search is, so
  // DROP PROCEDURE does not remove a function of that name.
  const bool function = kind_ != rkProcedure && dictionary.Locate(TkrSqlPSMKind::Function, name);
  const bool procedure =
      !function && kind_ != rkFunction && dictionary.Locate(TkrSqlPSMKind::Procedure, name);
  if (!function && !procedure) {
    if (ifExists_) return 0;
    const char* what = kind_ == rkProcedure  ? "procedure"
                       : kind_ == rkFunction ? "function"
                                             : "routine";
    throw EkrSqlPSMException(
        krNoCode, rtl::Format("No %s found with the name \"%s\"", {std::string(what), name}));
  }
  const TkrSqlPSMKind kind = function ? TkrSqlPSMKind::Function : TkrSqlPSMKind::Procedure;
  // The specific forms check for referrers each time; the general DROP ROUTINE does so when
  // checkReferences_ is set.
  if (checkReferences_ || kind_ != rkRoutine) {
    struct TReferrer {
      TkrSqlPSMKind kind;
      const char* what;
    };
    const TReferrer referrers[] = {{TkrSqlPSMKind::Trigger, "trigger"},
                                   {TkrSqlPSMKind::Function, "user-defined function"},
                                   {TkrSqlPSMKind::Procedure, "stored procedure"},
                                   {TkrSqlPSMKind::View, "view"}};
    for (const TReferrer& r : referrers) {
      std::string referrer = name;
      // A referrer with the routine's own name does not block the drop, so a procedure that calls
      // itself can still be removed. The first other referrer found stops the drop and is named in
      // the message.
      if (dictionary.ReferencingTable(r.kind, name, referrer) && !rtl::SameText(referrer, name))
        throw rtl::Exception(rtl::Format(
            "The routine \"%s\" cannot be dropped. It is referred to from the %s \"%s\"",
            {name, std::string(r.what), referrer}));
    }
  }
  dictionary.Drop(kind, name);
  return 0;
}

// ---- CALL ----------------------------------------------------------------------------------

TkrSqlExecStatement::TkrSqlExecStatement(TkrSqlNode* parent) : TkrSqlRootNode(parent) {}

// The result table goes first, while the routine whose run produced its cursor still exists. The
// routines go before the arguments and before the base class, since this call is their parent.
TkrSqlExecStatement::~TkrSqlExecStatement() {
  FreeResultTable();
  function_.reset();
  procedure_.reset();
  arguments_.clear();
}

void TkrSqlExecStatement::AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument) {
  if (argument) arguments_.push_back(std::move(argument));
}

void TkrSqlExecStatement::Assign(const TkrSqlNode&) {
  RaiseNotImplemented("TkrSqlExecStatement.Assign");
}

bool TkrSqlExecStatement::DoEquals(const TkrSqlNode&) const {
  RaiseNotImplemented("TkrSqlExecStatement.Equals");
}

std::u16string TkrSqlExecStatement::DoGetSqlText() const {
  std::u16string text = isFunctionCall_ ? u"" : u"CALL ";
  if (!database_.Get().empty()) text += rtl::AnsiToWide(database_.Get()) + u".";
  text += rtl::AnsiToWide(name_.Get()) + u"(";
  for (size_t i = 0; i < arguments_.size(); ++i) {
    if (i) text += u", ";
    text += arguments_[i]->GetSqlText();
  }
  return text + u")";
}

// Visits the call and its arguments, but not a routine that has been loaded for it. What the
// called routine does is therefore judged by its declared data access when it is loaded, not by
// this walk.
void TkrSqlExecStatement::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                        bool includeSubqueries) {
  callback(userData, this, data);
  for (const auto& a : arguments_) a->ForEachNode(callback, userData, data, includeSubqueries);
}

// Stores the name and arguments but not the loaded routine, so a call inside a stored body finds
// its target by name when it first runs.
void TkrSqlExecStatement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlRootNode::SaveToPSM(writer);
  writer.WriteString(database_.Get());
  writer.WriteString(name_.Get());
  writer.WriteInteger(static_cast<int32_t>(arguments_.size()));
  for (const auto& a : arguments_) writer.WriteNode(*a);
  writer.WriteBoolean(isFunctionCall_);
}

void TkrSqlExecStatement::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlRootNode::LoadFromPSM(reader);
  database_.Set(reader.ReadString());
  name_.Set(reader.ReadString());
  arguments_.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    arguments_.push_back(krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false));
  isFunctionCall_ = reader.ReadBoolean();
}

bool TkrSqlExecStatement::ReferencesTable(const std::string& tableName) {
  // The routine's own name counts as a referenced name, so a search for users of a routine can
  // find the calls to it and not just the tables used in arguments.
  if (rtl::SameText(name_.Get(), tableName)) return true;
  for (const auto& a : arguments_)
    if (a->ReferencesTable(tableName)) return true;
  return false;
}

bool TkrSqlExecStatement::ReferencesColumn(const std::string& tableName,
                                           const std::string& fieldName) {
  for (const auto& a : arguments_)
    if (a->ReferencesColumn(tableName, fieldName)) return true;
  return false;
}

// Frees the result table before the routines behind it, then drops the loaded definitions. The
// next call loads them again from the dictionary and so picks up a definition that has changed
// since.
void TkrSqlExecStatement::Unprepare() {
  for (const auto& a : arguments_) a->Unbind();
  FreeResultTable();
  function_.reset();
  procedure_.reset();
}

void TkrSqlExecStatement::FreeResultTable() {
  // The member is cleared before Free runs, so nothing reached during the release can find the old
  // pointer and free it twice.
  if (TkrSqlTableProxy* table = std::exchange(resultTable_, nullptr)) table->Free();
}

// Returns the procedure already loaded, or reads it from the dictionary and checks it. It is
// stored in procedure_ last, so a refused or failed load leaves nothing behind and the next call
// starts over.
TkrSqlCREATEPROC& TkrSqlExecStatement::LoadProcedure() {
  if (procedure_) return *procedure_;
  TkrSqlDatabaseProxy* proxy = krSqlRoutineDatabase(Database(), database_.Get());
  TkrSqlPSMDictionary& dictionary = krSqlRoutineDictionary(proxy);
  const std::string name = name_.Get();
  TkrSqlNodePtr node;
  {
    // The lock covers the lookup, the reading of the node and the return of the stream. It ends
    // before the body runs, so the dictionary is not held locked by this call during the
    // procedure.
    TkrSqlPSMLockGuard lock(dictionary);
    if (dictionary.Locate(TkrSqlPSMKind::Procedure, name)) {
      // The call is the procedure's parent: the procedure's own walks go on into the caller.
      std::unique_ptr<rtl::TMemoryStream> stream = dictionary.Load(TkrSqlPSMKind::Procedure, name);
      TkrSqlPSMReader reader(*stream);
      node = reader.ReadNode(this);
      dictionary.Release(TkrSqlPSMKind::Procedure, std::move(stream));
    } else if (!dictionary.Locate(TkrSqlPSMKind::Function, name)) {
      throw rtl::Exception(
          rtl::Format("A stored procedure with the name %s does not exist", {name}));
    }
  }
  if (!node || !node->Is<TkrSqlCREATEPROC>())
    throw rtl::Exception("Only proper stored procedures may be invoked using the CALL construct");
  auto procedure = krSqlOwnedAs<TkrSqlCREATEPROC>(std::move(node));
  // The comparison starts at this call's parent, so it uses the routine the call is written in. A
  // procedure declared daModifiesSqlData called from a daReadsSqlData function is refused; a call
  // outside any routine passes, because the highest level applies there.
  if (procedure->Characteristics().DataAccess > krSqlCallingDataAccess(Parent()))
    throw rtl::Exception(
        "You only call procedures and functions with SQL Data access lower or equal to that of "
        "the calling scope");
  procedure->SetDatabase(proxy);
  procedure_ = std::move(procedure);
  return *procedure_;
}

// Stores one OUT or INOUT value where the argument came from, trying a local variable, then a
// statement parameter, then a column. An argument that is none of these ends in the unknown-column
// error.
void TkrSqlExecStatement::WriteBack(TkrSqlContext& context, TkrSqlSimpleExpression& argument,
                                    const std::string& variable, const rtl::Variant& value) {
  if (!variable.empty()) {
    context.SetValue(variable, value, nullptr);
    return;
  }
  if (argument.IsParameter()) {
    auto* parameter = static_cast<TkrSqlFacParm*>(argument.SingleFactor());
    TkrSqlBlock* script = nullptr;
    // The parameter belongs to the nearest enclosing block, so the search goes up from the call
    // and stops at the first one.
    for (TkrSqlNode* n = this; n && !script; n = n->Parent())
      script = dynamic_cast<TkrSqlBlock*>(n);
    if (script)
      script->SetParam(parameter->ParamIndex(), value, argument.GetDataType(context), nullptr);
    return;
  }
  std::string qualifier, column;
  // The argument's text serves as the column name. For T1.Price the qualifier is T1 and the column
  // Price, which is then resolved in the scope of the statement around the call.
  krSqlSplitAtChar('.', rtl::Trim(rtl::WideToAnsi(argument.GetSqlText())), qualifier, column);
  uint8_t outer = 0;
  TkrSqlFieldProxy* field =
      Parent() ? Parent()->ResolveColumn(context, 0, qualifier, column, name_.PositionText(), this,
                                         0, outer, true)
               : nullptr;
  if (!field) RaiseUnknownColumn(column);
  field->SetValue(value, false, true);
}

// Evaluates the arguments in the caller's context, one value for each parameter. Parameters beyond
// the supplied arguments stay Null, so callers compare the counts first. If variables is given, it
// receives the local variable behind each argument, or an empty string where there is none, for
// WriteBack to use.
void krSqlRoutineArguments(TkrSqlContext& context, const TkrSqlArgExpressions& arguments,
                           const std::vector<const TkrSqlParmDef*>& parameters,
                           const std::string& position, TkrSqlArgValues& values,
                           std::vector<std::string>* variables) {
  const size_t count = parameters.size();
  values.assign(count, TkrSqlArgValue{rtl::Null(), nullptr, krtBoolean});
  if (variables) variables->assign(count, std::string());
  std::string name;
  for (size_t i = 0; i < count && i < arguments.size(); ++i) {
    const TkrSqlParmDef& parameter = *parameters[i];
    TkrSqlSimpleExpression& argument = *arguments[i];
    TkrSqlArgValue& value = values[i];
    value.dataType = argument.GetDataType(context);
    // The name is reused from one argument to the next, so it is cleared when the argument is not
    // a variable. It is recorded before the OUT test below, because OUT parameters need it for the
    // write-back.
    if (!argument.IsLocalVariable(context, name)) name.clear();
    if (variables) (*variables)[i] = name;
    // An OUT parameter starts as Null whatever the argument holds.
    if (parameter.mode == pmOut) continue;
    // A variable is read straight from the context together with its own locale; any other
    // expression is evaluated and supplies the locale itself.
    if (!name.empty()) {
      context.GetValue(name, value.value);
      value.locale = context.VariableLocale(name);
    } else {
      argument.GetValue(context, value.value);
      value.locale = argument.GetLocale(context);
    }
    // OUT parameters have already been skipped, so the fit is tested for values that go into the
    // routine. An INOUT value is tested on the way in, not again by this function on the way out.
    if (!krSqlArgumentFits(parameter.dataType, value.dataType, value.value))
      throw rtl::Exception(
          rtl::Format("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                      {position, rtl::Trim(rtl::WideToAnsi(argument.GetSqlText()))}));
  }
}

namespace {

// The counts must match exactly; missing arguments are not filled with defaults. This also
// guarantees that the write-back loop can index an argument for each parameter.
void CheckArgumentCount(int parameters, size_t arguments, const std::string& position) {
  if (parameters != static_cast<int>(arguments))
    throw rtl::Exception(rtl::Format(
        "Argument count mismatch between declaration (stored procedure: %d) and use (call "
        "statement:%d) %s",
        {parameters, static_cast<int32_t>(arguments), position}));
}

}  // namespace

// The pointers are borrowed from arguments_ and are valid while the statement keeps its arguments.
TkrSqlArgExpressions TkrSqlExecStatement::ArgumentExpressions() const {
  TkrSqlArgExpressions expressions;
  for (const auto& a : arguments_) expressions.push_back(a.get());
  return expressions;
}

int32_t TkrSqlExecStatement::Execute(TkrSqlContext& context, uint8_t& liveResult,
                                     TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                     int32_t& rowsAffected) {
  cursor = nullptr;
  // The function-call form has no CALL keyword and takes its own path, which returns a cursor and
  // writes nothing back.
  if (isFunctionCall_)
    return ExecuteFunctionCall(context, liveResult, cursor, rowsRead, rowsAffected);
  TkrSqlCREATEPROC& procedure = LoadProcedure();
  const int count = procedure.ParmCount();
  CheckArgumentCount(count, arguments_.size(), name_.PositionText());
  std::vector<const TkrSqlParmDef*> parameters;
  for (int i = 0; i < count; ++i) parameters.push_back(&procedure.GetParmDef(i));
  TkrSqlArgValues arguments;
  std::vector<std::string> variables;
  krSqlRoutineArguments(context, ArgumentExpressions(), parameters, name_.PositionText(), arguments,
                        &variables);
  std::vector<rtl::Variant> values;
  for (const TkrSqlArgValue& a : arguments) values.push_back(a.value);
  const int32_t code =
      procedure.Invoke(context, &values, liveResult, cursor, rowsRead, rowsAffected);
  // Runs once the procedure has returned, so an exception in it leaves the caller's targets
  // unchanged. If one variable is passed for two OUT parameters, the later parameter's value is
  // the one that stays.
  for (int i = 0; i < count; ++i)
    if (procedure.GetParmDef(i).mode != pmIn)
      WriteBack(context, *arguments_[static_cast<size_t>(i)], variables[static_cast<size_t>(i)],
                values[static_cast<size_t>(i)]);
  return code;
}

// Works like LoadProcedure, with the extra rule that the function must return a cursor. function_
// is set after the checks, and the cast at the top relies on that: nothing but a TkrSqlCREATEFUNC
// is stored there.
TkrSqlCREATEFUNC& TkrSqlExecStatement::LoadFunction() {
  if (function_) return *static_cast<TkrSqlCREATEFUNC*>(function_.get());
  TkrSqlDatabaseProxy* proxy = krSqlRoutineDatabase(Database(), database_.Get());
  TkrSqlPSMDictionary& dictionary = krSqlRoutineDictionary(proxy);
  const std::string name = name_.Get();
  TkrSqlNodePtr node;
  {
    TkrSqlPSMLockGuard lock(dictionary);
    if (dictionary.Locate(TkrSqlPSMKind::Function, name)) {
      // The call is the function's parent: the function's own walks go on into the caller.
      std::unique_ptr<rtl::TMemoryStream> stream = dictionary.Load(TkrSqlPSMKind::Function, name);
      TkrSqlPSMReader reader(*stream);
      node = reader.ReadNode(this);
      dictionary.Release(TkrSqlPSMKind::Function, std::move(stream));
    }
  }
  // This lookup just chooses the message. If another routine has the name it is released unused
  // and the cursor test below refuses the call; if none has, the function is reported as unknown.
  if (!node) {
    // Any other routine of the name (a built-in, a procedure) cannot be called this way.
    TkrSqlNode* other = gkrSqlFindRoutine ? gkrSqlFindRoutine(this, name) : nullptr;
    if (!other) throw rtl::Exception(rtl::Format("Unknown function:\"%s\"", {name}));
    krSqlReleaseRoutine(other);
  }
  auto* function = dynamic_cast<TkrSqlCREATEFUNC*>(node.get());
  if (!function || !function->ReturnsCursor())
    throw EkrSqlPSMException(krNoCode, "Only functions returning cursors may be called this way");
  function->CheckCalledFrom(Parent());
  function->SetDatabase(proxy);
  // Moving the owner does not move the node, so the function pointer taken above is still valid
  // for the return.
  function_ = std::move(node);
  return *function;
}

int32_t TkrSqlExecStatement::ExecuteFunctionCall(TkrSqlContext& context, uint8_t& liveResult,
                                                 TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                                 int32_t& rowsAffected) {
  TkrSqlCREATEFUNC& function = LoadFunction();
  const int count = function.ParamCount();
  CheckArgumentCount(count, arguments_.size(), name_.PositionText());
  std::vector<const TkrSqlParmDef*> parameters;
  for (int i = 0; i < count; ++i) parameters.push_back(&function.GetParmDef(i));
  TkrSqlArgValues values;
  // No variable names are requested, because this form has no values to write back.
  krSqlRoutineArguments(context, ArgumentExpressions(), parameters, name_.PositionText(), values,
                        nullptr);
  return function.RunForCursor(context, values, liveResult, cursor, rowsRead, rowsAffected);
}

// Runs the call once and keeps the cursor as a table owned by this node. Later calls get the same
// table without running the routine again, until FreeResultTable clears it.
TkrSqlTableProxy* TkrSqlExecStatement::OpenResult(TkrSqlContext& context) {
  if (resultTable_) return resultTable_;
  uint8_t live = 0;
  TkrAbstractCursor* cursor = nullptr;
  int32_t rowsRead = 0, rowsAffected = 0;
  const int32_t code = Execute(context, live, cursor, rowsRead, rowsAffected);
  // The cursor has no owner yet at this point, so each failing path must free it before raising.
  if (code != 0) {
    if (cursor) cursor->Free();
    throw EkrSqlDatabaseProxyException(code, krStandardTextPlaceholder);
  }
  // A routine may finish with code 0 and still give no cursor, for example a procedure that runs
  // no query. Such a call cannot serve as a table.
  if (!cursor) throw rtl::Exception("Invalid function call");
  auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
  if (!server) {
    cursor->Free();
    rtl::AssertFailed("krsqlStoredProcedures", "a server cursor", __LINE__);
  }
  resultTable_ = TkrSqlTableProxy::Create(this, "", name_.Get(), server, Database());
  return resultTable_;
}

// ---- Unit ----------------------------------------------------------------------------------

void krsqlStoredProcedures_Initialize() {
  krSqlRegisterPSMClass(TkrSqlCREATEPROC::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlDROPROUTINE::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlExecStatement::StaticClassInfo());
  gkrSqlProcedureClass = TkrSqlCREATEPROC::StaticClassInfo();
}

// Undoes Initialize in reverse order, clearing the global class pointer before the class it refers
// to is unregistered.
void krsqlStoredProcedures_Finalize() {
  gkrSqlProcedureClass = nullptr;
  krSqlUnregisterPSMClass(TkrSqlExecStatement::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlDROPROUTINE::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlCREATEPROC::StaticClassInfo());
}

}  // namespace kr
