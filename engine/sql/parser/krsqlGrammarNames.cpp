// The grammar of names, literals, default values, data types, collations and ordering options.
#include <limits>

#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// ---- Names -------------------------------------------------------------------------------

// identifier | any of "#B", "#I" and the non-reserved words
bool TkrSQLParser::Name() {
  // The non-reserved words are recognized by symbol range, so they must stay together at the end
  // of the symbol list. A keyword added inside the range also becomes usable as a name.
  return Expect(kSymIdentifier) || ExpectRange(kSqlFirstNameSymbol, kSqlLastSymbol);
}

// Each alternative is a single token, which is why callers can take LastToken() as the complete
// name.
bool TkrSQLParser::ObjectName() {
  return Alt(&P::Name, kSymQuotedName, kSymQuotedTempName)();
}

// [ "." object name ]
bool TkrSQLParser::QualifierSuffix() {
  // Also succeeds when no dot follows. A caller that needs to know whether a name was read
  // compares TokenIndex() before and after.
  return Opt(Seq(kSymDot, &P::ObjectName))();
}

// Splits an optionally qualified name for callers outside the class: d.t gives qualifier d and
// name t, and t alone gives a null qualifier. When it returns false, neither output has been
// assigned.
bool krSqlQualifiedName(TkrSQLParser& parser, const TToken*& qualifier, const TToken*& name) {
  if (!parser.ObjectName()) return false;
  const TToken* first = parser.LastToken();
  const int32_t before = parser.TokenIndex();
  if (!parser.QualifierSuffix()) return false;
  qualifier = parser.TokenIndex() > before ? first : nullptr;
  name = qualifier ? parser.LastToken() : first;
  return true;
}

// One name only; a column reference with a table or database in front is parsed by ColumnOrCall.
bool TkrSQLParser::ColumnName() {
  return ObjectName();
}

// Needs at least one name and stores none of them.
bool TkrSQLParser::NameList() {
  return List(&P::ObjectName, kSymComma)();
}

// ---- Literals ----------------------------------------------------------------------------

int32_t TkrSQLParser::LastTokenAsSize() const {
  // The false argument says that no minus sign belongs to the token, so only the upper limit needs
  // a test below.
  const int64_t v = krSqlIntegerTokenValue(LastToken(), false);
  // Tested while the value is still 64 bits wide, because the cast would otherwise change it
  // unnoticed: 2147483647 passes, 2147483648 raises the exception with its position.
  if (v > std::numeric_limits<int32_t>::max())
    throw rtl::Exception("Integer literal out of range" + TokenPositionText(LastToken()));
  return static_cast<int32_t>(v);
}

bool TkrSQLParser::Literal() {
  // The alternatives with a prefix word need more than that word: N, X or DATE without a string
  // fails here, as does U without the ampersand, which leaves the word to whatever the caller
  // tries next.
  return Alt(&P::StringLiteral, &P::IntegerLiteral, &P::FloatLiteral, &P::BooleanLiteral,
             &P::DateLiteral, &P::TimeLiteral, &P::TimestampLiteral, &P::IntervalLiteral,
             &P::BinaryLiteral, &P::GuidLiteral, &P::UnicodeLiteral, &P::NullLiteral)();
}

// integer: its value must fit 64 bits (a minus sign before it is the factor's)
bool TkrSQLParser::IntegerLiteral() {
  return Seq(kSymInteger, OnBuild([this] {
               // A leaf has no sub-productions, so it is made after its token has been read, and
               // LastToken() is still that token.
               BuildLeaf<TkrSqlIntegerLiteral>([this](TkrSqlIntegerLiteral& l) {
                 l.SetValue(krSqlIntegerTokenValue(LastToken(), false));
                 l.SetToken(LastToken());
               });
             }))();
}

bool TkrSQLParser::FloatLiteral() {
  return Seq(kSymFloat, OnBuild([this] {
               BuildLeaf<TkrSqlFloatLiteral>([this](TkrSqlFloatLiteral& l) {
                 // The number is kept as text, so nothing is rounded at this point.
                 l.SetText(TokenAsAnsiString(LastToken()));
                 l.SetToken(LastToken());
               });
             }))();
}

// The node's class says everything, so nothing is set on it.
bool TkrSQLParser::NullLiteral() {
  return Seq(kSymNULL, OnBuild([this] { BuildLeaf<TkrSqlNullLiteral>([](auto&) {}); }))();
}

