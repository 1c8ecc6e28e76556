/*
 * Turns filter text, or a list of fields with search values, into the binary expression block that
 * the server evaluates for its records. For text, TLexer cuts tokens, TParser builds a tree of
 * TNode by recursive descent, and TWriter flattens the tree into header, nodes and literals. A
 * search builds its tree directly, but shares the step that gives a constant the type of the field
 * it is compared with. Errors are raised as database errors on behalf of the given component, so a
 * caller gets a complete block or an exception. Parser and writer live for one call and share
 * nothing between calls.
 */
#include "engine/client/krdbFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// The version word of the blocks written here.
constexpr uint16_t kExprVersion = 2;
// Operand counts of the node classes written here.
constexpr int kFieldOperands = 2;
// Type, size in bytes, and offset in the literal area.
constexpr int kConstantOperands = 3;
constexpr int kUnaryOperands = 1;
constexpr int kBinaryOperands = 2;
// Case flag, prefix length, then the offsets of the left and right operands.
constexpr int kCompareOperands = 4;
constexpr int kContinueOperands = 1;
// Parentheses and NOTs inside each other, at most.
constexpr int kMaxNesting = 200;
// Conditions in one text, at most: more could never fit a block (each takes a node of at
// least ten bytes), and stopping early keeps the tree shallow.
constexpr int kMaxConditions = UINT16_MAX / 10;

// Raises and does not return, which lets callers leave out any value after it.
[[noreturn]] void Fail(const rtl::TComponent* component, std::string_view message) {
  vcl::DatabaseError(message, component);
}

[[noreturn]] void FailFmt(const rtl::TComponent* component, const char* format,
                          std::string_view argument) {
  vcl::DatabaseError(rtl::Format(format, {std::string(argument)}), component);
}

// ---- The tree the block is written from --------------------------------------------------

struct TNode;
using PNode = std::unique_ptr<TNode>;

// One struct serves every node class, and nodeClass decides which members count. A unary node uses
// left alone; field, constant and continue nodes have no children.
struct TNode {
  uint32_t nodeClass = 0;
  uint32_t op = 0;
  uint16_t number = 0;           // field
  uint16_t constType = 0;        // constant
  uint16_t flag = 0;             // continue
  bool caseInsensitive = false;  // compare
  uint16_t partial = 0;          // compare
  std::vector<uint8_t> literal;  // field name or constant value
  PNode left, right;
};

PNode MakeNode(uint32_t nodeClass, uint32_t op = 0) {
  auto n = std::make_unique<TNode>();
  n->nodeClass = nodeClass;
  n->op = op;
  return n;
}

PNode Unary(uint32_t op, PNode operand) {
  PNode n = MakeNode(krExprNodeUnary, op);
  n->left = std::move(operand);
  return n;
}

PNode Binary(uint32_t op, PNode left, PNode right) {
  PNode n = MakeNode(krExprNodeBinary, op);
  n->left = std::move(left);
  n->right = std::move(right);
  return n;
}

// A comparison: a compare node when it ignores case or compares a prefix, else a binary one.
PNode Comparison(uint32_t op, PNode left, PNode right, bool caseInsensitive, uint16_t partial) {
  // Built as a binary node and relabelled where needed, because both classes share the operator
  // codes and the two operands.
  PNode n = Binary(op, std::move(left), std::move(right));
  if (caseInsensitive || partial > 0) {
    n->nodeClass = krExprNodeCompare;
    n->caseInsensitive = caseInsensitive;
    n->partial = partial;
  }
  return n;
}

// A condition with the same answer for every record, used where the text contains no field to
// test.
PNode Always(bool value) {
  PNode n = MakeNode(krExprNodeContinue);
  n->flag = value ? 1 : 0;
  return n;
}

PNode Constant(uint16_t type, const void* data, size_t size) {
  PNode n = MakeNode(krExprNodeConstant);
  n->constType = type;
  const auto* b = static_cast<const uint8_t*>(data);
  n->literal.assign(b, b + size);
  return n;
}

template <class T>
PNode ConstantOf(uint16_t type, T value) {
  // T sets the stored width, so callers name it explicitly: a Boolean goes in as uint16_t and
  // takes two bytes.
  uint8_t bytes[sizeof(T)];
  rtl::PutValue<T>(bytes, value);
  return Constant(type, bytes, sizeof(T));
}

// ---- The block writer --------------------------------------------------------------------

// Writes nodes in pre-order, so that the root lies at node offset 0.
class TWriter {
 public:
  explicit TWriter(const rtl::TComponent* component) : component_(component) {}

  // Joins the parts in the order header, nodes, literals. It is meant for one call per writer,
  // since the nodes, literals and count collected by Write are not reset.
  TkrCANExpr Block(const TNode& root) {
    Write(root);
    const size_t total = krExprHeaderSize + nodes_.size() + literals_.size();
    // Sizes and offsets in the block are 16-bit, so the total may be at most 65535 bytes. The
    // check comes before the narrowing casts below.
    if (total > UINT16_MAX) Fail(component_, SExprTooLong);
    TkrCANExpr block(krExprHeaderSize);
    rtl::PutU16(block.data() + krExprOffsetVersion, kExprVersion);
    rtl::PutU16(block.data() + krExprOffsetTotalSize, static_cast<uint16_t>(total));
    rtl::PutU16(block.data() + krExprOffsetNodeCount, count_);
    rtl::PutU16(block.data() + krExprOffsetNodeStart, static_cast<uint16_t>(krExprHeaderSize));
    rtl::PutU16(block.data() + krExprOffsetLiteralStart,
                static_cast<uint16_t>(krExprHeaderSize + nodes_.size()));
    block.insert(block.end(), nodes_.begin(), nodes_.end());
    block.insert(block.end(), literals_.begin(), literals_.end());
    return block;
  }

