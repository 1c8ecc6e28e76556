// The grammar of search conditions: the OR, AND and NOT levels and the predicates.
//
// Pass 2 builds the condition nodes. The tested value of a predicate is built before the
// parser knows which predicate follows: the predicate's production takes it from the built
// stack and keeps a copy made under its own node.
#include <vector>

#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlContains.h"
#include "engine/sql/expressions/krsqlLike.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokens.h"
#include "engine/sql/query/krsqlTableExp.h"

namespace kr {

namespace {

using P = TkrSQLParser;

// For a sub-production that matched but did not leave the node its caller needs: an error inside
// the parser, so it is a plain rtl::Exception and not a syntax error.
[[noreturn]] void RaiseMissingNode(const char* what) {
  throw rtl::Exception(std::string("Internal error: no ") + what + " was built");
}

// Node as a T made under Parent (a copy; the original is freed).
template <class T>
rtl::Owned<T> Adopt(TkrSqlNodePtr node, TkrSqlNode* parent, const char* what) {
  if (!node || !node->Is<T>()) RaiseMissingNode(what);
  return krSqlOwnedAs<T>(node->Clone(parent));
}

// Every node left on the stack since Guard began, each a T, oldest first.
template <class T, class G>
std::vector<rtl::Owned<T>> TakeAllBuilt(G& guard, const char* what) {
  std::vector<rtl::Owned<T>> items(guard.LeftCount());
  // Take gives the newest node first, so the list is filled from its end: of three nodes A, B, C,
  // the first Take returns C for items[2] and the last returns A for items[0].
  for (size_t i = items.size(); i > 0; --i) {
    items[i - 1] = guard.template Take<T>();
    if (!items[i - 1]) RaiseMissingNode(what);
  }
  return items;
}

}  // namespace

// condition term { "OR" condition term }
bool TkrSQLParser::Condition() {
  // A lone test gets all three levels too: a = 1 becomes a condition with one term with one
  // factor. AND binds tighter since terms are read whole between ORs: a = 1 OR b = 2 AND c = 3
  // gives two terms, the second with two factors.
  TBuild<TkrSqlCondExp> cond(this);
  auto term = [&] {
    if (!ConditionTerm()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlCondTerm> t = cond.Take<TkrSqlCondTerm>();
      if (!t) RaiseMissingNode("condition term");
      cond->AddTerm(std::move(t));
    }
    return true;
  };
  if (!List(term, kSymOR)()) return false;
  cond.Finish();
  return true;
}

// condition factor { "AND" condition factor }
bool TkrSQLParser::ConditionTerm() {
  TBuild<TkrSqlCondTerm> term(this);
  auto factor = [&] {
    if (!ConditionFactor()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlCondFactor> f = term.Take<TkrSqlCondFactor>();
      if (!f) RaiseMissingNode("condition factor");
      term->AddFactor(std::move(f));
    }
    return true;
  };
  if (!List(factor, kSymAND)()) return false;
  term.Finish();
  return true;
}

// [ "NOT" ] predicate
bool TkrSQLParser::ConditionFactor() {
  TBuild<TkrSqlCondFactor> factor(this);
  auto negation = [&] {
    // This NOT negates the factor, as in NOT a LIKE b; in a NOT LIKE b the predicate takes the
    // word and keeps the flag itself.
    if (!Expect(kSymNOT)) return false;
    if (Building()) factor->SetNegated(true);
    return true;
  };
  auto predicate = [&] {
    if (!Predicate()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlCP> p = factor.Take<TkrSqlCP>();
      // Clears whatever else the predicate left on the stack since the factor began. With no
      // TkrSqlCP to take, the factor goes on without a predicate and nothing is raised.
      factor.DropLeftovers();
      if (p) factor->SetPredicate(std::move(p));
    }
    return true;
  };
  if (!Seq(Opt(negation), predicate)()) return false;
  factor.Finish();
  return true;
}

// exists | unique | contains | value expression [ comparison | [ "NOT" ] between |
// [ "NOT" ] like | [ "NOT" ] in | match | is test ]: a value alone is a truth value
bool TkrSQLParser::Predicate() {
  // Without a predicate after it, the value is a comparison without operator.
  auto bare = [this] {
    // A predicate that followed has taken the value and left its own node on top, so a plain
    // expression there means that none did. WHERE active thus becomes a TkrSqlCPSimple with just a
    // left side.
    if (!Building() || !TopBuilt() || !TopBuilt()->Is<TkrSqlSimpleExpression>()) return;
    TkrSqlNodePtr tested = TakeBuilt();
    TBuild<TkrSqlCPSimple> p(this);
    p->SetLeft(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "value"));
    p.Finish();
  };
  // EXISTS, UNIQUE and CONTAINS come first as they have no tested value; the others all share the
  // value read once before the inner Alt.
  return Alt(
      &P::Exists, &P::Unique, &P::Contains,
      Seq(&P::ValueExpression,
          Opt(Alt(&P::Comparison, Seq(Opt(kSymNOT), &P::Between), Seq(Opt(kSymNOT), &P::Like),
                  Seq(Opt(kSymNOT), &P::In), &P::Match, &P::IsTest)),
          OnBuild(bare)))();
}