// [ "N" ] string { [ "N" ] string }: adjacent strings are one value, national when any part is
bool TkrSQLParser::StringLiteral() {
  // The node is created before the first part is read, because each part is added as it is found.
  // N'ab' 'cd' makes two AddPart calls and one national literal.
  TBuild<TkrSqlStringLiteral> literal(this);
  return RepeatOne(Seq(Opt(Seq(kSymN, OnBuild([&] { literal->SetNational(true); }))), kSymString,
                       OnBuild([&] { literal->AddPart(LastToken()); })))() &&
         OnBuild([&] { literal.Finish(); })();
}

bool TkrSQLParser::BooleanLiteral() {
  // The codes cover three-valued logic: 0 is false, 1 true and 2 unknown.
  auto truth = [this](uint8_t v) {
    // The code is captured by value, since the action runs after truth has returned.
    return OnBuild([this, v] {
      BuildLeaf<TkrSqlBooleanLiteral>([this, v](TkrSqlBooleanLiteral& l) {
        l.SetTruth(v);
        l.SetToken(LastToken());
      });
    });
  };
  return Alt(Seq(kSymTRUE, truth(1)), Seq(kSymFALSE, truth(0)), Seq(kSymUNKNOWN, truth(2)))();
}

// Shared form of the literals written as a keyword and one string. The text goes to the node
// without its format being checked here, so a malformed date still matches the grammar.
template <class T>
bool TkrSQLParser::BuildQuotedLiteral(TkrSqlSymbol keyword) {
  return Seq(keyword, kSymString, OnBuild([this] {
               BuildLeaf<T>([this](T& l) {
                 l.SetText(TokenAsAnsiString(LastToken()));
                 l.SetToken(LastToken());
               });
             }))();
}

bool TkrSQLParser::DateLiteral() {
  return BuildQuotedLiteral<TkrSqlDateLiteral>(kSymDATE);
}

bool TkrSQLParser::TimeLiteral() {
  return BuildQuotedLiteral<TkrSqlTimeLiteral>(kSymTIME);
}

bool TkrSQLParser::TimestampLiteral() {
  return BuildQuotedLiteral<TkrSqlTimestampLiteral>(kSymTIMESTAMP);
}

// "INTERVAL" [ "+" | "-" ] string field [ "TO" field ]
bool TkrSQLParser::IntervalLiteral() {
  TBuild<TkrSqlIntervalLiteral> literal(this);
  // DateTimeField returns its result in dateTimeField_, so the leading field must be copied before
  // TO reads the second one. INTERVAL '1-2' YEAR TO MONTH gives leading field 1 and trailing field
  // 2. The minus sign stands outside the string and is kept as a flag, while a plus sign records
  // nothing.
  return Seq(kSymINTERVAL,
             Opt(Alt(kSymPlus, Seq(kSymMinus, OnBuild([&] { literal->SetNegative(true); })))),
             kSymString, OnBuild([&] {
               literal->SetText(TokenAsAnsiString(LastToken()));
               literal->SetToken(LastToken());
             }),
             &P::DateTimeField, OnBuild([&] { literal->SetLeadingField(dateTimeField_); }),
             Opt(Seq(kSymTO, &P::DateTimeField,
                     OnBuild([&] { literal->SetTrailingField(dateTimeField_); }))),
             OnBuild([&] { literal.Finish(); }))();
}

// Field codes 1 to 6 in this order.
bool TkrSQLParser::DateTimeField() {
  // The code goes to a parser member and no node is built, so the caller has to read it before the
  // next field is parsed.
  auto code = [this](uint8_t v) { return OnBuild([this, v] { dateTimeField_ = v; }); };
  return Alt(Seq(kSymYEAR, code(1)), Seq(kSymMONTH, code(2)), Seq(kSymDAY, code(3)),
             Seq(kSymHOUR, code(4)), Seq(kSymMINUTE, code(5)), Seq(kSymSECOND, code(6)))();
}

