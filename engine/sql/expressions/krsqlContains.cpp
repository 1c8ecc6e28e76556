/*
 * Implements the tree behind a full-text predicate, in which the predicate owns OR terms, a term
 * owns AND factors and a factor owns one word expression. Copying, streaming, comparing, printing
 * and walking go down level by level, with the list templates doing the work the two list-holding
 * nodes share. Loading has to read the fields in the order saving wrote them. Evaluating the
 * predicate raises an error; a row build instead takes it from its condition with
 * krSqlGetContainsPredicate, which also refuses combinations it does not support.
 */
#include "engine/sql/expressions/krsqlContains.h"

#include <iterator>

#include "engine/sql/framework/krsqlPSM.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Lists of owned nodes of one class, as the nodes below hold them.
template <class T>
bool ListsEqual(const std::vector<rtl::Owned<T>>& a, const std::vector<rtl::Owned<T>>& b) {
  // Items are compared by position, so the same terms in another order make unequal lists.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!krSqlNodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

template <class T>
void CloneList(const std::vector<rtl::Owned<T>>& from, std::vector<rtl::Owned<T>>& to,
               TkrSqlNode* parent) {
  // Clones go into a local list first, so a clone that throws leaves the target with its old
  // items.
  std::vector<rtl::Owned<T>> copies;
  copies.reserve(from.size());
  for (const rtl::Owned<T>& item : from) copies.push_back(krSqlCloneOf(item, parent));
  to = std::move(copies);
}

// Count, then each node.
template <class T>
void SaveList(TkrSqlPSMWriter& writer, const std::vector<rtl::Owned<T>>& items) {
  writer.WriteInteger(static_cast<int32_t>(items.size()));
  for (const rtl::Owned<T>& item : items) writer.WriteNode(*item);
}

template <class T>
void LoadList(TkrSqlPSMReader& reader, std::vector<rtl::Owned<T>>& items, TkrSqlNode* parent) {
  const int32_t count = reader.ReadCount();
  std::vector<rtl::Owned<T>> loaded;
  loaded.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) loaded.push_back(krSqlReadNodeAs<T>(reader, parent, false));
  // The old items are replaced only once every node has been read, so a failing read leaves them
  // in place.
  items = std::move(loaded);
}

template <class T>
std::u16string JoinedText(const std::vector<rtl::Owned<T>>& items, std::u16string_view separator) {
  std::u16string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i]->GetSqlText();
  }
  return text;
}

template <class T>
void WalkList(const std::vector<rtl::Owned<T>>& items, TkrSqlNodeCallback callback, void* userData,
              void* data, bool includeSubqueries) {
  for (const rtl::Owned<T>& item : items)
    item->ForEachNode(callback, userData, data, includeSubqueries);
}

[[noreturn]] void RaisePlacement(const char* message) {
  throw EkrSqlException(krNoCode, message);
}

bool IsContains(const TkrSqlCondFactor* factor) {
  return factor && factor->Predicate() && factor->Predicate()->Is<TkrSqlCPContains>();
}

}  // namespace

// ---- Search factor -------------------------------------------------------------------------

void TkrSqlFullTextSearchFactor::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlFullTextSearchFactor>(source);
  word_ = krSqlCloneOf(s.word_, this);
  negated_ = s.negated_;
}

void TkrSqlFullTextSearchFactor::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // LoadFromPSM reads a node before the flag, so a factor without its word has no form that could
  // be read back.
  if (!word_) RaiseNotImplemented("a search word without its expression");
  writer.WriteNode(*word_);
  writer.WriteBoolean(negated_);
}

void TkrSqlFullTextSearchFactor::LoadFromPSM(TkrSqlPSMReader& reader) {
  word_ = krSqlReadNodeAs<TkrSqlSimpleExpression>(reader, this, false);
  negated_ = reader.ReadBoolean();
}

bool TkrSqlFullTextSearchFactor::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlFullTextSearchFactor*>(&other);
  return o && o->negated_ == negated_ && krSqlNodesEqual(word_.get(), o->word_.get());
}

std::u16string TkrSqlFullTextSearchFactor::DoGetSqlText() const {
  return (negated_ ? u" NOT " : u" ") + (word_ ? word_->GetSqlText() : std::u16string());
}

void TkrSqlFullTextSearchFactor::DoForEachNode(TkrSqlNodeCallback callback, void* userData,
                                               void* data, bool includeSubqueries) {
  // A node reports itself before its children, here and in the other walks below.
  callback(userData, this, data);
  if (word_) word_->ForEachNode(callback, userData, data, includeSubqueries);
}

// ---- Search term ---------------------------------------------------------------------------

void TkrSqlFullTextSearchTerm::AddFactor(rtl::Owned<TkrSqlFullTextSearchFactor> factor) {
  factors_.push_back(std::move(factor));
}

void TkrSqlFullTextSearchTerm::Assign(const TkrSqlNode& source) {
  CloneList(AssignSource<TkrSqlFullTextSearchTerm>(source).factors_, factors_, this);
}

void TkrSqlFullTextSearchTerm::SaveToPSM(TkrSqlPSMWriter& writer) const {
  SaveList(writer, factors_);
}

void TkrSqlFullTextSearchTerm::LoadFromPSM(TkrSqlPSMReader& reader) {
  LoadList(reader, factors_, this);
}

bool TkrSqlFullTextSearchTerm::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlFullTextSearchTerm*>(&other);
  return o && ListsEqual(factors_, o->factors_);
}

std::u16string TkrSqlFullTextSearchTerm::DoGetSqlText() const {
  return JoinedText(factors_, u"AND ");
}

