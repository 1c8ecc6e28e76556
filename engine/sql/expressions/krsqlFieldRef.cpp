/*
 * Turns a written name, with or without arguments, into what it stands for at run time: a routine
 * call, a local variable, a column of the query's tables or a column supplied by the context's
 * callback. ResolveReference makes that choice and records it in kind_, with the type, units,
 * decimals and locale. Reading a value, type or locale first calls EnsureResolved and then goes by
 * kind_. Unbind drops the choice, so that the next use resolves the name again. The other methods
 * answer questions about the name, compare, copy, print and store it, and the two functions at the
 * end tell whether a node tree reads a given table.
 */
#include "engine/sql/expressions/krsqlFieldRef.h"

#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "engine/sql/query/krsqlSelection.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// While this is null no routine is looked up, and a plain name can only become a variable or a
// column.
TkrSqlFindRoutineFn gkrSqlFindRoutine = nullptr;

namespace {

constexpr std::string_view kUnit = "krsqlFieldRef";

[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

// Leading blanks are skipped, so a name with blanks before its opening quote counts as quoted; an
// empty or blank text does not.
bool StartsWithQuote(std::string_view text) {
  const std::string trimmed = rtl::Trim(text);
  return !trimmed.empty() && trimmed[0] == '"';
}

// The numeric group of CheckAssignable. krtAutoInc belongs to it wherever it stands in the
// enumeration.
bool IsAssignNumericType(TkrFieldType t) {
  return (t >= krtByte && t <= krtCurrency && t != krtAutoInc) || t == krtAutoInc || t == krtBCD ||
         t == krtFmtBCD;
}

bool IsDateTimeType(TkrFieldType t) {
  return t == krtDate || t == krtTime || t == krtDateTime;
}

// The arguments of a routine call are typed with a bare NULL literal allowed.
class TArgumentTyping {
 public:
  // The old flag is kept and put back by the destructor, so nested routine calls and exceptions
  // leave the context's setting as it was found.
  explicit TArgumentTyping(TkrSqlContext& context)
      : context_(context), saved_(context.argumentTyping) {
    context_.argumentTyping = true;
  }
  ~TArgumentTyping() { context_.argumentTyping = saved_; }
  TArgumentTyping(const TArgumentTyping&) = delete;
  TArgumentTyping& operator=(const TArgumentTyping&) = delete;

 private:
  TkrSqlContext& context_;
  bool saved_;
};

}  // namespace

TkrSqlFieldRef::TkrSqlFieldRef(TkrSqlNode* parent) : TkrSqlNode(parent) {}

// The routine has to be given back by hand. The arguments free themselves, and the field and
// variable pointers are borrowed.
TkrSqlFieldRef::~TkrSqlFieldRef() {
  ReleaseRoutine();
}

// A quoted name is trimmed and loses its quotes, with the fact kept in tableQuoted_; an unquoted
// one is stored exactly as given, blanks included.
void TkrSqlFieldRef::SetTableName(std::string_view v) {
  tableQuoted_ = StartsWithQuote(v);
  table_.Set(tableQuoted_ ? krSqlStripQuotes(rtl::Trim(v)) : std::string(v));
}

void TkrSqlFieldRef::SetFieldName(std::string_view v) {
  quoted_ = StartsWithQuote(v);
  name_.Set(quoted_ ? krSqlStripQuotes(rtl::Trim(v)) : std::string(v));
}

// A name that still has its token is judged by the token's text; the flag counts only for names
// set from a string or copied by Assign.
bool TkrSqlFieldRef::IsQuoted() const {
  if (name_.Token()) return StartsWithQuote(TokenAsAnsiString(name_.Token()));
  return quoted_;
}

bool TkrSqlFieldRef::IsTableQuoted() const {
  if (table_.Token()) return StartsWithQuote(TokenAsAnsiString(table_.Token()));
  return tableQuoted_;
}

namespace {

// A name written in quotes keeps them: without, a column named like a routine would call the
// routine when the text is parsed again.
std::string QuotedIfNeeded(std::string name, bool quoted) {
  return krSqlQuotedName(name, quoted);
}

}  // namespace

// With table T and field X this gives T.X, or X when the table is not wanted or is empty. A
// wildcard or an empty field name after a table gives T.*.
std::string TkrSqlFieldRef::GetQualifiedName(bool includeTable, bool quoteIfNeeded) const {
  std::string name = FieldName();
  if (quoteIfNeeded) name = QuotedIfNeeded(std::move(name), IsQuoted());
  std::string table = TableName();
  if (quoteIfNeeded) table = QuotedIfNeeded(std::move(table), IsTableQuoted());
  if (!includeTable || table.empty()) return name;
  if (wildcard_ || name.empty()) return table + ".*";
  return table + "." + name;
}

// Column lookup and the tests for an enclosing aggregate or selection list climb the parent chain,
// so an argument made under another node would be resolved in the wrong place.
void TkrSqlFieldRef::AddArgument(rtl::Owned<TkrSqlSimpleExpression> argument) {
  if (argument->Parent() != this) AssertionFailure("an argument made under another node", __LINE__);
  arguments_.push_back(std::move(argument));
}

TkrSqlSimpleExpression* TkrSqlFieldRef::GetArgument(int i) const {
  if (i < 0 || i >= ArgumentCount()) AssertionFailure("no such argument", __LINE__);
  return arguments_[static_cast<size_t>(i)].get();
}

// The value buffer goes with the arguments, since its entries match them by index.
void TkrSqlFieldRef::ClearArguments() {
  arguments_.clear();
  argumentValues_.clear();
}

// The member is cleared before the routine is given back, so it does not point at a released node
// meanwhile.
void TkrSqlFieldRef::ReleaseRoutine() {
  TkrSqlNode* node = routine_;
  routine_ = nullptr;
  krSqlReleaseRoutine(node);
}

// Starts from the routine's own result units and binds the arguments, for routines whose size
// depends on them. The pointers passed are borrowed from arguments_. A routine must be bound to
// this node.
int32_t TkrSqlFieldRef::BoundRoutineUnits(TkrSqlContext& context) {
  TArgumentTyping typing(context);
  int32_t units = routine_->ResultUnits();
  TkrSqlArgExpressions args;
  args.reserve(arguments_.size());
  for (const auto& a : arguments_) args.push_back(a.get());
  routine_->BindArguments(args, context, units);
  return units;
}

// ---- Resolution --------------------------------------------------------------------------

void TkrSqlFieldRef::ResolveReference(TkrSqlContext& context, bool raiseIfUnknown) {
  // A reference already resolved stays as it is until Unbind. For a new one the precedence is: a
  // variable displaces a routine of the same name, and a column, from the query's tables or from
  // the context's callback, displaces a variable. With both a variable and a column x in reach, x
  // reads the column.
  if (kind_ != TkrSqlRefKind::Unresolved) return;
  const std::string name = FieldName();
  const std::string position = PositionText();
  const std::string table = rtl::Trim(TableName());
  outerReference_ = 0;
  valueIndex_ = -1;
  variable_ = nullptr;
  variableDef_ = nullptr;
  ReleaseRoutine();

  // A routine, unless the name is qualified, quoted or a column by construction.
  TkrSqlNode* found = nullptr;
  if (table.empty() && !IsQuoted() && !columnOnly_ && gkrSqlFindRoutine)
    found = gkrSqlFindRoutine(this, name);
  // A local variable of the name takes the routine's place before the routine's checks: a
  // variable named like a routine of another argument count stays readable.
  if (found && context.IndexOfVariable(name) >= 0) krSqlReleaseRoutine(found);
  if (found) {
    // The lookup may also answer a node that is no function. It is then held by the local pointer
    // alone, so it must be released here before the throw.
    routine_ = dynamic_cast<TkrSqlAbstractFunc*>(found);
    if (!routine_) {
      krSqlReleaseRoutine(found);
      throw rtl::Exception("Stored procedures can not be called this way");
    }
    // A selection list computes values: a routine that writes or that answers a table has no
    // place there.
    if (IsInSelectionList()) {
      const char* refused = nullptr;
      if (routine_->ModifiesSqlData())
        refused = "Functions that modify data may not be called in this context:%s";
      else if (routine_->ReturnsTable())
        refused = "Functions that return a table as result may not be called in this context:%s";
      if (refused) {
        // Each refusal releases the routine first and leaves kind_ at Unresolved, so a later
        // attempt starts from a clean state.
        ReleaseRoutine();
        throw rtl::Exception(rtl::Format(refused, {name + position}));
      }
    }
    locale_ = routine_->ResultLocale();
    // The count is checked before the type is worked out, because both binding the arguments and
    // following an argument's type below use them.
    if (routine_->ParamCount() != ArgumentCount()) {
      ReleaseRoutine();
      throw rtl::Exception(rtl::Format(
          "Incorrect number of arguments between declaration and use:%s", {name + position}));
    }
    switch (routine_->ResultTypeSource()) {
      case rtsDeclared:
        dataType_ = routine_->ResultType();
        units_ = BoundRoutineUnits(context);
        decimals_ = routine_->ResultDecimals();
        break;
      case rtsFirstArgument:
      case rtsSecondArgument: {
        // The enumerator less one is the argument's index: the first argument gives 0, the second
        // 1. The values of the enumerators must keep to this.
        const int a = routine_->ResultTypeSource() - 1;
        if (a >= ArgumentCount())
          AssertionFailure("the routine's result follows a missing argument", __LINE__);
        TArgumentTyping typing(context);
        // The result takes over the argument's type, units and decimals as they are at this
        // moment; GetUnits does not work them out again for this kind of routine.
        dataType_ = GetArgument(a)->GetDataType(context);
        units_ = GetArgument(a)->GetUnits(context);
        decimals_ = GetArgument(a)->GetDecimals(context);
        break;
      }
      default:
        ReleaseRoutine();
        throw rtl::Exception("not impl");
    }
  } else if (HasArgumentList() && !(table.empty() && context.IndexOfVariable(name) >= 0)) {
    // A call that matches no routine ends here, unless it is unqualified and a variable has its
    // name. That case goes on and is refused by the next argument list check.
    throw rtl::Exception("Unknown function:" + name + position);
  }

  // A local variable of the name takes the place of a routine.
  if (table.empty()) {
    // The context's serial is kept beside the pointer, because the variable found belongs to that
    // context alone.
    variable_ = context.FindVariable(name, variableDef_);
    variableContext_ = context.Serial();
    if (variable_) {
      ReleaseRoutine();
      if (variableDef_) {
        dataType_ = variableDef_->dataType;
        units_ = variableDef_->units;
        decimals_ = variableDef_->decimals;
      }
      locale_ = context.VariableLocale(name);
    }
  }
  if (HasArgumentList() && !routine_)
    throw rtl::Exception("Unexpected argument:" + rtl::WideToAnsi(arguments_[0]->GetSqlText()));

  // A routine still held here has won, and no column is looked up: in this branch a column of the
  // same name has to be qualified or quoted to be reached.
  if (routine_) {
    kind_ = TkrSqlRefKind::Routine;
    return;
  }
  // A column of the query's tables takes the place of a variable.
  const bool wasVariable = variable_ != nullptr;
  // Set ahead of the lookup so that success can return at once; each other way out below sets the
  // kind again.
  kind_ = TkrSqlRefKind::Column;
  try {
    if (GetField(context, false)) return;
  } catch (...) {
    // An error from the column lookup does not spoil a name that is also a variable: the exception
    // is dropped and the variable is read.
    if (wasVariable) {
      kind_ = TkrSqlRefKind::Variable;
      return;
    }
    kind_ = TkrSqlRefKind::Unresolved;
    if (raiseIfUnknown) throw;
    return;
  }
  // The callback gets the bare name without its table and answers -1 for a column it does not
  // know. The locals keep a miss from disturbing the type, units and locale already found for a
  // variable.
  if (TkrSqlResolveColumnFn resolve = context.ResolveColumnFn()) {
    TkrLocaleDescriptor* locale = nullptr;
    TkrFieldType type = krtBoolean;
    int32_t units = 0;
    int32_t decimals = 0;
    const int32_t index = resolve(context.ResolveColumnData(), name, type, units, decimals, locale);
    if (index != -1) {
      valueIndex_ = index;
      dataType_ = type;
      units_ = units;
      decimals_ = decimals;
      locale_ = locale;
      kind_ = TkrSqlRefKind::Supplied;
      return;
    }
  }
  if (wasVariable) {
    kind_ = TkrSqlRefKind::Variable;
    return;
  }
  kind_ = TkrSqlRefKind::Unresolved;
  if (raiseIfUnknown) RaiseUnresolvedIdentifier(table, name, position);
}

// Looks the same name up in the given context and swaps only the pointers; the type, units and
// decimals stand. If the variable is gone, the name is resolved from the start and raises when
// nothing else matches.
void TkrSqlFieldRef::RefindVariable(TkrSqlContext& context) {
  variable_ = context.FindVariable(FieldName(), variableDef_);
  variableContext_ = context.Serial();
  if (!variable_) {
    kind_ = TkrSqlRefKind::Unresolved;
    ResolveReference(context, true);
  }
}

TkrSqlFieldProxy* TkrSqlFieldRef::GetField(TkrSqlContext& context, bool raiseIfUnknown) {
  // The test of routine_ also covers the time during resolution when a routine is held but kind_
  // is not yet set.
  if (kind_ == TkrSqlRefKind::Variable || kind_ == TkrSqlRefKind::Routine || routine_)
    return nullptr;
  // The proxy found is reused for each record until Unbind; it is borrowed, not owned. Without a
  // parent there is nobody to ask, and the answer is null.
  if (field_) return field_;
  TkrSqlNode* parent = Parent();
  if (!parent) return nullptr;
  field_ = parent->ResolveColumn(context, IsInsideAggregate() ? 1 : 0, TableName(), FieldName(),
                                 PositionText(), this, 0, outerReference_, raiseIfUnknown);
  return field_;
}

void TkrSqlFieldRef::GetValue(TkrSqlContext& context, rtl::Variant& value) {
  EnsureResolved(context);
  switch (kind_) {
    case TkrSqlRefKind::Variable:
      // Read through the pointer on each call, so an assignment to the variable between two reads
      // is seen.
      value = *variable_;
      // A fixed-size text is filled with blanks up to its declared units: "ab" in a variable of 5
      // units reads as "ab" and three blanks. A longer text is not cut, and Null stays Null.
      if (variableDef_ && variableDef_->FixedSize() && variableDef_->dataType == krtNullString &&
          !value.IsNull()) {
        std::string text = value.AsString();
        if (static_cast<int32_t>(text.size()) < variableDef_->units)
          text.append(static_cast<size_t>(variableDef_->units) - text.size(), ' ');
        value = rtl::Variant(std::move(text));
      }
      return;
    case TkrSqlRefKind::Supplied:
      // Resolved through another context's callbacks: this one supplies no values.
      if (!context.ColumnValueFn())
        RaiseStatementError("No value is supplied for the column " + GetQualifiedName(true, true));
      context.ColumnValueFn()(context.ColumnValueData(), valueIndex_, value);
      return;
    case TkrSqlRefKind::Routine:
      CallRoutine(context, value);
      return;
    case TkrSqlRefKind::Column:
      // The current record of the column's table; grouped execution reads its group's key.
      if (field_) {
        field_->GetValue(nullptr, value);
        return;
      }
      [[fallthrough]];
    default:
      RaiseNotImplemented(" reading the column " + GetQualifiedName(true, true));
  }
}

// The buffer is a member, so its storage serves again for the next record. All arguments are
// evaluated, left to right, before the routine runs, and the typing flag stays set through the
// call too.
void TkrSqlFieldRef::CallRoutine(TkrSqlContext& context, rtl::Variant& value) {
  argumentValues_.resize(arguments_.size());
  TArgumentTyping typing(context);
  for (size_t i = 0; i < arguments_.size(); ++i) {
    TkrSqlArgValue& a = argumentValues_[i];
    arguments_[i]->GetValue(context, a.value);
    a.dataType = arguments_[i]->GetDataType(context);
    a.locale = arguments_[i]->GetLocale(context);
  }
  routine_->Evaluate(argumentValues_, this, context, value);
}

// Needs the full value, so for a routine reference this calls the routine.
bool TkrSqlFieldRef::IsNull(TkrSqlContext& context) {
  rtl::Variant v;
  GetValue(context, v);
  return v.IsNull();
}

TkrLocaleDescriptor* TkrSqlFieldRef::GetLocale(TkrSqlContext& context) {
  EnsureResolved(context);
  // A column compares by its field's collation, as the table's indices on it do.
  const bool column = kind_ == TkrSqlRefKind::Column && field_;
  // Called for its effect: it refreshes dataType_ from the field, and the switch below depends on
  // that.
  if (column) GetDataType(context);
  switch (dataType_) {
    case krtBlobMemo:
    case krtShortString:
    case krtNullString:
    case krtWideString:
    case krtBlobWideMemo:
      return column ? field_->GetLocale() : locale_;
    default:
      return nullptr;
  }
}

// A name that cannot be resolved, with or without an exception, counts as not deterministic. A
// routine needs both its own promise and that of each argument, while for columns the caller
// decides.
bool TkrSqlFieldRef::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  if (kind_ == TkrSqlRefKind::Unresolved) {
    try {
      ResolveReference(context, false);
    } catch (const std::exception&) {
      return false;
    }
  }
  switch (kind_) {
    case TkrSqlRefKind::Variable:
      return true;
    case TkrSqlRefKind::Supplied:
      return false;
    case TkrSqlRefKind::Column:
      return columnsDeterministic;
    case TkrSqlRefKind::Routine:
      if (!routine_->IsDeterministic()) return false;
      for (const auto& a : arguments_)
        if (!a->IsDeterministic(context, columnsDeterministic)) return false;
      return true;
    default:
      return false;
  }
}