 private:
  // Appends the node and its children and returns the node's offset within the node area. For "A =
  // 5" the comparison lies at 0, followed by the field and then the constant, whose offsets become
  // its operands.
  uint16_t Write(const TNode& n) {
    int operands = 0;
    switch (n.nodeClass) {
      case krExprNodeField:
        operands = kFieldOperands;
        break;
      case krExprNodeConstant:
        operands = kConstantOperands;
        break;
      case krExprNodeUnary:
        operands = kUnaryOperands;
        break;
      case krExprNodeBinary:
        operands = kBinaryOperands;
        break;
      case krExprNodeCompare:
        operands = kCompareOperands;
        break;
      default:
        operands = kContinueOperands;
        break;
    }
    const size_t at = nodes_.size();
    if (at + krExprNodeHeaderSize + 2 * operands > UINT16_MAX) Fail(component_, SExprTooLong);
    // The parent's room is taken before its children are written; this puts the root first and
    // keeps a node's operands together.
    nodes_.resize(at + krExprNodeHeaderSize + 2 * operands);
    rtl::PutU32(nodes_.data() + at, n.nodeClass);
    rtl::PutU32(nodes_.data() + at + 4, n.op);
    ++count_;
    const size_t first = at + krExprNodeHeaderSize;
    // Asks for nodes_.data() on each call, because writing a child may move the vector. The
    // child's offset, passed as an argument, is complete before that address is taken.
    auto set = [&](int i, uint16_t v) { rtl::PutU16(nodes_.data() + first + 2 * i, v); };
    switch (n.nodeClass) {
      case krExprNodeField:
        set(0, n.number);
        set(1, Literal(n.literal));
        break;
      case krExprNodeConstant:
        set(0, n.constType);
        set(1, static_cast<uint16_t>(n.literal.size()));
        set(2, Literal(n.literal));
        break;
      case krExprNodeUnary:
        set(0, Write(*n.left));
        break;
      case krExprNodeBinary:
        set(0, Write(*n.left));
        set(1, Write(*n.right));
        break;
      case krExprNodeCompare:
        set(0, n.caseInsensitive ? 1 : 0);
        set(1, n.partial);
        set(2, Write(*n.left));
        set(3, Write(*n.right));
        break;
      default:
        set(0, n.flag);
        break;
    }
    return static_cast<uint16_t>(at);
  }

  // Returns the offset within the literal area, not within the block; the header's literal start
  // is what relates the two. Equal literals are stored again each time.
  uint16_t Literal(const std::vector<uint8_t>& bytes) {
    const size_t at = literals_.size();
    if (at + bytes.size() > UINT16_MAX) Fail(component_, SExprTooLong);
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    return static_cast<uint16_t>(at);
  }

  const rtl::TComponent* component_;
  std::vector<uint8_t> nodes_, literals_;
  uint16_t count_ = 0;
};

// ---- Values ------------------------------------------------------------------------------

// How a field's values compare on the server.
// An interval holds milliseconds, compared as a time stamp.
enum class TKind { Text, Integer, Real, Boolean, Date, Time, DateTime, Interval, Unsupported };

// The evaluator's kind of the type, with the date kinds told apart (their constants differ).
TKind KindOf(TkrFieldType type) {
  switch (krExprFieldKind(type)) {
    case TkrExprValueKind::Text:
      return TKind::Text;
    case TkrExprValueKind::Integer:
      return TKind::Integer;
    case TkrExprValueKind::Real:
      return TKind::Real;
    case TkrExprValueKind::Boolean:
      return TKind::Boolean;
    case TkrExprValueKind::DateTime:
      if (type == krtDate) return TKind::Date;
      if (type == krtTime) return TKind::Time;
      if (type == krtInterval) return TKind::Interval;
      return TKind::DateTime;
    default:
      return TKind::Unsupported;
  }
}

bool IsNumber(TKind k) {
  return k == TKind::Integer || k == TKind::Real;
}

// Kinds that may be compared with each other.
bool Comparable(TKind a, TKind b) {
  // Integers and reals mix, and so do dates and time stamps. Time and interval fields compare with
  // their own kind alone, and unsupported fields with nothing.
  if (IsNumber(a) && IsNumber(b)) return true;
  const bool aDate = a == TKind::Date || a == TKind::DateTime;
  const bool bDate = b == TKind::Date || b == TKind::DateTime;
  if (aDate && bDate) return true;
  return a == b && a != TKind::Unsupported;
}

// These names go into the message about a constant that does not suit its field.
const char* KindName(TKind k) {
  switch (k) {
    case TKind::Text:
      return "String";
    case TKind::Integer:
      return "Integer";
    case TKind::Real:
      return "Float";
    case TKind::Boolean:
      return "Boolean";
    case TKind::Date:
      return "Date";
    case TKind::Time:
      return "Time";
    case TKind::DateTime:
      return "DateTime";
    case TKind::Interval:
      return "Interval";
    default:
      return "Unknown";
  }
}

struct TFieldRef {
  uint16_t number = 0;  // 1-based
  std::string name;
  TkrFieldType type = krtBoolean;
  // Stays Unsupported when the field has no usable type; the field can then still be tested for
  // null.
  TKind kind = TKind::Unsupported;
};

// A constant as written in the text or passed as a search value, before it takes the type
// of the field it meets.
struct TLiteral {
  // Tells which of the members below holds the value. Null is the default, and the parser and
  // LiteralOf return an untouched literal for it.
  enum TWhat { Null, Text, Integer, Real, Boolean, DateTime } what = Null;
  std::string text;  // Text; the source of a number
  int64_t integer = 0;
  long double real = 0;
  bool boolean = false;
  rtl::TDateTime dateTime = 0;
  bool outOfRange = false;  // an integer beyond 64 bits
};

// Reads exactly count digits and moves i past them: "2024" with a count of 4 gives 2024. Fewer
// digits fail.
bool Digits(std::string_view s, size_t& i, size_t count, int& value) {
  value = 0;
  for (size_t n = 0; n < count; ++n, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// hh:nn[:ss[.zzz]] from position i to the end.
bool IsoTime(std::string_view s, size_t i, int& h, int& n, int& sec, int& ms) {
  // Parts left out are zero. The fraction needs three digits: "10:30:05.250" gives 250 ms, while
  // "10:30:05.25" does not match this form.
  sec = ms = 0;
  if (!Digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !Digits(s, i, 2, n)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!Digits(s, i, 2, sec)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!Digits(s, i, 3, ms)) return false;
    }
  }
  // Anything left over makes the text invalid.
  return i == s.size();
}

