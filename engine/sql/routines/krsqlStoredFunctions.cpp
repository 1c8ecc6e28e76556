/*
 * Runs and stores functions created by CREATE FUNCTION. A call comes in as a value (Evaluate), as
 * a table in FROM (OpenAsTable) or for its raw cursor (RunForCursor), and each builds a TCall with
 * its own context for parameters, variables and result. The function has one statement block,
 * return expression or query; blocks and queries are prepared at the first call and stay so until
 * Unprepare. Cursors handed out as values sit in a process-wide table until the function is
 * destroyed, while a FROM result is a table proxy the function holds. Executing the statement
 * itself only checks and stores the definition.
 */
#include "engine/sql/routines/krsqlStoredFunctions.h"

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/foundation/krllComponents.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlTableExp.h"
#include "engine/sql/query/krsqlTableRef.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kEncapsulatedCursor = "$$ENCAPSULATED$$CURSOR";
// The text and a handle of 8 hexadecimal digits.
constexpr int32_t kEncapsulatedCursorLength = static_cast<int32_t>(kEncapsulatedCursor.size()) + 8;

// The cursors scalar calls of table functions handed out, by handle. A handle is never used
// twice in the process, so a stale one finds nothing instead of another cursor.
struct TEncapsulatedCursors {
  // Guards both the map and the counter, since calls on different threads share this one table.
  std::mutex lock;
  // Holds plain pointers: the function that registered a cursor also frees it, in
  // FreeEncapsulated.
  std::unordered_map<uint32_t, TkrAbstractCursor*> cursors;
  uint32_t last = 0;
};

// A local static is built on first use, and the language makes that safe when several threads
// arrive together.
TEncapsulatedCursors& Encapsulated() {
  static TEncapsulatedCursors table;
  return table;
}

// Zero is skipped, so it can stand for no handle, and so is a handle still in the map. If the
// counter steps from 4294967295 to 0, the loop runs again and tries 1.
uint32_t Encapsulate(TkrAbstractCursor* cursor) {
  TEncapsulatedCursors& table = Encapsulated();
  std::lock_guard guard(table.lock);
  do {
    ++table.last;
  } while (table.last == 0 || table.cursors.count(table.last));
  table.cursors.emplace(table.last, cursor);
  return table.last;
}

// The RETURN statements of a body, and how many of them return a table expression.
struct TReturns {
  int count = 0;
  int tables = 0;
};

// The callback captures nothing so that it converts to a plain function pointer, which is why the
// totals travel through userData. Each RETURN adds to count, and one that carries a query adds to
// tables as well.
TReturns ReturnsOf(TkrSqlNode& body) {
  TReturns returns;
  body.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        auto* r = dynamic_cast<TkrSqlRETURN*>(node);
        if (!r) return;
        auto& found = *static_cast<TReturns*>(userData);
        ++found.count;
        if (r->Query()) ++found.tables;
      },
      &returns, nullptr, false);
  return returns;
}

// The select class is reached through a global that may be null; then only table expressions count
// as queries.
bool IsQueryStatement(TkrSqlNode& node) {
  return node.Is<TkrSqlTableExp>() || (gkrSqlSelectClass && node.InheritsFrom(gkrSqlSelectClass));
}

// Takes over the cursor: one of the wrong class is freed before the assertion, because the caller
// keeps no other pointer to it. Null passes through as null.
TkrServerBaseCursor* ServerCursor(TkrAbstractCursor* cursor) {
  auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
  if (cursor && !server) {
    cursor->Free();
    rtl::AssertFailed("krsqlStoredFunctions", "a server cursor", __LINE__);
  }
  return server;
}

// Zero means success and leaves the cursor alone. For another code the cursor is freed and the
// caller's pointer cleared before the throw, so a failed run leaks nothing.
void RaiseOnCode(int32_t code, TkrAbstractCursor*& cursor) {
  if (code == 0) return;
  if (cursor) {
    cursor->Free();
    cursor = nullptr;
  }
  throw EkrSqlDatabaseProxyException(code, std::string(krStandardTextPlaceholder));
}

}  // namespace