// Passes equal types at once, otherwise only within a group: a date may go to a date-time, a text
// to another text type, but a text to a number raises the mismatch. A type outside the groups
// tested here can be assigned only to itself.
void TkrSqlFieldRef::CheckAssignable(TkrSqlContext& context, TkrFieldType targetType) {
  const TkrFieldType t = GetDataType(context);
  if (t == targetType) return;
  bool ok = false;
  if (krSqlIsStringType(t))
    ok = krSqlIsStringType(targetType);
  else if (IsAssignNumericType(t))
    ok = IsAssignNumericType(targetType);
  else if (IsDateTimeType(t))
    ok = IsDateTimeType(targetType);
  else if (t == krtBlob || t == krtBlobGraphic)
    ok = targetType == krtChar || targetType == krtWideChar || targetType == krtBlob ||
         targetType == krtBlobGraphic || targetType == krtShortString ||
         targetType == krtNullString || targetType == krtWideString;
  // BOOL goes elsewhere only by the session's non-strict assignment, which the sessions bring.
  if (!ok) RaiseTypeMismatch(PositionText());
}

// A routine without arguments answers true, as no argument speaks against it. An unresolved
// reference answers false; nothing is resolved here.
bool TkrSqlFieldRef::IsAggregated(bool strict) {
  if (kind_ != TkrSqlRefKind::Routine) return false;
  for (const auto& a : arguments_)
    if (!a->IsAggregated(strict)) return false;
  return true;
}

