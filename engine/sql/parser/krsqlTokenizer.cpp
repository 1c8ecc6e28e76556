/*
 * Cuts SQL text into a token list in one left-to-right scan that picks a rule from the first
 * character of each item. Rules that may fail save the position, line and column on a small mark
 * stack and restore them, so the scan can try another reading from the same place. Unquoted words
 * are looked up in a global ternary search tree, which has to be filled by the initialize routine
 * before words can come out as keywords. Blanks and comments are consumed but reach the list only
 * on request, and text that fits no rule makes the whole scan fail.
 */
#include "engine/sql/parser/krsqlTokenizer.h"

#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr char kUnit[] = "krsqlTokenizer";

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

bool IsHexDigit(char16_t c) {
  return IsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// "!", "#", "$", letters, backslash, "^", "_", the grave accent, "{", and everything from
// "}" upward (U+007F and every non-ASCII character included).
bool IsNameChar(char16_t c) {
  // Digits and the at sign are left out on purpose: Word accepts them after the first character,
  // while Scan gives a leading digit to the number rules.
  if (c >= u'}') return true;
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  switch (c) {
    case u'!':
    case u'#':
    case u'$':
    case u'\\':
    case u'^':
    case u'_':
    case u'`':
    case u'{':
      return true;
    default:
      return false;
  }
}

// ASCII only: no quotes, none of * , / ; < = > ? ` |.
bool IsQuotedNameChar(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || IsDigit(c)) return true;
  switch (c) {
    case u' ':
    case u'!':
    case u'#':
    case u'$':
    case u'%':
    case u'&':
    case u'(':
    case u')':
    case u'+':
    case u'-':
    case u'.':
    case u':':
    case u'@':
    case u'[':
    case u'\\':
    case u']':
    case u'^':
    case u'_':
    case u'{':
    case u'}':
    case u'~':
      return true;
    default:
      return false;
  }
}

bool IsBlank(char16_t c) {
  return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

}  // namespace

// ---- TTernaryTree -------------------------------------------------------------------------

TTernaryTree gkrSqlKeywordTree;

// Each key ends in a node whose character is 0, and that node holds the symbol. Inserting "AS"
// into an empty tree makes a root 'A', its Eq child 'S' and below that the 0 node. Inserting a key
// again replaces its symbol. Keys need upper-case ASCII letters, because Lookup raises a-z before
// it compares.
void TTernaryTree::Insert(std::u16string_view key, int symbol) {
  auto charAt = [&](std::size_t i) { return i < key.size() ? key[i] : char16_t(0); };
  std::size_t i = 0;
  if (nodes_.empty()) nodes_.push_back({.Char = charAt(0)});
  std::int32_t node = 0;
  for (;;) {
    char16_t k = charAt(i);
    char16_t c = nodes_[node].Char;
    // The link is kept as a member pointer and the node as an index, since push_back below may
    // move the nodes and would leave a reference dangling.
    std::int32_t TTernaryNode::*link;
    if (k < c) {
      link = &TTernaryNode::Lo;
    } else if (k > c) {
      link = &TTernaryNode::Hi;
    } else {
      if (k == 0) {
        nodes_[node].Symbol = symbol;
        return;
      }
      ++i;
      link = &TTernaryNode::Eq;
    }
    std::int32_t next = nodes_[node].*link;
    if (next < 0) {
      // After an equal match i has already advanced, so the new node takes the next character; on
      // a Lo or Hi step it takes the current one.
      nodes_.push_back({.Char = charAt(i)});
      next = static_cast<std::int32_t>(nodes_.size() - 1);
      nodes_[node].*link = next;
    }
    node = next;
  }
}

int TTernaryTree::Lookup(std::u16string_view key) const {
  if (nodes_.empty()) return 0;
  std::size_t i = 0;
  char16_t k = key.empty() ? char16_t(0) : key[0];
  // A leading U+0000 would otherwise be taken for the end of the key and match an empty one.
  if (!key.empty() && k == 0) return 0;
  std::int32_t node = 0;
  while (node >= 0) {
    const TTernaryNode& n = nodes_[node];
    // Only ASCII letters are folded, so other characters must match exactly.
    if (k >= u'a' && k <= u'z') k = char16_t(k - (u'a' - u'A'));
    if (k < n.Char) {
      node = n.Lo;
    } else if (k > n.Char) {
      node = n.Hi;
    } else {
      if (k == 0) return n.Symbol;
      ++i;
      if (i < key.size()) {
        k = key[i];
        if (k == 0) return 0;  // a U+0000 inside is no key
      } else {
        k = 0;
      }
      node = n.Eq;
    }
  }
  return 0;
}