// Gives null for an unknown handle. The cursor stays owned by the function that produced it, so
// the caller must not free it or use it after that function is gone.
TkrAbstractCursor* krSqlFindEncapsulatedCursor(uint32_t handle) {
  TEncapsulatedCursors& table = Encapsulated();
  std::lock_guard guard(table.lock);
  auto it = table.cursors.find(handle);
  return it == table.cursors.end() ? nullptr : it->second;
}

// ---- One call: its own context with the parameters, the declared variables and the result --

struct TkrSqlCREATEFUNC::TCall {
  TkrSqlContext context;
  // The name list given to the context holds only a raw pointer to this record, so the call object
  // has to own it.
  std::unique_ptr<TkrSqlParmDef> result;

  // The new context takes over the caller's locale and statement time, so a current-date default
  // inside the function agrees with the calling statement. Nothing else of the caller's variables
  // is copied; arguments are the way in.
  TCall(TkrSqlCREATEFUNC& function, TkrSqlContext& caller, const TkrSqlArgValues& args,
        bool withLocales)
      : context(caller.Locale(), caller.StatementTime()) {
    context.SetOptionSource(caller.OptionSource());
    rtl::TStringList names;
    for (const auto& p : function.params_) names.AddObject(p->name, p.get());
    if (function.body_) krSqlCollectDeclarations(*function.body_, names);
    result = std::make_unique<TkrSqlParmDef>(
        kSqlResultVariable, function.ResultType(), function.ResultDecimals(),
        function.ResultUnits(), function.ResultCharacterSet(), function.ResultCodePage(),
        function.ResultCollation(), function.ResultLocaleId(), pmOut, dkNone, nullptr);
    names.AddObject(kSqlResultVariable, result.get());
    context.DeclareVariables(names);
    // Values are set only after DeclareVariables has made the names known. The loop stops at the
    // shorter list, so surplus arguments are ignored and a parameter without one keeps its
    // declared state.
    for (size_t i = 0; i < function.params_.size() && i < args.size(); ++i)
      context.SetValue(function.params_[i]->name, args[i].value,
                       withLocales ? args[i].locale : nullptr);
  }

  // Runs the body in a routine scope with the result parameters given.
  int32_t RunBody(TkrSqlCREATEFUNC& function, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) {
    // Binding comes before the scope is pushed and does real work only on the first call.
    function.Bind(context);
    context.PushScope(std::make_unique<TkrSqlExecScope>(skRoutine));
    // The destructor pops the scope when the body throws as well as when it returns, so the scope
    // stack stays balanced.
    struct TPop {
      TkrSqlContext& context;
      ~TPop() { context.PopScope(); }
    } pop{context};
    return function.body_->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
  }

  // Works like RunBody but pushes no routine scope.
  int32_t RunQuery(TkrSqlCREATEFUNC& function, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                   int32_t& rowsRead, int32_t& rowsAffected) {
    function.Bind(context);
    return function.query_->Execute(context, liveResult, cursor, rowsRead, rowsAffected);
  }

  // Runs the body or the query for its result cursor (null when it left none); a failure
  // code raises.
  TkrAbstractCursor* RunForResult(TkrSqlCREATEFUNC& function) {
    // Needs a body or a query, so callers deal with a return expression first. The live flag and
    // the row counts are dropped; a cursor returned belongs to the caller.
    uint8_t live = 0;
    TkrAbstractCursor* cursor = nullptr;
    int32_t rowsRead = 0, rowsAffected = 0;
    const int32_t code = function.body_ ? RunBody(function, live, cursor, rowsRead, rowsAffected)
                                        : RunQuery(function, live, cursor, rowsRead, rowsAffected);
    RaiseOnCode(code, cursor);
    return cursor;
  }
};

// ---- CREATE FUNCTION -------------------------------------------------------------------

TkrSqlCREATEFUNC::TkrSqlCREATEFUNC(TkrSqlNode* parent) : TkrSqlAbstractFunc(parent) {}

// The table proxy goes first, then the cursors handed out by handle. After this, the handle
// strings that earlier calls returned find nothing.
TkrSqlCREATEFUNC::~TkrSqlCREATEFUNC() {
  FreeResult();
  FreeEncapsulated();
}

// A table function used as a value answers a handle string, so its result becomes a string of 30
// characters: 22 of fixed text and 8 hexadecimal digits. Passing false leaves the result type as
// it was.
void TkrSqlCREATEFUNC::SetReturnsTable(bool v) {
  returnsTable_ = v;
  if (v) SetResultType(krtNullString, 0, kEncapsulatedCursorLength, "", 0, "", 0);
}

