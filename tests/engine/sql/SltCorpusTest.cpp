#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <regex>
#include <string>

#include "engine/sql/parser/krsqlParse.h"
#include "platform/rtl/System.h"
#include "tests/TestMain.h"
#include "tests/engine/sql/slt/SltReader.h"
#include "tests/engine/sql/slt/SltTranslate.h"

namespace {

// Forms of the corpus that the dialect does not have, each with its reason. A text that the
// recognizer refuses must match one of them.
struct TRefusedForm {
  const char* pattern;  // searched in the translated text, case ignored
  const char* reason;
  const char16_t* example;  // refused by the recognizer
};
const TRefusedForm kRefusedForms[] = {
    {R"(\bIN\s*\(\s*\))", "IN () with an empty list: the dialect's IN needs a value",
     u"SELECT a FROM t WHERE a IN ()"},
    {R"(\bREPLACE\s+INTO\b|\bINSERT\s+OR\s+REPLACE\b)",
     "REPLACE INTO: the dialect replaces rows by UPDATE, or DELETE and INSERT",
     u"INSERT OR REPLACE INTO t VALUES (1)"},
    {R"(\bLIMIT\b)", "LIMIT: the dialect limits rows with TOP", u"SELECT a FROM t LIMIT 1"},
    {R"(\bCREATE\s+TEMP\s+)", "CREATE TEMP: the dialect's temporary tables are named \"<...>\"",
     u"CREATE TEMP TABLE x (a INT)"},
};

// Each listed form is refused indeed, and matches its own pattern.
TEST(SltCorpusTest, RefusedFormsAreRefused) {
  for (const TRefusedForm& f : kRefusedForms) {
    std::u16string text = f.example;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_THROW(kr::krSqlParse(text), rtl::Exception);
    EXPECT_TRUE(std::regex_search(std::string(text.begin(), text.end()),
                                  std::regex(f.pattern, std::regex::icase)));
  }
}

std::string Ascii(const std::string& s) {
  return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

// Every SQL text of the development set that is meant to run goes through the translation
// and the recognizer: each is accepted, or refused as one of the listed forms. The short form
// (a sanitizer's build) takes every eighth text of each file; the optimised build takes all.
TEST(SltCorpusTest, RecognizerAcceptsTheDevelopmentSet) {
  std::string folder = slt::CorpusFolder();
  if (folder.empty()) GTEST_SKIP() << "the development set (../shared/slt) is not here";

  std::vector<std::regex> refused;
  for (const TRefusedForm& f : kRefusedForms)
    refused.emplace_back(f.pattern, std::regex::icase | std::regex::ECMAScript);

  const std::int64_t step = testmain::ShortForm() ? 8 : 1;
  std::int64_t texts = 0, accepted = 0, errorTexts = 0;
  std::map<int, std::int64_t> refusedByForm;
  std::map<std::string, std::int64_t> unexpectedByMessage;
  std::vector<std::string> examples;
  std::map<std::string, std::int64_t> translated;

  for (const std::string& path : slt::CorpusFiles(folder)) {
    bool ok = false;
    slt::TReader reader(slt::ReadFile(path, ok));
    ASSERT_TRUE(ok) << path;
    slt::TTranslator translator;
    slt::TRecord record;
    std::int64_t seen = 0;
    while (reader.Next(record)) {
      // A statement expected to fail may fail already here.
      if (record.Kind == slt::TRecordKind::StatementError) {
        ++errorTexts;
        continue;
      }
      // The sample keeps every text that names an index: the translator follows the script's
      // indices.
      if (seen++ % step != 0 && record.Sql.find("INDEX") == std::string::npos) continue;
      ++texts;
      std::string sql = translator.Translate(record.Sql);
      try {
        kr::krSqlParse(std::u16string(sql.begin(), sql.end()));
        ++accepted;
        continue;
      } catch (const rtl::Exception& e) {
        int form = -1;
        for (std::size_t k = 0; k < refused.size() && form < 0; ++k)
          if (std::regex_search(sql, refused[k])) form = static_cast<int>(k);
        if (form >= 0) {
          ++refusedByForm[form];
          continue;
        }
        if (++unexpectedByMessage[e.Message()] == 1 && examples.size() < 20)
          examples.push_back(path + ":" + std::to_string(record.Line) + ": " + Ascii(sql) +
                             "\n    " + Ascii(e.Message()));
      }
    }
    for (const auto& [category, count] : translator.Counts()) translated[category] += count;
  }

  std::string summary = std::to_string(texts) + " texts, " + std::to_string(accepted) +
                        " accepted, " + std::to_string(errorTexts) + " expected to fail skipped\n";
  for (const auto& [category, count] : translated)
    summary += "  translated (" + category + "): " + std::to_string(count) + "\n";
  for (const auto& [form, count] : refusedByForm)
    summary += "  refused (" + std::string(kRefusedForms[form].reason) +
               "): " + std::to_string(count) + "\n";
  std::cout << summary;

  std::int64_t unexpected = texts - accepted;
  for (const auto& [form, count] : refusedByForm) unexpected -= count;
  std::string shown;
  for (const std::string& e : examples) shown += e + "\n";
  EXPECT_EQ(unexpected, 0) << "texts refused without a listed reason, e.g.:\n" << shown;
  EXPECT_GT(texts, 0);
}

}  // namespace
