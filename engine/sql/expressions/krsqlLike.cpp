/*
 * Evaluates the LIKE predicate. A pattern object splits the pattern text at its "%" signs into a
 * head, middle parts and a tail, and tests texts against them; the predicate node owns the operand
 * expressions, evaluates them and turns a match into its result. Type checking comes first, since
 * it sets the locale and the blank trimming that evaluation reads. The compiled pattern is kept
 * between rows while pattern and escape are constant, and is dropped when an operand setter, the
 * case flag or an unbind makes it stale. Two planning helpers evaluate the pattern in an empty
 * context, to tell whether a scan is needed and whether UPPER can give way to IGNORE CASE.
 */
#include "engine/sql/expressions/krsqlLike.h"

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllWideStrings.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlValues.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The system default locale.
constexpr int32_t kDefaultLocaleId = 2048;

// An empty mask means the part holds no "_", so the lookup is skipped; otherwise the mask is as
// long as its part and shares its indexes.
bool Masked(const std::u16string& mask, size_t i) {
  return !mask.empty() && mask[i] == u'_';
}

// Whether Part (with its mask) stands in Text at Position.
bool PartAt(std::u16string_view text, size_t position, const std::u16string& part,
            const std::u16string& mask) {
  // The caller must make sure that position + part.size() does not pass the end of the text;
  // nothing is checked here. Each "_" stands for one UTF-16 unit, so a character stored as a
  // surrogate pair takes two of them.
  for (size_t i = 0; i < part.size(); ++i)
    if (!Masked(mask, i) && text[position + i] != part[i]) return false;
  return true;
}

// Mask when the text holds "_" wildcards (the mask shows them), else empty.
std::u16string MaskIfWild(const std::u16string& mask) {
  return mask.find(u'_') == std::u16string::npos ? std::u16string() : mask;
}

bool IsLikeString(TkrFieldType t) {
  return t == krtChar || t == krtWideChar || t == krtShortString || t == krtNullString ||
         t == krtWideString;
}

// A pattern character that matches the same texts whether they are upper-cased by UPPER or
// by the case mapping of IGNORE CASE: an ASCII character that is not a lower-case letter.
// "I" and "S" are left out: without a locale UPPER maps ASCII letters only, while the case
// mapping of IGNORE CASE also makes them of the dotless i and the long s.
bool CaseStableLikeChar(char16_t c) {
  return c < 0x80 && !(c >= u'a' && c <= u'z') && c != u'I' && c != u'S';
}

bool IsLikeBlob(TkrFieldType t) {
  return t == krtBlob || t == krtBlobMemo || t == krtBlobGraphic || t == krtBlobWideMemo;
}

}  // namespace

// A null locale and a locale whose id is 0 both fall back to the system default.
std::u16string krSqlUpperCaseLocale(std::u16string_view text, const TkrLocaleDescriptor* locale) {
  if (text.empty()) return std::u16string();
  const int32_t id = locale ? locale->Locale() : kDefaultLocaleId;
  TkrWideStringUpperCaseTransformer upper(static_cast<os::LCID>(id ? id : kDefaultLocaleId));
  const TkrWideString source(text.begin(), text.end());
  TkrWideString target;
  upper.Transform(source, target);
  return std::u16string(target.begin(), target.end());
}

// ---- Pattern -------------------------------------------------------------------------------