// "X" string { string } | binary string
bool TkrSQLParser::BinaryLiteral() {
  TBuild<TkrSqlBlobLiteral> literal(this);
  // X 'AB' 'CD' adds two parts to one literal, while the other form is a single token and takes no
  // further strings. The node is finished once, after either form has matched.
  return Alt(Seq(kSymX,
                 RepeatOne(Seq(kSymString, OnBuild([&] { literal->AddQuotedPart(LastToken()); })))),
             Seq(kSymBinaryString, OnBuild([&] {
                   literal->SetBracketText(TokenAsAnsiString(LastToken()));
                   literal->SetToken(LastToken());
                 })))() &&
         OnBuild([&] { literal.Finish(); })();
}

bool TkrSQLParser::GuidLiteral() {
  return BuildQuotedLiteral<TkrSqlGuidLiteral>(kSymGUID);
}

// "U" "&" string { string } [ "UESCAPE" string ]
bool TkrSQLParser::UnicodeLiteral() {
  TBuild<TkrSqlUnicodeLiteral> literal(this);
  // UESCAPE comes after the strings, so the parts are added before the escape character is known
  // and cannot be decoded with it at that moment.
  return Seq(kSymU, kSymAmpersand,
             RepeatOne(Seq(kSymString, OnBuild([&] { literal->AddPart(LastToken()); }))),
             Opt(Seq(kSymUESCAPE, kSymString, OnBuild([&] {
                       literal->SetEscapeCharacter(TokenUnquotedWideString(LastToken()));
                     }))),
             OnBuild([&] { literal.Finish(); }))();
}

// [ "-" ] integer: the minus belongs to the literal, so -9223372036854775808 is reached
bool TkrSQLParser::SignedInteger() {
  bool negative = false;
  return Seq(Opt(Seq(kSymMinus, OnBuild([&] { negative = true; }))), kSymInteger, OnBuild([&] {
               BuildLeaf<TkrSqlIntegerLiteral>([&](TkrSqlIntegerLiteral& l) {
                 // The sign goes into the conversion. Negating afterwards would not do for the
                 // lowest value, since 9223372036854775808 is one more than the largest signed
                 // 64-bit number.
                 l.SetValue(krSqlIntegerTokenValue(LastToken(), negative));
                 l.SetToken(LastToken());
               });
             }))();
}

// ---- Default values ----------------------------------------------------------------------

// The alternative taken gives the default's kind: NULL, a literal, EMPTY, the current date,
// time (twice), timestamp (twice), a new GUID, the user (three times).
bool TkrSQLParser::DefaultValue() {
  // The kind is left in defaultKind_ for the caller, which tests it for 1 to learn whether a
  // literal is waiting on the built stack.
  auto kind = [this](uint8_t v) { return OnBuild([this, v] { defaultKind_ = v; }); };
  // NULL stands before the literals so that it gives kind 0 and leaves no node. Synonyms share a
  // code: CURRENT_TIME and LOCALTIME both give 4.
  return Alt(Seq(kSymNULL, kind(0)), Seq(&P::DefaultLiteral, kind(1)), Seq(kSymEMPTY, kind(2)),
             Seq(kSymCURRENT_DATE, kind(3)), Seq(kSymCURRENT_TIME, kind(4)),
             Seq(kSymLOCALTIME, kind(4)), Seq(kSymCURRENT_TIMESTAMP, kind(5)),
             Seq(kSymLOCALTIMESTAMP, kind(5)), Seq(kSymNEWGUID, kind(6)),
             Seq(kSymCURRENT_USER, kind(7)), Seq(kSymUSER, kind(7)),
             Seq(kSymSESSION_USER, kind(7)))();
}

// The last alternative is never reached: a default value takes NULL first.
bool TkrSQLParser::DefaultLiteral() {
  // Uses SignedInteger where Literal has IntegerLiteral, because a default has no factor around it
  // to carry the minus: DEFAULT -5 becomes one literal of value -5.
  return Alt(&P::FloatLiteral, &P::SignedInteger, &P::StringLiteral, &P::DateLiteral,
             &P::TimeLiteral, &P::TimestampLiteral, &P::IntervalLiteral, &P::BooleanLiteral,
             &P::BinaryLiteral, &P::GuidLiteral, &P::NullLiteral)();
}

// ---- Data types --------------------------------------------------------------------------

