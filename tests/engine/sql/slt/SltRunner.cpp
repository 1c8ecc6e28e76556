/*
 * Drives one script through an executor and sums up the results of many. RunScript reads records
 * one at a time, translates the text of each and hands it to RunRecord, which executes it and
 * judges the outcome by the record's kind, its expected values and its label. One translator and
 * one set of labels serve a whole script, so the order of the records matters. Report turns
 * finished results into text, grouped by family and by FailureCategory.
 */
#include "tests/engine/sql/slt/SltRunner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "tests/engine/sql/slt/SltTranslate.h"

namespace slt {

// A counter added to TCounts has to be added here too, or the family and total lines of Report
// will show it as zero.
void TCounts::Add(const TCounts& other) {
  Run += other.Run;
  Skipped += other.Skipped;
  Translated += other.Translated;
  Passed += other.Passed;
  Failed += other.Failed;
  NotRun += other.NotRun;
}

// Splits the path relative to folder: "select3.test" gives "select", "index/a.test" gives "index",
// and "index/commute/10/a.test" gives "index/commute".
std::string FamilyOf(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path relative = fs::path(path).lexically_relative(folder);
  std::vector<std::string> parts;
  for (const fs::path& p : relative) parts.push_back(p.string());
  if (parts.size() <= 1) {
    // "select3.test": the name without its number.
    std::string stem = relative.stem().string();
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    // A name made of digits alone would leave nothing, so it is kept whole.
    return stem.empty() ? relative.stem().string() : stem;
  }
  if (parts.size() == 2) return parts[0];
  return parts[0] + "/" + parts[1];
}

bool RunRecord(TExecutor& executor, const TRecord& record, const std::string& sql, TLabels& labels,
               std::string& reason) {
  TOutcome outcome = executor.Execute(sql);
  switch (record.Kind) {
    case TRecordKind::StatementOk:
      if (!outcome.Ok) reason = outcome.Message.empty() ? "failed" : outcome.Message;
      return outcome.Ok;
    // Any failure passes; the engine's message is not compared with anything.
    case TRecordKind::StatementError:
      if (outcome.Ok) reason = "succeeded where an error was expected";
      return !outcome.Ok;
    case TRecordKind::Query:
      break;
  }
  if (!outcome.Ok) {
    reason = outcome.Message.empty() ? "failed" : outcome.Message;
    return false;
  }
  if (!outcome.HasRows) {
    reason = "no result set";
    return false;
  }
  // Checked before formatting, so that each value has its type letter and the row and column
  // numbers of CompareResult hold.
  if (outcome.Columns != record.Types.size()) {
    reason = std::to_string(outcome.Columns) + " columns where " +
             std::to_string(record.Types.size()) + " were expected";
    return false;
  }
  std::vector<std::string> values = FormatResult(outcome.Rows, record.Types, record.Sort);
  reason = CompareResult(record, values);
  // Called even when the comparison failed, so that a new label is still recorded for later
  // records. The comparison's reason wins over the label's.
  std::string label = labels.Check(record, values);
  if (reason.empty()) reason = label;
  return reason.empty();
}

// Path and Family stay empty here; Report prints and groups by them, so the caller has to set
// them.
TFileResult RunScript(TExecutor& executor, const std::string& text,
                      std::chrono::steady_clock::time_point deadline) {
  TFileResult result;
  TReader reader(text);
  TTranslator translator;
  TLabels labels;
  executor.StartScript();
  TRecord record;
  for (;;) {
    try {
      if (!reader.Next(record)) break;
    } catch (const std::exception& e) {
      result.Error = e.what();
      break;
    }
    // The time is tested between records only, so a statement that has begun is not interrupted.
    // Reading goes on afterwards, which lets NotRun count the records that are left.
    if (std::chrono::steady_clock::now() >= deadline) {
      ++result.Counts.NotRun;
      continue;
    }
    std::string sql = translator.Translate(record.Sql);
    ++result.Counts.Run;
    // Counts a record once, however many rewrites changed it; Translations has the counts by
    // category.
    if (sql != record.Sql) ++result.Counts.Translated;
    std::string reason;
    if (RunRecord(executor, record, sql, labels, reason)) {
      ++result.Counts.Passed;
    } else {
      ++result.Counts.Failed;
      result.Failures.push_back({record.Line, sql, reason});
    }
  }
  result.Counts.Skipped = reader.Skipped();
  result.Translations = translator.Counts();
  return result;
}

std::string FailureCategory(const std::string& reason) {
  // The message up to its first detail: a quote, a colon after some words, or a digit run.
  // Past the wrapper of an exception raised inside the statement ("...: [Class] text").
  std::string_view text = reason;
  std::size_t wrapped = text.find("] ");
  if (wrapped != std::string_view::npos && wrapped < 80 && text.find(": [") < wrapped)
    text.remove_prefix(wrapped + 2);
  std::string category;
  for (char c : text) {
    if (c == '"' || c == '\'' || c == '\n') break;
    category += std::isdigit(static_cast<unsigned char>(c)) ? '#' : c;
    if (category.size() >= 60) break;
  }
  // Collapse runs of the digit mark so that counts of any size fall together.
  category.erase(std::unique(category.begin(), category.end(),
                             [](char a, char b) { return a == '#' && b == '#'; }),
                 category.end());
  while (!category.empty() && (category.back() == ' ' || category.back() == ':'))
    category.pop_back();
  return category.empty() ? "(no message)" : category;
}

namespace {

std::string CountsLine(const std::string& name, const TCounts& c) {
  std::string line = name + ": run " + std::to_string(c.Run) + ", skipped " +
                     std::to_string(c.Skipped) + ", translated " + std::to_string(c.Translated) +
                     ", passed " + std::to_string(c.Passed) + ", failed " +
                     std::to_string(c.Failed);
  if (c.NotRun > 0) line += ", not run (time spent) " + std::to_string(c.NotRun);
  if (c.Run > 0) {
    char percent[32];
    // Multiplying by 100.0 first makes the division floating point: 199 of 200 gives 99.5%.
    std::snprintf(percent, sizeof percent, " (%.1f%% passed)", 100.0 * c.Passed / c.Run);
    line += percent;
  }
  return line + "\n";
}

// Puts the text on one line and cuts it to most bytes; the dots come on top of that length.
std::string Shortened(const std::string& s, std::size_t most) {
  std::string one;
  for (char c : s) one += c == '\n' ? ' ' : c;
  return one.size() > most ? one.substr(0, most) + "..." : one;
}

}  // namespace

std::string Report(const std::vector<TFileResult>& results, std::size_t failuresPerFile) {
  std::string out;
  std::map<std::string, TCounts> families;
  std::map<std::string, std::int64_t> categories;
  TCounts total;
  for (const TFileResult& r : results) {
    out += CountsLine(r.Path, r.Counts);
    if (!r.Error.empty()) out += "  reading stopped: " + r.Error + "\n";
    families[r.Family].Add(r.Counts);
    total.Add(r.Counts);
    // Every failure is counted by kind, including those beyond failuresPerFile that are not listed
    // below.
    for (const TFailure& f : r.Failures) ++categories[FailureCategory(f.Reason)];
  }
  out += "-- by family\n";
  for (const auto& [family, counts] : families) out += CountsLine(family, counts);
  out += CountsLine("all", total);
  if (!categories.empty()) {
    // Counts are stored negated so that a plain ascending sort puts the most frequent kind first
    // and orders equal counts by name; the sign is turned back when printing.
    std::vector<std::pair<std::int64_t, std::string>> byCount;
    for (const auto& [category, count] : categories) byCount.emplace_back(-count, category);
    std::sort(byCount.begin(), byCount.end());
    out += "-- failures by kind\n";
    for (const auto& [count, category] : byCount)
      out += "  " + std::to_string(-count) + "  " + category + "\n";
  }
  for (const TFileResult& r : results) {
    if (r.Failures.empty()) continue;
    out += "-- first failures of " + r.Path + "\n";
    for (std::size_t i = 0; i < r.Failures.size() && i < failuresPerFile; ++i) {
      const TFailure& f = r.Failures[i];
      out += "  line " + std::to_string(f.Line) + ": " + Shortened(f.Sql, 160) + "\n    " +
             Shortened(f.Reason, 200) + "\n";
    }
  }
  return out;
}

}  // namespace slt
