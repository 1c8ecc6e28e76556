/*
 * Stores tokens in aligned pages and answers questions about a token from its address alone. Add
 * packs each token into the next slot of the last page and opens a new page when that one is full;
 * the page header records the owning list and the position of the page's first token. The token
 * routines mask the address to reach that header, go through the owner to the text base, and work
 * out lines and columns by scanning the text from the page's first token. They therefore need both
 * the list and the caller's text alive. Emptied pages pass through a one-page cache per thread.
 */
#include "engine/sql/parser/krsqlTokens.h"

#include <cstdlib>
#include <new>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr char kUnit[] = "krsqlTokens";
constexpr char16_t kLineFeed = u'\n';

// Each thread keeps one page that a list gave back, so that preparing statement after
// statement does not take a 64 KB block from the system and return it every time. The page is
// freed when the thread ends; a list freed after that (by a static object's destructor) frees
// its pages at once.
thread_local void* tSparePage = nullptr;
// A plain bool has no destructor, so it stays readable for lists destroyed after the release
// object has run.
thread_local bool tSpareClosed = false;
struct TSparePageRelease {
  ~TSparePageRelease() {
    std::free(tSparePage);
    tSparePage = nullptr;
    tSpareClosed = true;
  }
};
thread_local TSparePageRelease tSpareRelease;

// The memory comes back uninitialized or still holding an earlier list's tokens; NewPage
// overwrites the header and Add fills the slots one by one.
void* TakePageMemory() {
  if (void* page = tSparePage) {
    tSparePage = nullptr;
    return page;
  }
  void* memory = std::aligned_alloc(kTokenPageSize, kTokenPageSize);
  if (!memory) throw std::bad_alloc();
  return memory;
}

void GiveBackPageMemory(void* page) {
  // One page is kept at most: with no spare yet, a list of three pages leaves the first here and
  // frees the other two.
  if (tSparePage || tSpareClosed) {
    std::free(page);
    return;
  }
  static_cast<void>(&tSpareRelease);  // registers the release at the thread's end
  tSparePage = page;
}

TTokenPage* NewPage(TTokenList* owner, std::int32_t line, std::int32_t column) {
  void* memory = TakePageMemory();
  RTL_ASSERT(kUnit, (reinterpret_cast<std::uintptr_t>(memory) & (kTokenPageSize - 1)) == 0);
  auto* page = static_cast<TTokenPage*>(memory);
  page->Owner = owner;
  page->BaseLine = line;
  page->BaseColumn = column;
  return page;
}

// Needs slot 0 filled; callers come through TokenPage, whose assertion on the filled slots ensures
// it.
const char16_t* PageText(const TTokenPage* page) {
  return page->Owner->TextBase() + page->Tokens[0].Offset;
}

// The end is exclusive, so a line feed standing at "to" itself is not counted.
std::int32_t LineFeedsBetween(const char16_t* from, const char16_t* to) {
  std::int32_t n = 0;
  for (; from < to; ++from)
    if (*from == kLineFeed) ++n;
  return n;
}

std::u16string_view TokenView(const TToken* t) {
  if (!t) return {};
  return {TokenText(t), TokenLength(t)};
}

