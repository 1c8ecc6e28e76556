// The translation of the result tests' SQL into the engine's dialect. Each rewrite is a
// category, counted every time it changes a text; nothing is rewritten for one test alone.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace slt {

// The one-row table a SELECT without FROM reads; the runner creates it.
inline constexpr std::string_view kOneRowTable = "slt_one_row";

class TTranslator {
 public:
  // The text in the engine's dialect. The translator keeps what later texts of the same
  // script need (which table each index belongs to).
  std::string Translate(std::string_view sql);

  // How often each rewrite applied, by category name.
  const std::map<std::string, int>& Counts() const { return counts_; }

 private:
  std::map<std::string, std::string> indexTables_;  // upper-cased index name -> table
  std::map<std::string, int> counts_;

  friend struct TTranslation;
};

}  // namespace slt