void TkrSqlCREATEFUNC::SetBody(rtl::Owned<TkrSqlStatementBlock> body) {
  body_ = std::move(body);
}

void TkrSqlCREATEFUNC::SetReturnExpression(rtl::Owned<TkrSqlCondExp> expression) {
  returnExpression_ = std::move(expression);
}

void TkrSqlCREATEFUNC::SetQuery(rtl::Owned<TkrSqlRootNode> query) {
  query_ = std::move(query);
}

// Copies the fields into a new record and lets the given one go. The record's own default and mode
// are not passed on, so the parameter ends up as IN without a default; a duplicate name raises in
// the base method.
void TkrSqlCREATEFUNC::AddParameter(std::unique_ptr<TkrSqlParmDef> p) {
  TkrSqlAbstractFunc::AddParameter(p->name, p->dataType, p->decimals, p->units, p->characterSetName,
                                   p->codePage, p->collationName, p->localeId, dkNone, nullptr);
}

// In a block every RETURN has to carry a table: with two RETURNs of which one does, the answer is
// false. A block without any RETURN gives false too.
bool TkrSqlCREATEFUNC::ReturnsCursor() const {
  if (!body_) return query_ != nullptr;
  const TReturns returns = ReturnsOf(*body_);
  return returns.count > 0 && returns.tables == returns.count;
}

// The flag is set last, so if Prepare throws, the next call prepares again. The return expression
// is not prepared here.
void TkrSqlCREATEFUNC::Bind(TkrSqlContext& context) {
  if (bound_) return;
  if (body_) body_->Prepare(1, context);
  if (query_) query_->Prepare(1, context);
  bound_ = true;
}

// Access levels are compared as numbers from daNoSql up to daModifiesSqlData, so a function that
// modifies data cannot be called from a scope with a lower level.
void TkrSqlCREATEFUNC::CheckCalledFrom(TkrSqlNode* caller) {
  if (characteristics_.DataAccess > krSqlCallingDataAccess(caller))
    throw rtl::Exception(
        "You only call procedures and functions with SQL Data access lower or equal to that of "
        "the calling scope");
}

// An external function is recorded simply as one without block, expression or query. It can be
// defined and loaded, and is refused only when called.
void TkrSqlCREATEFUNC::RequireRunnable() const {
  if (!body_ && !returnExpression_ && !query_)
    throw EkrSqlPSMException(
        krNoCode, rtl::Format("The function %s has an external body, and external routines "
                              "cannot be called",
                              {GetName()}));
}

// The member is cleared and the notification removed before the proxy is freed, so freeing it
// cannot call back into this function.
void TkrSqlCREATEFUNC::FreeResult() {
  TkrSqlTableProxy* result = std::exchange(resultProxy_, nullptr);
  if (!result) return;
  result->RemoveNotifications({this, &TkrSqlCREATEFUNC::NotifyResultGone});
  result->Free();
}

// Runs when the proxy goes away by another route, so that FreeResult does not free it a second
// time. The comparison ignores a proxy that is no longer the current one.
void TkrSqlCREATEFUNC::NotifyResultGone(void* object, TkrSqlTableProxy* proxy) {
  auto* function = static_cast<TkrSqlCREATEFUNC*>(object);
  if (function->resultProxy_ == proxy) function->resultProxy_ = nullptr;
}

// Cursors are taken out of the table under the lock but freed after it is released. The mutex is
// not recursive, so a cursor whose destruction led back to this table would otherwise deadlock.
void TkrSqlCREATEFUNC::FreeEncapsulated() {
  std::vector<TkrAbstractCursor*> cursors;
  {
    TEncapsulatedCursors& table = Encapsulated();
    std::lock_guard guard(table.lock);
    for (uint32_t handle : encapsulated_) {
      auto it = table.cursors.find(handle);
      if (it == table.cursors.end()) continue;
      cursors.push_back(it->second);
      table.cursors.erase(it);
    }
  }
  encapsulated_.clear();
  for (TkrAbstractCursor* cursor : cursors) cursor->Free();
}