std::u16string_view UnquotedView(const TToken* t) {
  std::u16string_view s = TokenView(t);
  // The size check keeps a lone quote whole: it is its own first and last character, and the
  // length below would wrap.
  if (s.size() >= 2 && (s.front() == u'\'' || s.front() == u'"') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

std::int32_t DecimalInt32(std::u16string_view s) {
  // Unsigned arithmetic makes overflow wrap in a defined way: "4294967297" gives 1. Empty text,
  // and so a null token, gives 0.
  std::uint32_t value = 0;
  for (char16_t c : s) value = value * 10 + std::uint32_t(c - 48);
  return static_cast<std::int32_t>(value);
}

std::int64_t DecimalInt64(std::u16string_view s) {
  // Nine digits reach at most 999,999,999, which fits 32 bits, so the shorter loop gives the same
  // value.
  if (s.size() <= 9) return DecimalInt32(s);
  std::uint64_t value = 0;
  for (char16_t c : s) value = value * 10 + std::uint64_t(c - 48);
  return static_cast<std::int64_t>(value);
}

}  // namespace

// ---- TTokenList ---------------------------------------------------------------------------

TTokenList::~TTokenList() {
  for (TTokenPage* page : pages_) GiveBackPageMemory(page);
}

void TTokenList::Add(const char16_t* start, const char16_t* end, std::int32_t line,
                     std::int32_t column, int symbol) {
  RTL_ASSERT(kUnit, start <= end && symbol >= 0 && symbol < 1024);
  std::size_t length = static_cast<std::size_t>(end - start);
  // The checks precede any change to pages or count, so a refused token leaves the list's contents
  // as they were.
  if (length > kTokenMaxLength) throw rtl::Exception("Token too long");
  if (!textBase_) textBase_ = start;
  // Offsets are 32-bit: a text of 4 Gi characters or more cannot be tokenized.
  if (start < textBase_ || std::size_t(start - textBase_) > UINT32_MAX)
    throw rtl::Exception("Text too long");
  TTokenPage* page;
  // Token 8189 takes the last slot of page 0; token 8190 gets slot 0 and opens page 1.
  std::uint32_t slot = static_cast<std::uint32_t>(count_) % kTokensPerPage;
  if (slot == 0) {
    page = NewPage(this, line, column);
    // Until push_back succeeds the destructor does not know the page, so it is given back here.
    try {
      pages_.push_back(page);
    } catch (...) {
      GiveBackPageMemory(page);
      throw;
    }
  } else {
    page = pages_.back();
  }
  TToken& t = page->Tokens[slot];
  t.Offset = static_cast<std::uint32_t>(start - textBase_);
  // Length bits 16-21 move down to bits 10-15, above the symbol. A length of 70,000 sets bit 10
  // here and leaves 4,464 in LengthWord; TokenLength adds 65,536 back.
  t.SymbolWord = static_cast<std::uint16_t>(symbol | ((length >> 6) & 0xFC00));
  t.LengthWord = static_cast<std::uint16_t>(length & 0xFFFF);
  ++count_;
}

const TToken* TTokenList::GetToken(std::int32_t index) const {
  if (index < 0) throw rtl::Exception("Invalid token index");
  std::uint32_t pageNo = std::uint32_t(index) / kTokensPerPage;
  if (pageNo >= pages_.size()) throw rtl::Exception("Invalid token index");
  return &pages_[pageNo]->Tokens[std::uint32_t(index) % kTokensPerPage];
}

std::uint32_t TTokenList::PageCount(const TTokenPage* page) const {
  if (pages_.empty()) return 0;
  if (page != pages_.back()) return kTokensPerPage;
  // With 8,200 tokens in two pages the last one holds 8,200 - 8,190 = 10.
  return std::uint32_t(count_) - std::uint32_t(pages_.size() - 1) * kTokensPerPage;
}

std::int32_t TTokenList::Line(std::int32_t index) const {
  return TokenLine(GetToken(index));
}
std::int32_t TTokenList::Column(std::int32_t index) const {
  return TokenColumn(GetToken(index));
}
std::int32_t TTokenList::EndLine(std::int32_t index) const {
  return TokenEndLine(GetToken(index));
}
std::int32_t TTokenList::EndColumn(std::int32_t index) const {
  return TokenEndColumn(GetToken(index));
}

const char16_t* TTokenList::TokenStart(std::int32_t index) const {
  return textBase_ + GetToken(index)->Offset;
}

const char16_t* TTokenList::TokenEnd(std::int32_t index) const {
  const TToken* t = GetToken(index);
  return textBase_ + t->Offset + TokenLength(t);
}

std::u16string TTokenList::TextBetween(std::int32_t first, std::int32_t last) const {
  const char16_t* from = TokenStart(first);
  const char16_t* to = TokenEnd(last);
  if (to <= from) return {};
  return std::u16string(from, to);
}

std::int32_t TTokenList::AsInteger(std::int32_t index) const {
  return TokenAsInteger(GetToken(index));
}

std::int64_t TTokenList::AsInt64(std::int32_t index) const {
  return TokenAsInt64(GetToken(index));
}

// ---- Token routines -----------------------------------------------------------------------

const TTokenPage* TokenPage(const TToken* t) {
  RTL_ASSERT(kUnit, t != nullptr);
  auto address = reinterpret_cast<std::uintptr_t>(t);
  // Works only for a token inside its page; a copied TToken would lead to unrelated memory, and
  // the checks below already read through this pointer.
  auto* page = reinterpret_cast<const TTokenPage*>(address & ~std::uintptr_t(kTokenPageSize - 1));
  auto first = reinterpret_cast<std::uintptr_t>(&page->Tokens[0]);
  RTL_ASSERT(kUnit, address >= first && (address - first) % sizeof(TToken) == 0);
  RTL_ASSERT(kUnit, (address - first) / sizeof(TToken) < page->Owner->PageCount(page));
  return page;
}

const char16_t* TokenText(const TToken* t) {
  return TokenPage(t)->Owner->TextBase() + t->Offset;
}

std::int32_t TokenLine(const TToken* t) {
  const TTokenPage* page = TokenPage(t);
  // Only line feeds since the page's first token are counted, which bounds the scan to one page's
  // stretch of text.
  return page->BaseLine + LineFeedsBetween(PageText(page), page->Owner->TextBase() + t->Offset);
}

std::int32_t TokenColumn(const TToken* t) {
  const TTokenPage* page = TokenPage(t);
  if (t == &page->Tokens[0]) return page->BaseColumn;
  const char16_t* first = PageText(page);
  const char16_t* p = page->Owner->TextBase() + t->Offset;
  // Walks back to the nearest line feed. In "ab\ncd", a token starting at "d" stops with q on "c",
  // giving 1 + 1 = column 2.
  for (const char16_t* q = p; q > first; --q)
    if (q[-1] == kLineFeed) return static_cast<std::int32_t>(p - q) + 1;
  // No line feed since the page began, so the token shares its first token's line: base column 41
  // and 7 characters on give 48.
  return page->BaseColumn + static_cast<std::int32_t>(p - first);
}

std::int32_t TokenEndLine(const TToken* t) {
  const TTokenPage* page = TokenPage(t);
  // Line feeds inside the token count too, so a token spanning three lines ends two lines below
  // its start.
  return page->BaseLine +
         LineFeedsBetween(PageText(page), page->Owner->TextBase() + t->Offset + TokenLength(t));
}

std::int32_t TokenEndColumn(const TToken* t) {
  std::int32_t column = TokenColumn(t);
  for (char16_t c : TokenView(t)) {
    if (c == kLineFeed) column = 1;
    ++column;
  }
  return column + 1;
}

std::u16string TokenAsWideString(const TToken* t) {
  return std::u16string(TokenView(t));
}

std::string TokenAsAnsiString(const TToken* t) {
  return rtl::WideToAnsi(TokenView(t));
}

std::u16string TokenUnquotedWideString(const TToken* t) {
  return std::u16string(UnquotedView(t));
}

std::string TokenUnquotedAnsiString(const TToken* t) {
  return rtl::WideToAnsi(UnquotedView(t));
}

std::string TokenPositionText(const TToken* t) {
  if (!t) return {};
  return rtl::Format(" at line %d, pos %d", {TokenLine(t), TokenColumn(t)});
}

std::int32_t TokenAsInteger(const TToken* t) {
  return DecimalInt32(TokenView(t));
}

std::int64_t TokenAsInt64(const TToken* t) {
  return DecimalInt64(TokenView(t));
}

bool TokensEqual(const TToken* a, const TToken* b) {
  // Two null tokens are equal by this test.
  if (a == b) return true;
  if (!a || !b) return false;
  // Symbols are not compared, and the tokens may belong to different lists.
  return TokenView(a) == TokenView(b);
}

}  // namespace kr