// Climbs to the top of the tree without stopping at a query, so a reference in a sub-query inside
// an aggregate counts as well.
bool TkrSqlFieldRef::IsInsideAggregate() const {
  for (const TkrSqlNode* n = Parent(); n; n = n->Parent())
    if (n->Is<TkrSqlAggregate>()) return true;
  return false;
}

// Stops at the nearest root node: a reference in the condition of a sub-query is not in the
// selection list of the query around it.
bool TkrSqlFieldRef::IsInSelectionList() const {
  for (const TkrSqlNode* n = Parent(); n && !n->Is<TkrSqlRootNode>(); n = n->Parent())
    if (n->Is<TkrSqlSelectionList>()) return true;
  return false;
}

// Goes by the kind already decided, so the answer for an unresolved reference is false.
bool TkrSqlFieldRef::ReferencesColumns() const {
  if (kind_ == TkrSqlRefKind::Column) return true;
  if (kind_ != TkrSqlRefKind::Routine) return false;
  for (const auto& a : arguments_)
    if (a->ReferencesColumns()) return true;
  return false;
}

bool TkrSqlFieldRef::GetVariableName(std::string& name) const {
  if (kind_ != TkrSqlRefKind::Variable) return false;
  name = FieldName();
  return true;
}

bool TkrSqlFieldRef::ReferencesTable(const std::string& name) const {
  const std::string table = TableName();
  if (!table.empty() && rtl::SameText(table, name)) return true;
  for (const auto& a : arguments_)
    if (a->ReferencesTable(name)) return true;
  // An unqualified call also matches by its own name: F(x) references "F", as a routine called
  // with arguments may stand under the name asked for.
  return !arguments_.empty() && table.empty() && rtl::SameText(FieldName(), name);
}