void TkrSqlCREATEFUNC::Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef* caller,
                                TkrSqlContext& context, rtl::Variant& result) {
  // Lives until the method returns, so it also spans the nested calls the body makes.
  TkrSqlRoutineCallDepth depth;
  CheckCalledFrom(caller);
  RequireRunnable();
  // A function without a database takes that of the query the call site belongs to. One already
  // set is kept.
  if (!Database() && caller && caller->Owner()) SetDatabase(caller->Owner()->Database());
  // Parameters of sized types take only the values of their range, as in CALL.
  for (size_t i = 0; i < params_.size() && i < args.size(); ++i)
    if (!krSqlArgumentFits(params_[i]->dataType, args[i].dataType, args[i].value))
      throw rtl::Exception(
          rtl::Format("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                      {caller ? caller->PositionText() : std::string(),
                       caller && int(i) < caller->ArgumentCount()
                           ? rtl::Trim(rtl::WideToAnsi(caller->GetArgument(int(i))->GetSqlText()))
                           : std::string()}));
  // With this setting a single null argument makes the result Null and the body never runs. The
  // type check above comes first, so an ill-fitting argument raises even when another one is null.
  if (characteristics_.NullCall == 1)
    for (const TkrSqlArgValue& a : args)
      if (a.value.IsNull()) {
        result = rtl::Null();
        return;
      }
  TCall call(*this, context, args, true);
  // A return expression is computed directly in the call's context, with no cursor and no use of
  // the result variable.
  if (returnExpression_) {
    returnExpression_->Evaluate(call.context, result);
    return;
  }
  TkrAbstractCursor* cursor = call.RunForResult(*this);
  if (cursor) {
    // A table function called for a value hands out its cursor by handle; the cursor lives
    // as long as this call site's function.
    const uint32_t handle = Encapsulate(cursor);
    encapsulated_.push_back(handle);
    // Handle 26 gives the fixed text followed by 0000001A. The fixed width keeps the string within
    // the length SetReturnsTable declared.
    result = rtl::Variant(std::string(kEncapsulatedCursor) + rtl::IntToHex(handle, 8));
    return;
  }
  // Without a cursor the answer is whatever the body left in the result variable.
  call.context.GetValue(kSqlResultVariable, result);
}

// The function keeps the proxy it returns, and the next call frees it first, so one function has
// at most one open table result. The caller must not use a proxy after opening the function again.
TkrSqlTableProxy* TkrSqlCREATEFUNC::OpenAsTable(TkrSqlContext& context, const TkrSqlArgValues& args,
                                                TkrSqlNode* caller) {
  TkrSqlRoutineCallDepth depth;
  FreeResult();
  CheckCalledFrom(caller);
  RequireRunnable();
  // An expression yields a value and never a cursor, so it is turned away before a context is
  // built.
  if (returnExpression_) throw rtl::Exception("Invalid function call");
  TCall call(*this, context, args, false);
  TkrAbstractCursor* cursor = call.RunForResult(*this);
  // A body that returned a value and no table.
  if (!cursor) throw rtl::Exception("Invalid function call");
  resultProxy_ = TkrSqlTableProxy::Create(this, "", GetName(), ServerCursor(cursor), Database());
  // Registered so that resultProxy_ is cleared if the proxy is freed elsewhere.
  resultProxy_->AddNotification({this, &TkrSqlCREATEFUNC::NotifyResultGone});
  return resultProxy_;
}

// Hands the status code back instead of raising it, and a cursor left by the run goes to the
// caller.
int32_t TkrSqlCREATEFUNC::RunForCursor(TkrSqlContext& context, const TkrSqlArgValues& args,
                                       uint8_t& liveResult, TkrAbstractCursor*& cursor,
                                       int32_t& rowsRead, int32_t& rowsAffected) {
  TkrSqlRoutineCallDepth depth;
  cursor = nullptr;
  RequireRunnable();
  if (characteristics_.NullCall == 1)
    for (const TkrSqlArgValue& a : args)
      if (a.value.IsNull()) {
        // A skipped call reports success with no cursor and no live result; the row counts are
        // left as they came in.
        liveResult = 0;
        return 0;
      }
  TCall call(*this, context, args, true);
  return body_ ? call.RunBody(*this, liveResult, cursor, rowsRead, rowsAffected)
               : call.RunQuery(*this, liveResult, cursor, rowsRead, rowsAffected);
}

