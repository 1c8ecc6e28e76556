// The grammar of value expressions: arithmetic and concatenation, factors, column references
// and routine calls, parameters, aggregates and the built-in functions.
//
// Pass 2 builds the expression nodes: each production that makes a node creates it before its
// sub-productions run (so that they create their nodes under it) and hands it to its caller on
// the built stack (krsqlParser.h).
#include "engine/sql/expressions/krsqlAggregate.h"
#include "engine/sql/expressions/krsqlCaseForms.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {

using P = TkrSQLParser;

[[noreturn]] void RaiseMissingNode(const char* what) {
  throw rtl::Exception(std::string("Internal error: no ") + what + " was built");
}

}  // namespace

// term { ( "+" | "-" | "||" ) term }: one level, no precedence among the three
bool TkrSQLParser::ValueExpression() {
  TBuild<TkrSqlSimpleExpression> expr(this);
  const TToken* opToken = nullptr;
  auto term = [&] {
    if (!Term()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlTerm> t = expr.Take<TkrSqlTerm>();
      if (!t) RaiseMissingNode("term");
      if (opToken) {
        const int symbol = TokenSymbol(opToken);
        t->SetAddOperator(symbol == kSymPlus    ? krSqlAddOpPlus
                          : symbol == kSymMinus ? krSqlAddOpMinus
                                                : krSqlAddOpConcat);
        t->SetOperatorToken(opToken);
      }
      expr->AddTerm(std::move(t));
    }
    return true;
  };
  auto separator = [&] {
    if (!Alt(kSymPlus, kSymMinus, kSymConcat)()) return false;
    if (Building()) opToken = LastToken();
    return true;
  };
  if (!List(term, separator)()) return false;
  expr.Finish();
  return true;
}

// factor { ( "*" | "/" ) factor }
bool TkrSQLParser::Term() {
  TBuild<TkrSqlTerm> term(this);
  const TToken* opToken = nullptr;
  auto factor = [&] {
    if (!Factor()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlFac> f = term.Take<TkrSqlFac>();
      if (!f) RaiseMissingNode("factor");
      if (opToken) {
        f->SetMulOperator(TokenSymbol(opToken) == kSymStar ? krSqlMulOpMultiply : krSqlMulOpDivide);
        f->SetOperatorToken(opToken);
      }
      term->AddFactor(std::move(f));
    }
    return true;
  };
  auto separator = [&] {
    if (!Alt(kSymStar, kSymSlash)()) return false;
    if (Building()) opToken = LastToken();
    return true;
  };
  if (!List(factor, separator)()) return false;
  term.Finish();
  return true;
}

// [ "-" ] ( literal | column or call | special function | aggregate | parenthesized | "?" |
// ":" object name )
bool TkrSQLParser::Factor() {
  bool negated = false;
  // A factor of kind F around what the production leaves of class C (the productions whose
  // builders do not exist yet leave nothing, and the factor is made without its operand).
  auto wrap = [this, &negated]<class F, class C>(bool (P::*production)()) {
    TBuild<F> f(this);
    if (!(this->*production)()) return false;
    if (Building()) {
      if (f.LeftCount() == 1) f->SetChild(f.template Take<C>());
      f.DropLeftovers();
      f->SetNegated(negated);
      f.Finish();
    }
    return true;
  };
  auto literal = [&] { return wrap.operator()<TkrSqlFacLit, TkrSqlLiteral>(&P::Literal); };
  auto column = [&] { return wrap.operator()<TkrSqlFacColumn, TkrSqlFieldRef>(&P::ColumnOrCall); };
  auto function = [&] {
    return wrap.operator()<TkrSqlFacFunc, TkrSqlSimpleFunc>(&P::SpecialFunction);
  };
  auto aggregate = [&] { return wrap.operator()<TkrSqlFacAgg, TkrSqlAggregate>(&P::Aggregate); };
  // The parenthesized form makes its factor itself: a condition or a sub-query.
  auto parenthesized = [&] {
    if (!Parenthesized()) return false;
    if (Building()) krSqlNodeAs<TkrSqlFac>(TopBuilt())->SetNegated(negated);
    return true;
  };
  auto parameter = [&] {
    if (!Expect(kSymQuestion)) return false;
    if (Building()) {
      TBuild<TkrSqlFacParm> f(this);
      f->SetParamIndex(paramCount_++);
      f->SetNegated(negated);
      f.Finish();
    }
    return true;
  };
  auto minus = [&] {
    if (!Expect(kSymMinus)) return false;
    negated = true;
    return true;
  };
  return Seq(Opt(minus), Alt(literal, column, function, aggregate, parenthesized, parameter,
                             Seq(kSymColon, &P::ObjectName,
                                 OnBuild([] { throw rtl::Exception("Invalid factor"); }))))();
}