int TTernaryTree::Lookup(const char16_t* key) const {
  return Lookup(std::u16string_view(key));
}

bool krSqlIsReservedWord(std::u16string_view name) {
  int symbol = gkrSqlKeywordTree.Lookup(name);
  // The tree also holds the symbols from kSqlFirstNameSymbol on, so being found isn't enough; the
  // range tells reserved words from those.
  return symbol >= kSqlFirstKeyword && symbol <= kSqlLastReservedWord;
}

void krsqlTokenizer_Initialize() {
  // Clearing first lets this run again without leftovers. Should a name occur in both ranges, the
  // second loop's symbol wins.
  gkrSqlKeywordTree.Clear();
  for (int s = kSqlFirstKeyword; s <= kSqlLastReservedWord; ++s)
    gkrSqlKeywordTree.Insert(gkrSqlSymbolNames[s], s);
  for (int s = kSqlFirstNameSymbol; s <= kSqlLastSymbol; ++s)
    gkrSqlKeywordTree.Insert(gkrSqlSymbolNames[s], s);
}

void krsqlTokenizer_Finalize() {
  gkrSqlKeywordTree.Clear();
}

// ---- TBaseTokenizer -----------------------------------------------------------------------

void TBaseTokenizer::PushMark() {
  // Marks nest: Float holds one while Exponent takes another. Each push needs exactly one PopMark
  // on every path out of a rule.
  RTL_ASSERT(kUnit, markCount_ < kMaxMarks);
  markPos_[markCount_] = pos_;
  markLine_[markCount_] = line_;
  markColumn_[markCount_] = column_;
  ++markCount_;
}

void TBaseTokenizer::PopMark(bool keep) {
  RTL_ASSERT(kUnit, markCount_ > 0);
  --markCount_;
  if (!keep) {
    // Line and column go back with the position, so line breaks crossed by a failed attempt aren't
    // counted twice.
    pos_ = markPos_[markCount_];
    line_ = markLine_[markCount_];
    column_ = markColumn_[markCount_];
  }
}

void TBaseTokenizer::Start(const char16_t* text, std::size_t length) {
  pos_ = text;
  end_ = text + length;
  line_ = column_ = 1;
  markCount_ = 0;
  // This gives the end token a start even for empty text, where the loop in Scan never runs.
  StartToken();
}

// ---- TkrSQLTokenizer: the sub-rules -------------------------------------------------------
// Each either consumes its whole pattern or leaves the cursor where it began.

// A name character or an at sign (the caller has seen it), then name characters, digits and
// at signs.
void TkrSQLTokenizer::Word() {
  Next();
  // A dot ends the word, so "a.b" becomes identifier, dot, identifier.
  for (char16_t c = Peek(); IsNameChar(c) || IsDigit(c) || c == u'@'; c = Peek()) Next();
}

bool TkrSQLTokenizer::QuotedName() {
  PushMark();
  // The result is ignored because Scan has already seen the quote. The loop may take nothing, so
  // "" is accepted, and a quote inside always ends the name: there is no doubling as in strings.
  Accept(u'"');
  while (IsQuotedNameChar(Peek())) Next();
  bool ok = Accept(u'"');
  PopMark(ok);
  return ok;
}

bool TkrSQLTokenizer::QuotedTempName() {
  PushMark();
  bool ok = Accept(u'"') && Accept(u'<');
  if (ok) {
    while (IsQuotedNameChar(Peek())) Next();
    // Neither '<' nor '>' is a quoted-name character, so the loop stops at the closing '>' and
    // QuotedName can't accept the same text.
    ok = Accept(u'>') && Accept(u'"');
  }
  PopMark(ok);
  return ok;
}