// Tries an exact match of qualifier and name first, then the arguments, and last an unqualified
// name against the tables of the owning query.
bool TkrSqlFieldRef::ReferencesColumn(const std::string& table, const std::string& field) const {
  if (rtl::SameText(TableName(), table) && rtl::SameText(FieldName(), field)) return true;
  for (const auto& a : arguments_)
    if (a->ReferencesColumn(table, field)) return true;
  // An unqualified name reads the column of the table when the query it belongs to reads
  // that table (a stored view's "SELECT pk FROM t" reads t.pk).
  if (!TableName().empty() || !rtl::SameText(FieldName(), field) || arguments_.size() > 0)
    return false;
  TkrSqlRootNode* query = Owner();
  // The class pointer may be null, so it is tested before it is used; only an owner of the SELECT
  // class is asked.
  return query && gkrSqlSelectClass && query->InheritsFrom(gkrSqlSelectClass) &&
         query->ReferencesTable(table);
}

// Drops all that resolution found, in the arguments too. It has to run before the tables or the
// context behind the borrowed pointers go away, since field_ is otherwise reused without a check.
void TkrSqlFieldRef::Unbind() {
  for (const auto& a : arguments_) a->Unbind();
  field_ = nullptr;
  variable_ = nullptr;
  variableDef_ = nullptr;
  variableContext_ = 0;
  valueIndex_ = -1;
  ReleaseRoutine();
  kind_ = TkrSqlRefKind::Unresolved;
}

