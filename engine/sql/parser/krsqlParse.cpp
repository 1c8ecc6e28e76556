#include "engine/sql/parser/krsqlParse.h"

#include <algorithm>

#include "engine/sql/framework/krsqlNode.h"

#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlSymbols.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

using P = TkrSQLParser;

constexpr char16_t kConditionPrefix[] = u"SELECT * FROM x WHERE ";

}  // namespace

// ---- The script and its directives --------------------------------------------------------

// { directive } [ switched statement ] { ";" [ switched statement ] } [ ";" ] end of text
bool TkrSQLParser::Script() {
  // The statements are made under the script, which takes them as they finish.
  if (Building()) {
    root_.reset(rtl::Create<TkrSqlBlock>(nullptr));
    buildParent_ = root_.get();
  }
  const bool ok =
      Seq(Repeat(&P::Directive), Opt(&P::SwitchedStatement),
          Repeat(Seq(kSymSemicolon, Opt(&P::SwitchedStatement))), Opt(kSymSemicolon), kSymEof)();
  if (Building()) root_->SetParamCount(paramCount_);
  return ok;
}

bool TkrSQLParser::Directive() {
  return Alt(&P::LogDirective, &P::TimeoutDirective, &P::OptionDirective, &P::VerboseDirective)();
}

// "+" is on, "-" off.
bool TkrSQLParser::OnOff() {
  return Alt(Seq(kSymPlus, [this] { return SetOnOff(true); }),
             Seq(kSymMinus, [this] { return SetOnOff(false); }))();
}

bool TkrSQLParser::LogDirective() {
  return Seq(kSymHashL, &P::OnOff, OnBuild([this] { root_->SetLogging(onOff_); }))();
}

bool TkrSQLParser::VerboseDirective() {
  return Seq(kSymHashV, &P::OnOff, OnBuild([this] { root_->SetVerbose(onOff_); }))();
}

// A later "#T" replaces an earlier one.
bool TkrSQLParser::TimeoutDirective() {
  return Seq(kSymHashT, kSymInteger, OnBuild([this] { root_->SetTimeout(LastToken()); }))();
}

// "#OPT" "::" owner "::" name [ "=" string ]
bool TkrSQLParser::OptionDirective() {
  return Seq(kSymHashOPT, kSymColon2, &P::Name, OnBuild([this] { option_.Owner = LastToken(); }),
             kSymColon2, &P::Name, OnBuild([this] {
               option_.Name = LastToken();
               option_.Value = nullptr;
             }),
             Opt(Seq(kSymEqual, kSymString, OnBuild([this] { option_.Value = LastToken(); }))),
             OnBuild([this] { root_->AddOption(option_.Owner, option_.Name, option_.Value); }))();
}

// { statement switch } statement: the switches start from their defaults for each statement.
bool TkrSQLParser::SwitchedStatement() {
  return Seq(OnBuild([this] {
               switches_ = TkrSqlScriptStatement{};
               statementHeight_ = built_.size();
               mergedInto_ = nullptr;
             }),
             Repeat(&P::StatementSwitch), OnBuild([this] { switches_.FirstToken = TokenIndex(); }),
             &P::Statement, OnBuild([this] { ScriptStatementBuilt(); }))();
}

bool TkrSQLParser::StatementSwitch() {
  return Alt(Seq(kSymHashB, &P::OnOff, OnBuild([this] { switches_.DirectiveB = onOff_; })),
             Seq(kSymHashI, &P::OnOff, OnBuild([this] { switches_.DirectiveI = onOff_; })),
             Seq(kSymHashS, &P::OnOff, OnBuild([this] { switches_.DirectiveS = onOff_; })))();
}

