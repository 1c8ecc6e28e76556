// The grammar of names, literals, default values, data types, collations and ordering options.
#include "engine/sql/parser/krsqlParser.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// ---- Names -------------------------------------------------------------------------------

// identifier | any of "#B", "#I" and the non-reserved words
bool TkrSQLParser::Name() {
  return Expect(kSymIdentifier) || ExpectRange(kSqlFirstNameSymbol, kSqlLastSymbol);
}

bool TkrSQLParser::ObjectName() {
  return Alt(&P::Name, kSymQuotedName, kSymQuotedTempName)();
}

// [ "." object name ]
bool TkrSQLParser::QualifierSuffix() {
  return Opt(Seq(kSymDot, &P::ObjectName))();
}

bool TkrSQLParser::ColumnName() {
  return ObjectName();
}

bool TkrSQLParser::NameList() {
  return List(&P::ObjectName, kSymComma)();
}

// ---- Literals ----------------------------------------------------------------------------

bool TkrSQLParser::Literal() {
  return Alt(&P::StringLiteral, kSymInteger, kSymFloat, &P::BooleanLiteral, &P::DateLiteral,
             &P::TimeLiteral, &P::TimestampLiteral, &P::IntervalLiteral, &P::BinaryLiteral,
             &P::GuidLiteral, &P::UnicodeLiteral, kSymNULL)();
}

// [ "N" ] string { [ "N" ] string }: adjacent strings are one value
bool TkrSQLParser::StringLiteral() {
  return RepeatOne(Seq(Opt(kSymN), kSymString))();
}

bool TkrSQLParser::BooleanLiteral() {
  return Alt(kSymTRUE, kSymFALSE, kSymUNKNOWN)();
}

bool TkrSQLParser::DateLiteral() {
  return Seq(kSymDATE, kSymString)();
}

bool TkrSQLParser::TimeLiteral() {
  return Seq(kSymTIME, kSymString)();
}

bool TkrSQLParser::TimestampLiteral() {
  return Seq(kSymTIMESTAMP, kSymString)();
}

// "INTERVAL" [ "+" | "-" ] string field [ "TO" field ]
bool TkrSQLParser::IntervalLiteral() {
  return Seq(kSymINTERVAL, Opt(Alt(kSymPlus, kSymMinus)), kSymString, &P::DateTimeField,
             Opt(Seq(kSymTO, &P::DateTimeField)))();
}

// Field codes 1 to 6 in this order.
bool TkrSQLParser::DateTimeField() {
  return Alt(kSymYEAR, kSymMONTH, kSymDAY, kSymHOUR, kSymMINUTE, kSymSECOND)();
}

// "X" string { string } | binary string
bool TkrSQLParser::BinaryLiteral() {
  return Alt(Seq(kSymX, RepeatOne(kSymString)), kSymBinaryString)();
}

bool TkrSQLParser::GuidLiteral() {
  return Seq(kSymGUID, kSymString)();
}

// "U" "&" string { string } [ "UESCAPE" string ]
bool TkrSQLParser::UnicodeLiteral() {
  return Seq(kSymU, kSymAmpersand, RepeatOne(kSymString), Opt(Seq(kSymUESCAPE, kSymString)))();
}

bool TkrSQLParser::SignedInteger() {
  return Seq(Opt(kSymMinus), kSymInteger)();
}

// ---- Default values ----------------------------------------------------------------------

// The alternative taken gives the default's kind: NULL, a literal, EMPTY, the current date,
// time (twice), timestamp (twice), a new GUID, the user (three times).
bool TkrSQLParser::DefaultValue() {
  return Alt(kSymNULL, &P::DefaultLiteral, kSymEMPTY, kSymCURRENT_DATE, kSymCURRENT_TIME,
             kSymLOCALTIME, kSymCURRENT_TIMESTAMP, kSymLOCALTIMESTAMP, kSymNEWGUID,
             kSymCURRENT_USER, kSymUSER, kSymSESSION_USER)();
}

// The last alternative is never reached: a default value takes NULL first.
bool TkrSQLParser::DefaultLiteral() {
  return Alt(kSymFloat, &P::SignedInteger, &P::StringLiteral, &P::DateLiteral, &P::TimeLiteral,
             &P::TimestampLiteral, &P::IntervalLiteral, &P::BooleanLiteral, &P::BinaryLiteral,
             &P::GuidLiteral, kSymNULL)();
}

// ---- Data types --------------------------------------------------------------------------

bool TkrSQLParser::DataType() {
  return Alt(&P::NumericType, Seq(&P::CharacterType, Opt(&P::Collation)), kSymDATE, kSymTIME,
             kSymDATETIME, kSymTIMESTAMP, kSymBOOL, kSymBOOLEAN, &P::BinaryType, kSymRECREV,
             kSymGUID)();
}