TkrSqlLikePattern::TkrSqlLikePattern(std::u16string_view patternText,
                                     const TkrLocaleDescriptor* locale,
                                     const std::u16string* escape, bool ignoreCase)
    : ignoreCase_(ignoreCase) {
  // A pattern of exactly "%" is noted here so that Matches can answer without reading or
  // upper-casing the value.
  matchesAll_ = patternText == u"%";
  std::u16string p =
      ignoreCase ? krSqlUpperCaseLocale(patternText, locale) : std::u16string(patternText);
  // The mask is copied after the upper-casing, so both strings have the same length. From here on
  // every erase must be done on both, or the wildcards would shift against their characters.
  std::u16string m = p;
  // Escapes are resolved from the end: an escaped character is blanked in the mask (no longer
  // a wildcard) and the escape character goes; "ee" is a literal e.
  if (escape && !escape->empty()) {
    const char16_t e = (*escape)[0];
    // Example with escape "!": "a!%b%" has its "!" found at a = 3, the "%" behind it is blanked in
    // the mask, and the "!" is erased from both strings. That leaves the text "a%b%" with the mask
    // "a b%", so just the last "%" still splits the pattern.
    for (size_t a = p.size(); a >= 2; --a) {
      if (a > p.size()) continue;
      if (p[a - 2] == e && (a < 3 || p[a - 3] != e)) {
        m[a - 1] = u' ';
        p.erase(a - 2, 1);
        m.erase(a - 2, 1);
      }
    }
  }
  // Text before the first "%" must stand at the start of the value. Wildcards are looked up in the
  // mask, never in the pattern text, where an escaped "%" looks the same as a real one.
  if (m.empty() || m[0] != u'%') {
    const size_t first = m.find(u'%');
    // Without any "%" the whole pattern is the head, and noPercent_ makes MatchText demand equal
    // lengths. An empty pattern ends here too and matches just an empty text.
    if (first == std::u16string::npos) {
      head_ = p;
      headMask_ = MaskIfWild(m);
      noPercent_ = true;
      return;
    }
    head_ = p.substr(0, first);
    headMask_ = MaskIfWild(m.substr(0, first));
    p.erase(0, first);
    m.erase(0, first);
  }
  // The mask now starts with "%", so rfind always finds one. What follows the last "%" must stand
  // at the end of the value: "a%b%c" has given the head "a", gives the tail "c" here, and leaves
  // "%b%".
  if (!m.empty() && m.back() != u'%') {
    const size_t last = m.rfind(u'%') + 1;
    tail_ = p.substr(last);
    tailMask_ = MaskIfWild(m.substr(last));
    p.erase(last);
    m.erase(last);
  }
  // Drops the leading "%", so that the loop below sees parts that each end in one: "%b%" becomes
  // "b%".
  if (!m.empty()) {
    p.erase(0, 1);
    m.erase(0, 1);
  }
  // Each round takes the text up to the next "%" and removes it with that sign. Adjacent signs
  // produce an empty part, which MatchText skips.
  while (!m.empty()) {
    const size_t next = m.find(u'%');
    const size_t length = next == std::u16string::npos ? m.size() : next;
    TFloatPattern part{p.substr(0, length), MaskIfWild(m.substr(0, length))};
    middle_.push_back(std::move(part));
    p.erase(0, next == std::u16string::npos ? length : length + 1);
    m.erase(0, next == std::u16string::npos ? length : length + 1);
  }
}

bool TkrSqlLikePattern::Matches(const rtl::Variant& value,
                                const TkrLocaleDescriptor* locale) const {
  // Answered before the array check, so a lone "%" accepts any value passed in; the predicate has
  // already dealt with null by then.
  if (matchesAll_) return true;
  if (value.IsArray()) TkrSqlNode::RaiseTypeMismatch("");
  if (ignoreCase_) return MatchText(krSqlUpperCaseLocale(value.AsWideString(), locale));
  return MatchText(value.AsWideString());
}

// With ignoreCase_ set, the text must arrive upper-cased, as the stored parts are; Matches sees to
// that.
bool TkrSqlLikePattern::MatchText(std::u16string_view text) const {
  const size_t n = text.size();
  if (n == 0) return head_.empty() && tail_.empty() && middle_.empty();
  if (head_.size() > n || !PartAt(text, 0, head_, headMask_)) return false;
  if (noPercent_) return n == head_.size();
  size_t position = head_.size();
  size_t end = n;
  if (!tail_.empty()) {
    // Head and tail may not share characters: "ab%ba" does not match "aba", because only one
    // character is left after the head. The test also keeps the subtraction below from going under
    // zero.
    if (n - head_.size() < tail_.size()) return false;
    end = n - tail_.size();
    if (!PartAt(text, end, tail_, tailMask_)) return false;
  }
  if (middle_.empty()) return !head_.empty() || !tail_.empty();
  // Each part is taken at its leftmost place, which leaves the most room for the parts after it,
  // so no backtracking is needed. The search stops at the start of the tail: "%ab%b%" fails on
  // "ab", since nothing remains after "ab" for the second part.
  for (const TFloatPattern& part : middle_) {
    if (part.text.empty()) continue;
    bool found = false;
    while (position + part.text.size() <= end) {
      if (PartAt(text, position, part.text, part.mask)) {
        found = true;
        break;
      }
      ++position;
    }
    if (!found) return false;
    position += part.text.size();
  }
  return true;
}

