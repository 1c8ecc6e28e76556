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
  if (Building()) root_ = std::make_unique<TkrSqlBlock>();
  return Seq(Repeat(&P::Directive), Opt(&P::SwitchedStatement),
             Repeat(Seq(kSymSemicolon, Opt(&P::SwitchedStatement))), Opt(kSymSemicolon), kSymEof)();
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
  return Seq(OnBuild([this] { switches_ = TkrSqlScriptStatement{}; }), Repeat(&P::StatementSwitch),
             OnBuild([this] { switches_.FirstToken = TokenIndex(); }), &P::Statement,
             OnBuild([this] {
               switches_.LastToken = LastTokenIndex();
               if (switches_.Node) krSqlApplySwitches(switches_, *switches_.Node);
               root_->AddStatement(switches_);
             }))();
}

bool TkrSQLParser::StatementSwitch() {
  return Alt(Seq(kSymHashB, &P::OnOff, OnBuild([this] { switches_.DirectiveB = onOff_; })),
             Seq(kSymHashI, &P::OnOff, OnBuild([this] { switches_.DirectiveI = onOff_; })),
             Seq(kSymHashS, &P::OnOff, OnBuild([this] { switches_.DirectiveS = onOff_; })))();
}

void krSqlApplySwitches(const TkrSqlScriptStatement& switches, TkrSqlRootNode& statement) {
  statement.SetDirectiveI(switches.DirectiveI);
  statement.SetDirectiveS(switches.DirectiveS);
  statement.SetDirectiveB(switches.DirectiveB);
}

std::unique_ptr<TkrSqlBlock> TkrSQLParser::TakeRoot() {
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

TkrSqlParsedExpression krSqlParseExpression(std::u16string text, TkrSqlNode* parent) {
  if (!parent) throw rtl::Exception("An expression is parsed under a statement");
  TkrSqlParsedExpression parsed;
  parsed.Text = std::make_unique<const std::u16string>(std::move(text));
  TokenizeOrRaise(*parsed.Text, parsed.Tokens);
  TkrSQLParser parser(parsed.Tokens.get());
  if (!parser.RecognizeAs(&TkrSQLParser::ValueExpression)) RaiseSyntaxError(parser, *parsed.Tokens);
  parser.SetBuildParent(parent);
  parser.BuildAs(&TkrSQLParser::ValueExpression);
  parsed.Node = parser.TakeBuilt();
  return parsed;
}

TkrSqlParsedText krSqlParseCondition(std::u16string_view condition) {
  return krSqlParse(krSqlConditionText(condition));
}

}  // namespace kr
