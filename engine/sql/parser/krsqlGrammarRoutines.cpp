// Stored routines, triggers, views and assemblies, the routine characteristics and bodies, and
// the procedural statements (BEGIN ... END, DECLARE, SET, IF, WHILE, REPEAT, RETURN, LEAVE,
// ITERATE).
#include <algorithm>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlBlock.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "engine/sql/routines/krsqlProcedural.h"
#include "engine/sql/routines/krsqlStoredFunctions.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/sql/routines/krsqlTriggers.h"

namespace kr {

namespace {
using P = TkrSQLParser;

// A routine parameter (or a function's result, without a name) of the data type read last.
std::unique_ptr<TkrSqlParmDef> ParameterOf(const TkrSQLParser::TDataTypeRecord& t,
                                           const TToken* name, uint8_t mode) {
  // A null name, character set or collation token becomes an empty string. The parameter starts
  // with dkNone and no default literal.
  return std::make_unique<TkrSqlParmDef>(
      name ? TokenUnquotedAnsiString(name) : std::string(), t.FieldType, t.Decimals, t.Size,
      t.CharacterSet ? TokenUnquotedAnsiString(t.CharacterSet) : std::string(), t.CodePage,
      t.Collation ? TokenUnquotedAnsiString(t.Collation) : std::string(), t.Locale, mode, dkNone,
      nullptr);
}

// Pass 2 steps that hand the newest condition or block to a node's setter.
template <class TBuilder, class TNode>
auto TakeCondition(TkrSQLParser& parser, TBuilder& b,
                   void (TNode::*set)(rtl::Owned<TkrSqlCondExp>)) {
  // The step runs later, inside the caller's Seq, and holds the parser and the builder by
  // reference, so both must outlive that Seq. Returning false lets an enclosing Alt or Opt try
  // something else.
  return [&parser, &b, set] {
    if (!parser.Condition()) return false;
    // Outside pass 2 the condition is matched without a node to take, so the setter runs under
    // Building() alone.
    if (parser.Building())
      (b.get()->*set)(krSqlBuiltPart(b.template Take<TkrSqlCondExp>(), "condition"));
    return true;
  };
}

// Pass 2: the block a routine body built; a single statement becomes a block of its own
// under the owner.
rtl::Owned<TkrSqlStatementBlock> TakeRoutineBody(TkrSQLParser& parser, TkrSqlNode* owner,
                                                 const char* what) {
  TkrSqlNodePtr node = parser.TakeBuilt();
  // A BEGIN ... END body is already a block and is returned as it is, keeping its atomic flag
  // instead of being nested in a second block.
  if (node && node->Is<TkrSqlStatementBlock>())
    return krSqlOwnedAs<TkrSqlStatementBlock>(std::move(node));
  // This test has to come before the cast below: a body that left no node, or a node not derived
  // from TkrSqlRootNode, cannot become a statement of the block and ends in an exception.
  if (!node || !node->InheritsFrom(TkrSqlRootNode::StaticClassInfo()))
    throw rtl::Exception(std::string("Method not implemented: this ") + what + " body" +
                         TokenPositionText(parser.LastToken()));
  auto block =
      krSqlOwnedAs<TkrSqlStatementBlock>(TkrSqlStatementBlock::StaticClassInfo()->Create(owner));
  // The block takes over the statement, so node is empty from here on and the block is the single
  // owner.
  block->AddStatement(krSqlOwnedAs<TkrSqlRootNode>(std::move(node)));
  return block;
}
}  // namespace

bool TkrSQLParser::Create() {
  // Saved before Seq moves past CREATE, because each alternative begins at its own keyword, one
  // token later.
  const int32_t keyword = TokenIndex();
  if (!Seq(kSymCREATE,
           Alt(&P::CreateFunction, &P::CreateIndex, &P::CreateProcedure, &P::CreateTable,
               &P::CreateTrigger, &P::CreateView, &P::CreateAssembly))())
    return false;
  BeginStatementAt(keyword);
  return true;
}

bool TkrSQLParser::CreateFunction() {
  TBuild<TkrSqlCREATEFUNC> f(this);
  // The source text runs from CREATE, the token before FUNCTION.
  const int32_t create = TokenIndex() - 1;
  // Both tokens are filled in pass 2. second stays null for an unqualified name.
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  auto name =
      Seq(&P::ObjectName, OnBuild([&] { first = LastToken(); }),
          Opt(Seq(kSymDot, &P::ObjectName, OnBuild([&] { second = LastToken(); }))), OnBuild([&] {
            // For a.b, first is a and becomes the database while second is b and becomes the name.
            // For a plain b, second is null and first is the name.
            if (second) f->SetDatabaseToken(first);
            f->SetNameToken(second ? second : first);
          }));
  auto parameter = [&] {
    // The name has to be remembered here, since LastToken() has moved on to the data type by the
    // time the parameter is made.
    const TToken* parameterName = nullptr;
    if (!Seq(&P::ObjectName, OnBuild([&] { parameterName = LastToken(); }), Opt(kSymAS),
             &P::DataType)())
      return false;
    if (Building()) {
      // dataType_ is shared by the whole parser and the next DataType overwrites it, so each
      // parameter is made before the list goes on.
      f->AddParameter(ParameterOf(dataType_, parameterName, pmIn));
      f.DropLeftovers();
    }
    return true;
  };
  auto resultType = [&] {
    if (!DataType()) return false;
    if (Building()) {
      // The temporary definition turns the type's tokens into strings the same way as for a
      // parameter. Its values are passed on and it is freed at the end of this block.
      const std::unique_ptr<TkrSqlParmDef> t = ParameterOf(dataType_, nullptr, pmOut);
      f->SetResultType(t->dataType, t->decimals, t->units, t->characterSetName, t->codePage,
                       t->collationName, t->localeId);
      f.DropLeftovers();
    }
    return true;
  };
  // A function body has to be a compound statement. Unlike CreateProcedure and CreateTrigger, no
  // single statement is wrapped here; a lone RETURN has its own alternative below.
  auto body = [&] {
    if (!CompoundStatement()) return false;
    if (Building()) f->SetBody(krSqlBuiltPart(f.Take<TkrSqlStatementBlock>(), "function body"));
    return true;
  };
  auto returnedQuery = [&] {
    if (!ReturnedSelect()) return false;
    if (Building()) f->SetQuery(krSqlBuiltPart(f.Take<TkrSqlRootNode>(), "returned query"));
    return true;
  };
  // The characteristics are copied into the node straight after they are read, ahead of the body,
  // because routineTraits_ belongs to the parser and is reset by the next routine. The body,
  // RETURN and EXTERNAL forms exclude one another, and f->Body() later tells which kind of ending
  // applies.
  if (!Seq(
          kSymFUNCTION, name, kSymLParen, OptList(parameter, kSymComma), kSymRParen, kSymRETURNS,
          Alt(resultType, Seq(kSymTABLE, OnBuild([&] { f->SetReturnsTable(true); }))),
          &P::RoutineCharacteristics, OnBuild([&] {
            TkrSqlRoutineCharacteristics& c = f->Characteristics();
            c.NullCall = routineTraits_[0];
            c.DataAccess = routineTraits_[1];
            c.Language = routineTraits_[2];
            c.Deterministic = routineTraits_[3];
          }),
          Opt(Seq(kSymDESCRIPTION, kSymString,
                  OnBuild([&] { f->SetDescriptionToken(LastToken()); }))),
          Opt(kSymAS),
          Alt(body,
              Seq(kSymRETURN, Alt(returnedQuery,
                                  TakeCondition(*this, f, &TkrSqlCREATEFUNC::SetReturnExpression))),
              Seq(kSymEXTERNAL, &P::ExternalName)))())
    return false;
  if (Building()) {
    // A body ends at its END; the RETURN and EXTERNAL forms take the token that follows.
    const bool compound = f->Body() != nullptr;
    // The cap keeps the index inside the token list. With 20 tokens, a RETURN form whose last
    // token is 12 ends its text at 13, while one whose last token is 19 stays at 19 instead of
    // reaching 20.
    const int32_t last =
        compound ? LastTokenIndex() : std::min(LastTokenIndex() + 1, TokenList()->Count() - 1);
    f->SetSourceText(TextBetween(create, last));
    f.Finish();
  }
  return true;
}

bool TkrSQLParser::FunctionParameter() {
  return Seq(&P::ObjectName, Opt(kSymAS), &P::DataType)();
}

// The recursion peels one pair of parentheses per level, so ((SELECT ...)) goes down twice before
// SelectQuery matches. The parentheses themselves leave no node.
bool TkrSQLParser::ReturnedSelect() {
  // Tried before a condition: RETURN (SELECT ...) returns the query itself.
  return Alt(Seq(kSymLParen, &P::ReturnedSelect, kSymRParen), &P::SelectQuery)();
}

// Reads the clauses in whatever order they come and leaves the result in routineTraits_ for the
// caller to copy. Slot 0 is the null call, 1 the data access, 2 the language and 3 determinism. A
// later clause for the same slot wins: READS SQL DATA followed by NO SQL sets slot 1 to 2 and then
// to 0.
bool TkrSQLParser::RoutineCharacteristics() {
  // The slot and the value are captured by copy, because the step runs after this lambda has
  // returned.
  auto set = [this](int i, uint8_t v) { return OnBuild([this, i, v] { routineTraits_[i] = v; }); };
  return Seq(
      OnBuild([this] {
        // Resetting first keeps the clauses of a previous routine from leaking into this one. The
        // defaults equal CONTAINS SQL, LANGUAGE SQL and NOT DETERMINISTIC; 0 in slot 0 means that
        // neither null call clause was given.
        routineTraits_[0] = 0;
        routineTraits_[1] = 1;
        routineTraits_[2] = 0;
        routineTraits_[3] = 0;
      }),
      Repeat(Alt(Seq(kSymLANGUAGE, Alt(Seq(kSymSQL, set(2, 0)), Seq(kSymCLR, set(2, 1)))),
                 Seq(kSymNOT, kSymDETERMINISTIC, set(3, 0)), Seq(kSymDETERMINISTIC, set(3, 1)),
                 Seq(kSymNO, kSymSQL, set(1, 0)), Seq(kSymCONTAINS, kSymSQL, set(1, 1)),
                 Seq(kSymREADS, kSymSQL, kSymDATA, set(1, 2)),
                 Seq(kSymMODIFIES, kSymSQL, kSymDATA, set(1, 3)),
                 Seq(kSymRETURNS, kSymNULL, kSymON, kSymNULL, kSymINPUT, set(0, 1)),
                 Seq(kSymCALLED, kSymON, kSymNULL, kSymINPUT, set(0, 2)))))();
}

// The whole name is optional, so a bare EXTERNAL matches too. After NAME it takes one to three
// parts: a, a.b or a.b.c.
bool TkrSQLParser::ExternalName() {
  return Opt(Seq(kSymNAME, &P::ObjectName,
                 Opt(Seq(kSymDot, &P::ObjectName, Opt(Seq(kSymDot, &P::ObjectName))))))();
}

bool TkrSQLParser::CreateProcedure() {
  TBuild<TkrSqlCREATEPROC> p(this);
  // The source text runs from CREATE, the token before PROCEDURE.
  const int32_t create = TokenIndex() - 1;
  // first serves twice: for the procedure name and then for each parameter name. That works
  // because the name step stores its tokens in the node before the parameter list begins.
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  uint8_t mode = pmIn;
  auto parameter = [&] {
    auto setMode = [&](uint8_t m) { return OnBuild([&mode, m] { mode = m; }); };
    // The mode goes back to pmIn ahead of each parameter. In (OUT a INTEGER, b INTEGER) the second
    // would otherwise inherit pmOut from the first.
    if (!Seq(OnBuild([&] { mode = pmIn; }),
             Opt(Alt(Seq(kSymIN, setMode(pmIn)), Seq(kSymOUT, setMode(pmOut)),
                     Seq(kSymINOUT, setMode(pmInOut)))),
             &P::ObjectName, OnBuild([&] { first = LastToken(); }), &P::DataType)())
      return false;
    if (Building()) {
      p->AddParameter(ParameterOf(dataType_, first, mode));
      p.DropLeftovers();
    }
    return true;
  };
  // RoutineBody accepts a compound or a single statement, and TakeRoutineBody turns either into a
  // block. The text "procedure" is used in its error message.
  auto body = [&] {
    if (!RoutineBody()) return false;
    if (Building()) p->SetBody(TakeRoutineBody(*this, p.get(), "procedure"));
    return true;
  };
  auto name =
      Seq(&P::ObjectName, OnBuild([&] { first = LastToken(); }),
          Opt(Seq(kSymDot, &P::ObjectName, OnBuild([&] { second = LastToken(); }))), OnBuild([&] {
            if (second) p->SetDatabaseToken(first);
            p->SetNameToken(second ? second : first);
          }));
  // Set in pass 2 when the EXTERNAL alternative matched; it decides below whether the node is
  // finished.
  bool external = false;
  if (!Seq(kSymPROCEDURE, name, kSymLParen, OptList(parameter, kSymComma), kSymRParen,
           &P::RoutineCharacteristics, OnBuild([&] {
             TkrSqlRoutineCharacteristics& c = p->Characteristics();
             c.NullCall = routineTraits_[0];
             c.DataAccess = routineTraits_[1];
             c.Language = routineTraits_[2];
             c.Deterministic = routineTraits_[3];
           }),
           Opt(Seq(kSymDESCRIPTION, kSymString, OnBuild([&] {
                     p->SetDescription(rtl::AnsiToWide(TokenUnquotedAnsiString(LastToken())));
                   }))),
           Opt(kSymAS),
           Alt(body, Seq(kSymEXTERNAL, &P::ExternalName, OnBuild([&] { external = true; }))))())
    return false;
  // An EXTERNAL procedure builds no statement.
  if (Building() && !external) {
    // The text is taken after the whole match, when the last token is the end of the body: END for
    // a compound statement.
    p->SetSourceText(TextBetween(create, LastTokenIndex()));
    p.Finish();
  }
  return true;
}

// "TRIGGER" object name qualifier suffix ( "BEFORE" | "AFTER" ) trigger event { "," trigger
// event } "ON" object name [ "REFERENCING" referencing { referencing } ] [ "DESCRIPTION"
// string ] [ "AS" ] [ "FOR" "EACH" "ROW" ] [ "WHEN" "(" condition ")" ] routine body
bool TkrSQLParser::CreateTrigger() {
  TBuild<TkrSqlCREATETRIGGER> t(this);
  // The source text runs from CREATE, the token before TRIGGER.
  const int32_t create = TokenIndex() - 1;
  // Stays null when the trigger name has no qualifier, which is why it is tested before it is
  // stored.
  const TToken* database = nullptr;
  const TToken* name = nullptr;
  auto timing = [&](uint8_t v) { return OnBuild([&t, v] { t->SetTiming(v); }); };
  // Each event of the list is added in turn, so INSERT, DELETE calls AddEvent twice, whereas the
  // timing is set once.
  auto event = [&](uint8_t v) { return OnBuild([&t, v] { t->AddEvent(v); }); };
  // Runs for the names after UPDATE OF. An UPDATE without OF adds no column item.
  auto column = [&] {
    if (!ObjectName()) return false;
    if (Building()) {
      TkrSqlNodeList& list = t->EnsureUpdateColumns();
      TkrSqlNodePtr item = TkrSqlInsertItem::StaticClassInfo()->Create(&list);
      static_cast<TkrSqlInsertItem*>(item.get())->SetNameToken(LastToken());
      // The item is created under the list and then moved into it, so its name has to be set
      // before this line empties item.
      list.Add(std::move(item));
    }
    return true;
  };
  // A later alias of a row replaces an earlier one.
  bool oldRow = false;
  // The keyword comes before the optional ROW and AS, and the alias is known at the end, so oldRow
  // carries the choice across. In OLD ROW AS o NEW n, o becomes the old alias and n the new one.
  auto referencing = Seq(Alt(Seq(kSymOLD, OnBuild([&] { oldRow = true; })),
                             Seq(kSymNEW, OnBuild([&] { oldRow = false; }))),
                         Opt(kSymROW), Opt(kSymAS), &P::ObjectName, OnBuild([&] {
                           if (oldRow)
                             t->SetOldAliasToken(LastToken());
                           else
                             t->SetNewAliasToken(LastToken());
                         }));
  auto when = [&] {
    if (!Condition()) return false;
    if (Building()) t->SetWhenCondition(krSqlBuiltPart(t.Take<TkrSqlCondExp>(), "condition"));
    return true;
  };
  auto body = [&] {
    if (!RoutineBody()) return false;
    if (Building()) t->SetBody(TakeRoutineBody(*this, t.get(), "trigger"));
    return true;
  };
  if (!Seq(
          kSymTRIGGER, [&] { return krSqlQualifiedName(*this, database, name); },
          Alt(Seq(kSymBEFORE, timing(ttBefore)), Seq(kSymAFTER, timing(ttAfter))),
          List(Alt(Seq(kSymINSERT, event(teInsert)),
                   Seq(kSymUPDATE, event(teUpdate), Opt(Seq(kSymOF, List(column, kSymComma)))),
                   Seq(kSymDELETE, event(teDelete))),
               kSymComma),
          kSymON, &P::ObjectName, OnBuild([&] { t->SetTableToken(LastToken()); }),
          Opt(Seq(kSymREFERENCING, RepeatOne(referencing))),
          Opt(Seq(kSymDESCRIPTION, kSymString,
                  OnBuild([&] { t->SetDescription(TokenUnquotedWideString(LastToken())); }))),
          Opt(kSymAS), Opt(Seq(kSymFOR, kSymEACH, kSymROW)),
          Opt(Seq(kSymWHEN, kSymLParen, when, kSymRParen)), body)())
    return false;
  if (Building()) {
    // The name tokens wait in locals during the match and are stored once the whole statement has
    // matched.
    if (database) t->SetDatabaseToken(database);
    t->SetNameToken(name);
    t->SetSourceText(TextBetween(create, LastTokenIndex()));
    t.Finish();
  }
  return true;
}

// "TRIGGER" [ "IF" "EXISTS" ] object name qualifier suffix
bool TkrSQLParser::DropTrigger() {
  TBuild<TkrSqlDROPTRIGGER> s(this);
  const TToken* database = nullptr;
  const TToken* name = nullptr;
  // IF EXISTS matches as a pair, and the flag is set after both words have been read.
  if (!Seq(kSymTRIGGER, Opt(Seq(kSymIF, kSymEXISTS, OnBuild([&] { s->SetIfExists(true); }))),
           [&] { return krSqlQualifiedName(*this, database, name); })())
    return false;
  if (Building()) {
    if (database) s->SetDatabaseToken(database);
    s->SetNameToken(name);
    s.Finish();
  }
  return true;
}

// Matches the syntax without a TBuild, so no node of its own is made here.
bool TkrSQLParser::CreateAssembly() {
  return Seq(kSymASSEMBLY, &P::ObjectName, Opt(Seq(kSymAUTHORIZATION, &P::ObjectName)), kSymFROM,
             kSymString)();
}

// The compound form is tried first. It leaves a block on the built stack and a single statement
// leaves its own node, a difference that TakeRoutineBody evens out for its callers.
bool TkrSQLParser::RoutineBody() {
  return Alt(&P::CompoundStatement, &P::Statement)();
}

// The block StatementList builds is the compound statement, begun at BEGIN.
bool TkrSQLParser::CompoundStatement() {
  const int32_t begin = TokenIndex();
  // False stands for both NOT ATOMIC and no clause at all.
  bool atomic = false;
  if (!Seq(kSymBEGIN,
           Opt(Alt(Seq(kSymNOT, kSymATOMIC), Seq(kSymATOMIC, OnBuild([&] { atomic = true; })))),
           &P::StatementList, kSymEND)())
    return false;
  if (Building()) {
    // The cast below relies on this test: StatementList must have left its block on top of the
    // built stack.
    if (built_.empty() || !built_.back().Node->Is<TkrSqlStatementBlock>())
      TkrSqlNode::RaiseStatementError("a compound statement without its block");
    static_cast<TkrSqlStatementBlock*>(built_.back().Node.get())->SetAtomic(atomic);
    // StatementList began its block at the token after BEGIN. For a nested block with BEGIN at
    // token 10, the enclosing list looks for a node that starts at 10, so a start of 11 would get
    // the block refused.
    built_.back().FirstToken = begin;
  }
  return true;
}

// Pass 2: a block of the statements. A statement of a kind that builds nothing yet is
// refused here: left out of the block, it would answer success and do nothing.
bool TkrSQLParser::StatementList() {
  TBuild<TkrSqlStatementBlock> b(this);
  auto statement = [&] {
    // The start token and the stack height mark the state before the statement, so that its result
    // can be told from nodes that were there already.
    const int32_t first = TokenIndex();
    const size_t height = built_.size();
    if (!Statement()) return false;
    if (!Building()) return true;
    TkrSqlNodePtr node;
    // A node counts as the statement if it was pushed above the old height, starts at the
    // statement's first token and derives from TkrSqlRootNode. This keeps a leftover part, such as
    // an expression from the middle of the statement, from being taken for it.
    if (built_.size() > height && built_.back().FirstToken == first && built_.back().Node &&
        built_.back().Node->InheritsFrom(TkrSqlRootNode::StaticClassInfo()))
      node = TakeBuilt();
    // Taking the node has to come first, because this trims the stack back to its old height. It
    // also runs when no node was found, so nothing is left over for the next statement.
    DropBuilt(height);
    if (!node) {
      const TToken* token = TokenList()->GetToken(first);
      throw rtl::Exception("Method not implemented: statements beginning with " +
                           TokenAsAnsiString(token) + TokenPositionText(token));
    }
    b->AddStatement(krSqlOwnedAs<TkrSqlRootNode>(std::move(node)));
    return true;
  };
  // Every statement of the list ends with ";", the last one included.
  if (!Seq(List(statement, kSymSemicolon), kSymSemicolon)()) return false;
  if (Building()) b.Finish();
  return true;
}

// Collects the names first, since the type and the default that follow apply to each of them, and
// then adds one variable per name.
bool TkrSQLParser::Declare() {
  TBuild<TkrSqlDECLAREStatement> d(this);
  std::vector<const TToken*> names;
  // These are starting values. The data type is mandatory, so typeTaken replaces the type and the
  // numbers before they are used; the two strings stay empty without their tokens.
  TkrFieldType type = krtBoolean;
  int32_t units = 0, decimals = 0, codePage = 0, locale = 0;
  std::string characterSet, collation;
  uint8_t defaultKind = dkNone;
  rtl::Owned<TkrSqlLiteral> literal;
  // Plain names only: a quoted name cannot be declared.
  auto name = Seq(&P::Name, OnBuild([&] { names.push_back(LastToken()); }));
  // Copies the type out of the shared dataType_ before the DEFAULT clause is parsed, so later
  // parsing cannot change what was declared.
  auto typeTaken = OnBuild([&] {
    const TDataTypeRecord& t = dataType_;
    type = t.FieldType;
    units = t.Size;
    decimals = t.Decimals;
    codePage = t.CodePage;
    locale = t.Locale;
    if (t.CharacterSet) characterSet = TokenUnquotedAnsiString(t.CharacterSet);
    if (t.Collation) collation = TokenUnquotedAnsiString(t.Collation);
  });
  auto defaultTaken = OnBuild([&] {
    defaultKind = defaultKind_;
    // A literal is the one kind of default with a node to take. The other kinds are described by
    // defaultKind alone and leave literal null.
    if (defaultKind == dkLiteral) literal = d.Take<TkrSqlLiteral>();
  });
  if (!Seq(kSymDECLARE, List(name, kSymComma), &P::DataType, typeTaken,
           Opt(Seq(kSymDEFAULT, &P::DefaultValue, defaultTaken)))())
    return false;
  if (Building()) {
    // The literal has already been moved into its local by now, so dropping the leftovers does not
    // touch it.
    d.DropLeftovers();
    for (const TToken* token : names) {
      rtl::Owned<TkrSqlLiteral> copy;
      // Each variable owns its own literal. DECLARE a, b INTEGER DEFAULT 5 clones the 5 twice, and
      // the original is freed on return.
      if (literal) copy = krSqlOwnedAs<TkrSqlLiteral>(literal->Clone(nullptr));
      d->AddVariable(std::make_unique<TkrSqlParmDef>(
          TokenUnquotedAnsiString(token), type, decimals, units, characterSet, codePage, collation,
          locale, pmInOut, defaultKind, std::move(copy)));
    }
    d.Finish();
  }
  return true;
}

bool TkrSQLParser::Assignment() {
  TBuild<TkrSqlSETStatement> s(this);
  const TToken* first = nullptr;
  const TToken* second = nullptr;
  auto kind = [&](uint8_t k) { return OnBuild([&s, k] { s->SetValueKind(k); }); };
  // The fallback of the three value forms: NULL and DEFAULT are tried before it and record a kind
  // without a value node.
  auto value = [&] {
    if (!Condition()) return false;
    if (Building()) {
      s->SetValueKind(TkrSqlSETStatement::vkExpression);
      s->SetValue(krSqlBuiltPart(s.Take<TkrSqlCondExp>(), "value"));
    }
    return true;
  };
  if (!Seq(kSymSET, &P::ObjectName, OnBuild([&] { first = LastToken(); }),
           Opt(Seq(kSymDot, &P::ObjectName, OnBuild([&] { second = LastToken(); }))), kSymEqual,
           Alt(Seq(kSymNULL, kind(TkrSqlSETStatement::vkNull)),
               Seq(kSymDEFAULT, kind(TkrSqlSETStatement::vkDefault)), value))())
    return false;
  if (Building()) {
    // In SET n.price = 5, first is the qualifier n and second the target price. In SET price = 5
    // there is no second part, so first is the target.
    if (second) {
      s->SetQualifierToken(first);
      s->SetTargetToken(second);
    } else {
      s->SetTargetToken(first);
    }
    s.Finish();
  }
  return true;
}

namespace {

// The counterpart of TakeCondition for the statements inside IF, WHILE and REPEAT. It calls
// StatementList directly, so these need no BEGIN ... END, but each statement still ends with a
// semicolon. The builder is held by reference and must outlive the step.
template <class TBuilder, class TNode>
auto TakeBlock(TkrSQLParser& parser, TBuilder& b,
               void (TNode::*set)(rtl::Owned<TkrSqlStatementBlock>)) {
  return [&parser, &b, set] {
    if (!parser.StatementList()) return false;
    if (parser.Building())
      (b.get()->*set)(krSqlBuiltPart(b.template Take<TkrSqlStatementBlock>(), "statements"));
    return true;
  };
}

}  // namespace

bool TkrSQLParser::If() {
  TBuild<TkrSqlIfStatement> i(this);
  // Each ELSEIF gets a builder of its own, nested in that of the IF, so its condition and block go
  // to the branch and not to the IF node.
  auto elseIf = [&] {
    TBuild<TkrSqlElseIfBlock> e(this);
    if (!Seq(kSymELSEIF, TakeCondition(*this, e, &TkrSqlElseIfBlock::SetCondition), kSymTHEN,
             TakeBlock(*this, e, &TkrSqlElseIfBlock::SetBlock))())
      return false;
    if (Building()) {
      // Finish has to come before the Take on the next line, which fetches the finished branch for
      // the IF.
      e.Finish();
      i->AddElseIf(krSqlBuiltPart(i.Take<TkrSqlElseIfBlock>(), "ELSEIF"));
    }
    return true;
  };
  // Each part is handed over as soon as it matches, so the next one finds no older condition or
  // block in its way. The repetition is written with TBaseParser:: because Repeat is also this
  // class's method for the REPEAT statement.
  if (!Seq(kSymIF, TakeCondition(*this, i, &TkrSqlIfStatement::SetCondition), kSymTHEN,
           TakeBlock(*this, i, &TkrSqlIfStatement::SetThenBlock), TBaseParser::Repeat(elseIf),
           Opt(Seq(kSymELSE, TakeBlock(*this, i, &TkrSqlIfStatement::SetElseBlock))), kSymEND,
           kSymIF)())
    return false;
  if (Building()) i.Finish();
  return true;
}

bool TkrSQLParser::While() {
  TBuild<TkrSqlWHILE> w(this);
  if (!Seq(kSymWHILE, TakeCondition(*this, w, &TkrSqlWHILE::SetCondition), kSymDO,
           TakeBlock(*this, w, &TkrSqlWHILE::SetBody), kSymEND, kSymWHILE)())
    return false;
  if (Building()) w.Finish();
  return true;
}

bool TkrSQLParser::Repeat() {
  TBuild<TkrSqlREPEAT> r(this);
  // The body comes before the condition here, the reverse of WHILE, and UNTIL is what separates
  // them.
  if (!Seq(kSymREPEAT, TakeBlock(*this, r, &TkrSqlREPEAT::SetBody), kSymUNTIL,
           TakeCondition(*this, r, &TkrSqlREPEAT::SetCondition), kSymEND, kSymREPEAT)())
    return false;
  if (Building()) r.Finish();
  return true;
}

bool TkrSQLParser::Return() {
  // A condition is tried first, so RETURN (SELECT ...) returns a scalar sub-query value.
  TBuild<TkrSqlRETURN> r(this);
  auto query = [&] {
    if (!ReturnedQuery()) return false;
    if (Building()) r->SetQuery(krSqlBuiltPart(r.Take<TkrSqlRootNode>(), "returned query"));
    return true;
  };
  // The value is optional: a bare RETURN finishes with neither an expression nor a query. The
  // order of the alternatives is the reverse of the RETURN form in CreateFunction, where the query
  // is tried first.
  if (!Seq(kSymRETURN, Opt(Alt(TakeCondition(*this, r, &TkrSqlRETURN::SetExpression), query)))())
    return false;
  if (Building()) r.Finish();
  return true;
}

// Works like ReturnedSelect, one level of recursion per pair of parentheses, but ends in
// QueryExpression instead of SelectQuery.
bool TkrSQLParser::ReturnedQuery() {
  return Alt(Seq(kSymLParen, &P::ReturnedQuery, kSymRParen), &P::QueryExpression)();
}

// LEAVE is the bare keyword with no label and builds a TkrSqlBreakStatement.
bool TkrSQLParser::Leave() {
  TBuild<TkrSqlBreakStatement> s(this);
  if (!Expect(kSymLEAVE)) return false;
  if (Building()) s.Finish();
  return true;
}

// ITERATE likewise takes no label and builds a TkrSqlContinueStatement.
bool TkrSQLParser::Iterate() {
  TBuild<TkrSqlContinueStatement> s(this);
  if (!Expect(kSymITERATE)) return false;
  if (Building()) s.Finish();
  return true;
}

}  // namespace kr