// ---- Predicate -----------------------------------------------------------------------------

TkrSqlCPLike::~TkrSqlCPLike() = default;

void TkrSqlCPLike::SetPattern(rtl::Owned<TkrSqlSimpleExpression> e) {
  pattern_ = std::move(e);
  compiled_.reset();
}

void TkrSqlCPLike::SetEscape(rtl::Owned<TkrSqlSimpleExpression> e) {
  escape_ = std::move(e);
  compiled_.reset();
}

void TkrSqlCPLike::SetIgnoreCase(bool v) {
  ignoreCase_ = v;
  compiled_.reset();
}

// The compiled pattern is not copied; the first evaluation builds it anew from the cloned
// operands.
void TkrSqlCPLike::Assign(const TkrSqlNode& source) {
  const TkrSqlCPLike& s = AssignSource<TkrSqlCPLike>(source);
  Clear();
  auto clone = [this](const rtl::Owned<TkrSqlSimpleExpression>& e) {
    return e ? krSqlOwnedAs<TkrSqlSimpleExpression>(e->Clone(this)) : nullptr;
  };
  tested_ = clone(s.tested_);
  pattern_ = clone(s.pattern_);
  escape_ = clone(s.escape_);
  ignoreCase_ = s.ignoreCase_;
  negated_ = s.negated_;
}

// The write order is the stored format: escape, the two flags, pattern, tested operand.
// LoadFromPSM must read in the same order.
void TkrSqlCPLike::SaveToPSM(TkrSqlPSMWriter& writer) const {
  if (!tested_ || !pattern_) RaiseNotImplemented(" a LIKE without its operands");
  writer.WriteOptionalNode(escape_.get());
  writer.WriteBoolean(ignoreCase_);
  writer.WriteBoolean(negated_);
  writer.WriteNode(*pattern_);
  writer.WriteNode(*tested_);
}

void TkrSqlCPLike::LoadFromPSM(TkrSqlPSMReader& reader) {
  Clear();
  auto read = [&](bool optional) -> rtl::Owned<TkrSqlSimpleExpression> {
    TkrSqlNodePtr node = optional ? reader.ReadOptionalNode(this) : reader.ReadNode(this);
    if (!node) return nullptr;
    // The class is checked before the cast, so a stream holding another kind of node is reported
    // as damaged.
    if (!node->Is<TkrSqlSimpleExpression>())
      reader.RaiseDamaged("a LIKE holds a " + node->ClassName());
    return krSqlOwnedAs<TkrSqlSimpleExpression>(std::move(node));
  };
  escape_ = read(true);
  ignoreCase_ = reader.ReadBoolean();
  negated_ = reader.ReadBoolean();
  pattern_ = read(false);
  tested_ = read(false);
}

// Types are ensured first because Compute depends on the locale and the trimming flag. The node
// counts as decided but not constant until Compute has succeeded, so if that raises, no half-made
// value is taken for the result.
void TkrSqlCPLike::PrepareConstant(TkrSqlContext& context) {
  EnsureTypes(context);
  constantDecided_ = true;
  constant_ = false;
  if (!tested_->IsConstant(context) || !pattern_->IsConstant(context) ||
      (escape_ && !escape_->IsConstant(context)))
    return;
  constantValue_.Clear();
  Compute(context, constantValue_);
  constant_ = true;
}

// A text operand wants a pattern compatible with its own type, a blob one compatible with a
// string; other types raise a statement error. Nonzero decimals of the tested operand switch on
// the trimming of trailing blanks in Compute.
void TkrSqlCPLike::CheckTypes(TkrSqlContext& context) {
  if (!tested_ || !pattern_) RaiseNotImplemented(" a LIKE without its operands");
  const TkrFieldType t = tested_->GetDataType(context);
  if (IsLikeString(t))
    pattern_->CheckTypeCompatibility(context, t);
  else if (IsLikeBlob(t))
    pattern_->CheckTypeCompatibility(context, krtNullString);
  else
    RaiseStatementError(rtl::Format("The LIKE operator cannot be applied to columns of type %s",
                                    {krFieldTypeDisplayName(t)}));
  locale_ = tested_->GetLocale(context);
  trimBlanks_ = tested_->GetDecimals(context) != 0;
  typesChecked_ = true;
}

