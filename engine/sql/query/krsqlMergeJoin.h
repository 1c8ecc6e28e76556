// The merge join of a joined table over exactly two tables whose ON condition is one AND-term
// of equality join relations and single-table filters; tried when the hash join refuses.
//
// Each side is read once (along its own join index when it has one and no filters, else
// whole or through its filters' range) into a list of its join-key values and record images,
// which is sorted by the keys; then both lists are walked in step, one group of equal keys at
// a time, and every pair of matching groups is written as their cross product, left-major.
// Keys compare exactly, without locale, as in the hash join. Records whose key holds a Null
// never match; LEFT, RIGHT and FULL outer joins write the unmatched records of their
// preserved sides during the walk and after it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sql/query/krsqlHashJoin.h"

namespace kr {

class TkrSqlMergeJoin : public TkrSqlBinaryJoin {
 public:
  using TkrSqlBinaryJoin::TkrSqlBinaryJoin;

  // Tries the merge join for the builder's build of a joined table; true when it produced
  // every row. The rows go through the builder's dispatcher.
  bool Consider(bool useIndexes, TkrSqlOuterJoinMode mode, void* callbackArgument,
                int32_t& rowsRead);

  // Tables whose record counts differ by more than this factor are left to the other joins.
  static constexpr uint64_t kSizeRatio = 50;

  struct TSide;

 private:
  bool MergeJoin(TkrSqlOuterJoinMode mode, const std::vector<TkrSqlCondFactor*>& joins,
                 TkrSqlFilterList& filters0, TkrSqlFilterList& filters1, int32_t& rowsRead,
                 void* callbackArgument);
  bool PrepareSide(TSide& side, uint64_t& visited);
  void Walk(TSide& left, TSide& right, void* callbackArgument);
};

}  // namespace kr