bool TkrSQLTokenizer::String() {
  PushMark();
  Accept(u'\'');
  bool ok = false;
  while (pos_ < end_) {
    if (*pos_ != u'\'') {
      Next();
    } else if (PeekAt(1) == u'\'') {
      Skip(2);
    } else {
      Next();
      ok = true;
      break;
    }
  }
  PopMark(ok);
  return ok;
}

void TkrSQLTokenizer::Digits() {
  while (IsDigit(Peek())) Next();
}

bool TkrSQLTokenizer::Exponent() {
  PushMark();
  bool ok = Accept(u'E') || Accept(u'e');
  if (ok) {
    if (!Accept(u'+')) Accept(u'-');
    // A sign or letter without digits is no exponent. For "12E" Float fails and goes back to the
    // 1; Scan then adds the integer 12 and reads E as a separate word.
    ok = IsDigit(Peek());
    Digits();
  }
  PopMark(ok);
  return ok;
}

// digits "." [digits] [exponent] | digits exponent | "." digits [exponent]
bool TkrSQLTokenizer::Float() {
  PushMark();
  bool ok;
  if (IsDigit(Peek())) {
    Digits();
    if (Accept(u'.')) {
      Digits();
      // The exponent is optional here, so its answer is dropped: "1.5E" gives the float 1.5, and E
      // starts the next token.
      Exponent();
      ok = true;
    } else {
      ok = Exponent();
    }
  } else {
    // Without a digit after it the dot is given back, and Scan adds it as a plain dot.
    ok = Accept(u'.') && IsDigit(Peek());
    if (ok) {
      Digits();
      Exponent();
    }
  }
  PopMark(ok);
  return ok;
}

bool TkrSQLTokenizer::BinaryString() {
  PushMark();
  Accept(u'[');
  bool any = false;
  // Digits are taken in pairs. [0AFF] passes; [0AF] stops before the F, finds no bracket and
  // fails, as does the empty [].
  while (IsHexDigit(Peek()) && IsHexDigit(PeekAt(1))) {
    Skip(2);
    any = true;
  }
  bool ok = any && Accept(u']');
  PopMark(ok);
  return ok;
}

// "--" or "//", then characters up to a carriage return or a line feed, which must be there
// and belongs to the comment (the line feed after a carriage return is a blank of its own).
bool TkrSQLTokenizer::LineComment(char16_t second) {
  if (PeekAt(1) != second) return false;
  PushMark();
  Skip(2);
  while (pos_ < end_ && *pos_ != u'\r' && *pos_ != u'\n') Next();
  bool ok = pos_ < end_;
  if (ok) Next();
  PopMark(ok);
  return ok;
}

bool TkrSQLTokenizer::BlockComment() {
  if (PeekAt(1) != u'*') return false;
  PushMark();
  Skip(2);
  bool ok = false;
  while (pos_ < end_) {
    if (*pos_ == u'*' && PeekAt(1) == u'/') {
      Skip(2);
      ok = true;
      break;
    }
    Next();
  }
  PopMark(ok);
  return ok;
}

// ---- TkrSQLTokenizer: the scan ------------------------------------------------------------

bool TkrSQLTokenizer::Tokenize(const char16_t* text, std::size_t length, bool keepLayout,
                               std::unique_ptr<TTokenList>& tokenList) {
  // The list exists before the scan begins, so after a failure the caller still holds the tokens
  // added up to that point.
  tokenList = std::make_unique<TTokenList>(text);
  try {
    Start(text, length);
    return Scan(*tokenList, keepLayout);
  } catch (...) {
    return false;
  }
}

