// The SQL tokenizer: one SQL text (UTF-16) into a token list tagged with the dialect's
// symbols, and the keyword table it looks words up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sql/parser/krsqlSymbols.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

// ---- Keyword tree -------------------------------------------------------------------------

// A ternary search tree from keys to symbols. Lookup folds "a" to "z" to upper case, so keys
// are inserted in upper case and match in any letter case, as whole words only.
class TTernaryTree {
 public:
  // Inserts Key (no case folding); an existing key gets the new symbol. Key holds no U+0000.
  void Insert(std::u16string_view key, int symbol);
  // The symbol of Key, 0 when absent.
  int Lookup(std::u16string_view key) const;
  // The same for zero-terminated characters.
  int Lookup(const char16_t* key) const;
  void Clear() { nodes_.clear(); }
  bool Empty() const { return nodes_.empty(); }

 private:
  struct TTernaryNode {
    std::int32_t Lo = -1, Eq = -1, Hi = -1;  // indexes of the children, -1 for none
    std::int32_t Symbol = 0;                 // on the node of the terminating 0
    char16_t Char = 0;                       // 0 ends a key
  };
  // Node 0 is the root.
  std::vector<TTernaryNode> nodes_;
};

// The keywords (symbols 34 to 302 by their display names); built when the unit starts, only
// read afterwards.
extern TTernaryTree gkrSqlKeywordTree;

// True exactly when Name is a reserved word (symbols 34 to 225), in any letter case. Text
// written back puts such a name in double quotes.
bool krSqlIsReservedWord(std::u16string_view name);

void krsqlTokenizer_Initialize();
void krsqlTokenizer_Finalize();

// ---- Tokenizers ---------------------------------------------------------------------------

class TBaseTokenizer {
 public:
  virtual ~TBaseTokenizer() = default;

  // Creates a new token list, hands it out through TokenList before scanning (the caller owns
  // it in every outcome) and fills it. True when the whole text was tokenized; False leaves
  // the tokens added so far. Blanks and comments become tokens only with KeepLayout.
  virtual bool Tokenize(const char16_t* text, std::size_t length, bool keepLayout,
                        std::unique_ptr<TTokenList>& tokenList) = 0;

 protected:
  static constexpr int kMaxMarks = 4;

  // The current character; 0 at or past End.
  char16_t Peek() const { return pos_ < end_ ? *pos_ : 0; }
  char16_t PeekAt(std::size_t n) const {
    return n < std::size_t(end_ - pos_) ? pos_[n] : char16_t(0);
  }
  void Next() {
    if (*pos_ == u'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }
  void Skip(std::size_t n) {
    while (n-- > 0) Next();
  }
  bool Accept(char16_t c) {
    if (pos_ >= end_ || *pos_ != c) return false;
    Next();
    return true;
  }
  bool AcceptOther(char16_t c) {
    if (pos_ >= end_ || *pos_ == c) return false;
    Next();
    return true;
  }
  // A failed sub-rule returns to its mark (Keep false); a successful one drops it.
  void PushMark();
  void PopMark(bool keep);

  void Start(const char16_t* text, std::size_t length);
  // Marks the current position as the start of the next item.
  void StartToken() {
    tokenStart_ = pos_;
    tokenLine_ = line_;
    tokenColumn_ = column_;
  }

  const char16_t* tokenStart_ = nullptr;
  const char16_t* pos_ = nullptr;
  const char16_t* end_ = nullptr;
  std::int32_t line_ = 1, column_ = 1;
  std::int32_t tokenLine_ = 1, tokenColumn_ = 1;
  int markCount_ = 0;
  const char16_t* markPos_[kMaxMarks] = {};
  std::int32_t markLine_[kMaxMarks] = {};
  std::int32_t markColumn_[kMaxMarks] = {};
};

// The SQL dialect's tokenizer. Dash ("--") and slash ("//") comments end at a line feed as
// well as at a carriage return, so text with bare line feeds keeps its comments.
class TkrSQLTokenizer final : public TBaseTokenizer {
 public:
  bool Tokenize(const char16_t* text, std::size_t length, bool keepLayout,
                std::unique_ptr<TTokenList>& tokenList) override;

 private:
  bool Scan(TTokenList& list, bool keepLayout);
  void Word();
  bool QuotedName();
  bool QuotedTempName();
  bool String();
  bool Exponent();
  bool Float();
  void Digits();
  bool BinaryString();
  bool LineComment(char16_t second);
  bool BlockComment();
};

}  // namespace kr