// Goes by the written name in any letter case and needs no resolution. UPPER(a) hands out a, still
// owned by this node; a call with two arguments answers false.
bool TkrSqlFieldRef::GetUpperArgument(TkrSqlSimpleExpression*& argument) const {
  argument = nullptr;
  if (rtl::UpperCase(FieldName()) != "UPPER") return false;
  if (arguments_.empty()) throw rtl::Exception("UPPER expression is empty" + PositionText());
  if (arguments_.size() != 1) return false;
  argument = arguments_[0].get();
  return true;
}

// A column takes its type, units and decimals from the field on each call; the other kinds keep
// what resolution stored.
TkrFieldType TkrSqlFieldRef::GetDataType(TkrSqlContext& context) {
  EnsureResolved(context);
  // A column of the query's tables has the type of its field.
  if (kind_ == TkrSqlRefKind::Column && field_) {
    dataType_ = field_->DataType();
    units_ = field_->GetUnits();
    decimals_ = field_->GetDecimals();
  } else if (kind_ == TkrSqlRefKind::Column) {
    RaiseNotImplemented(" the type of the column " + GetQualifiedName(true, true));
  }
  return dataType_;
}

int32_t TkrSqlFieldRef::GetDecimals(TkrSqlContext& context) {
  // Called first because it resolves the name and refreshes decimals_.
  GetDataType(context);
  return decimals_;
}