// yyyy-mm-dd[ hh:nn[:ss[.zzz]]] (or 'T' before the time).
bool IsoDateTime(std::string_view s, rtl::TDateTime& value) {
  size_t i = 0;
  int y = 0, m = 0, d = 0, h = 0, n = 0, sec = 0, ms = 0;
  if (!Digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, m) ||
      i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, d))
    return false;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    if (!IsoTime(s, i + 1, h, n, sec, ms)) return false;
  }
  // The digits were checked for form alone; an impossible date such as 2024-02-30 fails here.
  return rtl::TryEncodeDateTime(y, m, d, h, n, sec, ms, value);
}

// The ISO form is tried first, so such texts mean the same under every regional setting. Other
// texts are read by the settings in force.
bool TextToDateTime(const std::string& text, TKind kind, rtl::TDateTime& value) {
  const std::string s = rtl::Trim(text);
  if (kind == TKind::Time) {
    int h = 0, n = 0, sec = 0, ms = 0;
    if (IsoTime(s, 0, h, n, sec, ms)) return rtl::TryEncodeTime(h, n, sec, ms, value);
    return rtl::TryStrToTime(s, value);
  }
  return IsoDateTime(s, value) || rtl::TryStrToDateTime(s, value);
}

// Milliseconds since 0000-12-31, as the server keeps time stamps.
double TimeStampMs(rtl::TDateTime dt) {
  const rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(dt);
  // Day 2 at noon gives 2 * 86400000 + 43200000 = 216000000.
  return static_cast<double>(ts.Date) * rtl::MSecsPerDay + ts.Time;
}

// The literal as a number; False when it is none.
bool AsNumber(const TLiteral& lit, bool& isInteger, int64_t& i, long double& r) {
  // Fills r for every number, but i is meaningful only when isInteger is set. Text counts if it
  // reads as a number, so '42' works for an integer field; the integer reading is tried first to
  // keep all digits.
  switch (lit.what) {
    case TLiteral::Integer:
      isInteger = true;
      i = lit.integer;
      r = static_cast<long double>(i);
      return true;
    case TLiteral::Real:
      isInteger = false;
      r = lit.real;
      return true;
    case TLiteral::Text: {
      const std::string s = rtl::Trim(lit.text);
      if (rtl::TryStrToInt64(s, i)) {
        isInteger = true;
        r = static_cast<long double>(i);
        return true;
      }
      rtl::Extended e = 0;
      if (!rtl::TryStrToFloat(s, e)) return false;
      isInteger = false;
      r = e;
      return true;
    }
    default:
      return false;
  }
}

// The constant of a literal compared with a field of the given type.
PNode ConstantFor(const TFieldRef& field, const TLiteral& lit, const rtl::TComponent* component) {
  // Raises in every case; the return type only gives the lambda a form that fits the function.
  auto bad = [&]() -> PNode { FailFmt(component, SExprBadConst, KindName(field.kind)); };
  switch (field.kind) {
    case TKind::Text: {
      if (lit.what != TLiteral::Text) bad();
      // The constant ends at its zero byte, so a zero inside the text would cut it short on the
      // server.
      if (lit.text.find('\0') != std::string::npos) bad();
      // The size includes the terminating zero: "abc" takes 4 bytes.
      return Constant(krExprTypeString, lit.text.c_str(), lit.text.size() + 1);
    }
    case TKind::Integer:
    case TKind::Real:
    case TKind::Interval: {
      // Checked before the conversion, since an integer beyond 64 bits has lost its exact value.
      if (lit.outOfRange) Fail(component, SExprRangeError);
      bool isInteger = false;
      int64_t i = 0;
      long double r = 0;
      if (!AsNumber(lit, isInteger, i, r)) bad();
      // An interval's milliseconds compare as a time stamp.
      if (field.kind == TKind::Interval)
        return ConstantOf<double>(krExprTypeTimeStamp, static_cast<double>(r));
      // Whole numbers take the smallest fitting type: 5 goes as 32 bits, 3000000000 as 64. A
      // fraction compared with an integer field, such as 4.5, falls through to the floating types.
      if (isInteger && field.kind == TKind::Integer) {
        if (i >= INT32_MIN && i <= INT32_MAX)
          return ConstantOf<int32_t>(krExprTypeInt32, static_cast<int32_t>(i));
        return ConstantOf<int64_t>(krExprTypeInt64, i);
      }
      // The precision the server reads the field at, so that equal values compare equal.
      switch (field.type) {
        case krtSingle:
          // Rounded to single precision first. The field holds 0.1 as about 0.10000000149, and a
          // constant kept in double precision would not equal it.
          return ConstantOf<double>(krExprTypeDouble, static_cast<float>(r));
        case krtDouble:
        case krtFmtBCD:
          return ConstantOf<double>(krExprTypeDouble, static_cast<double>(r));
        default: {
          uint8_t bytes[rtl::ExtendedBytes];
          rtl::PutExtended(bytes, r);
          return Constant(krExprTypeExtended, bytes, sizeof bytes);
        }
      }
    }
    case TKind::Boolean: {
      // Numbers count as True unless they are zero, and text must be one that TryStrToBool knows.
      bool b = false;
      if (lit.what == TLiteral::Boolean)
        b = lit.boolean;
      else if (lit.what == TLiteral::Integer)
        b = lit.integer != 0;
      else if (lit.what != TLiteral::Text || !rtl::TryStrToBool(rtl::Trim(lit.text), b))
        bad();
      return ConstantOf<uint16_t>(krExprTypeBoolean, b ? 1 : 0);
    }
    case TKind::Date:
    case TKind::Time:
    case TKind::DateTime: {
      rtl::TDateTime dt = 0;
      if (lit.what == TLiteral::DateTime)
        dt = lit.dateTime;
      else if (lit.what != TLiteral::Text || !TextToDateTime(lit.text, field.kind, dt))
        bad();
      double ms = 0;
      // The conversion can raise for a date outside its range; the user then gets the filter's own
      // range message.
      try {
        ms = TimeStampMs(dt);
      } catch (const rtl::Exception&) {
        Fail(component, SExprRangeError);
      }
      if (field.kind == TKind::Time) {
        // Keeps the milliseconds since midnight and drops the date a value may carry.
        const double day = std::fmod(ms, static_cast<double>(rtl::MSecsPerDay));
        return ConstantOf<int32_t>(krExprTypeTime, static_cast<int32_t>(day));
      }
      const double days = ms / rtl::MSecsPerDay;
      // A value at midnight compares as a plain date. One with a time of day goes as a time stamp,
      // so "D > '2024-01-01 12:00'" does not lose its noon.
      if (field.kind == TKind::Date && days == std::floor(days))
        return ConstantOf<int32_t>(krExprTypeDate, static_cast<int32_t>(days));
      return ConstantOf<double>(krExprTypeTimeStamp, ms);
    }
    default:
      FailFmt(component, SExprBadField, field.name);
  }
}

