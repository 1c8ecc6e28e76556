// The parser runtime: a recursive-descent recognizer with unlimited backtracking over one
// token list (pass 1), and the replay of its recorded decisions that builds the statement
// tree (pass 2).
//
// Pass 1 tests tokens. At every decision it records which way it went in the choice list;
// a failed attempt returns to the token and choice positions saved in a mark before it
// began. It also keeps the symbols expected at the farthest token where a test failed: the
// syntax error's "... expected" list. Pass 2 tests nothing: it reads the choices back in
// the same order, skips terminals by counting and lets the builders create nodes.
//
// A grammar production is one member function returning bool, written once for both passes
// with the constructs below (Seq, Alt, Opt, Repeat, RepeatOne, List, OptList). Their
// arguments are terminals (a TkrSqlSymbol), productions (a pointer to a member function of
// the parser) or any callable answering bool (a nested construct, or a lambda that adds a
// builder's work to a branch).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/sql/parser/krsqlSymbols.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

class TBaseParser {
 public:
  static constexpr int kMaxMarks = 350;
  static constexpr int kMaxExpected = 312;

  // The parser reads the list; it does not own it.
  explicit TBaseParser(TTokenList* tokenList) : tokenList_(tokenList) {}
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;
  virtual ~TBaseParser() = default;

  // Pass 1 from the start production: True when the whole token list is recognized. Any
  // exception on the way ("Parse stack overflow" included) is a failed recognition.
  virtual bool Recognize() = 0;
  // Pass 2 over the choices of a successful Recognize.
  virtual void Build() = 0;
  // The display name of a symbol, as the expected list shows it.
  virtual std::u16string SymbolName(int symbol) const = 0;

  TTokenList* TokenList() const { return tokenList_; }
  int32_t TokenIndex() const { return tokenIndex_; }
  int32_t ChoiceIndex() const { return choiceIndex_; }
  int32_t MarkCount() const { return markCount_; }
  bool Building() const { return building_; }
  // The recorded choices; entries from ChoiceIndex on are left over from abandoned attempts.
  const std::vector<int32_t>& Choices() const { return choices_; }

  // ---- The failure report of the last Recognize -------------------------------------------

  // The largest token index at which a token test failed; -1 before any failure.
  int32_t FarthestFailure() const { return farthestFailure_; }
  int32_t ExpectedCount() const { return expectedCount_; }
  // Entry I of the expected symbols, in the order they were noted; raises "Invalid failed
  // token index" out of range.
  int ExpectedSymbol(int i) const;
  // The distinct display names of the expected symbols, sorted without regard to case by
  // the locale's comparison (one-character names quoted): "A", "A or B", "A, B or C".
  std::u16string ExpectedSymbolsText() const;

  // ---- Token tests (pass 1; pass 2 skips the token and answers True) ----------------------

  // Accepts the current token when its symbol is Symbol; otherwise notes Symbol as expected.
  bool Expect(int symbol);
  // Accepts the current token when Lo <= its symbol <= Hi; a failure notes nothing.
  bool ExpectRange(int lo, int hi);
  // At the farthest failure so far, adds Symbol to the expected list; at a farther token,
  // restarts the list with it; at an earlier token, does nothing.
  void NoteExpected(int symbol);

  // ---- Marks and choices -----------------------------------------------------------------

  // Pushes a mark and records V; raises "Parse stack overflow" when every mark is in use.
  void PushChoice(int32_t v);
  // Returns to the top mark (which stays) and records V.
  void RetryChoice(int32_t v);
  // Returns to the top mark, pops it and records V.
  void PopChoice(int32_t v);
  // Pops the top mark and keeps the positions: the attempt succeeded.
  void DropMark();
  // Pushes a mark without recording anything (a sequence).
  void PushMark();
  // Pops the top mark; unless Keep, returns to it first.
  void PopMark(bool keep);
  // Returns to the top mark and pops it.
  void PopRestore();
  // Records V; True, so that it can stand inside a chain of tests.
  bool RecordChoice(int32_t v);
  // Pass 2: the next recorded choice.
  int32_t NextChoice();

  // ---- The token just skipped (both passes) ----------------------------------------------

  int32_t LastTokenIndex() const { return tokenIndex_ - 1; }
  const TToken* LastToken() const;
  int32_t LastTokenAsInteger() const;
  int64_t LastTokenAsInt64() const;
  // The source text from the first character of token A to the end of token B.
  std::u16string TextBetween(int32_t a, int32_t b) const;