int32_t TkrSqlFieldRef::GetUnits(TkrSqlContext& context) {
  GetDataType(context);
  // A routine sized by its arguments is bound again each time its size is asked for.
  if (kind_ == TkrSqlRefKind::Routine && routine_->ResultTypeSource() == rtsDeclared)
    units_ = BoundRoutineUnits(context);
  return units_;
}

// ---- Node operations ---------------------------------------------------------------------

void TkrSqlFieldRef::Assign(const TkrSqlNode& source) {
  const TkrSqlFieldRef& s = AssignSource<TkrSqlFieldRef>(source);
  // Unbinding comes before the copy, so the new name cannot be read through the old field,
  // variable or routine. The source's resolution is not taken over.
  Unbind();
  ClearArguments();
  name_ = s.name_;
  table_ = s.table_;
  database_ = s.database_;
  // The source may know its quoting only from its token, so the answer is copied rather than its
  // flag.
  quoted_ = s.IsQuoted();
  tableQuoted_ = s.IsTableQuoted();
  wildcard_ = s.wildcard_;
  columnOnly_ = s.columnOnly_;
  // Each argument is cloned under this node, which gives it the parent AddArgument insists on.
  for (const auto& a : s.arguments_)
    arguments_.push_back(krSqlOwnedAs<TkrSqlSimpleExpression>(a->Clone(this)));
}