// Compares the declared kind of result with what the RETURNs deliver. A function declared to
// return a table, with two RETURNs of which only one carries a query, raises because 1 differs
// from 2.
void TkrSqlCREATEFUNC::CheckBody() const {
  const std::string name = GetName();
  if (!body_) {
    // EXTERNAL: nothing to check here; a call is refused.
    if (!returnExpression_ && !query_) return;
    if (returnsTable_ != (query_ != nullptr))
      throw EkrSqlPSMException(
          krNoCode,
          rtl::Format("Semantic error on function \"%s\" : Type mismatch between RETURNS and "
                      "RETURN statement",
                      {name}));
    return;
  }
  const TReturns returns = ReturnsOf(*body_);
  if (returns.count == 0)
    throw EkrSqlPSMException(
        krNoCode, rtl::Format("Semantic error: Function \"%s\" must return a value", {name}));
  if (returnsTable_ != (returns.tables == returns.count))
    throw EkrSqlPSMException(krNoCode, rtl::Format("Semantic error on function \"%s\" : Type "
                                                   "mismatch between RETURNS and RETURN statement",
                                                   {name}));
  for (int i = 0; i < body_->StatementCount(); ++i) {
    TkrSqlRootNode* statement = body_->Statement(i);
    if (!IsQueryStatement(*statement)) continue;
    auto* expression = dynamic_cast<TkrSqlTableExp*>(statement);
    // SELECT INTO is let through because it puts its row into variables and leaves no result set
    // behind.
    if (expression && expression->IsSelectInto()) continue;
    throw EkrSqlPSMException(
        krNoCode,
        rtl::Format("Semantic error on function \"%s\" : Stand-alone table expressions cannot "
                    "appear in functions",
                    {name}));
  }
}

// Stores the definition; the body does not run here. The dictionary lock is held from the name
// check to StoreRoutine, so two sessions cannot both find the same name free. CheckBody comes
// before storing, so an invalid function never reaches the dictionary.
int32_t TkrSqlCREATEFUNC::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*& cursor, int32_t&,
                                  int32_t&) {
  cursor = nullptr;
  krSqlCheckRoutineDataAccess(*this, characteristics_);
  TkrSqlDatabaseProxy* proxy = krSqlRoutineDatabase(Database(), DatabaseName());
  TkrSqlPSMDictionary& dictionary = krSqlRoutineDictionary(proxy);
  TkrSqlPSMLockGuard lock(dictionary);
  const std::string name = GetName();
  krSqlCheckRoutineNameFree(dictionary, name);
  CheckBody();
  TkrStoredProcsResolver* resolver = dictionary.StoredProcsResolver();
  if (!resolver) RaiseStatementError("stored routines need a database");
  resolver->StoreRoutine(proxy, rtl::AnsiToWide(name), *this, sourceText_, GetDescription());
  return 0;
}

bool TkrSqlCREATEFUNC::Simplify() {
  if (body_) return body_->Simplify();
  if (query_) return query_->Simplify();
  return false;
}

// The first form present answers alone, which is enough because a function has only one of the
// three.
bool TkrSqlCREATEFUNC::ReferencesTable(const std::string& tableName) {
  if (body_) return body_->ReferencesTable(tableName);
  if (query_) return query_->ReferencesTable(tableName);
  if (returnExpression_) return returnExpression_->ReferencesTable(tableName);
  return false;
}

// The open result goes first, since its cursor came from the block or query about to be
// unprepared. Clearing bound_ makes the next call prepare again. Cursors handed out by handle stay
// until the function is destroyed.
void TkrSqlCREATEFUNC::Unprepare() {
  FreeResult();
  if (body_) body_->Unprepare();
  if (query_) query_->Unprepare();
  if (returnExpression_) returnExpression_->Unbind();
  bound_ = false;
}