void TkrSqlCPLike::Clear() {
  tested_.reset();
  pattern_.reset();
  escape_.reset();
  compiled_.reset();
}

void TkrSqlCPLike::Evaluate(TkrSqlContext& context, rtl::Variant& value) {
  EnsureTypes(context);
  if (IsConstant(context)) {
    value = constantValue_;
    return;
  }
  Compute(context, value);
}

void TkrSqlCPLike::Compute(TkrSqlContext& context, rtl::Variant& value) {
  tested_->GetValue(context, value);
  // A null operand leaves the null as the result, for NOT LIKE as well, because the negation is
  // applied further down.
  if (value.IsNull()) return;
  // A fixed-length text is matched without the blanks that pad it; its leading blanks are
  // part of the text, as in a comparison.
  if (trimBlanks_ && rtl::VarIsStr(value))
    value = rtl::Variant(krSqlTrimTrailingBlanks(value.AsWideString()));
  // A null pattern is compiled as an empty one, and a null escape as an empty text, which the
  // pattern treats as no escape.
  if (!compiled_) {
    rtl::Variant p;
    pattern_->GetValue(context, p);
    std::u16string escapeText;
    if (escape_) {
      rtl::Variant e;
      escape_->GetValue(context, e);
      if (!e.IsNull()) escapeText = e.AsWideString();
    }
    compiled_ = std::make_unique<TkrSqlLikePattern>(
        p.IsNull() ? std::u16string() : p.AsWideString(), pattern_->GetLocale(context),
        escape_ ? &escapeText : nullptr, ignoreCase_);
  }
  const bool matches = compiled_->Matches(value, locale_) != negated_;
  value = rtl::Variant(matches);
  // A pattern or escape that is not constant may differ on the next row, so the compiled form
  // serves this one evaluation.
  if (!pattern_->IsConstant(context) || (escape_ && !escape_->IsConstant(context)))
    compiled_.reset();
}

// Skips missing operands and stops at the first one for which f answers true. A caller that must
// visit all of them has to return false from f, as Unbind does.
bool TkrSqlCPLike::AnyOperand(const std::function<bool(TkrSqlSimpleExpression&)>& f) const {
  for (TkrSqlSimpleExpression* e : {tested_.get(), pattern_.get(), escape_.get()})
    if (e && f(*e)) return true;
  return false;
}

bool TkrSqlCPLike::IsDeterministic(TkrSqlContext& context, bool columnsDeterministic) {
  return !AnyOperand(
      [&](TkrSqlSimpleExpression& e) { return !e.IsDeterministic(context, columnsDeterministic); });
}

bool TkrSqlCPLike::ReferencesTable(const std::string& name) {
  return AnyOperand([&](TkrSqlSimpleExpression& e) { return e.ReferencesTable(name); });
}

bool TkrSqlCPLike::ReferencesColumn(const std::string& table, const std::string& field) {
  return AnyOperand([&](TkrSqlSimpleExpression& e) { return e.ReferencesColumn(table, field); });
}

bool TkrSqlCPLike::UsesVariables(TkrSqlContext& context) {
  return AnyOperand([&](TkrSqlSimpleExpression& e) { return e.UsesVariables(context); });
}

// False when the pattern begins with fixed text that can narrow the search: "ab%" and "a%b"
// qualify, while "%ab", "abc", "a_%" and anything with an escape need the scan. A pattern that
// cannot be evaluated without a real context raises, and that also counts as a scan.
bool TkrSqlCPLike::RequiresScan() {
  if (!pattern_ || escape_) return true;
  try {
    TkrSqlContext empty(nullptr, 0);
    if (!pattern_->IsDeterministic(empty, true)) return true;
    rtl::Variant v;
    pattern_->GetValue(empty, v);
    const std::u16string text = v.IsNull() ? std::u16string() : v.AsWideString();
    // The evaluation resolved the pattern against the temporary context, so those bindings are
    // dropped before it goes away.
    pattern_->Unbind();
    const size_t percent = text.find(u'%');
    return text.find(u'_') != std::u16string::npos || text.size() < 2 ||
           percent == std::u16string::npos || percent < 1;
  } catch (const rtl::Exception&) {
    return true;
  }
}