// object name [ "." ( object name qualifier suffix | "*" ) ]
// [ "(" [ value expression { "," value expression } ] ")" ]
bool TkrSQLParser::ColumnOrCall() {
  TBuild<TkrSqlFieldRef> ref(this);
  const TToken* names[3] = {};
  int nameCount = 0;
  auto name = [&] {
    if (!ObjectName()) return false;
    if (Building()) names[nameCount++] = LastToken();
    return true;
  };
  // The qualifier suffix takes a dot and a name when it is there.
  auto suffix = [&] {
    const int32_t before = TokenIndex();
    if (!QualifierSuffix()) return false;
    if (Building() && TokenIndex() > before) names[nameCount++] = LastToken();
    return true;
  };
  auto star = [&] {
    if (!Expect(kSymStar)) return false;
    if (Building()) ref->SetWildcard(true);
    return true;
  };
  auto argument = [&] {
    if (!ValueExpression()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlSimpleExpression> a = ref.Take<TkrSqlSimpleExpression>();
      if (!a) RaiseMissingNode("argument");
      ref->AddArgument(std::move(a));
    }
    return true;
  };
  if (!Seq(name, Opt(Seq(kSymDot, Alt(Seq(name, suffix), star))),
           Opt(Seq(kSymLParen, OptList(argument, kSymComma), kSymRParen)))())
    return false;
  if (Building()) {
    // One name is the field; two are table and field; three database, table and field;
    // a name and "*" every column of that table.
    if (ref->Wildcard()) {
      ref->SetTableNameToken(names[0]);
    } else if (nameCount == 1) {
      ref->SetFieldNameToken(names[0]);
    } else if (nameCount == 2) {
      ref->SetTableNameToken(names[0]);
      ref->SetFieldNameToken(names[1]);
    } else {
      ref->SetDatabaseNameToken(names[0]);
      ref->SetTableNameToken(names[1]);
      ref->SetFieldNameToken(names[2]);
    }
    ref.Finish();
  }
  return true;
}

// "(" ( condition | select query ) ")": a condition first, so a parenthesized value
// is a condition
bool TkrSQLParser::Parenthesized() {
  // The factor around a parenthesized condition or query: the node the production leaves
  // when it leaves exactly one of the class (until the condition and query builders exist,
  // a bare value expression stands for its condition).
  auto wrap = [this]<class F>(bool (P::*production)(), TkrSqlNodeClass cls) {
    TBuild<F> f(this);
    if (!(this->*production)()) return false;
    if (Building()) {
      if (f.LeftCount() == 1) {
        TkrSqlNodePtr child = f.template Take<TkrSqlNode>();
        if (cls && child->InheritsFrom(cls)) f->SetChild(std::move(child));
      }
      f.DropLeftovers();
      f.Finish();
    }
    return true;
  };
  auto condition = [&] {
    return wrap.operator()<TkrSqlFacCond>(&P::Condition, TkrSqlExprNode::StaticClassInfo());
  };
  auto query = [&] { return wrap.operator()<TkrSqlFacSub>(&P::SelectQuery, gkrSqlSelectClass); };
  return Seq(kSymLParen, Alt(condition, query), kSymRParen)();
}

// Kinds COUNT, MIN, MAX, SUM, AVG, MED, STD, LIST in this order.
bool TkrSQLParser::Aggregate() {
  TBuild<TkrSqlAggregate> agg(this);
  auto kind = [&] {
    if (!Alt(kSymMIN, kSymMAX, kSymSUM, kSymAVG, kSymMED, kSymSTD, kSymLIST)()) return false;
    if (Building())
      agg->SetKind(
          static_cast<TkrSqlAggregateKind>(TokenSymbol(LastToken()) - kSymMIN + krSqlAggMin));
    return true;
  };
  auto quantifier = [&] {
    Opt(Alt(kSymALL, kSymDISTINCT))();
    if (Building()) agg->SetDistinct(TokenSymbol(LastToken()) == kSymDISTINCT);
    return true;
  };
  // The argument of the kinds MIN to LIST may not hold an aggregate (checked as it is set).
  auto argument = [&] {
    if (!ValueExpression()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlSimpleExpression> a = agg.Take<TkrSqlSimpleExpression>();
      if (!a) RaiseMissingNode("argument");
      agg->SetArgument(std::move(a));
    }
    return true;
  };
  if (!Alt(Seq(kSymCOUNT, kSymLParen, Alt(kSymStar, Seq(quantifier, argument)), kSymRParen),
           Seq(kind, kSymLParen, quantifier, argument, kSymRParen))())
    return false;
  agg.Finish();
  return true;
}