// Carries the number as well as the name, which is stored with a terminating zero.
PNode FieldNode(const TFieldRef& field) {
  PNode n = MakeNode(krExprNodeField);
  n->number = field.number;
  n->literal.assign(field.name.begin(), field.name.end());
  n->literal.push_back(0);
  return n;
}

// The field of a 0-based index of the source; SExprBadField for a type the server cannot
// compare is left to the comparisons (a null test works on every field).
TFieldRef FieldAt(const IkrFieldsSource& fields, int32_t index, std::string_view name) {
  TFieldRef f;
  f.number = static_cast<uint16_t>(index + 1);
  f.name = std::string(name);
  const IkrFieldDescription* d = fields.GetFieldDescription(index);
  // A real type is masked to at most 0x7F, so 0xFF can only mean that there is no description.
  const uint8_t type = d ? static_cast<uint8_t>(d->FieldType() & 0x7F) : 0xFF;
  if (krIsValidFieldType(type)) {
    f.type = static_cast<TkrFieldType>(type);
    f.kind = KindOf(f.type);
  }
  return f;
}

// Turns the operator round for swapped operands: "5 < A" becomes "A > 5". Equality and inequality
// read the same both ways.
uint32_t Mirror(uint32_t op) {
  switch (op) {
    case krExprOpGreater:
      return krExprOpLess;
    case krExprOpLess:
      return krExprOpGreater;
    case krExprOpGreaterOrEqual:
      return krExprOpLessOrEqual;
    case krExprOpLessOrEqual:
      return krExprOpGreaterOrEqual;
    default:
      return op;
  }
}

// Takes c as negative, zero or positive for less, equal or greater. The default branch stands for
// less or equal.
bool Holds(uint32_t op, int c) {
  switch (op) {
    case krExprOpEqual:
      return c == 0;
    case krExprOpNotEqual:
      return c != 0;
    case krExprOpGreater:
      return c > 0;
    case krExprOpLess:
      return c < 0;
    case krExprOpGreaterOrEqual:
      return c >= 0;
    default:
      return c <= 0;
  }
}

// The comparison of a field with a literal (op as "field op literal"). wildcards lets a
// text ending in '*' compare by its prefix.
PNode CompareFieldWithLiteral(uint32_t op, const TFieldRef& field, const TLiteral& lit,
                              bool caseInsensitive, bool wildcards, bool partial,
                              const rtl::TComponent* component) {
  // Comparing with NULL becomes a blank test, so "A = NULL" means the same as "A IS NULL". An
  // ordering against NULL has no meaning and is refused.
  if (lit.what == TLiteral::Null) {
    if (op == krExprOpEqual) return Unary(krExprOpIsBlank, FieldNode(field));
    if (op == krExprOpNotEqual) return Unary(krExprOpNotBlank, FieldNode(field));
    Fail(component, SExprBadNullTest);
  }
  // Comes after the null test, which works on fields of every type.
  if (field.kind == TKind::Unsupported) FailFmt(component, SExprBadField, field.name);
  if (field.kind != TKind::Text)
    return Comparison(op, FieldNode(field), ConstantFor(field, lit, component), false, 0);
  TLiteral text = lit;
  uint16_t length = 0;
  // "Name = 'Ab*'" compares the first 2 bytes with "Ab". With an ordering operator the asterisk
  // stays an ordinary character.
  if (lit.what == TLiteral::Text && wildcards && !lit.text.empty() && lit.text.back() == '*' &&
      (op == krExprOpEqual || op == krExprOpNotEqual)) {
    text.text.pop_back();
    partial = true;
  }
  if (partial && text.what == TLiteral::Text) {
    // An empty prefix: every record with a value (any record at all for a search).
    if (text.text.empty()) {
      // Without wildcards the empty prefix comes from a partial search, which then accepts even
      // records with a null field.
      if (!wildcards) return Always(true);
      // In a filter "Name = '*'" asks for records with a value, and "Name <> '*'" for those
      // without one.
      return Unary(op == krExprOpEqual ? krExprOpNotBlank : krExprOpIsBlank, FieldNode(field));
    }
    if (text.text.size() > UINT16_MAX) Fail(component, SExprRangeError);
    // Counted in bytes, without the terminating zero that ConstantFor adds.
    length = static_cast<uint16_t>(text.text.size());
  }
  return Comparison(op, FieldNode(field), ConstantFor(field, text, component), caseInsensitive,
                    length);
}

// ---- The lexer ---------------------------------------------------------------------------

enum class TTok {
  End,
  Name,
  QuotedName,
  String,
  Number,
  Compare,
  LParen,
  RParen,
  Comma,
  Arith,
  Minus
};

struct TToken {
  // A fresh token already means the end of the text, so Next returns it untouched when no
  // characters are left.
  TTok kind = TTok::End;
  std::string text;  // the name, string or number; the operator's characters
  uint32_t op = 0;   // comparison operator
};

class TLexer {
 public:
  TLexer(std::string_view text, const rtl::TComponent* component)
      : text_(text), component_(component) {}