bool TkrSQLParser::DataType() {
  auto type = [this](TkrFieldType t) { return OnBuild([this, t] { dataType_.FieldType = t; }); };
  // The flags node moves from the built stack into the record at once, so the caller finds no
  // extra node on the stack.
  auto collation =
      Seq(&P::Collation, OnBuild([this] { dataType_.CompareFlags = TakeCompareFlags(); }));
  // The reset must come first, since each alternative writes only the fields it knows. Otherwise
  // INTEGER after a VARCHAR(20) column would keep size 20.
  return Seq(OnBuild([this] { dataType_ = TDataTypeRecord{}; }),
             Alt(&P::NumericType, Seq(&P::CharacterType, Opt(collation)),
                 Seq(kSymDATE, type(krtDate)), Seq(kSymTIME, type(krtTime)),
                 Seq(kSymDATETIME, type(krtDateTime)), Seq(kSymTIMESTAMP, type(krtDateTime)),
                 Seq(kSymBOOL, type(krtBoolean)), Seq(kSymBOOLEAN, type(krtBoolean)),
                 &P::BinaryType, Seq(kSymRECREV, type(krtRecRev)), Seq(kSymGUID, type(krtGuid))))();
}

// One alternative per field type.
bool TkrSQLParser::NumericType() {
  auto type = [this](TkrFieldType t) { return OnBuild([this, t] { dataType_.FieldType = t; }); };
  // This and the next action read the last token, so each has to follow its own integer directly.
  auto size = OnBuild([this] { dataType_.Size = LastTokenAsSize(); });
  auto decimals = OnBuild([this] { dataType_.Decimals = LastTokenAsSize(); });
  // AUTOINC (100, 5) gives initial value 100 and step 5. With AUTOINC (100) or no parentheses,
  // what is not written keeps the value from the reset record.
  auto autoInc = Opt(Seq(kSymLParen, kSymInteger,
                         OnBuild([this] { dataType_.AutoIncInitial = LastTokenAsInt64(); }),
                         Opt(Seq(kSymComma, kSymInteger,
                                 OnBuild([this] { dataType_.AutoIncStep = LastTokenAsInt64(); }))),
                         kSymRParen));
  // NUMERIC (10, 2) gives size 10 and 2 decimals; NUMERIC (10) leaves the decimals as they were.
  auto precision = Opt(
      Seq(kSymLParen, kSymInteger, size, Opt(Seq(kSymComma, kSymInteger, decimals)), kSymRParen));
  // Each type is set before its parentheses are read, so written numbers replace defaults. The
  // number in FLOAT (n) goes to Decimals, not to Size.
  return Alt(
      Seq(Alt(kSymTINYINT, kSymBYTE), type(krtByte)), Seq(kSymWORD, type(krtWord16)),
      Seq(kSymDWORD, type(krtWord32)), Seq(Alt(kSymINT, kSymINTEGER), type(krtInt32)),
      Seq(kSymSMALLINT, type(krtInt16)), Seq(kSymSHORTINT, type(krtInt8)),
      Seq(Alt(kSymLARGEINT, kSymBIGINT), type(krtInt64)),
      Seq(kSymAUTOINC, type(krtAutoInc), autoInc),
      Seq(kSymFLOAT, type(krtSingle), Opt(Seq(kSymLParen, kSymInteger, decimals, kSymRParen))),
      Seq(Alt(kSymREAL, Seq(kSymDOUBLE, kSymPRECISION)), type(krtDouble)),
      Seq(kSymEXTENDED, type(krtExtended)), Seq(kSymMONEY, OnBuild([this] {
                                                  // MONEY takes no parentheses, so these values are
                                                  // final.
                                                  dataType_.FieldType = krtCurrency;
                                                  dataType_.Size = 16;
                                                  dataType_.Decimals = 4;
                                                })),
      Seq(Alt(kSymNUMERIC, kSymDECIMAL, kSymDEC), OnBuild([this] {
            dataType_.FieldType = krtBCD;
            // A default that must be set before precision runs; placed after it, this would turn
            // the 10 of NUMERIC (10, 2) back into 16.
            dataType_.Size = 16;
          }),
          precision))();
}