void TkrSqlFullTextSearchTerm::DoForEachNode(TkrSqlNodeCallback callback, void* userData,
                                             void* data, bool includeSubqueries) {
  callback(userData, this, data);
  WalkList(factors_, callback, userData, data, includeSubqueries);
}

// ---- CONTAINS ------------------------------------------------------------------------------

void TkrSqlCPContains::AddTerm(rtl::Owned<TkrSqlFullTextSearchTerm> term) {
  terms_.push_back(std::move(term));
}

void TkrSqlCPContains::Assign(const TkrSqlNode& source) {
  const auto& s = AssignSource<TkrSqlCPContains>(source);
  indexName_ = s.indexName_;
  CloneList(s.terms_, terms_, this);
}

void TkrSqlCPContains::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Only the name's text is written; the token behind it, if there was one, is not streamed.
  writer.WriteString(IndexName());
  SaveList(writer, terms_);
}

void TkrSqlCPContains::LoadFromPSM(TkrSqlPSMReader& reader) {
  // Setting a name drops the token only when the name differs, so starting from an empty name
  // keeps an old token from surviving a load of the same name.
  indexName_ = TkrSqlName();
  indexName_.Set(reader.ReadString());
  LoadList(reader, terms_, this);
}

void TkrSqlCPContains::Evaluate(TkrSqlContext&, rtl::Variant&) {
  RaisePlacement("CONTAINS cannot be called in this context");
}

bool TkrSqlCPContains::Simplify() {
  // Stops after the first word that changes, so one call may leave later words unsimplified, and a
  // caller wanting them all has to repeat it until it answers false.
  for (const auto& term : terms_)
    for (int i = 0; i < term->FactorCount(); ++i)
      if (TkrSqlSimpleExpression* word = term->GetFactor(i)->Word(); word && word->Simplify())
        return true;
  return false;
}

void TkrSqlCPContains::Unbind() {
  TkrSqlCP::Unbind();
  for (const auto& term : terms_)
    for (int i = 0; i < term->FactorCount(); ++i)
      if (TkrSqlSimpleExpression* word = term->GetFactor(i)->Word()) word->Unbind();
}

bool TkrSqlCPContains::DoEquals(const TkrSqlNode& other) const {
  const auto* o = dynamic_cast<const TkrSqlCPContains*>(&other);
  // IndexName gives the text from either source, so a name taken from a token equals the same name
  // set directly.
  return o && rtl::AnsiCompareText(IndexName(), o->IndexName()) == 0 &&
         ListsEqual(terms_, o->terms_);
}

std::u16string TkrSqlCPContains::DoGetSqlText() const {
  return u"CONTAINS(" + rtl::AnsiToWide(krSqlQuotedName(IndexName())) + u"," +
         JoinedText(terms_, u"OR ") + u")";
}

void TkrSqlCPContains::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool includeSubqueries) {
  callback(userData, this, data);
  WalkList(terms_, callback, userData, data, includeSubqueries);
}

// ---- The lookup of a row build -------------------------------------------------------------

TkrSqlCPContains* krSqlGetContainsPredicate(TkrSqlCondExp* condition, bool* negated) {
  // Cleared before the first exit, so a null result leaves the caller's flag false.
  if (negated) *negated = false;
  if (!condition) return nullptr;
  const int terms = condition->TermCount();
  // The terms are checked before a result is chosen. `CONTAINS(...) AND x = 1` is one term of two
  // factors and takes the AND message; `CONTAINS(...) OR x = 1` is two terms of one factor and
  // takes the OR message.
  for (int t = 0; t < terms; ++t) {
    TkrSqlCondTerm* term = condition->GetTerm(t);
    const int factors = term->FactorCount();
    if (factors > 1) {
      for (int f = 0; f < factors; ++f)
        if (IsContains(term->GetFactor(f)))
          RaisePlacement(
              "Combining separate CONTAINS clauses with AND in a single table expression is not "
              "currently supported");
    } else if (terms > 1 && factors == 1 && IsContains(term->GetFactor(0))) {
      RaisePlacement(
          "Combining separate CONTAINS phrases with OR in a single table expression is not "
          "currently supported");
    }
  }
  // Ordinary conditions also get this far and give null. A condition without terms fails the first
  // test, so GetTerm(0) is not reached for it.
  if (terms != 1 || condition->GetTerm(0)->FactorCount() != 1) return nullptr;
  TkrSqlCondFactor* factor = condition->GetTerm(0)->GetFactor(0);
  if (!IsContains(factor)) return nullptr;
  if (negated) *negated = factor->Negated();
  return static_cast<TkrSqlCPContains*>(factor->Predicate());
}

// ---- Unit ----------------------------------------------------------------------------------

namespace {

// Holds function pointers instead of class values, so the table is a compile-time constant and
// StaticClassInfo is called only at registration or removal.
constexpr TkrSqlNodeClass (*kStreamClasses[])() = {
    &TkrSqlCPContains::StaticClassInfo,
    &TkrSqlFullTextSearchTerm::StaticClassInfo,
    &TkrSqlFullTextSearchFactor::StaticClassInfo,
};

}  // namespace

void krsqlContains_Initialize() {
  for (auto cls : kStreamClasses) krSqlRegisterPSMClass(cls());
}

void krsqlContains_Finalize() {
  // Removes the factor class first and the predicate class last, the reverse of registration.
  for (size_t i = std::size(kStreamClasses); i > 0; --i)
    krSqlUnregisterPSMClass(kStreamClasses[i - 1]());
}

}  // namespace kr