 protected:
  // Runs pass 1 of a production from the first token: resets the positions, the marks and
  // the failure report, then runs it. An exception leaves as a failure, and frees the
  // choice list.
  template <class P>
  bool RunRecognize(P&& production) {
    BeginRecognize();
    try {
      recognized_ = Run(production);
      return recognized_;
    } catch (...) {
      std::vector<int32_t>().swap(choices_);
      // A failure always names a token of the list, even when the marks ran out before
      // any token test failed.
      if (farthestFailure_ < 0) farthestFailure_ = tokenIndex_;
      return false;
    }
  }

  // Runs pass 2 of a production over the choices of the last RunRecognize, which must have
  // succeeded.
  template <class P>
  void RunBuild(P&& production) {
    BeginBuild();
    struct Restore {
      bool& flag;
      ~Restore() { flag = false; }
    } restore{building_};
    Run(production);
  }

  // ---- Grammar constructs ----------------------------------------------------------------
  // Each returns a callable that runs the construct in the current pass; Run runs one.

  // A terminal, a production of the parser or a callable answering bool.
  bool Run(TkrSqlSymbol symbol) { return Expect(symbol); }
  template <class C>
  requires std::is_base_of_v<TBaseParser, C>
  bool Run(bool (C::*production)()) { return (static_cast<C*>(this)->*production)(); }
  template <class F>
  requires std::is_invocable_r_v<bool, F&>
  bool Run(F& f) { return f(); }

  // X Y ...: each in turn; when one fails, the positions return to where X began.
  template <class... X>
  auto Seq(X... x) {
    return [this, x...]() mutable { return DoSeq(x...); };
  }
  // X1 | X2 | ...: the first that succeeds is taken for good; records its 0-based index.
  template <class... X>
  auto Alt(X... x) {
    return [this, x...]() mutable { return DoAlt(x...); };
  }
  // [X]: never fails; records 1 when X is present, 0 when not.
  template <class X>
  auto Opt(X x) {
    return [this, x]() mutable { return DoOpt(x); };
  }
  // {X}: never fails; records 1 before each item and 0 after the last.
  template <class X>
  auto Repeat(X x) {
    return [this, x]() mutable { return DoRepeat(x, false); };
  }
  // X {X}: as Repeat, but the first item must be present.
  template <class X>
  auto RepeatOne(X x) {
    return [this, x]() mutable { return DoRepeat(x, true); };
  }
  // X {S X}: at least one item.
  template <class X, class S>
  auto List(X x, S s) {
    return [this, x, s]() mutable { return DoList(x, s, true); };
  }
  // [X {S X}]: never fails.
  template <class X, class S>
  auto OptList(X x, S s) {
    return [this, x, s]() mutable { return DoList(x, s, false); };
  }

 private:
  struct TMark {
    int32_t tokenIndex;
    int32_t choiceIndex;
  };

  void BeginRecognize();
  void BeginBuild();
  void ResetTo(const TMark& mark) {
    tokenIndex_ = mark.tokenIndex;
    choiceIndex_ = mark.choiceIndex;
  }
  const TMark& TopMark() const {
    if (markCount_ <= 0) AssertMarked();
    return marks_[markCount_ - 1];
  }
  // The symbol of token Index (below the token count): the first page is read directly.
  int SymbolAt(int32_t index) const {
    return index < firstPageCount_ ? TokenSymbol(firstPage_ + index) : tokenList_->Symbol(index);
  }
  [[noreturn]] static void MarksExhausted();
  void AssertMarked() const;
  void AssertMarkFree() const;
  void AssertChoiceRecorded() const;

  template <class... X>
  bool DoSeq(X&... x) {
    if (building_) return (Run(x) && ...);
    PushMark();
    const bool ok = (Run(x) && ...);
    PopMark(ok);
    return ok;
  }

  template <class... X>
  bool DoAlt(X&... x) {
    int32_t i = 0;
    if (building_) {
      const int32_t taken = NextChoice();
      bool ok = false;
      ((i++ == taken ? (ok = Run(x), true) : false) || ...);
      return ok;
    }
    auto attempt = [&](auto& branch) {
      if (i > 0) RetryChoice(i);
      ++i;
      return Run(branch);
    };
    PushChoice(0);
    if ((attempt(x) || ...)) {
      DropMark();
      return true;
    }
    PopRestore();
    return false;
  }

  template <class X>
  bool DoOpt(X& x) {
    if (building_) {
      if (NextChoice() == 1) Run(x);
      return true;
    }
    PushChoice(1);
    if (Run(x))
      DropMark();
    else
      PopChoice(0);
    return true;
  }

  template <class X>
  bool DoRepeat(X& x, bool first) {
    if (building_) {
      while (NextChoice() != 0) Run(x);
      return true;
    }
    PushChoice(1);
    if (first && !Run(x)) {
      PopRestore();
      return false;
    }
    if (first) {
      DropMark();
      PushChoice(1);
    }
    for (;;) {
      const int32_t before = tokenIndex_;
      if (!Run(x)) break;
      DropMark();
      // An item that took no token would match for ever: it ends the repetition.
      if (tokenIndex_ == before) return RecordChoice(0);
      PushChoice(1);
    }
    PopChoice(0);
    return true;
  }