// The tested value a predicate's production takes (pass 2), and whether NOT came before the
// predicate's keyword.
TkrSqlNodePtr TkrSQLParser::TakeTested(bool* negated) {
  // In pass 1 there is no value to take: callers get null and their negated stays false, and they
  // use both only under Building().
  if (!Building()) return nullptr;
  // Has to run before the keyword is read: at this moment the last token is the NOT that Opt
  // consumed, or else the end of the tested value.
  if (negated) *negated = TokenSymbol(LastToken()) == kSymNOT;
  TkrSqlNodePtr tested = TakeBuilt();
  if (!tested || !tested->Is<TkrSqlSimpleExpression>()) RaiseMissingNode("tested value");
  return tested;
}

// Operator codes 1 to 8 in this order ("%" and "%%" compare, they are not arithmetic).
bool TkrSQLParser::Comparison() {
  // Taken before p begins and held here until the end, so p.Take sees just what the predicate's
  // own parts built. The other predicates with a tested value do the same.
  TkrSqlNodePtr tested = TakeTested(nullptr);
  TBuild<TkrSqlCPSimple> p(this);
  auto op = [&] {
    if (!Alt(kSymEqual, kSymLessEqual, kSymLess, kSymGreater, kSymGreaterEqual, kSymNotEqual,
             kSymPercent, kSymPercent2)())
      return false;
    if (Building()) {
      static constexpr int kSymbols[] = {kSymEqual,   kSymLessEqual,    kSymLess,
                                         kSymGreater, kSymGreaterEqual, kSymNotEqual,
                                         kSymPercent, kSymPercent2};
      const int symbol = TokenSymbol(LastToken());
      // The code is the index plus one, so the table must keep the order of TkrSqlRelOp:
      // kSymGreater stands at index 3 and gives 4. A new operator has to go into the Alt above,
      // the table and this bound.
      for (int i = 0; i < 8; ++i)
        if (kSymbols[i] == symbol) p->SetOperator(static_cast<TkrSqlRelOp>(i + 1));
      // Kept now, while the operator is still the last token; the NULL check on the right operand
      // reports its position.
      p->SetToken(LastToken());
    }
    return true;
  };
  auto quantified = [&] {
    if (!QuantifiedSubquery()) return false;
    if (Building()) p->SetQuantifier(p.Take<TkrSqlAllOrAnyClause>());
    return true;
  };
  auto right = [&] {
    if (!ValueExpression()) return false;
    if (Building()) {
      rtl::Owned<TkrSqlSimpleExpression> r = p.Take<TkrSqlSimpleExpression>();
      if (!r) RaiseMissingNode("right operand");
      if (r->IsNullLiteral())
        throw rtl::Exception("Comparing against literal NULL is not allowed (" +
                             TokenPositionText(p->Token()) + "). Use an IS NULL test instead");
      p->SetRight(std::move(r));
    }
    return true;
  };
  if (!Seq(op, Alt(quantified, right))()) return false;
  if (Building()) {
    p->SetLeft(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// ( "ALL" | "ANY" | "SOME" ) "(" select query ")"
bool TkrSQLParser::QuantifiedSubquery() {
  TBuild<TkrSqlAllOrAnyClause> clause(this);
  auto quantifier = [&] {
    if (!Alt(kSymALL, kSymANY, kSymSOME)()) return false;
    if (Building()) clause->SetIsAll(TokenSymbol(LastToken()) == kSymALL);
    return true;
  };
  if (!Seq(quantifier, kSymLParen, &P::SelectQuery, kSymRParen)()) return false;
  if (Building()) {
    // Take<TkrSqlNode> accepts any node and TakeQuery decides; when it gives null, the clause is
    // finished without a sub-query.
    clause->SetSubQuery(TakeQuery(clause.Take<TkrSqlNode>()));
    clause.DropLeftovers();
    clause.Finish();
  }
  return true;
}

bool TkrSQLParser::Between() {
  bool negated = false;
  TkrSqlNodePtr tested = TakeTested(&negated);
  TBuild<TkrSqlCPBetween> p(this);
  // Makes the production for either bound; low is copied into it because it runs after this call
  // has returned.
  auto bound = [&](bool low) {
    return [&, low] {
      if (!ValueExpression()) return false;
      if (Building()) {
        rtl::Owned<TkrSqlSimpleExpression> e = p.Take<TkrSqlSimpleExpression>();
        if (!e) RaiseMissingNode("BETWEEN bound");
        low ? p->SetLow(std::move(e)) : p->SetHigh(std::move(e));
      }
      return true;
    };
  };
  // The AND between the bounds is consumed here, so the AND list of ConditionTerm never sees it:
  // in a BETWEEN 1 AND 2 AND b = 3 the first AND ends the low bound and the second starts a new
  // factor.
  if (!Seq(kSymBETWEEN, bound(true), kSymAND, bound(false))()) return false;
  if (Building()) {
    p->SetNegated(negated);
    p->SetTested(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// "LIKE" value expression [ "ESCAPE" value expression ] [ "IGNORE" "CASE" ]
bool TkrSQLParser::Like() {
  bool negated = false;
  TkrSqlNodePtr tested = TakeTested(&negated);
  TBuild<TkrSqlCPLike> p(this);
  auto operand = [&](bool escape) {
    return [&, escape] {
      if (!ValueExpression()) return false;
      if (Building()) {
        rtl::Owned<TkrSqlSimpleExpression> e = p.Take<TkrSqlSimpleExpression>();
        if (!e) RaiseMissingNode("LIKE operand");
        escape ? p->SetEscape(std::move(e)) : p->SetPattern(std::move(e));
      }
      return true;
    };
  };
  auto ignoreCase = [&] {
    if (!Seq(kSymIGNORE, kSymCASE)()) return false;
    if (Building()) p->SetIgnoreCase(true);
    return true;
  };
  // The order is fixed: ESCAPE before IGNORE CASE, as in a LIKE 'x!%' ESCAPE '!' IGNORE CASE.
  if (!Seq(kSymLIKE, operand(false), Opt(Seq(kSymESCAPE, operand(true))), Opt(ignoreCase))())
    return false;
  if (Building()) {
    p->SetNegated(negated);
    p->SetTested(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// "IN" "(" ( select query | value expression { "," value expression } ) ")"
bool TkrSQLParser::In() {
  bool negated = false;
  TkrSqlNodePtr tested = TakeTested(&negated);
  TBuild<TkrSqlCPIn> p(this);
  auto subQuery = [&] {
    TBuild<TkrSqlInSub> in(this);
    if (!SelectQuery()) return false;
    if (Building()) {
      // NOT is stored on the part inside the parentheses, not on the TkrSqlCPIn, whereas BETWEEN
      // and LIKE store it on the predicate itself.
      in->SetNegated(negated);
      in->SetSubQuery(TakeQuery(in.Take<TkrSqlNode>()));
      in.DropLeftovers();
      in.Finish();
    }
    return true;
  };
  auto values = [&] {
    TBuild<TkrSqlInSimple> in(this);
    // Held here so each item can add to it; made in pass 2 only, under in, and handed over when
    // the list is complete. a IN (1, 2) adds 1, then 2.
    rtl::Owned<TkrSqlSimpleExpressionList> items;
    if (Building()) {
      in->SetNegated(negated);
      items = krSqlOwnedAs<TkrSqlSimpleExpressionList>(
          TkrSqlSimpleExpressionList::StaticClassInfo()->Create(in.get()));
    }
    auto item = [&] {
      if (!ValueExpression()) return false;
      if (Building()) {
        rtl::Owned<TkrSqlSimpleExpression> e = in.Take<TkrSqlSimpleExpression>();
        if (!e) RaiseMissingNode("IN value");
        items->Add(std::move(e));
      }
      return true;
    };
    if (!List(item, kSymComma)()) return false;
    if (Building()) {
      in->SetItems(std::move(items));
      in.Finish();
    }
    return true;
  };
  if (!Seq(kSymIN, kSymLParen, Alt(subQuery, values), kSymRParen)()) return false;
  if (Building()) {
    p->SetInPart(p.Take<TkrSqlIn>());
    p->SetTested(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// "MATCH" [ "UNIQUE" ] [ "PARTIAL" | "FULL" | "SIMPLE" ] "(" select query ")"
bool TkrSQLParser::Match() {
  TkrSqlNodePtr tested = TakeTested(nullptr);
  TBuild<TkrSqlCPMatch> p(this);
  auto unique = [&] {
    if (!Expect(kSymUNIQUE)) return false;
    if (Building()) p->SetUnique(true);
    return true;
  };
  auto kind = [&] {
    if (!Alt(kSymPARTIAL, kSymFULL, kSymSIMPLE)()) return false;
    if (Building()) {
      const int symbol = TokenSymbol(LastToken());
      // PARTIAL gives 1, FULL 2 and SIMPLE 0. Without one of these words the step does not run and
      // the node keeps its initial kind.
      p->SetKind(symbol == kSymPARTIAL ? 1 : symbol == kSymFULL ? 2 : 0);
    }
    return true;
  };
  if (!Seq(kSymMATCH, Opt(unique), Opt(kind), kSymLParen, &P::SelectQuery, kSymRParen)())
    return false;
  if (Building()) {
    p->SetSubQuery(TakeQuery(p.Take<TkrSqlNode>()));
    p.DropLeftovers();
    p->SetTested(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// "IS" [ "NOT" ] ( "NULL" | "TRUE" | "FALSE" | "UNKNOWN" )
bool TkrSQLParser::IsTest() {
  // No negated here: in IS NOT NULL the NOT follows the keyword, so negation below reads it.
  TkrSqlNodePtr tested = TakeTested(nullptr);
  TBuild<TkrSqlCPIs> p(this);
  auto negation = [&] {
    if (!Expect(kSymNOT)) return false;
    if (Building()) p->SetNegated(true);
    return true;
  };
  auto kind = [&] {
    if (!Alt(kSymNULL, kSymTRUE, kSymFALSE, kSymUNKNOWN)()) return false;
    if (Building()) {
      const int symbol = TokenSymbol(LastToken());
      p->SetKind(symbol == kSymNULL    ? krSqlIsNull
                 : symbol == kSymTRUE  ? krSqlIsTrue
                 : symbol == kSymFALSE ? krSqlIsFalse
                                       : krSqlIsUnknown);
    }
    return true;
  };
  if (!Seq(kSymIS, Opt(negation), kind)()) return false;
  if (Building()) {
    p->SetOperand(Adopt<TkrSqlSimpleExpression>(std::move(tested), p.get(), "tested value"));
    p.Finish();
  }
  return true;
}

// The query a sub-query predicate holds, once the query nodes are built (else none).
TkrSqlNodePtr TkrSQLParser::TakeQuery(TkrSqlNodePtr node) {
  // gkrSqlSelectClass may be null, and then no node counts as a query. A node that does not
  // qualify is freed on return, since node is owned here.
  if (node && gkrSqlSelectClass && node->InheritsFrom(gkrSqlSelectClass)) return node;
  return nullptr;
}

bool TkrSQLParser::Exists() {
  TBuild<TkrSqlCPExists> p(this);
  if (!Seq(kSymEXISTS, kSymLParen, &P::SelectQuery, kSymRParen)()) return false;
  if (Building()) {
    p->SetSubQuery(TakeQuery(p.Take<TkrSqlNode>()));
    p.DropLeftovers();
    p.Finish();
  }
  return true;
}

// The sub-query of UNIQUE is a whole query expression.
bool TkrSQLParser::Unique() {
  TBuild<TkrSqlCPUnique> p(this);
  if (!Seq(kSymUNIQUE, kSymLParen, &P::QueryExpression, kSymRParen)()) return false;
  if (Building()) {
    p->SetSubQuery(p.Take<TkrSqlTableExp>());
    p.DropLeftovers();
    p.Finish();
  }
  return true;
}

// "CONTAINS" "(" object name "," search condition ")"
bool TkrSQLParser::Contains() {
  TBuild<TkrSqlCPContains> p(this);
  auto index = [&] {
    if (!ObjectName()) return false;
    if (Building()) p->SetIndexToken(LastToken());
    return true;
  };
  if (!Seq(kSymCONTAINS, kSymLParen, index, kSymComma, &P::SearchCondition, kSymRParen)())
    return false;
  if (Building()) {
    // SearchCondition opens no TBuild of its own, so its terms all lie above the point where p
    // began.
    for (auto& term : TakeAllBuilt<TkrSqlFullTextSearchTerm>(p, "search term"))
      p->AddTerm(std::move(term));
    p.Finish();
  }
  return true;
}

// [ search term { "OR" search term } ]: the terms stay on the built stack for CONTAINS
bool TkrSQLParser::SearchCondition() {
  return OptList(&P::SearchTerm, kSymOR)();
}

// [ search factor { "AND" search factor } ]: may be empty
bool TkrSQLParser::SearchTerm() {
  TBuild<TkrSqlFullTextSearchTerm> term(this);
  // A term without factors also succeeds and leaves a finished node, so CONTAINS may get empty
  // terms.
  if (!OptList(&P::SearchFactor, kSymAND)()) return false;
  if (Building()) {
    // Counts from where this term began, so finished terms before it stay put: a AND b OR c takes
    // two factors for the first term and one for the second.
    for (auto& factor : TakeAllBuilt<TkrSqlFullTextSearchFactor>(term, "search factor"))
      term->AddFactor(std::move(factor));
    term.Finish();
  }
  return true;
}

// [ "NOT" ] value expression
bool TkrSQLParser::SearchFactor() {
  TBuild<TkrSqlFullTextSearchFactor> factor(this);
  auto negation = [&] {
    if (!Expect(kSymNOT)) return false;
    if (Building()) factor->SetNegated(true);
    return true;
  };
  if (!Seq(Opt(negation), &P::ValueExpression)()) return false;
  if (Building()) {
    factor->SetWord(krSqlBuiltPart(factor.Take<TkrSqlSimpleExpression>(), "search word"));
    factor.DropLeftovers();
    factor.Finish();
  }
  return true;
}

}  // namespace kr
