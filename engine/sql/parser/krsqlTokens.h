// The token list of one SQL text: 8-byte tokens in 64 KB pages, each token pointing at its
// characters inside the caller's text by a 32-bit offset from the list's text base. The list
// never copies and never frees the text; the text must outlive the list and every node tree
// that points at its tokens.
//
// A page is 64 KB aligned, so the page of a token is found by clearing the low 16 bits of its
// address; the page header leads back to the owning list and through it to the text base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class TTokenList;

// One token. SymbolWord: bits 0-9 the symbol, bits 10-15 bits 16-21 of the length;
// LengthWord: bits 0-15 of the length. The length counts UTF-16 characters.
struct TToken {
  std::uint32_t Offset;  // of the first character, from the list's text base
  std::uint16_t SymbolWord;
  std::uint16_t LengthWord;
};
static_assert(sizeof(TToken) == 8);

constexpr std::uint32_t kTokenMaxLength = (1u << 22) - 1;  // 4,194,303 characters
constexpr std::uint32_t kTokenPageSize = 65536;
constexpr std::uint32_t kTokensPerPage = 8190;

// One page: a 16-byte header and 8,190 tokens. The chain and the fill count of a page are
// kept by its list (every page but the last is full).
struct TTokenPage {
  TTokenList* Owner;
  std::int32_t BaseLine;    // line of the page's first token
  std::int32_t BaseColumn;  // column of the page's first token
  TToken Tokens[kTokensPerPage];
};
static_assert(sizeof(TTokenPage) == kTokenPageSize);

class TTokenList {
 public:
  // TextBase: the character every token offset counts from. When none is given, the first
  // token added sets it to its own start.
  explicit TTokenList(const char16_t* textBase = nullptr) : textBase_(textBase) {}
  ~TTokenList();
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  // Appends the token [Start, End) at Line and Column (they become the base position of a
  // page this token opens). Raises "Token too long" when it holds 4,194,304 characters or
  // more; the token is then not counted.
  void Add(const char16_t* start, const char16_t* end, std::int32_t line, std::int32_t column,
           int symbol);

  // Raises "Invalid token index" when no page holds Index. The slot is not compared with the
  // page's fill: callers stay below Count.
  const TToken* GetToken(std::int32_t index) const;
  int Symbol(std::int32_t index) const { return GetToken(index)->SymbolWord & 0x3FF; }
  std::int32_t Count() const { return count_; }

  std::int32_t Line(std::int32_t index) const;
  std::int32_t Column(std::int32_t index) const;
  std::int32_t EndLine(std::int32_t index) const;
  std::int32_t EndColumn(std::int32_t index) const;

  const char16_t* TokenStart(std::int32_t index) const;
  const char16_t* TokenEnd(std::int32_t index) const;
  // The source text from the start of token First to the end of token Last, blanks and
  // comments included; empty when Last ends where First starts or before.
  std::u16string TextBetween(std::int32_t first, std::int32_t last) const;

  std::int32_t AsInteger(std::int32_t index) const;
  std::int64_t AsInt64(std::int32_t index) const;

  const char16_t* TextBase() const { return textBase_; }
  // The tokens a page holds (every page but the last is full).
  std::uint32_t PageCount(const TTokenPage* page) const;

 private:
  const char16_t* textBase_;
  std::vector<TTokenPage*> pages_;
  std::int32_t count_ = 0;
};

// ---- Token routines (a null token is allowed where noted) ---------------------------------

// The page of a token, from its address; an assertion failure when the token is not one of
// the page's filled slots.
const TTokenPage* TokenPage(const TToken* t);

inline std::uint32_t TokenLength(const TToken* t) {
  return t->LengthWord + (std::uint32_t(t->SymbolWord & 0xFC00) << 6);
}
inline int TokenSymbol(const TToken* t) {
  return t->SymbolWord & 0x3FF;
}
// The token's first character.
const char16_t* TokenText(const TToken* t);

std::int32_t TokenLine(const TToken* t);
std::int32_t TokenColumn(const TToken* t);
std::int32_t TokenEndLine(const TToken* t);
std::int32_t TokenEndColumn(const TToken* t);

// The characters (null: empty).
std::u16string TokenAsWideString(const TToken* t);
// The characters as 8-bit text in the process code page, through the runtime's one
// conversion (null: empty). A character the code page lacks becomes '?', never another
// letter.
std::string TokenAsAnsiString(const TToken* t);
// As above, except that a token whose first and last characters are both ' (or both ")
// loses exactly those two; doubled quotes inside stay doubled.
std::u16string TokenUnquotedWideString(const TToken* t);
std::string TokenUnquotedAnsiString(const TToken* t);
// " at line %d, pos %d" of the token's start (null: empty).
std::string TokenPositionText(const TToken* t);
// The characters read as an unsigned decimal number, wrapping in 32 (or 64) bits; no check
// that they are digits.
std::int32_t TokenAsInteger(const TToken* t);
std::int64_t TokenAsInt64(const TToken* t);
// Same token; false when only one is given; else the same characters, case included.
bool TokensEqual(const TToken* a, const TToken* b);

}  // namespace kr