bool TkrSqlFieldRef::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlFieldRef*>(&other);
  if (!o) return false;
  if (rtl::AnsiCompareText(TableName(), o->TableName()) != 0) return false;
  const std::string a = FieldName();
  const std::string b = o->FieldName();
  // Letter case does not count, and a wildcard equals a reference with an empty field name.
  const bool namesEqual =
      rtl::AnsiCompareText(a, b) == 0 || (wildcard_ && b.empty()) || (o->wildcard_ && a.empty());
  // Quoting counts, because an unquoted name may call a routine and a quoted one may not.
  if (!namesEqual || IsQuoted() != o->IsQuoted()) return false;
  if (arguments_.size() != o->arguments_.size()) return false;
  for (size_t i = 0; i < arguments_.size(); ++i)
    if (!arguments_[i]->Equals(o->arguments_[i].get())) return false;
  return true;
}

// The text starts with a blank, as in " F(a, b)", so it can be appended to other text. The
// arguments are trimmed because their own texts may start the same way. A reference without
// arguments prints as a bare name, without parentheses.
std::u16string TkrSqlFieldRef::DoGetSqlText() const {
  if (!arguments_.empty()) {
    // The qualifier of a routine in another schema stays with the call.
    std::string text = " " + GetQualifiedName(true, true) + "(";
    for (size_t i = 0; i < arguments_.size(); ++i) {
      if (i > 0) text += ", ";
      text += rtl::Trim(rtl::WideToAnsi(arguments_[i]->GetSqlText()));
    }
    return rtl::AnsiToWide(text + ")");
  }
  std::string text = " ";
  const std::string database = DatabaseName();
  if (!database.empty()) text += database + ".";
  if (wildcard_) return rtl::AnsiToWide(text + GetQualifiedName(true, true));
  return rtl::AnsiToWide(text + GetQualifiedName(true, true));
}

void TkrSqlFieldRef::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  // The reference itself comes before its arguments, so a callback sees the outer call first.
  callback(userData, this, data);
  for (const auto& a : arguments_) a->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlFieldRef::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // A quoted name is stored with its quotes, so that it is not read back as a routine name.
  const std::string name = FieldName();
  writer.WriteString(IsQuoted() ? "\"" + name + "\"" : name);
  const std::string table = TableName();
  writer.WriteString(IsTableQuoted() ? "\"" + table + "\"" : table);
  // The count goes ahead of the arguments; LoadFromPSM reads name, table, count and arguments in
  // this same order, and both must change together.
  writer.WriteInteger(static_cast<int32_t>(arguments_.size()));
  for (const auto& a : arguments_) writer.WriteNode(*a);
}