// Copies the definition but no call state: open results and handles stay with the object that made
// them. The cloned parts get this node as their parent, and bound_ is cleared because the clones
// have not been prepared here.
void TkrSqlCREATEFUNC::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCREATEFUNC>(source);
  name_.Set(s.GetName());
  database_.Set(s.database_.Get());
  // Taken as plain text, so the copy does not depend on the token the source may still point to.
  SetDescription(s.GetDescription());
  resultType_ = s.resultType_;
  resultDecimals_ = s.resultDecimals_;
  resultUnits_ = s.resultUnits_;
  resultCharacterSet_ = s.resultCharacterSet_;
  resultCodePage_ = s.resultCodePage_;
  resultCollation_ = s.resultCollation_;
  resultLocaleId_ = s.resultLocaleId_;
  returnsTable_ = s.returnsTable_;
  characteristics_ = s.characteristics_;
  sourceText_ = s.sourceText_;
  storedEngineVersion_ = s.storedEngineVersion_;
  params_.clear();
  for (const auto& p : s.params_) params_.push_back(p->Clone());
  body_ = krSqlCloneOf(s.body_, this);
  returnExpression_ = krSqlCloneOf(s.returnExpression_, this);
  query_ = krSqlCloneOf(s.query_, this);
  bound_ = false;
}

// Parameter counts are compared before the loop, which then indexes both lists together. Result
// type, characteristics and source text take no part.
bool TkrSqlCREATEFUNC::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlCREATEFUNC*>(&other);
  if (!o || !rtl::SameText(GetName(), o->GetName()) ||
      !rtl::SameText(database_.Get(), o->database_.Get()) || returnsTable_ != o->returnsTable_ ||
      !krSqlNodesEqual(returnExpression_.get(), o->returnExpression_.get()) ||
      !krSqlNodesEqual(query_.get(), o->query_.get()) ||
      !krSqlNodesEqual(body_.get(), o->body_.get()) || params_.size() != o->params_.size())
    return false;
  for (size_t i = 0; i < params_.size(); ++i)
    if (!params_[i]->SameAs(*o->params_[i])) return false;
  return true;
}

std::u16string TkrSqlCREATEFUNC::DoGetSqlText() const {
  return u"TkrSqlCREATEFUNC.ToString - not impl";
}

void TkrSqlCREATEFUNC::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  // The function itself is visited before its parts.
  callback(userData, this, data);
  if (body_) body_->ForEachNode(callback, userData, data, includeSubqueries);
  if (returnExpression_)
    returnExpression_->ForEachNode(callback, userData, data, includeSubqueries);
  if (query_) query_->ForEachNode(callback, userData, data, includeSubqueries);
}

// The order of the writes is the storage format: LoadFromPSM reads the same fields in the same
// order, so a change here needs the matching change there. The three optional nodes have fixed
// places, so the position tells which form the function has.
void TkrSqlCREATEFUNC::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlAbstractFunc::SaveToPSM(writer);
  writer.WriteInteger(krEngineVersion);
  writer.WriteString(GetName());
  writer.WriteWideString(GetDescription());
  writer.WriteInteger(static_cast<int32_t>(params_.size()));
  for (const auto& p : params_) krSqlSaveRoutineParameter(writer, *p, false);
  writer.WriteInteger(resultType_);
  writer.WriteInteger(resultUnits_);
  writer.WriteInteger(resultDecimals_);
  writer.WriteOptionalNode(body_.get());
  writer.WriteOptionalNode(returnExpression_.get());
  writer.WriteOptionalNode(query_.get());
  writer.WriteWideString(sourceText_);
  writer.WriteInteger(characteristics_.NullCall);
  writer.WriteInteger(characteristics_.DataAccess);
  writer.WriteBoolean(characteristics_.Deterministic != 0);
}