  // Returns the next token and moves past it. At the end of the text it keeps returning End, so
  // the parser may ask again without harm.
  TToken Next() {
    // Skips blanks and control characters, but not a zero byte, which is reported below as an
    // invalid character.
    while (pos_ < text_.size() && static_cast<uint8_t>(text_[pos_]) <= ' ' && text_[pos_] != 0)
      ++pos_;
    TToken t;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // Sets kind and text but leaves op alone, so '=' can store its operator before the call.
    auto single = [&](TTok kind) {
      t.kind = kind;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    };
    if (IsNameChar(c) && !(c >= '0' && c <= '9')) {
      const size_t start = pos_;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
      t.kind = TTok::Name;
      t.text = std::string(text_.substr(start, pos_ - start));
      return t;
    }
    if (c >= '0' && c <= '9') return Number();
    if (c == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9')
      return Number();
    switch (c) {
      case '[':
      case '"': {
        const char close = c == '[' ? ']' : '"';
        // The name ends at the first closing mark; unlike strings, names have no way to write that
        // mark inside them.
        const size_t end = text_.find(close, pos_ + 1);
        if (end == std::string_view::npos) Fail(component_, SExprNameError);
        t.kind = TTok::QuotedName;
        t.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return t;
      }
      case '\'': {
        t.kind = TTok::String;
        for (++pos_;; ++pos_) {
          if (pos_ >= text_.size()) Fail(component_, SExprStringError);
          if (text_[pos_] == '\'') {
            // A doubled quote stands for one quote: 'it''s' gives it's. The extra step here plus
            // the loop's own passes both characters.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
              t.text.push_back('\'');
              ++pos_;
              continue;
            }
            ++pos_;
            return t;
          }
          if (text_[pos_] == 0) FailFmt(component_, SExprInvalidChar, "#0");
          t.text.push_back(text_[pos_]);
        }
      }
      case '(':
        return single(TTok::LParen);
      case ')':
        return single(TTok::RParen);
      case ',':
        return single(TTok::Comma);
      // Arithmetic is not supported, but its signs are still tokens so that the parser can say so
      // instead of reporting an invalid character.
      case '+':
      case '*':
      case '/':
        return single(TTok::Arith);
      case '-':
        return single(TTok::Minus);
      case '=':
        t.op = krExprOpEqual;
        return single(TTok::Compare);
      case '<':
      case '>': {
        t.kind = TTok::Compare;
        // A zero stands in at the end of the text, so a final '<' is read as the plain operator.
        const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        if (c == '<' && n == '>') {
          t.op = krExprOpNotEqual;
        } else if (n == '=') {
          t.op = c == '<' ? krExprOpLessOrEqual : krExprOpGreaterOrEqual;
        } else {
          t.op = c == '<' ? krExprOpLess : krExprOpGreater;
          t.text = std::string(1, c);
          ++pos_;
          return t;
        }
        t.text = std::string(text_.substr(pos_, 2));
        pos_ += 2;
        return t;
      }
      default:
        FailFmt(component_, SExprInvalidChar, c == 0 ? std::string("#0") : std::string(1, c));
    }
  }

 private:
  static bool IsNameChar(char c) {
    // Converted because char may be signed; bytes from 0x80 up would then be negative. They count
    // as letters, which lets names contain UTF-8 text.
    const auto b = static_cast<uint8_t>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           b >= 0x80;
  }

  // Takes digits, a fraction and an exponent, as in "1.5e-3". A leading minus is a separate token,
  // and the conversion to a value is left to NumberLiteral.
  TToken Number() {
    const size_t start = pos_;
    auto digits = [&] {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    };
    digits();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      digits();
    }
    TToken t;
    t.kind = TTok::Number;
    t.text = std::string(text_.substr(start, pos_ - start));
    // A number runs straight into a name: "12abc".
    if (pos_ < text_.size() && IsNameChar(text_[pos_]))
      FailFmt(component_, SExprInvalidChar, std::string(1, text_[pos_]));
    return t;
  }

  // A view, so the text has to outlive the lexer.
  std::string_view text_;
  const rtl::TComponent* component_;
  size_t pos_ = 0;
};

// ---- The parser --------------------------------------------------------------------------

// What a piece of the text stands for: a field, a constant or a condition.
struct TOperand {
  // The grammar does not know in advance which of these comes, so ParsePrimary may return any of
  // them and the surrounding rule accepts or refuses it.
  enum TWhat { Field, Literal, Condition } what = Literal;
  TFieldRef field;
  TLiteral literal;
  // Set only for a condition. It makes the struct movable but not copyable, which is why In needs
  // Copy.
  PNode condition;
};

// Recursive descent with one token of lookahead. OR binds loosest, then AND, NOT, the predicates
// and the primaries, so "A = 1 OR B = 2 AND C = 3" is read as "A = 1 OR (B = 2 AND C = 3)".
class TParser {
 public:
  TParser(std::string_view text, vcl::TFilterOptions options, const IkrFieldsSource& fields,
          const rtl::TComponent* component)
      : lexer_(text, component),
        fields_(fields),
        component_(component),
        caseInsensitive_(options.Contains(vcl::foCaseInsensitive)),
        wildcards_(!options.Contains(vcl::foNoPartialCompare)) {
    // Loads the first token, since every rule expects token_ to hold the one it is about to judge.
    // A bad first character therefore raises from the constructor.
    Advance();
  }

  PNode Parse() {
    PNode root = AsCondition(ParseOr());
    // Whatever follows a complete condition is an error, such as the second part of "A = 1 B = 2".
    if (token_.kind != TTok::End) Fail(component_, SExprTermination);
    return root;
  }

 private:
  void Advance() { token_ = lexer_.Next(); }

  bool IsKeyword(const char* word) const {
    // Matches in any case, but only an unquoted name. A field called AND can thus still be written
    // as [AND].
    return token_.kind == TTok::Name && rtl::SameText(token_.text, word);
  }

  std::string TokenName() const {
    if (token_.kind == TTok::End) return SExprNothing;
    if (token_.kind == TTok::String) return "'" + token_.text + "'";
    return "'" + token_.text + "'";
  }