void TkrSqlFieldRef::LoadFromPSM(TkrSqlPSMReader& reader) {
  // The setter strips the stored quotes and sets the flag again, so a quoted name comes back
  // quoted.
  SetFieldName(reader.ReadString());
  SetTableName(reader.ReadString());
  const int32_t count = reader.ReadCount();
  ClearArguments();
  for (int32_t i = 0; i < count; ++i) {
    TkrSqlNodePtr node = reader.ReadNode(this);
    // The class is checked before the node is taken as an expression, because the stream may hold
    // any registered class here.
    if (!node->Is<TkrSqlSimpleExpression>())
      reader.RaiseDamaged("an argument is a " + node->ClassName());
    arguments_.push_back(krSqlOwnedAs<TkrSqlSimpleExpression>(std::move(node)));
  }
}

// Walks twice. The first walk leaves sub-queries out and resolves the references it meets; the
// second includes sub-queries but resolves nothing, so an unresolved reference in there does not
// count. A missing node or table answers false.
bool krSqlNodeUsesTable(TkrSqlContext& context, TkrSqlNode* node, const TkrSqlTableProxy* table) {
  if (!node || !table) return false;
  struct TWalk {
    TkrSqlContext& Context;
    const TkrSqlTableProxy* Table;
    bool Resolve;
    bool Found = false;
    static void Step(void* self, TkrSqlNode* n, void*) {
      auto& w = *static_cast<TWalk*>(self);
      // A find does not end the walk; the remaining steps just return at once.
      if (w.Found || !n->Is<TkrSqlFieldRef>()) return;
      auto* ref = static_cast<TkrSqlFieldRef*>(n);
      // Resolved as its first evaluation would resolve it.
      if (w.Resolve && ref->Kind() == TkrSqlRefKind::Unresolved)
        ref->ResolveReference(w.Context, false);
      if (ref->Kind() != TkrSqlRefKind::Column) return;
      TkrSqlFieldProxy* field = ref->GetField(w.Context, false);
      if (field && field->TableProxy() == w.Table) w.Found = true;
    }
  };
  TWalk own{context, table, true};
  node->ForEachNode(&TWalk::Step, &own, nullptr, false);
  if (own.Found) return true;
  TWalk nested{context, table, false};
  node->ForEachNode(&TWalk::Step, &nested, nullptr, true);
  return nested.Found;
}

// Answers the same question as the overload above, but from reference lists that the caller's two
// objects provide. One serves the list without sub-queries and the other the list with them, so
// they must not be swapped or shared.
bool krSqlNodeUsesTable(TkrSqlContext& context, TkrSqlNode* node, const TkrSqlTableProxy* table,
                        TkrSqlPickedNodes& own, TkrSqlPickedNodes& nested) {
  if (!node || !table) return false;
  constexpr TkrSqlPickedNodes::TPick kIsRef = [](const TkrSqlNode* n) {
    return n->Is<TkrSqlFieldRef>();
  };
  auto uses = [&](TkrSqlNode* n) {
    auto* ref = static_cast<TkrSqlFieldRef*>(n);
    if (ref->Kind() != TkrSqlRefKind::Column) return false;
    TkrSqlFieldProxy* field = ref->GetField(context, false);
    return field && field->TableProxy() == table;
  };
  // Taken before the first resolution, so that a change shows the list being walked may no longer
  // be complete.
  const uint64_t version = krSqlTreeVersion();
  for (TkrSqlNode* n : own.Of(*node, kIsRef, false)) {
    // Resolved as its first evaluation would resolve it.
    auto* ref = static_cast<TkrSqlFieldRef*>(n);
    if (ref->Kind() == TkrSqlRefKind::Unresolved) {
      ref->ResolveReference(context, false);
      // A resolution that made nodes may have made references the list does not hold: the
      // walk finds them (what was resolved stays resolved).
      if (krSqlTreeVersion() != version) return krSqlNodeUsesTable(context, node, table);
    }
    if (uses(n)) return true;
  }
  // The references resolved by the first loop are seen here again in their final kind; those
  // inside sub-queries are judged as they stand.
  for (TkrSqlNode* n : nested.Of(*node, kIsRef, true))
    if (uses(n)) return true;
  return false;
}

}  // namespace kr