bool TkrSQLTokenizer::Scan(TTokenList& list, bool keepLayout) {
  // The token's text runs from tokenStart_ to the current position, so add must be called after
  // the item is consumed and before the next StartToken.
  auto add = [&](int symbol) { list.Add(tokenStart_, pos_, tokenLine_, tokenColumn_, symbol); };
  while (pos_ < end_) {
    StartToken();
    char16_t c = *pos_;
    switch (c) {
      case 0:
        // A U+0000 ends the scan early: the end token is empty and whatever follows is ignored.
        add(kSymEof);
        return true;
      case u'\t':
      case u'\n':
      case u'\r':
      case u' ':
        do Next();
        while (IsBlank(Peek()));
        // A run of blanks makes one token. When layout isn't kept the cursor has still moved past
        // it.
        if (keepLayout) add(kSymWhiteSpace);
        break;
      case u'"':
        // Quoted names never go through the keyword tree, so a keyword in quotes stays a name.
        if (QuotedTempName()) {
          add(kSymQuotedTempName);
        } else if (QuotedName()) {
          add(kSymQuotedName);
        } else {
          return false;
        }
        break;
      case u'\'':
        if (!String()) return false;
        add(kSymString);
        break;
      case u'0':
      case u'1':
      case u'2':
      case u'3':
      case u'4':
      case u'5':
      case u'6':
      case u'7':
      case u'8':
      case u'9':
        // Float goes first because an integer is also the start of a float; when it fails, the
        // cursor is back on the first digit.
        if (Float()) {
          add(kSymFloat);
        } else {
          Digits();
          add(kSymInteger);
        }
        break;
      case u'.':
        if (Float()) {
          add(kSymFloat);
        } else {
          Next();
          add(kSymDot);
        }
        break;
      case u'-':
        // The comment is tried before the operator; the other order would split "--" into two
        // minus signs.
        if (LineComment(u'-')) {
          if (keepLayout) add(kSymComment2);
        } else {
          Next();
          add(kSymMinus);
        }
        break;
      case u'/':
        if (LineComment(u'/')) {
          if (keepLayout) add(kSymComment1);
        } else if (BlockComment()) {
          if (keepLayout) add(kSymComment3);
        } else {
          Next();
          add(kSymSlash);
        }
        break;
      case u'%':
        Next();
        // Accept moves the cursor while the argument is evaluated, before add reads it, so the
        // "%%" token covers both characters. The cases below rely on the same order.
        add(Accept(u'%') ? kSymPercent2 : kSymPercent);
        break;
      case u':':
        Next();
        add(Accept(u':') ? kSymColon2 : kSymColon);
        break;
      case u'<':
        Next();
        // The longer operators are tried first, and '>' only when '=' is absent: "<=>" becomes
        // "<=" and ">".
        add(Accept(u'=') ? kSymLessEqual : Accept(u'>') ? kSymNotEqual : kSymLess);
        break;
      case u'>':
        Next();
        add(Accept(u'=') ? kSymGreaterEqual : kSymGreater);
        break;
      case u'|':
        // A single bar is no token and fails the scan.
        if (PeekAt(1) != u'|') return false;
        Skip(2);
        add(kSymConcat);
        break;
      case u'&':
      case u'(':
      case u')':
      case u'*':
      case u'+':
      case u',':
      case u';':
      case u'=':
      case u'?': {
        Next();
        add(c == u'&'   ? kSymAmpersand
            : c == u'(' ? kSymLParen
            : c == u')' ? kSymRParen
            : c == u'*' ? kSymStar
            : c == u'+' ? kSymPlus
            : c == u',' ? kSymComma
            : c == u';' ? kSymSemicolon
            : c == u'=' ? kSymEqual
                        : kSymQuestion);
        break;
      }
      case u'[':
        if (!BinaryString()) return false;
        add(kSymBinaryString);
        break;
      default:
        if (c == u'#' || (c >= u'A' && c <= u'Y' && c != u'Q') ||
            (c >= u'a' && c <= u'y' && c != u'q')) {
          // Keywords start with "#" or a letter other than Q and Z.
          Word();
          // The lookup takes the whole word, so a longer name that merely begins with a keyword
          // doesn't match it. A result of 0 means the word isn't in the tree.
          int symbol = gkrSqlKeywordTree.Lookup(
              std::u16string_view(tokenStart_, static_cast<std::size_t>(pos_ - tokenStart_)));
          add(symbol ? symbol : kSymIdentifier);
        } else if (c == u'@' || IsNameChar(c)) {
          Word();
          add(kSymIdentifier);
        } else {
          // "]" and the control characters other than blanks.
          return false;
        }
        break;
    }
  }
  // The end token runs from the start of the last item scanned to the end of the text.
  list.Add(tokenStart_, end_, tokenLine_, tokenColumn_, kSymEof);
  return true;
}

}  // namespace kr
