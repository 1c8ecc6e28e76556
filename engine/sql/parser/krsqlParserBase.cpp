/*
 * Resets the parser's state for each of its two passes and turns the outcome of a failed pass 1
 * into readable text. Recognition starts with an empty choice list, and the build then replays
 * that same list from its start, so the two must run in that order. The last-token readers all
 * work from the token index, so they are meaningful only after a terminal has been accepted or
 * skipped.
 */
#include "engine/sql/parser/krsqlParserBase.h"

#include <algorithm>

#include "engine/sql/parser/krsqlTokens.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlParserBase";

}  // namespace

void TBaseParser::BeginRecognize() {
  tokenCount_ = tokenList_->Count();
  // On an empty list this stays null and is never read, because every token test compares the
  // index with tokenCount_ first.
  firstPage_ = tokenCount_ > 0 ? tokenList_->GetToken(0) : nullptr;
  firstPageCount_ = std::min<int32_t>(tokenCount_, kTokensPerPage);
  tokenIndex_ = 0;
  choiceIndex_ = 0;
  markCount_ = 0;
  // Any token index is above -1, so the first failed test restarts the expected list.
  farthestFailure_ = -1;
  expectedCount_ = 0;
  building_ = false;
  recognized_ = false;
  choices_.clear();
}

void TBaseParser::BeginBuild() {
  RTL_ASSERT(kUnit, recognized_);
  tokenIndex_ = 0;
  choiceIndex_ = 0;
  building_ = true;
}

[[noreturn]] void TBaseParser::MarksExhausted() {
  throw rtl::Exception("Parse stack overflow");
}

void TBaseParser::AssertMarked() const {
  RTL_ASSERT(kUnit, markCount_ > 0);
}

void TBaseParser::AssertMarkFree() const {
  RTL_ASSERT(kUnit, markCount_ < kMaxMarks);
}

void TBaseParser::AssertChoiceRecorded() const {
  RTL_ASSERT(kUnit, static_cast<size_t>(choiceIndex_) < choices_.size());
}

// ---- The token just skipped ------------------------------------------------------------

const TToken* TBaseParser::LastToken() const {
  return tokenList_->GetToken(LastTokenIndex());
}

int32_t TBaseParser::LastTokenAsInteger() const {
  return tokenList_->AsInteger(LastTokenIndex());
}

int64_t TBaseParser::LastTokenAsInt64() const {
  return tokenList_->AsInt64(LastTokenIndex());
}

std::u16string TBaseParser::TextBetween(int32_t a, int32_t b) const {
  return tokenList_->TextBetween(a, b);
}

// ---- The failure report --------------------------------------------------------------

int TBaseParser::ExpectedSymbol(int i) const {
  if (i < 0 || i >= expectedCount_) throw rtl::Exception("Invalid failed token index");
  return expected_[i];
}

std::u16string TBaseParser::ExpectedSymbolsText() const {
  // A sorted string list without duplicates compares as every sorted list does: the
  // locale's comparison, without regard to case.
  rtl::TStringList names;
  names.SetSorted(true);
  // NoteExpected doesn't look for repeats, so a symbol tried by several branches at one token is
  // dropped here.
  names.SetDuplicates(rtl::TDuplicates::dupIgnore);
  for (int i = 0; i < expectedCount_; ++i) {
    std::u16string name = SymbolName(expected_[i]);
    if (name.size() == 1) {
      // A comma shows as ',' while an apostrophe gets double quotes.
      const char16_t quote = name[0] == u'\'' ? u'"' : u'\'';
      name = std::u16string(1, quote) + name + quote;
    }
    names.Add(rtl::WideToAnsi(name));
  }
  std::u16string text;
  for (int i = 0; i < names.Count(); ++i) {
    // With three names, index 1 is preceded by ", " and index 2, the last, by " or ".
    if (i > 0) text += i == names.Count() - 1 ? u" or " : u", ";
    text += rtl::AnsiToWide(names[i]);
  }
  return text;
}

}  // namespace kr
