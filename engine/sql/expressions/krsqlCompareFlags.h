// The collation options that a column definition, an index segment, an ORDER BY item or a
// CAST carries with its locale.
#pragma once

#include <cstdint>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

class TkrSqlCompareFlags : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlCompareFlags, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  bool IgnoreSymbols = false;
  bool IgnoreNonSpace = false;
  bool IgnoreWidth = false;
  bool IgnoreKanaType = false;
  bool UseStringSort = false;

  // The options as the locale descriptor's compare flags.
  uint32_t AsCompareFlags() const;

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  // " IGNORE KANA TYPE", " IGNORE NONSPACE", " IGNORE SYMBOLS", " IGNORE WIDTH", " USE
  // STRING SORT" for the options set, in this order: the words the grammar reads.
  std::u16string DoGetSqlText() const override;
  // The options are no node of a walk.
  void DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) override {}
};

}  // namespace kr