  void Expect(TTok kind, const char* format) {
    if (token_.kind != kind) FailFmt(component_, format, TokenName());
    Advance();
  }

  TOperand Condition(PNode node) {
    // Joins and negations count as well as comparisons: "A = 1 AND B = 2" uses up three.
    if (++conditions_ > kMaxConditions) Fail(component_, SExprTooLong);
    TOperand o;
    o.what = TOperand::Condition;
    o.condition = std::move(node);
    return o;
  }

  // Makes a condition of an operand standing alone: a Boolean field means "field = True", and TRUE
  // or FALSE become a fixed answer. Other fields and constants are refused.
  PNode AsCondition(TOperand o) {
    switch (o.what) {
      case TOperand::Condition:
        return std::move(o.condition);
      case TOperand::Field:
        if (o.field.kind != TKind::Boolean) FailFmt(component_, SExprNotBoolean, o.field.name);
        return Binary(krExprOpEqual, FieldNode(o.field),
                      ConstantOf<uint16_t>(krExprTypeBoolean, 1));
      default:
        if (o.literal.what != TLiteral::Boolean) Fail(component_, SExprBoolExpected);
        return Always(o.literal.boolean);
    }
  }

  // One level of AND or OR: operands of the next level joined by the keyword.
  TOperand ParseChain(const char* keyword, uint32_t op, TOperand (TParser::*next)()) {
    // Without a following keyword the operand goes back as it came, not forced into a condition.
    // This lets "(A) = 5" work, where the parentheses hold a mere field.
    TOperand left = (this->*next)();
    while (IsKeyword(keyword)) {
      Advance();
      PNode l = AsCondition(std::move(left));
      // Chains group from the left: "a AND b AND c" becomes "(a AND b) AND c".
      left = Condition(Binary(op, std::move(l), AsCondition((this->*next)())));
    }
    return left;
  }

  TOperand ParseOr() { return ParseChain("OR", krExprOpOr, &TParser::ParseAnd); }
  TOperand ParseAnd() { return ParseChain("AND", krExprOpAnd, &TParser::ParseNot); }

  TOperand ParseNot() {
    if (IsKeyword("NOT")) {
      Advance();
      // Every NOT is a further recursion, so it counts towards the nesting limit just as a
      // parenthesis does.
      TNesting nesting(*this);
      return Condition(Unary(krExprOpNot, AsCondition(ParseNot())));
    }
    return ParsePredicate();
  }

