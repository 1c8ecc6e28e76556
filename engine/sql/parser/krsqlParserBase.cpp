#include "engine/sql/parser/krsqlParserBase.h"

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
  tokenIndex_ = 0;
  choiceIndex_ = 0;
  markCount_ = 0;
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

// ---- Token tests -----------------------------------------------------------------------

bool TBaseParser::Expect(int symbol) {
  if (building_) {
    ++tokenIndex_;
    return true;
  }
  if (tokenIndex_ < tokenCount_ && tokenList_->Symbol(tokenIndex_) == symbol) {
    ++tokenIndex_;
    return true;
  }
  NoteExpected(symbol);
  return false;
}

bool TBaseParser::ExpectRange(int lo, int hi) {
  if (building_) {
    ++tokenIndex_;
    return true;
  }
  if (tokenIndex_ >= tokenCount_) return false;
  const int symbol = tokenList_->Symbol(tokenIndex_);
  if (symbol < lo || symbol > hi) return false;
  ++tokenIndex_;
  return true;
}

void TBaseParser::NoteExpected(int symbol) {
  if (farthestFailure_ < tokenIndex_) {
    farthestFailure_ = tokenIndex_;
    expected_[0] = static_cast<uint16_t>(symbol);
    expectedCount_ = 1;
  } else if (farthestFailure_ == tokenIndex_ && expectedCount_ < kMaxExpected) {
    expected_[expectedCount_++] = static_cast<uint16_t>(symbol);
  }
}

// ---- Marks and choices -------------------------------------------------------------------

const TBaseParser::TMark& TBaseParser::TopMark() const {
  RTL_ASSERT(kUnit, markCount_ > 0);
  return marks_[markCount_ - 1];
}

bool TBaseParser::RecordChoice(int32_t v) {
  if (static_cast<size_t>(choiceIndex_) < choices_.size())
    choices_[choiceIndex_] = v;
  else
    choices_.push_back(v);
  ++choiceIndex_;
  return true;
}

void TBaseParser::PushChoice(int32_t v) {
  if (markCount_ >= kMaxMarks) throw rtl::Exception("Parse stack overflow");
  marks_[markCount_++] = {tokenIndex_, choiceIndex_};
  RecordChoice(v);
}

void TBaseParser::RetryChoice(int32_t v) {
  ResetTo(TopMark());
  RecordChoice(v);
}

void TBaseParser::PopChoice(int32_t v) {
  ResetTo(TopMark());
  --markCount_;
  RecordChoice(v);
}

void TBaseParser::DropMark() {
  RTL_ASSERT(kUnit, markCount_ > 0);
  --markCount_;
}

void TBaseParser::PushMark() {
  RTL_ASSERT(kUnit, markCount_ < kMaxMarks);
  marks_[markCount_++] = {tokenIndex_, choiceIndex_};
}

void TBaseParser::PopMark(bool keep) {
  if (!keep) ResetTo(TopMark());
  DropMark();
}

void TBaseParser::PopRestore() {
  ResetTo(TopMark());
  --markCount_;
}

int32_t TBaseParser::NextChoice() {
  RTL_ASSERT(kUnit, static_cast<size_t>(choiceIndex_) < choices_.size());
  return choices_[choiceIndex_++];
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
  names.SetDuplicates(rtl::TDuplicates::dupIgnore);
  for (int i = 0; i < expectedCount_; ++i) {
    std::u16string name = SymbolName(expected_[i]);
    if (name.size() == 1) {
      const char16_t quote = name[0] == u'\'' ? u'"' : u'\'';
      name = std::u16string(1, quote) + name + quote;
    }
    names.Add(rtl::WideToAnsi(name));
  }
  std::u16string text;
  for (int i = 0; i < names.Count(); ++i) {
    if (i > 0) text += i == names.Count() - 1 ? u" or " : u", ";
    text += rtl::AnsiToWide(names[i]);
  }
  return text;
}

}  // namespace kr