// One alternative per field type; the non-national ones may name a character set. The large
// objects come before the strings that share their first words ("NCHAR", "NATIONAL
// CHARACTER"): a string would take those words for good and leave "LARGE OBJECT" unread.
bool TkrSQLParser::CharacterType() {
  // Sets the type, the default size and the Fixed flag; a written length replaces the size.
  auto type = [this](TkrFieldType t, int32_t size, int32_t fixed) {
    return OnBuild([this, t, size, fixed] {
      dataType_.FieldType = t;
      dataType_.Size = size;
      // Character types have no decimals, so the field carries the Fixed flag: 1 for a fixed
      // length, 0 for a varying one.
      dataType_.Decimals = fixed;
    });
  };
  auto varying = OnBuild([this] { dataType_.Decimals = 0; });
  // Runs after the type action, whose default size it replaces; CHAR without a length keeps size
  // 1.
  auto length = Opt(Seq(kSymLParen, kSymInteger,
                        OnBuild([this] { dataType_.Size = LastTokenAsSize(); }), kSymRParen));
  // The large objects skip their length.
  auto skipped = Opt(Seq(kSymLParen, kSymInteger, kSymRParen));
  // CLOB (1000) is accepted, but the size stays 0 because the length is skipped.
  auto memo = Seq(Alt(kSymTEXT, Seq(kSymCHARACTER, kSymLARGE, kSymOBJECT),
                      Seq(kSymCHAR, kSymLARGE, kSymOBJECT), kSymCLOB),
                  type(krtBlobMemo, 0, 0), skipped);
  // The type is set as fixed first and VARYING or VARCHAR then clears the flag, so this order
  // matters. CHAR (10) ends with size 10 and Decimals 1, VARCHAR (10) with size 10 and Decimals 0.
  auto string =
      Seq(type(krtNullString, 1, 1),
          Alt(Seq(kSymCHAR, Opt(Seq(kSymVARYING, varying))),
              Seq(kSymCHARACTER, Opt(Seq(kSymVARYING, varying))), Seq(kSymVARCHAR, varying)),
          length);
  auto wideString =
      Seq(type(krtWideString, 1, 1),
          Alt(Seq(kSymNCHAR, Opt(Seq(kSymVARYING, varying))), Seq(kSymNVARCHAR, varying),
              Seq(kSymNATIONAL, Alt(kSymCHARACTER, kSymCHAR), Opt(Seq(kSymVARYING, varying)))),
          length);
  auto wideMemo = Seq(Alt(kSymNTEXT, Seq(kSymNATIONAL, kSymCHARACTER, kSymLARGE, kSymOBJECT),
                          Seq(kSymNCHAR, kSymLARGE, kSymOBJECT), kSymNCLOB),
                      type(krtBlobWideMemo, 0, 0), skipped);
  // The character set is read after the length, as in VARCHAR (20) CHARACTER SET 'x'. The national
  // types stand outside that group and accept none.
  return Alt(Seq(Alt(memo, Seq(kSymSHORTSTRING, type(krtShortString, 1, 0), length), string,
                     Seq(kSymSINGLECHAR, type(krtChar, 1, 1)),
                     Seq(kSymNULLSTRING, type(krtNullString, 1, 0), length)),
                 Opt(&P::CharacterSet)),
             wideMemo, wideString, Seq(kSymNSINGLECHAR, type(krtWideChar, 1, 1)))();
}

bool TkrSQLParser::BinaryType() {
  auto type = [this](TkrFieldType t) { return OnBuild([this, t] { dataType_.FieldType = t; }); };
  auto skipped = Opt(Seq(kSymLParen, kSymInteger, kSymRParen));
  // BLOB and IMAGE may have a length, which is skipped, whereas BYTEARRAY requires one and stores
  // it as the size.
  return Alt(Seq(Alt(kSymBLOB, Seq(kSymBINARY, kSymLARGE, kSymOBJECT)), type(krtBlob), skipped),
             Seq(kSymIMAGE, type(krtBlobGraphic), skipped),
             Seq(kSymBYTEARRAY, type(krtByteArray), kSymLParen, kSymInteger,
                 OnBuild([this] { dataType_.Size = LastTokenAsSize(); }), kSymRParen))();
}

// "CHARACTER" "SET" string | "CODEPAGE" integer
bool TkrSQLParser::CharacterSet() {
  // Writes one field and leaves the other as it was, so dataType_ must have been reset before;
  // DataType and TableDefinition both do that.
  return Alt(Seq(kSymCHARACTER, kSymSET, kSymString,
                 OnBuild([this] { dataType_.CharacterSet = LastToken(); })),
             Seq(kSymCODEPAGE, kSymInteger,
                 OnBuild([this] { dataType_.CodePage = LastTokenAsSize(); })))();
}