  template <class X, class S>
  bool DoList(X& x, S& s, bool required) {
    if (building_) {
      while (NextChoice() != 0) {
        Run(x);
        if (NextChoice() == 2) Run(s);
      }
      return true;
    }
    PushChoice(1);
    if (!Run(x)) {
      if (required) {
        PopRestore();
        return false;
      }
      PopChoice(0);
      return true;
    }
    for (;;) {
      DropMark();
      PushChoice(2);
      if (!(Run(s) && RecordChoice(1) && Run(x))) break;
    }
    PopChoice(0);
    RecordChoice(0);
    return true;
  }

  TTokenList* tokenList_;
  int32_t tokenCount_ = 0;
  const TToken* firstPage_ = nullptr;  // token 0; the first page's tokens follow it
  int32_t firstPageCount_ = 0;
  int32_t tokenIndex_ = 0;
  int32_t choiceIndex_ = 0;
  int32_t markCount_ = 0;
  int32_t farthestFailure_ = -1;
  int32_t expectedCount_ = 0;
  bool building_ = false;
  bool recognized_ = false;  // the last Recognize succeeded: its choices may be built
  std::vector<int32_t> choices_;
  std::array<TMark, kMaxMarks> marks_{};
  std::array<uint16_t, kMaxExpected> expected_{};
};

// ---- Token tests, marks and choices: the recognizer's inner loop --------------------------
// Each grammar construct is a few of these calls; inlined, a recognition runs about a third
// fewer instructions.

[[gnu::always_inline]] inline bool TBaseParser::Expect(int symbol) {
  if (building_) {
    ++tokenIndex_;
    return true;
  }
  if (tokenIndex_ < tokenCount_ && SymbolAt(tokenIndex_) == symbol) {
    ++tokenIndex_;
    return true;
  }
  NoteExpected(symbol);
  return false;
}

inline bool TBaseParser::ExpectRange(int lo, int hi) {
  if (building_) {
    ++tokenIndex_;
    return true;
  }
  if (tokenIndex_ >= tokenCount_) return false;
  const int symbol = SymbolAt(tokenIndex_);
  if (symbol < lo || symbol > hi) return false;
  ++tokenIndex_;
  return true;
}

inline void TBaseParser::NoteExpected(int symbol) {
  if (farthestFailure_ < tokenIndex_) {
    farthestFailure_ = tokenIndex_;
    expected_[0] = static_cast<uint16_t>(symbol);
    expectedCount_ = 1;
  } else if (farthestFailure_ == tokenIndex_ && expectedCount_ < kMaxExpected) {
    expected_[expectedCount_++] = static_cast<uint16_t>(symbol);
  }
}

[[gnu::always_inline]] inline bool TBaseParser::RecordChoice(int32_t v) {
  if (static_cast<size_t>(choiceIndex_) < choices_.size())
    choices_[choiceIndex_] = v;
  else
    choices_.push_back(v);
  ++choiceIndex_;
  return true;
}

[[gnu::always_inline]] inline void TBaseParser::PushChoice(int32_t v) {
  if (markCount_ >= kMaxMarks) MarksExhausted();
  marks_[markCount_++] = {tokenIndex_, choiceIndex_};
  RecordChoice(v);
}

[[gnu::always_inline]] inline void TBaseParser::RetryChoice(int32_t v) {
  ResetTo(TopMark());
  RecordChoice(v);
}

[[gnu::always_inline]] inline void TBaseParser::PopChoice(int32_t v) {
  ResetTo(TopMark());
  --markCount_;
  RecordChoice(v);
}

[[gnu::always_inline]] inline void TBaseParser::DropMark() {
  if (markCount_ <= 0) AssertMarked();
  --markCount_;
}

[[gnu::always_inline]] inline void TBaseParser::PushMark() {
  if (markCount_ >= kMaxMarks) AssertMarkFree();
  marks_[markCount_++] = {tokenIndex_, choiceIndex_};
}

[[gnu::always_inline]] inline void TBaseParser::PopMark(bool keep) {
  if (!keep) ResetTo(TopMark());
  DropMark();
}

[[gnu::always_inline]] inline void TBaseParser::PopRestore() {
  ResetTo(TopMark());
  --markCount_;
}

inline int32_t TBaseParser::NextChoice() {
  if (static_cast<size_t>(choiceIndex_) >= choices_.size()) AssertChoiceRecorded();
  return choices_[choiceIndex_++];
}

}  // namespace kr