// One alternative per leading keyword.
bool TkrSQLParser::SpecialFunction() {
  auto coalesce = [&] {
    TBuild<TkrSqlsfCoalesce> f(this);
    auto operand = [&] {
      if (!ValueExpression()) return false;
      if (Building()) f->AddOperand(f.Take<TkrSqlSimpleExpression>());
      return true;
    };
    if (!Seq(kSymCOALESCE, kSymLParen, List(operand, kSymComma), kSymRParen)()) return false;
    f.Finish();
    return true;
  };
  auto nullIf = [&] {
    TBuild<TkrSqlsfNullIf> f(this);
    auto first = [&] {
      if (!ValueExpression()) return false;
      if (Building()) f->SetFirst(f.Take<TkrSqlSimpleExpression>());
      return true;
    };
    auto second = [&] {
      if (!ValueExpression()) return false;
      if (Building()) f->SetSecond(f.Take<TkrSqlSimpleExpression>());
      return true;
    };
    if (!Seq(kSymNULLIF, kSymLParen, first, kSymComma, second, kSymRParen)()) return false;
    f.Finish();
    return true;
  };
  return Alt(Seq(kSymCASE, &P::CaseBody), &P::CastForm, &P::CharLengthForm, &P::OctetLengthForm,
             coalesce, &P::ExtractForm, nullIf, &P::PositionForm, &P::SubstringForm,
             &P::SystemRowForm, &P::TrimForm)();
}

// "USING" ( "CHARACTERS" | "OCTETS" )
bool TkrSQLParser::LengthUnits() {
  return Seq(kSymUSING, Alt(kSymCHARACTERS, kSymOCTETS))();
}

// ( value expression simple when { simple when } | searched when { searched when } )
// [ "ELSE" result ] "END": the simple form first
bool TkrSQLParser::CaseBody() {
  TBuild<TkrSqlsfCase> node(this);
  auto operand = [&] {
    if (!ValueExpression()) return false;
    if (Building()) {
      node->SetOperand(node.Take<TkrSqlSimpleExpression>());
      node->SetSimpleClauses(krSqlOwnedAs<TkrSqlSimpleWhenClauseList>(
          TkrSqlSimpleWhenClauseList::StaticClassInfo()->Create(node.get())));
    }
    return true;
  };
  auto simpleWhen = [&] {
    if (!SimpleWhen()) return false;
    if (Building()) node->SimpleClauses()->Add(node.Take<TkrSqlSimpleWhenClause>());
    return true;
  };
  auto searchedWhen = [&] {
    if (!SearchedWhen()) return false;
    if (Building()) {
      if (!node->SearchedClauses())
        node->SetSearchedClauses(krSqlOwnedAs<TkrSqlWhenClauseList>(
            TkrSqlWhenClauseList::StaticClassInfo()->Create(node.get())));
      node->SearchedClauses()->Add(node.Take<TkrSqlWhenClause>());
    }
    return true;
  };
  // ELSE NULL leaves the ELSE value empty, as a missing ELSE does.
  auto elseResult = [&] {
    if (!Result()) return false;
    if (Building()) node->SetElseValue(node.Take<TkrSqlSimpleExpression>());
    return true;
  };
  if (!Seq(Alt(Seq(operand, RepeatOne(simpleWhen)), RepeatOne(searchedWhen)),
           Opt(Seq(kSymELSE, elseResult)), kSymEND)())
    return false;
  node.Finish();
  return true;
}

bool TkrSQLParser::SimpleWhen() {
  TBuild<TkrSqlSimpleWhenClause> clause(this);
  auto value = [&] {
    if (!ValueExpression()) return false;
    if (Building()) clause->SetValue(clause.Take<TkrSqlSimpleExpression>());
    return true;
  };
  auto result = [&] {
    if (!Result()) return false;
    if (Building()) clause->SetResult(clause.Take<TkrSqlSimpleExpression>());
    return true;
  };
  if (!Seq(kSymWHEN, value, kSymTHEN, result)()) return false;
  clause.Finish();
  return true;
}

bool TkrSQLParser::SearchedWhen() {
  TBuild<TkrSqlWhenClause> clause(this);
  // The condition node when the condition leaves exactly one (until the condition builders
  // exist, a bare value expression).
  auto condition = [&] {
    if (!Condition()) return false;
    if (Building()) {
      if (clause.LeftCount() == 1) clause->SetCondition(clause.Take<TkrSqlExprNode>());
      clause.DropLeftovers();
    }
    return true;
  };
  auto result = [&] {
    if (!Result()) return false;
    if (Building()) clause->SetResult(clause.Take<TkrSqlSimpleExpression>());
    return true;
  };
  if (!Seq(kSymWHEN, condition, kSymTHEN, result)()) return false;
  clause.Finish();
  return true;
}

// "NULL" | value expression: a NULL result is taken for good, so THEN NULL || x is refused
bool TkrSQLParser::Result() {
  return Alt(kSymNULL, &P::ValueExpression)();
}

}  // namespace kr