// ( "COLLATE" string | "LOCALE" integer ) compare flags. The name token or locale number
// goes to the record being built (data type or ordering), the flags node to the built stack.
bool TkrSQLParser::Collation() {
  auto record = [this](const TToken* collation, int32_t locale) {
    // The production does not know whether a data type or an ordering is being read, so it writes
    // both records. Each of those productions resets its own record at its start, which clears
    // what the other one left.
    dataType_.Collation = ordering_.Collation = collation;
    dataType_.Locale = ordering_.Locale = locale;
  };
  return Seq(
      Alt(Seq(kSymCOLLATE, kSymString, OnBuild([=, this] { record(LastToken(), 0); })),
          Seq(kSymLOCALE, kSymInteger, OnBuild([=, this] { record(nullptr, LastTokenAsSize()); }))),
      &P::CompareFlags)();
}

// { "IGNORE" ( "KANA" "TYPE" | "NONSPACE" | "SYMBOLS" | "WIDTH" ) } [ "USE" "STRING" "SORT" ]
bool TkrSQLParser::CompareFlags() {
  TBuild<TkrSqlCompareFlags> flags(this);
  auto set = [&](bool TkrSqlCompareFlags::*option) {
    return OnBuild([&flags, option] { flags.get()->*option = true; });
  };
  // Matches empty text too and still finishes a node, so a caller takes exactly one without
  // testing. The IGNORE options may come in any order, but USE STRING SORT has to be last. At
  // IGNORE CASE the repetition stops and leaves both words for OrderingOptions.
  return Seq(
      Repeat(Seq(kSymIGNORE, Alt(Seq(kSymKANA, kSymTYPE, set(&TkrSqlCompareFlags::IgnoreKanaType)),
                                 Seq(kSymNONSPACE, set(&TkrSqlCompareFlags::IgnoreNonSpace)),
                                 Seq(kSymSYMBOLS, set(&TkrSqlCompareFlags::IgnoreSymbols)),
                                 Seq(kSymWIDTH, set(&TkrSqlCompareFlags::IgnoreWidth))))),
      Opt(Seq(kSymUSE, kSymSTRING, kSymSORT, set(&TkrSqlCompareFlags::UseStringSort))),
      OnBuild([&] { flags.Finish(); }))();
}

// Call once after each CompareFlags in the building pass, while its node is still the last one
// left on the stack.
TkrSqlNodePtr TkrSQLParser::TakeCompareFlags() {
  TkrSqlNodePtr flags = TakeBuilt();
  // The result is not used; the call is there for its check of the node's class.
  krSqlNodeAs<TkrSqlCompareFlags>(flags.get());
  return flags;
}

// [ collation ] { "IGNORE" "CASE" } [ "ASC" | "DESC" ]
// [ "NULLS" ( "FIRST" | "LAST" | "ONLY" ) | "NO" "NULLS" ]
bool TkrSQLParser::OrderingOptions() {
  auto nulls = [this](TkrNullBehaviour v) {
    return OnBuild([this, v] { ordering_.NullBehaviour = v; });
  };
  // The reset makes ascending order the default, so ASC records nothing. In LOCALE 1033 IGNORE
  // WIDTH IGNORE CASE DESC, the collation takes everything up to WIDTH, then IgnoreCase and
  // Descending are set. The filter values name what is removed: NULLS ONLY filters the non-null
  // values, and NO NULLS the nulls.
  return Seq(
      OnBuild([this] { ordering_ = TOrderingRecord{}; }),
      Opt(Seq(&P::Collation, OnBuild([this] { ordering_.CompareFlags = TakeCompareFlags(); }))),
      Repeat(Seq(kSymIGNORE, kSymCASE, OnBuild([this] { ordering_.IgnoreCase = true; }))),
      Opt(Alt(kSymASC, Seq(kSymDESC, OnBuild([this] { ordering_.Descending = true; })))),
      Opt(Alt(Seq(kSymNULLS, Alt(Seq(kSymFIRST, nulls(nbTop)), Seq(kSymLAST, nulls(nbBottom)),
                                 Seq(kSymONLY, nulls(nbFilterNonNull)))),
              Seq(kSymNO, kSymNULLS, nulls(nbFilterNull)))))();
}

}  // namespace kr