  // Counts one level of nesting while it lives.
  struct TNesting {
    explicit TNesting(TParser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting) Fail(parser.component_, SExprTooDeep);
    }
    ~TNesting() { --parser.depth_; }
    TParser& parser;
  };

  TOperand ParsePredicate() {
    // A predicate without an operator after it is returned as this bare operand.
    TOperand left = ParsePrimary();
    if (token_.kind == TTok::Compare) {
      const uint32_t op = token_.op;
      Advance();
      TOperand right = ParsePrimary();
      return Condition(Compare(op, left, right));
    }
    if (token_.kind == TTok::Arith || token_.kind == TTok::Minus) Fail(component_, SExprNoArith);
    if (IsKeyword("IS")) {
      Advance();
      bool negated = false;
      if (IsKeyword("NOT")) {
        negated = true;
        Advance();
      }
      if (!IsKeyword("NULL")) FailFmt(component_, SExprExpected, TokenName());
      Advance();
      // NULL can be asked of a field only; a constant or a condition is refused.
      if (left.what != TOperand::Field) Fail(component_, SExprTypeMis);
      return Condition(Unary(negated ? krExprOpNotBlank : krExprOpIsBlank, FieldNode(left.field)));
    }
    bool negated = false;
    if (IsKeyword("NOT")) {
      negated = true;
      Advance();
      // NOT after an operand can only begin NOT LIKE or NOT IN. A NOT in front of a condition is
      // handled by ParseNot.
      if (!IsKeyword("LIKE") && !IsKeyword("IN")) FailFmt(component_, SExprExpected, TokenName());
    }
    PNode node;
    if (IsKeyword("LIKE")) {
      Advance();
      node = Like(left, ParsePrimary());
    } else if (IsKeyword("IN")) {
      Advance();
      node = In(left);
    } else {
      return left;
    }
    // The negated forms wrap the finished test, so "A NOT IN (1, 2)" becomes "NOT (A = 1 OR A =
    // 2)".
    return Condition(negated ? Unary(krExprOpNot, std::move(node)) : std::move(node));
  }

  TOperand ParsePrimary() {
    TOperand o;
    switch (token_.kind) {
      case TTok::LParen: {
        Advance();
        TNesting nesting(*this);
        // Starts again at the loosest level, and the result may be a field or constant as well as
        // a condition.
        o = ParseOr();
        Expect(TTok::RParen, SExprNoRParen);
        return o;
      }
      case TTok::String:
        o.literal.what = TLiteral::Text;
        o.literal.text = token_.text;
        Advance();
        return o;
      case TTok::Number:
        o.literal = NumberLiteral(token_.text, false);
        Advance();
        return o;
      case TTok::Minus:
        Advance();
        // A minus is accepted only as the sign of a number; "-A" is arithmetic and refused.
        if (token_.kind != TTok::Number) Fail(component_, SExprNoArith);
        o.literal = NumberLiteral(token_.text, true);
        Advance();
        return o;
      case TTok::Name:
        if (IsKeyword("NULL")) {
          Advance();
          // The operand starts out as a null literal, so nothing has to be set.
          return o;
        }
        if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
          o.literal.what = TLiteral::Boolean;
          o.literal.boolean = IsKeyword("TRUE");
          Advance();
          return o;
        }
        if (IsKeyword("AND") || IsKeyword("OR") || IsKeyword("NOT") || IsKeyword("LIKE") ||
            IsKeyword("IN") || IsKeyword("IS"))
          FailFmt(component_, SExprExpected, TokenName());
        [[fallthrough]];
      case TTok::QuotedName: {
        const bool quoted = token_.kind == TTok::QuotedName;
        const std::string name = token_.text;
        Advance();
        // A name directly before a parenthesis would be a function call, which gets its own
        // message. A quoted name is taken as a field.
        if (!quoted && token_.kind == TTok::LParen) FailFmt(component_, SExprNoFunction, name);
        const int32_t index = fields_.FieldIndexByName(name);
        if (index < 0) vcl::DatabaseErrorFmt(vcl::SFieldNotFound, {name}, component_);
        o.what = TOperand::Field;
        o.field = FieldAt(fields_, index, name);
        return o;
      }
      default:
        FailFmt(component_, SExprExpected, TokenName());
    }
  }

  TLiteral NumberLiteral(const std::string& digits, bool negative) {
    TLiteral lit;
    // The sign joins the digits before the conversion, because -9223372036854775808 fits into 64
    // bits while its positive form does not.
    const std::string text = negative ? "-" + digits : digits;
    lit.text = text;
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral) {
      lit.what = TLiteral::Integer;
      if (!rtl::TryStrToInt64(text, lit.integer)) {
        // Such a number goes on as a real one, so two constants can still be compared. The mark
        // makes ConstantFor refuse it against a numeric field.
        lit.outOfRange = true;
        lit.what = TLiteral::Real;
      }
    } else {
      lit.what = TLiteral::Real;
    }
    if (lit.what == TLiteral::Real) {
      rtl::Extended e = 0;
      rtl::TFormatSettings fs = rtl::FormatSettings();
      // The point is the decimal sign in filter text whatever the regional settings say; a comma
      // separates the items of an IN list.
      fs.DecimalSeparator = '.';
      if (!rtl::TryStrToFloat(text, e, fs)) FailFmt(component_, SExprInvalidChar, text);
      lit.real = e;
    }
    return lit;
  }

  // Brings the operands into the order field, then constant, and may swap them in the caller's
  // variables.
  PNode Compare(uint32_t op, TOperand& left, TOperand& right) {
    // The result of a comparison is no value to compare again, so "(A = 1) = (B = 2)" is refused.
    if (left.what == TOperand::Condition || right.what == TOperand::Condition)
      Fail(component_, SExprTypeMis);
    if (left.what == TOperand::Literal && right.what == TOperand::Field) {
      std::swap(left, right);
      op = Mirror(op);
    }
    if (left.what == TOperand::Field && right.what == TOperand::Literal)
      return CompareFieldWithLiteral(op, left.field, right.literal, caseInsensitive_, wildcards_,
                                     false, component_);
    if (left.what == TOperand::Field) {
      if (left.field.kind == TKind::Unsupported)
        FailFmt(component_, SExprBadField, left.field.name);
      if (right.field.kind == TKind::Unsupported)
        FailFmt(component_, SExprBadField, right.field.name);
      if (!Comparable(left.field.kind, right.field.kind)) Fail(component_, SExprTypeMis);
      return Comparison(op, FieldNode(left.field), FieldNode(right.field),
                        caseInsensitive_ && left.field.kind == TKind::Text, 0);
    }
    return Always(Holds(op, CompareLiterals(left.literal, right.literal)));
  }

  // Two constants are compared here: the answer is the same for every record.
  int CompareLiterals(const TLiteral& a, const TLiteral& b) {
    if (a.what == TLiteral::Null || b.what == TLiteral::Null) Fail(component_, SExprBadNullTest);
    bool ai = false, bi = false;
    int64_t ia = 0, ib = 0;
    long double ra = 0, rb = 0;
    // Text is not converted to a number here, since there is no field to give it a type: "'1' = 1"
    // is a type mismatch.
    if (a.what != TLiteral::Text && b.what != TLiteral::Text && a.what != TLiteral::Boolean &&
        b.what != TLiteral::Boolean && AsNumber(a, ai, ia, ra) && AsNumber(b, bi, ib, rb)) {
      // Two integers are compared as such, so large values do not pass through floating point.
      if (ai && bi) return ia < ib ? -1 : (ia > ib ? 1 : 0);
      return ra < rb ? -1 : (ra > rb ? 1 : 0);
    }
    if (a.what == TLiteral::Text && b.what == TLiteral::Text)
      return caseInsensitive_ ? rtl::AnsiCompareText(a.text, b.text)
                              : rtl::CompareStr(a.text, b.text);
    // False orders before True: 0 - 1 gives -1.
    if (a.what == TLiteral::Boolean && b.what == TLiteral::Boolean)
      return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
    Fail(component_, SExprTypeMis);
  }

  // LIKE on a text field. The server's like is containment, so the patterns it can answer
  // are translated: 'text' is equality, 'text%' a prefix, '%text%' containment.
  PNode Like(const TOperand& left, const TOperand& right) {
    if (left.what != TOperand::Field || right.what != TOperand::Literal ||
        right.literal.what != TLiteral::Text)
      Fail(component_, SExprTypeMis);
    if (left.field.kind != TKind::Text) FailFmt(component_, SExprBadField, left.field.name);
    const std::string& pattern = right.literal.text;
    const size_t percents = std::count(pattern.begin(), pattern.end(), '%');
    const bool underscore = pattern.find('_') != std::string::npos;
    TLiteral body;
    body.what = TLiteral::Text;
    if (!underscore && percents == 0) {
      body.text = pattern;
      // Wildcards are off, so an asterisk at the end of a LIKE pattern is an ordinary character.
      return CompareFieldWithLiteral(krExprOpEqual, left.field, body, caseInsensitive_, false,
                                     false, component_);
    }
    const bool prefix = percents == 1 && pattern.back() == '%';
    const bool contains =
        percents == 2 && pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%';
    // An underscore, or a percent sign elsewhere as in 'a%b', has no counterpart on the server and
    // is refused rather than answered wrongly.
    if (underscore || (!prefix && !contains)) FailFmt(component_, SExprBadPattern, pattern);
    body.text =
        prefix ? pattern.substr(0, pattern.size() - 1) : pattern.substr(1, pattern.size() - 2);
    // '%' and '%%' match any text, but a null field has none, so the test is for a value being
    // present.
    if (body.text.empty()) return Unary(krExprOpNotBlank, FieldNode(left.field));
    if (prefix)
      return CompareFieldWithLiteral(krExprOpEqual, left.field, body, caseInsensitive_, false, true,
                                     component_);
    return Comparison(krExprOpLike, FieldNode(left.field),
                      ConstantFor(left.field, body, component_), caseInsensitive_, 0);
  }

  // "x IN (a, b)" as "x = a OR x = b".
  PNode In(const TOperand& left) {
    Expect(TTok::LParen, SExprNoLParen);
    if (token_.kind == TTok::RParen) Fail(component_, SExprEmptyInList);
    PNode result;
    for (;;) {
      // Each round needs a fresh left operand, because Compare may swap its arguments. A swap
      // happens for "5 IN (A, B)", which becomes "A = 5 OR B = 5".
      TOperand l = Copy(left);
      TOperand item = ParsePrimary();
      PNode eq = Compare(krExprOpEqual, l, item);
      // Counted here because the comparisons of a list do not pass through Condition; otherwise
      // one long list would escape the limit.
      if (++conditions_ > kMaxConditions) Fail(component_, SExprTooLong);
      result = result ? Binary(krExprOpOr, std::move(result), std::move(eq)) : std::move(eq);
      if (token_.kind == TTok::Comma) {
        Advance();
        continue;
      }
      if (token_.kind != TTok::RParen) FailFmt(component_, SExprNoRParenOrComma, TokenName());
      Advance();
      return result;
    }
  }

  TOperand Copy(const TOperand& o) {
    // A condition owns its tree and cannot be duplicated, and it would make no sense as the left
    // side of IN.
    if (o.what == TOperand::Condition) Fail(component_, SExprTypeMis);
    TOperand c;
    c.what = o.what;
    c.field = o.field;
    c.literal = o.literal;
    return c;
  }

  TLexer lexer_;
  // The token to be judged next; a rule that accepts it calls Advance.
  TToken token_;
  const IkrFieldsSource& fields_;
  const rtl::TComponent* component_;
  bool caseInsensitive_;
  bool wildcards_;
  int depth_ = 0;
  int conditions_ = 0;
};