// One alternative per field type.
bool TkrSQLParser::NumericType() {
  auto precision = Opt(Seq(kSymLParen, kSymInteger, Opt(Seq(kSymComma, kSymInteger)), kSymRParen));
  return Alt(Alt(kSymTINYINT, kSymBYTE), kSymWORD, kSymDWORD, Alt(kSymINT, kSymINTEGER),
             kSymSMALLINT, kSymSHORTINT, Alt(kSymLARGEINT, kSymBIGINT), Seq(kSymAUTOINC, precision),
             Seq(kSymFLOAT, Opt(Seq(kSymLParen, kSymInteger, kSymRParen))),
             Alt(kSymREAL, Seq(kSymDOUBLE, kSymPRECISION)), kSymEXTENDED, kSymMONEY,
             Seq(Alt(kSymNUMERIC, kSymDECIMAL, kSymDEC), precision))();
}

// One alternative per field type; the non-national ones may name a character set. The large
// objects come before the strings that share their first words ("NCHAR", "NATIONAL
// CHARACTER"): a string would take those words for good and leave "LARGE OBJECT" unread.
bool TkrSQLParser::CharacterType() {
  auto length = Opt(Seq(kSymLParen, kSymInteger, kSymRParen));
  auto memo = Seq(Alt(kSymTEXT, Seq(kSymCHARACTER, kSymLARGE, kSymOBJECT),
                      Seq(kSymCHAR, kSymLARGE, kSymOBJECT), kSymCLOB),
                  length);
  auto string =
      Seq(Alt(Seq(kSymCHAR, Opt(kSymVARYING)), Seq(kSymCHARACTER, Opt(kSymVARYING)), kSymVARCHAR),
          length);
  auto wideString = Seq(Alt(Seq(kSymNCHAR, Opt(kSymVARYING)), kSymNVARCHAR,
                            Seq(kSymNATIONAL, Alt(kSymCHARACTER, kSymCHAR), Opt(kSymVARYING))),
                        length);
  auto wideMemo = Seq(Alt(kSymNTEXT, Seq(kSymNATIONAL, kSymCHARACTER, kSymLARGE, kSymOBJECT),
                          Seq(kSymNCHAR, kSymLARGE, kSymOBJECT), kSymNCLOB),
                      length);
  return Alt(Seq(Alt(memo, Seq(kSymSHORTSTRING, length), string, kSymSINGLECHAR,
                     Seq(kSymNULLSTRING, length)),
                 Opt(&P::CharacterSet)),
             wideMemo, wideString, kSymNSINGLECHAR)();
}

bool TkrSQLParser::BinaryType() {
  auto length = Opt(Seq(kSymLParen, kSymInteger, kSymRParen));
  return Alt(Seq(Alt(kSymBLOB, Seq(kSymBINARY, kSymLARGE, kSymOBJECT)), length),
             Seq(kSymIMAGE, length), Seq(kSymBYTEARRAY, kSymLParen, kSymInteger, kSymRParen))();
}

// "CHARACTER" "SET" string | "CODEPAGE" integer
bool TkrSQLParser::CharacterSet() {
  return Alt(Seq(kSymCHARACTER, kSymSET, kSymString), Seq(kSymCODEPAGE, kSymInteger))();
}

// ( "COLLATE" string | "LOCALE" integer ) compare flags
bool TkrSQLParser::Collation() {
  return Seq(Alt(Seq(kSymCOLLATE, kSymString), Seq(kSymLOCALE, kSymInteger)), &P::CompareFlags)();
}

// { "IGNORE" ( "KANA" "TYPE" | "NONSPACE" | "SYMBOLS" | "WIDTH" ) } [ "USE" "STRING" "SORT" ]
bool TkrSQLParser::CompareFlags() {
  return Seq(
      Repeat(Seq(kSymIGNORE, Alt(Seq(kSymKANA, kSymTYPE), kSymNONSPACE, kSymSYMBOLS, kSymWIDTH))),
      Opt(Seq(kSymUSE, kSymSTRING, kSymSORT)))();
}

// [ collation ] { "IGNORE" "CASE" } [ "ASC" | "DESC" ]
// [ "NULLS" ( "FIRST" | "LAST" | "ONLY" ) | "NO" "NULLS" ]
bool TkrSQLParser::OrderingOptions() {
  return Seq(
      Opt(&P::Collation), Repeat(Seq(kSymIGNORE, kSymCASE)), Opt(Alt(kSymASC, kSymDESC)),
      Opt(Alt(Seq(kSymNULLS, Alt(kSymFIRST, kSymLAST, kSymONLY)), Seq(kSymNO, kSymNULLS))))();
}

}  // namespace kr