void TkrSqlCREATEFUNC::LoadFromPSM(TkrSqlPSMReader& reader) {
  TkrSqlAbstractFunc::LoadFromPSM(reader);
  storedEngineVersion_ = reader.ReadInteger();
  name_.Set(reader.ReadString());
  SetDescription(reader.ReadWideString());
  params_.clear();
  // A parameter takes at least three string lengths and five integers.
  const int32_t count = reader.ReadCount(4 * 8);
  for (int32_t i = 0; i < count; ++i) params_.push_back(krSqlLoadRoutineParameter(reader, false));
  resultType_ = static_cast<TkrFieldType>(reader.ReadInteger());
  resultUnits_ = reader.ReadInteger();
  resultDecimals_ = reader.ReadInteger();
  body_ = krSqlReadNodeAs<TkrSqlStatementBlock>(reader, this, true);
  returnExpression_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  query_ = krSqlReadNodeAs<TkrSqlRootNode>(reader, this, true);
  // None at all is valid and means an external body; two or more can only come from damaged data.
  if ((body_ ? 1 : 0) + (returnExpression_ ? 1 : 0) + (query_ ? 1 : 0) > 1)
    reader.RaiseDamaged("a function with more than one body");
  sourceText_ = reader.ReadWideString();
  characteristics_.NullCall = static_cast<uint8_t>(reader.ReadInteger());
  // The range is checked on the full integer before narrowing to a byte; otherwise 257 would turn
  // into 1 and hide the damage.
  const int32_t access = reader.ReadInteger();
  if (access < daNoSql || access > daModifiesSqlData) reader.RaiseDamaged("an unknown data access");
  characteristics_.DataAccess = static_cast<uint8_t>(access);
  characteristics_.Deterministic = reader.ReadBoolean() ? 1 : 0;
  // RETURNS TABLE is not stored: a function defined by a query, or whose every RETURN
  // returns a table, returns one.
  returnsTable_ = ReturnsCursor();
  // The nodes just read have not been prepared, so the first call has to do it.
  bound_ = false;
}

// ---- TABLE(f(...)) in FROM -------------------------------------------------------------

TkrSqlTableProxy* krSqlOpenTableFunction(TkrSqlTableRef& ref, TkrSqlContext& context) {
  // The first opening looks the function up and leaves it in the table reference; later openings
  // reuse that instance and skip the search.
  auto* function = dynamic_cast<TkrSqlCREATEFUNC*>(ref.Function());
  if (!function) {
    const std::string name = ref.GetFunctionName();
    TkrSqlNode* found = gkrSqlFindRoutine ? gkrSqlFindRoutine(&ref, name) : nullptr;
    if (!found) throw rtl::Exception(rtl::Format("Function \"%s\" not found", {name}));
    if (!found->Is<TkrSqlCREATEFUNC>()) {
      // Nobody else holds the node yet, so it has to be given back before the throw.
      krSqlReleaseRoutine(found);
      throw EkrSqlPSMException(krNoCode, "Only functions returning cursors may be called this way");
    }
    function = static_cast<TkrSqlCREATEFUNC*>(found);
    // The reference takes the node before the checks below can raise, so it has an owner from here
    // on.
    ref.SetFunction(TkrSqlNodePtr(found));
    function->SetDatabase(ref.Owner() ? ref.Owner()->Database() : nullptr);
  }
  // Has to pass before the loop, which uses the parameter count to index the reference's
  // arguments. Two parameters called with three arguments raise here.
  if (function->ParamCount() != ref.ArgumentCount())
    throw rtl::Exception(rtl::Format("Incorrect number of arguments between declaration and use:%s",
                                     {ref.GetFunctionName() + ref.FunctionNamePositionText()}));
  TkrSqlArgExpressions arguments;
  std::vector<const TkrSqlParmDef*> parameters;
  for (int i = 0; i < function->ParamCount(); ++i) {
    arguments.push_back(ref.GetArgument(i));
    parameters.push_back(&function->GetParmDef(i));
  }
  TkrSqlArgValues values;
  // Works on parallel lists: arguments[i] belongs to parameters[i]. The parameter pointers are
  // borrowed from the function.
  krSqlRoutineArguments(context, arguments, parameters, ref.FunctionNamePositionText(), values,
                        nullptr);
  return function->OpenAsTable(context, values, &ref);
}

// ---- Unit ------------------------------------------------------------------------------

void krsqlStoredFunctions_Initialize() {
  // Registers the class for reading stored definitions back, then installs the hook through which
  // a table function in FROM is opened.
  krSqlRegisterPSMClass(TkrSqlCREATEFUNC::StaticClassInfo());
  gkrSqlOpenTableFunction = &krSqlOpenTableFunction;
}

void krsqlStoredFunctions_Finalize() {
  // Undoes the setup in reverse order. The hook is cleared only if it still points here, so one
  // installed by other code survives.
  if (gkrSqlOpenTableFunction == &krSqlOpenTableFunction) gkrSqlOpenTableFunction = nullptr;
  krSqlUnregisterPSMClass(TkrSqlCREATEFUNC::StaticClassInfo());
}

}  // namespace kr