// The statement's builder left its node on the built stack, begun at the statement's first
// token. The statements of kinds without a builder leave none, or only the parts they
// recognised: a query among them (CREATE VIEW ... AS query, RETURN query) is no statement of
// the script, which must not run it in the statement's place.
void TkrSQLParser::ScriptStatementBuilt() {
  switches_.LastToken = LastTokenIndex();
  TkrSqlNodePtr node;
  if (built_.size() > statementHeight_ && built_.back().FirstToken == switches_.FirstToken &&
      built_.back().Node && built_.back().Node->InheritsFrom(TkrSqlRootNode::StaticClassInfo()))
    node = TakeBuilt();
  DropBuilt(statementHeight_);
  if (node) {
    auto statement = krSqlOwnedAs<TkrSqlRootNode>(std::move(node));
    switches_.Node = statement.get();
    krSqlApplySwitches(switches_, *statement);
    root_->AddStatement(std::move(statement));
  } else if (mergedInto_) {
    // Its rows joined an earlier statement, which runs them.
    switches_.Node = mergedInto_;
  }
  root_->AddSpan(switches_);
}

rtl::Owned<TkrSqlBlock> TkrSQLParser::TakeRoot() {
  return std::move(root_);
}

// ---- The road -----------------------------------------------------------------------------

std::u16string krSqlConditionText(std::u16string_view condition) {
  std::u16string text(kConditionPrefix);
  text += condition;
  text += u';';
  return text;
}

namespace {

// Tokenizes the source into Tokens; raises the invalid-token error.
void TokenizeOrRaise(const std::u16string& source, std::unique_ptr<TTokenList>& tokens) {
  if (TkrSQLTokenizer().Tokenize(source.data(), source.size(), false, tokens)) return;
  if (tokens->Count() == 0) throw rtl::Exception("Invalid token: error at line 1 pos 1");
  const std::int32_t last = tokens->Count() - 1;
  throw rtl::Exception(rtl::Format("Invalid token: error at line %d pos %d",
                                   {tokens->EndLine(last), tokens->EndColumn(last)}));
}

// Raises the syntax error of a failed recognition.
[[noreturn]] void RaiseSyntaxError(const TkrSQLParser& parser, const TTokenList& tokens) {
  // Recognize notes a symbol before it can fail; an exception out of the recognizer before
  // any test is reported at the first token.
  const std::int32_t at = std::clamp(parser.FarthestFailure(), 0, tokens.Count() - 1);
  throw rtl::Exception(
      rtl::Format("Syntax error at line %d pos %d: %s expected",
                  {tokens.Line(at), tokens.Column(at), parser.ExpectedSymbolsText()}));
}

}  // namespace

TkrSqlParsedText krSqlParse(std::u16string text) {
  TkrSqlParsedText parsed;
  parsed.Text = std::make_unique<const std::u16string>(std::move(text));
  TokenizeOrRaise(*parsed.Text, parsed.Tokens);
  TkrSQLParser parser(parsed.Tokens.get());
  if (!parser.Recognize()) RaiseSyntaxError(parser, *parsed.Tokens);
  parser.Build();
  parsed.Block = parser.TakeRoot();
  return parsed;
}

namespace {

TkrSqlParsedExpression ParseFragment(std::u16string text, TkrSqlNode* parent,
                                     TkrSQLParser::TProduction production) {
  if (!parent) throw rtl::Exception("An expression is parsed under a statement");
  TkrSqlParsedExpression parsed;
  parsed.Text = std::make_unique<const std::u16string>(std::move(text));
  TokenizeOrRaise(*parsed.Text, parsed.Tokens);
  TkrSQLParser parser(parsed.Tokens.get());
  if (!parser.RecognizeAs(production)) RaiseSyntaxError(parser, *parsed.Tokens);
  parser.SetBuildParent(parent);
  parser.BuildAs(production);
  parsed.Node = parser.TakeBuilt();
  return parsed;
}

}  // namespace

TkrSqlParsedExpression krSqlParseExpression(std::u16string text, TkrSqlNode* parent) {
  return ParseFragment(std::move(text), parent, &TkrSQLParser::ValueExpression);
}

TkrSqlParsedExpression krSqlParseSearchCondition(std::u16string text, TkrSqlNode* parent) {
  return ParseFragment(std::move(text), parent, &TkrSQLParser::Condition);
}

TkrSqlParsedText krSqlParseCondition(std::u16string_view condition) {
  return krSqlParse(krSqlConditionText(condition));
}

}  // namespace kr
