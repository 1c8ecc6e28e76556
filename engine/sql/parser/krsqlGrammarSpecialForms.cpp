// The grammar of the special forms CAST, the lengths, EXTRACT, POSITION, SUBSTRING,
// SYSTEM_ROW# and TRIM: the alternatives of a special function that build them.
#include "engine/sql/expressions/krsqlSpecialForms.h"
#include "engine/sql/parser/krsqlParser.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

namespace {

using P = TkrSQLParser;

}  // namespace

// A value expression that becomes operand I of the form being built.
#define KR_OPERAND(form, i)                                                   \
  [&] {                                                                       \
    if (!ValueExpression()) return false;                                     \
    if (Building()) form->SetOperand(i, form.Take<TkrSqlSimpleExpression>()); \
    return true;                                                              \
  }

// [ "USING" ( "CHARACTERS" | "OCTETS" ) ]: the octet flag of the form being built.
#define KR_LENGTH_UNITS(form) \
  Opt(Seq(kSymUSING,          \
          Alt(kSymCHARACTERS, Seq(kSymOCTETS, OnBuild([&] { form->SetUsingOctets(true); })))))

// "CAST" "(" ( "NULL" | value expression ) "AS" data type ")"
bool TkrSQLParser::CastForm() {
  TBuild<TkrSqlsfCast> cast(this);
  auto target = OnBuild([&] {
    TDataTypeRecord& r = dataType_;
    cast->SetTarget(r.FieldType, r.Size, r.Decimals);
    if (r.CharacterSet) cast->SetCodePageNameToken(r.CharacterSet);
    if (r.CodePage) cast->SetCodePage(r.CodePage);
    if (r.Collation) cast->SetLocaleNameToken(r.Collation);
    if (r.Locale) cast->SetLocaleId(r.Locale);
    if (r.CompareFlags) cast->SetCompareFlags(std::move(r.CompareFlags));
  });
  return Seq(kSymCAST, kSymLParen, OnBuild([&] { cast->SetToken(LastToken()); }),
             Alt(kSymNULL, KR_OPERAND(cast, 0)), kSymAS, &P::DataType, target, kSymRParen,
             OnBuild([&] { cast.Finish(); }))();
}

// ( "CHARACTER_LENGTH" | "CHAR_LENGTH" ) "(" value expression [ length units ] ")"
bool TkrSQLParser::CharLengthForm() {
  TBuild<TkrSqlsfCharLen> form(this);
  return Seq(Alt(kSymCHARACTER_LENGTH, kSymCHAR_LENGTH), kSymLParen, KR_OPERAND(form, 0),
             KR_LENGTH_UNITS(form), kSymRParen, OnBuild([&] { form.Finish(); }))();
}

// "OCTET_LENGTH" "(" value expression ")"
bool TkrSQLParser::OctetLengthForm() {
  TBuild<TkrSqlsfOctetLen> form(this);
  return Seq(kSymOCTET_LENGTH, kSymLParen, KR_OPERAND(form, 0), kSymRParen,
             OnBuild([&] { form.Finish(); }))();
}

// "EXTRACT" "(" date-time field "FROM" value expression ")"
bool TkrSQLParser::ExtractForm() {
  TBuild<TkrSqlsfExtract> form(this);
  return Seq(kSymEXTRACT, kSymLParen, &P::DateTimeField,
             OnBuild([&] { form->SetField(dateTimeField_); }), kSymFROM, KR_OPERAND(form, 0),
             kSymRParen, OnBuild([&] { form.Finish(); }))();
}

// "POSITION" "(" value expression "IN" value expression [ length units ] ")"
bool TkrSQLParser::PositionForm() {
  TBuild<TkrSqlsfPosition> form(this);
  return Seq(kSymPOSITION, kSymLParen, KR_OPERAND(form, 0), kSymIN, KR_OPERAND(form, 1),
             KR_LENGTH_UNITS(form), kSymRParen, OnBuild([&] { form.Finish(); }))();
}

// "SUBSTRING" "(" value expression "FROM" value expression [ "FOR" value expression ]
// [ length units ] ")"
bool TkrSQLParser::SubstringForm() {
  TBuild<TkrSqlsfSubString> form(this);
  return Seq(kSymSUBSTRING, kSymLParen, KR_OPERAND(form, 0), kSymFROM, KR_OPERAND(form, 1),
             Opt(Seq(kSymFOR, KR_OPERAND(form, 2))), KR_LENGTH_UNITS(form), kSymRParen,
             OnBuild([&] { form.Finish(); }))();
}

bool TkrSQLParser::SystemRowForm() {
  return Seq(kSymSYSTEM_ROWHash, OnBuild([this] { BuildLeaf<TkrSqlsfSystemRow>([](auto&) {}); }))();
}

// "TRIM" "(" [ "LEADING" | "TRAILING" | "BOTH" ] [ value expression ]
// [ "FROM" value expression ] ")". A text after FROM without a trim character before it is
// built as the text without FROM (the same trimming of blanks); a TRIM without a text is
// refused, since it has nothing to trim.
bool TkrSQLParser::TrimForm() {
  TBuild<TkrSqlsfTrim> form(this);
  const TToken* keyword = nullptr;
  auto kind = [&](TkrSqlTrimKind k) { return OnBuild([&, k] { form->SetKind(k); }); };
  auto finish = OnBuild([&] {
    if (!form->First()) {
      if (!form->Second())
        throw rtl::Exception("TRIM needs a text to trim" + TokenPositionText(keyword));
      form->SetOperand(0, form->TakeOperand(1));
    }
    form.Finish();
  });
  return Seq(kSymTRIM, OnBuild([&] { keyword = LastToken(); }), kSymLParen,
             Opt(Alt(Seq(kSymLEADING, kind(tkLeading)), Seq(kSymTRAILING, kind(tkTrailing)),
                     Seq(kSymBOTH, kind(tkBoth)))),
             Opt(KR_OPERAND(form, 0)), Opt(Seq(kSymFROM, KR_OPERAND(form, 1))), kSymRParen,
             finish)();
}

#undef KR_OPERAND
#undef KR_LENGTH_UNITS

}  // namespace kr
