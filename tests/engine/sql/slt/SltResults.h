// The result side of the result tests: values printed as the scripts print them, the sort
// modes, the MD5 of long results, the comparison with a record's expected values and the
// labels that name one result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/sql/slt/SltReader.h"

namespace slt {

// One value of a result row, as the engine handed it out.
struct TValue {
  enum class TKind { Null, Integer, Real, Text };
  TKind Kind = TKind::Null;
  std::int64_t Int = 0;
  double Real = 0;
  std::string Text;

  static TValue Null() { return {}; }
  static TValue Of(std::int64_t v) { return {TKind::Integer, v, 0, {}}; }
  static TValue Of(double v) { return {TKind::Real, 0, v, {}}; }
  static TValue Of(std::string v) { return {TKind::Text, 0, 0, std::move(v)}; }
};

// The value printed for a column of type letter 'I', 'R' or 'T': NULL as "NULL"; I as a
// 64-bit integer (reals truncated, texts by their numeric prefix, 0 when none), then its low
// 32 bits signed; R with three decimals; T as the text, "(empty)" when empty, characters
// below a blank as "@". Any other letter prints as T.
std::string FormatValue(const TValue& value, char type);

// The rows' values printed by the record's types, one after another, sorted as the record
// says: RowSort orders the rows by their printed values column by column, ValueSort orders
// all values. A row has as many values as there are columns.
std::vector<std::string> FormatResult(const std::vector<std::vector<TValue>>& rows,
                                      std::string_view types, TSortMode sort);

// The MD5 of the values, each followed by a line feed, in lower-case hex.
std::string HashValues(const std::vector<std::string>& values);
std::string Md5Hex(std::string_view data);

// Empty when the printed values give the record's expected result; else the first
// difference in words.
std::string CompareResult(const TRecord& record, const std::vector<std::string>& values);

// The hash each label first gave in one script; a later result under the same label must
// give the same.
class TLabels {
 public:
  // Empty when consistent (or the label is new, or there is none); else the difference.
  std::string Check(const TRecord& record, const std::vector<std::string>& values);

 private:
  struct TSeen {
    std::string Hash;
    int Line = 0;
  };
  std::map<std::string, TSeen> seen_;
};

}  // namespace slt
