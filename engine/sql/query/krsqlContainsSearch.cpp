// The full-text search of a row build whose WHERE is one CONTAINS predicate: the records of
// each word come from the full-text index as a set of reference numbers, the sets are
// combined along the search condition, and only the records of the final set are read.
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "engine/sql/expressions/krsqlContains.h"
#include "engine/sql/query/krsqlRefNrSets.h"
#include "engine/sql/query/krsqlRowBuilder.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

// The full-text index of that name on the table, made active; refused for any other index.
const TkrMainIndexTokenKeyDescriptor& ActivateFullTextIndex(TkrSqlTableProxy& table,
                                                            const std::string& name) {
  TkrIndexDescriptor* index = table.IndexDescriptorByName(name);
  const auto* key =
      index ? dynamic_cast<const TkrMainIndexTokenKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
  // A name the table does not know is no full-text index either.
  if (!key)
    throw EkrSqlException(krNoCode, "The index \"" + name +
                                        "\" is not a full-text index. Only full-text indices can "
                                        "be used in a CONTAINS clause");
  table.SetActiveIndex(index->Name());
  return *key;
}

bool AddToSet(void* target, int64_t refNr, void*) {
  static_cast<TkrSqlRefNrSet*>(target)->Add(refNr);
  return true;
}

// The index key of one word: its length in UTF-16 units, then the units, cut where the
// index cuts its tokens.
std::vector<uint8_t> WordKey(const TkrMainIndexTokenKeyDescriptor& key, std::u16string_view word) {
  std::vector<uint8_t> bytes(static_cast<size_t>(key.GetKeyLength()), 0);
  const int32_t length = krTokenCutLength(word, key.TokenSizeLimit());
  rtl::PutU16(bytes.data(), static_cast<uint16_t>(length));
  for (int32_t i = 0; i < length; ++i)
    rtl::PutU16(bytes.data() + 2 + 2 * i, static_cast<uint16_t>(word[static_cast<size_t>(i)]));
  return bytes;
}

// Every record of the index under Word into Found.
void CollectWord(TkrSqlTableProxy& table, const TkrMainIndexTokenKeyDescriptor& key,
                 std::u16string_view word, TkrSqlRefNrSet& found) {
  const std::vector<uint8_t> bytes = WordKey(key, word);
  if (const int32_t rc = table.GetCursor()->InternalRangeSet(1, 0, true, bytes.data(), true, 1, 0,
                                                             true, bytes.data(), true))
    throw EkrSqlException(rc);
  table.IterateRefNrs(&found, &AddToSet, nullptr);
}

// Every record of the table into Found: walked in record order, since a record without a
// word has no key in the full-text index. The full-text index is active again afterwards.
void CollectAll(TkrSqlTableProxy& table, TkrSqlRefNrSet& found) {
  const std::string index = table.ActiveIndexName();
  table.CancelRange();
  table.SetActiveIndex(std::string());
  table.IterateRefNrs(&found, &AddToSet, nullptr);
  table.SetActiveIndex(index);
}

}  // namespace

TkrSqlCPContains* krSqlContainsPredicateOfQuery(TkrSqlCondExp* where, int32_t tableCount) {
  TkrSqlCPContains* predicate = krSqlGetContainsPredicate(where);
  if (predicate && tableCount > 1)
    throw EkrSqlException(krNoCode,
                          "CONTAINS search on multi-table queries is not currently supported");
  return predicate;
}

void TkrSqlRowBuilder::ContainsSearch(TkrSqlContext& context, TkrSqlTableProxy* table,
                                      void* callbackArgument) {
  auto* predicate = krSqlNodeAs<TkrSqlCPContains>(ContainsPredicate);
  const TkrMainIndexTokenKeyDescriptor& key = ActivateFullTextIndex(*table, predicate->IndexName());

  // A set carries its chain heads inline: the sets live on the heap, not on the stack.
  using TSet = std::unique_ptr<TkrSqlRefNrSet>;
  TSet result = std::make_unique<TkrSqlRefNrSet>();
  {
    // The range is the search's own: the table is left without one.
    struct TRangeGuard {
      TkrSqlTableProxy& Table;
      ~TRangeGuard() { Table.CancelRange(); }
    } guard{*table};
    rtl::Variant value;
    for (int t = 0; t < predicate->TermCount(); ++t) {
      TkrSqlFullTextSearchTerm& term = *predicate->GetTerm(t);
      TSet group = std::make_unique<TkrSqlRefNrSet>();
      for (int f = 0; f < term.FactorCount(); ++f) {
        TkrSqlFullTextSearchFactor& factor = *term.GetFactor(f);
        if (!factor.Word()) TkrSqlNode::RaiseNotImplemented("a search word without its expression");
        factor.Word()->GetValue(context, value);
        const std::u16string word = value.IsNull() ? std::u16string() : value.AsWideString();
        TSet found = std::make_unique<TkrSqlRefNrSet>();
        CollectWord(*table, key, word, *found);
        if (f == 0 && !factor.Negated()) {
          group = std::move(found);
        } else if (f == 0) {
          CollectAll(*table, *group);
          group->RemoveWhere(*found, true);
        } else {
          group->RemoveWhere(*found, factor.Negated());
        }
      }
      result->AddAll(*group);
    }
    // NOT CONTAINS selects the records of the table outside the search's result.
    bool negated = false;
    if (krSqlGetContainsPredicate(condition_, &negated) == predicate && negated) {
      TSet outside = std::make_unique<TkrSqlRefNrSet>();
      CollectAll(*table, *outside);
      outside->RemoveWhere(*result, true);
      result = std::move(outside);
    }
  }

  // A record is reached through the record order: no key of the full-text index is built from
  // a record.
  table->SetActiveIndex(std::string());
  result->Visit([&](int64_t refNr) {
    if (Stop) return;
    if (const int32_t rc = table->GotoRefNr(refNr)) throw EkrSqlException(rc);
    table->MarkRecordPresent();
    NextRow(callbackArgument);
  });
}

}  // namespace kr