// True for a pattern such as "AB%1"; false for "Ab%" because of the "b", and for "IT%" because of
// the "I". Parameters and variables rule it out, since their values can change after the predicate
// has been rewritten.
bool TkrSqlCPLike::KeepsMatchesIgnoringCase() {
  if (ignoreCase_) return true;
  if (!pattern_) return false;
  try {
    TkrSqlContext empty(nullptr, 0);
    bool parameter = false;
    pattern_->ForEachNode(
        [](void* found, TkrSqlNode* node, void*) {
          // The callback captures nothing; the flag reaches it through the user data pointer.
          if (node->Is<TkrSqlFacParm>()) *static_cast<bool*>(found) = true;
        },
        &parameter, nullptr, true);
    if (parameter || !pattern_->IsDeterministic(empty, true) || pattern_->UsesVariables(empty))
      return false;
    rtl::Variant v;
    pattern_->GetValue(empty, v);
    pattern_->Unbind();
    if (v.IsNull()) return false;
    for (const char16_t c : v.AsWideString())
      if (!CaseStableLikeChar(c)) return false;
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

// Answers whether something changed. A change inside an operand returns at once, leaving the UPPER
// rewrite to a later call. That rewrite turns UPPER(name) LIKE 'AB%' into name LIKE 'AB%' IGNORE
// CASE.
bool TkrSqlCPLike::Simplify() {
  if (AnyOperand([](TkrSqlSimpleExpression& e) { return e.Simplify(); })) return true;
  TkrSqlFac* f = tested_ ? tested_->SingleFactor() : nullptr;
  if (!f || f->Negated() || !f->Is<TkrSqlFacColumn>()) return false;
  TkrSqlFieldRef* ref = static_cast<TkrSqlFacColumn*>(f)->FieldRef();
  if (!ref || ref->ArgumentCount() != 1 || !ref->TableName().empty() ||
      !rtl::SameText(ref->FieldName(), "UPPER"))
    return false;
  // UPPER(y) LIKE p holds exactly when y LIKE p IGNORE CASE does only while p reads the same
  // upper-cased: UPPER(y) never holds a lower-case letter for p to match.
  if (!KeepsMatchesIgnoringCase()) return false;
  // The argument belongs to the expression being replaced, so it is cloned before the assignment
  // frees the old tree.
  tested_ = krSqlOwnedAs<TkrSqlSimpleExpression>(ref->GetArgument(0)->Clone(this));
  SetIgnoreCase(true);
  return true;
}

void TkrSqlCPLike::Unbind() {
  TkrSqlCP::Unbind();
  AnyOperand([](TkrSqlSimpleExpression& e) {
    e.Unbind();
    return false;
  });
  compiled_.reset();
  locale_ = nullptr;
}

// Compares just what defines the predicate; the compiled pattern, locale and constant value are
// derived and play no part.
bool TkrSqlCPLike::DoEquals(const TkrSqlNode& other) const {
  const auto* o = other.Is<TkrSqlCPLike>() ? static_cast<const TkrSqlCPLike*>(&other) : nullptr;
  return o && o->negated_ == negated_ && o->ignoreCase_ == ignoreCase_ &&
         krSqlNodesEqual(tested_.get(), o->tested_.get()) &&
         krSqlNodesEqual(pattern_.get(), o->pattern_.get()) &&
         krSqlNodesEqual(escape_.get(), o->escape_.get());
}

std::u16string TkrSqlCPLike::DoGetSqlText() const {
  std::u16string text = tested_ ? tested_->GetSqlText() : std::u16string();
  if (negated_) text += u" NOT";
  text += u" LIKE ";
  if (pattern_) text += pattern_->GetSqlText();
  if (escape_) text += u" ESCAPE" + escape_->GetSqlText();
  if (ignoreCase_) text += u" IGNORE CASE";
  return text;
}

// The node reports itself before its operands, which follow in the order tested, pattern, escape.
void TkrSqlCPLike::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                 bool includeSubqueries) {
  callback(userData, this, data);
  for (TkrSqlSimpleExpression* e : {tested_.get(), pattern_.get(), escape_.get()})
    if (e) e->ForEachNode(callback, userData, data, includeSubqueries);
}

}  // namespace kr