// Turns a search value into the form the parser uses for constants, so both ways share
// CompareFieldWithLiteral. Null and empty values give the null literal, which becomes a blank
// test.
TLiteral LiteralOf(const rtl::Variant& v, const rtl::TComponent* component) {
  TLiteral lit;
  const rtl::TVarType type = rtl::VarType(v);
  if (v.IsNull() || v.IsEmpty()) return lit;
  // One field takes one value; a nested array is refused.
  if (v.IsArray()) Fail(component, SExprTypeMis);
  if (rtl::VarIsStr(v)) {
    lit.what = TLiteral::Text;
    lit.text = v.AsString();
  } else if (type == rtl::varBoolean) {
    lit.what = TLiteral::Boolean;
    lit.boolean = v.AsBoolean();
  } else if (type == rtl::varDate) {
    lit.what = TLiteral::DateTime;
    lit.dateTime = v.AsDateTime();
  } else if (rtl::VarIsOrdinal(v)) {
    lit.what = TLiteral::Integer;
    if (type == rtl::varUInt64 && v.AsUInt64() > static_cast<uint64_t>(INT64_MAX)) {
      // An unsigned value above INT64_MAX does not fit the integer member, so it is marked instead
      // of being stored wrapped.
      lit.outOfRange = true;
    } else {
      lit.integer = v.AsInt64();
    }
  } else if (type == rtl::varCurrency) {
    lit.what = TLiteral::Real;
    // Currency is held as an integer scaled by 10000: 12.5 is stored as 125000.
    lit.real = static_cast<long double>(v.AsCurrency().value) / 10000;
  } else if (rtl::VarIsFloat(v)) {
    lit.what = TLiteral::Real;
    lit.real = v.AsDouble();
  } else {
    // Packed decimals and other values: by their text, read as the field needs.
    lit.what = TLiteral::Text;
    lit.text = rtl::VarToStr(v);
  }
  return lit;
}

}  // namespace

TkrCANExpr krParseFilterExpression(std::string_view text, vcl::TFilterOptions options,
                                   const IkrFieldsSource& fields,
                                   const rtl::TComponent* component) {
  // Blank text gives an empty block, which means that there is no filter.
  if (rtl::Trim(text).empty()) return {};
  TParser parser(text, options, fields, component);
  PNode root = parser.Parse();
  return TWriter(component).Block(*root);
}

TkrCANExpr krBuildLocateExpression(const IkrFieldsSource& fields,
                                   std::span<const int32_t> fieldNumbers,
                                   std::span<const rtl::Variant> values, bool caseInsensitive,
                                   bool partialLast, const rtl::TComponent* component) {
  PNode root;
  // Fields without a value, or values without a field, are ignored.
  const size_t count = std::min(fieldNumbers.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    // Field numbers start at 1 and the source counts from 0, so number 0 gives -1 and is refused.
    const int32_t index = fieldNumbers[i] - 1;
    if (index < 0 || index >= fields.FieldCount()) Fail(component, vcl::SFieldIndexError);
    const IkrFieldDescription* d = fields.GetFieldDescription(index);
    std::string name;
    // The name can be had from this descriptor class only; otherwise it stays empty and the number
    // alone identifies the field.
    if (const auto* fd = dynamic_cast<const TkrFieldDescriptor*>(d)) name = fd->fdName();
    const TFieldRef field = FieldAt(fields, index, name);
    // Wildcards are off, so an asterisk in a search value is looked for literally. Prefix matching
    // applies to the last field alone; the ones before it must match in full.
    PNode eq = CompareFieldWithLiteral(krExprOpEqual, field, LiteralOf(values[i], component),
                                       caseInsensitive && field.kind == TKind::Text, false,
                                       partialLast && i + 1 == count, component);
    root = root ? Binary(krExprOpAnd, std::move(root), std::move(eq)) : std::move(eq);
  }
  // Without any pair of field and value there is no condition, and the block is empty.
  if (!root) return {};
  return TWriter(component).Block(*root);
}

}  // namespace kr
