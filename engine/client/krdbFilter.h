// Dataset filter texts and locate conditions as expression blocks: the parser that turns a
// dataset's Filter text into the block a simple-expression filter evaluates on the server,
// and the builder of the condition a Locate or Lookup searches with. The block layout is
// docs/formats/filter-expression.md.
//
// Filter text syntax (keywords in any letter case):
//   condition  := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | '(' condition ')' | predicate
//   predicate  := value op value | value IS [NOT] NULL | value [NOT] LIKE 'pattern'
//               | value [NOT] IN '(' value { ',' value } ')' | Boolean field | TRUE | FALSE
//   op         := '=' | '<>' | '<' | '>' | '<=' | '>='
//   value      := field | 'text' | number | TRUE | FALSE | NULL | '(' value ')'
// A field is a name of letters, digits and '_', or any name in '[' ']' or '"' '"'. A text
// constant doubles its quotes (''). Numbers use '.' as their decimal separator; a '-' right
// before a digit makes a negative number.
//
// What the server's evaluator cannot compute is refused here with a clear message rather
// than sent to give a wrong answer: arithmetic, functions, comparisons of BLOB and byte
// fields, and LIKE patterns other than 'text', 'text%' and '%text%'.
//
// Constants take the type of the field they are compared with (a text is read as a number,
// a date or a Boolean as that field needs; dates with the locale's formats or as
// yyyy-mm-dd[ hh:nn[:ss[.zzz]]]), so that the server compares like with like: a decimal
// literal compared with a currency or packed decimal field is sent at extended precision,
// with a single field at single precision. "F = NULL" and "F <> NULL" test for a missing
// value. A text ending in '*' compared with '=' or '<>' matches by its prefix (unless
// foNoPartialCompare); foCaseInsensitive compares text ignoring letter case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "platform/db/DBConsts.h"
#include "platform/db/DBTypes.h"
#include "platform/rtl/Variants.h"

namespace kr {

// ---- Messages (raised as vcl::EDatabaseError, preceded by the component's name) ----------

inline constexpr const char* SExprTermination = "Filter expression incorrectly terminated";
inline constexpr const char* SExprNameError = "Unterminated field name";
inline constexpr const char* SExprStringError = "Unterminated string constant";
inline constexpr const char* SExprInvalidChar = "Invalid filter expression character: '%s'";
inline constexpr const char* SExprNoRParen = "')' expected but %s found";
inline constexpr const char* SExprNoLParen = "'(' expected but %s found";
inline constexpr const char* SExprNoRParenOrComma = "')' or ',' expected but %s found";
inline constexpr const char* SExprExpected = "Expression expected but %s found";
inline constexpr const char* SExprBadField = "Field '%s' cannot be used in a filter expression";
inline constexpr const char* SExprBadNullTest = "NULL only allowed with '=' and '<>'";
inline constexpr const char* SExprRangeError = "Constant out of range";
inline constexpr const char* SExprNotBoolean = "Field '%s' is not of type Boolean";
inline constexpr const char* SExprBoolExpected = "Boolean expression expected";
inline constexpr const char* SExprTypeMis = "Type mismatch in expression";
inline constexpr const char* SExprNoArith = "Arithmetic in filter expressions not supported";
inline constexpr const char* SExprBadConst = "Constant is not correct type %s";
inline constexpr const char* SExprEmptyInList = "IN predicate list may not be empty";
inline constexpr const char* SExprNoFunction = "Function '%s' is not supported in a filter";
inline constexpr const char* SExprBadPattern =
    "LIKE pattern '%s' is not supported in a filter; use 'text', 'text%%' or '%%text%%'";
inline constexpr const char* SExprTooLong = "Filter expression too long";
inline constexpr const char* SExprTooDeep = "Filter expression nested too deeply";
inline constexpr const char* SExprNothing = "nothing";

// Parses a filter text against the fields of fields (field numbers and types) into an
// expression block. An empty or blank text gives an empty block (no filter). Errors raise
// vcl::EDatabaseError with the component's name before the message.
TkrCANExpr krParseFilterExpression(std::string_view text, vcl::TFilterOptions options,
                                   const IkrFieldsSource& fields,
                                   const rtl::TComponent* component = nullptr);

// The condition of a search: field i equals value i, all joined by AND. A Null or empty
// value tests for a missing value. caseInsensitive compares text ignoring letter case;
// partialLast compares the last field's text by the value's length (an empty value then
// matches every record). Values that cannot be read as their field's type raise as above.
TkrCANExpr krBuildLocateExpression(const IkrFieldsSource& fields,
                                   std::span<const int32_t> fieldNumbers,
                                   std::span<const rtl::Variant> values, bool caseInsensitive,
                                   bool partialLast, const rtl::TComponent* component = nullptr);

}  // namespace kr
