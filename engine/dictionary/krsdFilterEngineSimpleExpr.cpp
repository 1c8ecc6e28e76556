/*
 * Tests one record at a time against a compiled filter expression, and carries such expressions in
 * a streamable descriptor and a filter engine. The descriptor reads and writes the expression
 * bytes, the engine copies them, and a record test hands that copy to a short-lived evaluator that
 * walks from the root at node offset 0. Field and constant nodes hand up typed values that point
 * at their data; a comparison reads both sides in the left value's kind and reduces them to a
 * sign, which the operator turns into a truth. Truths are remembered by node offset in a scratch
 * area the thread reuses, so its marks must be cleared between evaluations. Structural damage is
 * recorded separately and overrules the answer at the root.
 */
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/CodePages.h"
#include "platform/os/Collation.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsdFilterEngineSimpleExpr";

// ---- Values ------------------------------------------------------------------------------

// What a node produces: type (a logical type when constant, else the engine's field type),
// size, data, null flag.
struct TValue {
  uint16_t type = 0;
  // Bytes of the literal for a constant, units of the field type otherwise; for a ShortString
  // field it is the current length of the text.
  uint16_t size = 0;
  // Borrowed: a constant points into the expression block, a field at what the fields source
  // returned, so a value must not outlive the evaluation.
  const uint8_t* data = nullptr;
  bool isNull = false;
  bool isConstant = false;
};

using TKind = TkrExprValueKind;

// Constants and fields number their types differently, so isConstant decides which table applies
// before the type is looked at.
TKind KindOf(const TValue& v) {
  if (v.isConstant) {
    switch (v.type) {
      case krExprTypeString:
        return TKind::Text;
      case krExprTypeBoolean:
        return TKind::Boolean;
      case krExprTypeInt16:
      case krExprTypeInt32:
      case krExprTypeWord16:
      case krExprTypeWord32:
      case krExprTypeInt64:
        return TKind::Integer;
      case krExprTypeDouble:
      case krExprTypeExtended:
        return TKind::Real;
      case krExprTypeDate:
      case krExprTypeTime:
      case krExprTypeTimeStamp:
        return TKind::DateTime;
      default:
        return TKind::Bytes;
    }
  }
  // Checked before the cast, so that a number outside the enumeration falls back to a byte
  // comparison.
  if (!krIsValidFieldType(v.type)) return TKind::Bytes;
  return krExprFieldKind(static_cast<TkrFieldType>(v.type));
}

// Wide text as single-byte text of the system code page.
void Narrow(std::u16string_view wide, std::string& text) {
  // Converts in two passes: the first call has no output buffer and only measures, the second
  // fills the text. Empty input returns early because a count of 0 is treated as a failure.
  text.clear();
  if (wide.empty()) return;
  const int n = os::WideCharToMultiByte(0, 0, wide, {});
  if (n == 0) krRaiseOSError("ConvertStringValue");
  text.resize(static_cast<size_t>(n));
  if (os::WideCharToMultiByte(0, 0, wide, text) != n) krRaiseOSError("ConvertStringValue");
}

// Brings a text value of either origin to single-byte form, so that for example a wide field can
// be compared with a string constant. False means that the type has no text form here.
bool ToText(const TValue& v, std::string& text) {
  const auto* d = reinterpret_cast<const char*>(v.data);
  if (v.isConstant) {
    if (v.type != krExprTypeString) return false;
    // Stops at the terminator or at the literal's size, whichever comes first, so a literal
    // without a terminator is not read past its end.
    text.assign(d, strnlen(d, v.size));
    return true;
  }
  switch (v.type) {
    case krtChar:
    case krtShortString:
      text.assign(d, v.size);
      return true;
    case krtNullString:
      text.assign(d, strnlen(d, v.size));
      return true;
    case krtWideChar: {
      const char16_t c = rtl::GetValue<char16_t>(v.data);
      Narrow(std::u16string_view(&c, 1), text);
      return true;
    }
    case krtWideString: {
      std::u16string wide;
      // The size counts characters of two bytes each; the text ends at the first zero character or
      // when the size is used up.
      for (size_t i = 0; i < v.size; ++i) {
        const char16_t c = rtl::GetValue<char16_t>(v.data + 2 * i);
        if (c == 0) break;
        wide.push_back(c);
      }
      Narrow(wide, text);
      return true;
    }
    // A GUID is compared as its formatted text, so a constant for it has to be a string in the
    // form GUIDToString gives.
    case krtGuid: {
      rtl::TGUID g;
      g.D1 = rtl::GetValue<uint32_t>(v.data);
      g.D2 = rtl::GetValue<uint16_t>(v.data + 4);
      g.D3 = rtl::GetValue<uint16_t>(v.data + 6);
      std::memcpy(g.D4.data(), v.data + 8, 8);
      text = rtl::GUIDToString(g);
      return true;
    }
    default:
      return false;
  }
}

// A constant's data must hold the bytes its type reads.
bool Holds(const TValue& v, size_t bytes) {
  // Fields answer true because their size counts units, which need not be bytes; a constant
  // declared as 32-bit but only 2 bytes long is refused.
  return !v.isConstant || v.size >= bytes;
}

// A boolean constant takes 16 bits but a boolean field is read from one byte, hence the two
// separate reads.
bool ToBoolean(const TValue& v, bool& b) {
  if (v.isConstant) {
    if (v.type != krExprTypeBoolean || !Holds(v, 2)) return false;
    b = rtl::GetValue<uint16_t>(v.data) != 0;
    return true;
  }
  if (v.type != krtBoolean) return false;
  b = v.data[0] != 0;
  return true;
}

// Widens signed and unsigned integers to 64 bits. The unsigned types are read as unsigned first,
// so a Word32 of 4294967295 stays positive instead of becoming -1.
bool ToInteger(const TValue& v, int64_t& i) {
  if (v.isConstant) {
    switch (v.type) {
      case krExprTypeInt16:
        if (!Holds(v, 2)) return false;
        i = rtl::GetValue<int16_t>(v.data);
        return true;
      case krExprTypeInt32:
        if (!Holds(v, 4)) return false;
        i = rtl::GetValue<int32_t>(v.data);
        return true;
      case krExprTypeWord16:
        if (!Holds(v, 2)) return false;
        i = rtl::GetValue<uint16_t>(v.data);
        return true;
      case krExprTypeWord32:
        if (!Holds(v, 4)) return false;
        i = rtl::GetValue<uint32_t>(v.data);
        return true;
      case krExprTypeInt64:
        if (!Holds(v, 8)) return false;
        i = rtl::GetValue<int64_t>(v.data);
        return true;
      default:
        return false;
    }
  }
  switch (v.type) {
    case krtByte:
      i = rtl::GetValue<uint8_t>(v.data);
      return true;
    case krtWord16:
      i = rtl::GetValue<uint16_t>(v.data);
      return true;
    case krtWord32:
    case krtAutoInc:
    case krtRecRev:
      i = rtl::GetValue<uint32_t>(v.data);
      return true;
    case krtInt8:
      i = rtl::GetValue<int8_t>(v.data);
      return true;
    case krtInt16:
      i = rtl::GetValue<int16_t>(v.data);
      return true;
    case krtInt32:
      i = rtl::GetValue<int32_t>(v.data);
      return true;
    case krtInt64:
      i = rtl::GetValue<int64_t>(v.data);
      return true;
    default:
      return false;
  }
}

// Real types are read directly; other types leave the switches and get a second chance as integers
// below.
bool ToReal(const TValue& v, long double& r) {
  if (v.isConstant) {
    switch (v.type) {
      case krExprTypeDouble:
        if (!Holds(v, 8)) return false;
        r = rtl::GetValue<double>(v.data);
        return true;
      case krExprTypeExtended:
        if (!Holds(v, 10)) return false;
        r = rtl::GetExtended(v.data);
        return true;
      default:
        break;
    }
  } else {
    switch (v.type) {
      case krtSingle:
        r = rtl::GetValue<float>(v.data);
        return true;
      case krtDouble:
        r = rtl::GetValue<double>(v.data);
        return true;
      case krtExtended:
        r = rtl::GetExtended(v.data);
        return true;
      case krtCurrency:
      case krtBCD:
        // The stored integer counts ten-thousandths: 12345 becomes 1.2345.
        r = static_cast<long double>(rtl::GetValue<int64_t>(v.data)) / 10000;
        return true;
      case krtFmtBCD:
        r = krBcdStoredToDouble(v.data, static_cast<size_t>(krBcdFieldSize(v.size)));
        return true;
      default:
        break;
    }
  }
  // An integer on the right of a real is widened as well.
  int64_t i = 0;
  if (!ToInteger(v, i)) return false;
  r = static_cast<long double>(i);
  return true;
}

constexpr double kMsPerDay = 86400000.0;
// A time of day is placed on day 693594 so that it shares one millisecond scale with dates and
// time stamps. The base is 693594 * 86400000 = 59926521600000, so a time of 1000 becomes
// 59926521601000, and midnight equals the date with day number 693594.
constexpr double kTimeBase = 693594.0 * kMsPerDay;

// Converts dates, times and time stamps to milliseconds on a single scale: day numbers are
// multiplied by the length of a day, times get the fixed base added, and time stamps are taken as
// they are.
bool ToDateTime(const TValue& v, double& ms) {
  if (v.isConstant) {
    switch (v.type) {
      case krExprTypeDate:
        if (!Holds(v, 4)) return false;
        ms = rtl::GetValue<int32_t>(v.data) * kMsPerDay;
        return true;
      case krExprTypeTime:
        if (!Holds(v, 4)) return false;
        ms = rtl::GetValue<int32_t>(v.data) + kTimeBase;
        return true;
      case krExprTypeTimeStamp:
        if (!Holds(v, 8)) return false;
        ms = rtl::GetValue<double>(v.data);
        return true;
      default:
        return false;
    }
  }
  switch (v.type) {
    case krtDate:
      ms = rtl::GetValue<int32_t>(v.data) * kMsPerDay;
      return true;
    case krtTime:
      ms = rtl::GetValue<int32_t>(v.data) + kTimeBase;
      return true;
    case krtDateTime:
    case krtInterval:
      ms = rtl::GetValue<double>(v.data);
      return true;
    default:
      return false;
  }
}

template <class T>
int Three(T a, T b) {
  // Compares instead of subtracting, since the difference of two 64-bit integers can overflow.
  return a > b ? 1 : (a < b ? -1 : 0);
}

// The system's lower case of single-byte text.
std::string Lower(std::string_view text) {
  std::u16string wide = rtl::AnsiToWide(text);
  os::CharLowerBuffW(wide);
  return rtl::WideToAnsi(wide);
}

int OsCompare(uint32_t flags, std::string_view a, std::string_view b) {
  const int r = os::CompareStringA(os::LOCALE_USER_DEFAULT, flags, a, b);
  // The system call answers 1, 2 or 3 for less, equal and greater, so subtracting 2 gives -1, 0 or
  // 1; its failure value 0 is handled separately.
  return r == 0 ? -1 : r - 2;  // a failing comparison counts as less
}

int CompareTexts(uint32_t op, std::string l, std::string r, bool caseInsensitive,
                 uint16_t partial) {
  // Like is a substring search: it answers 0 when the left text contains the right one anywhere,
  // so an empty right text matches every left text. The partial length plays no part here.
  if (op == krExprOpLike) {
    if (caseInsensitive) {
      l = Lower(l);
      r = Lower(r);
    }
    return l.find(r) != std::string::npos ? 0 : 1;
  }
  // Both sides are cut to the partial length before comparing: with 3, "abcdef" and "abcxyz" both
  // become "abc" and count as equal.
  if (partial > 0) {
    if (l.size() > partial) l.resize(partial);
    if (r.size() > partial) r.resize(partial);
  }
  if (caseInsensitive) return OsCompare(os::NORM_IGNORECASE, l, r);
  // Case-sensitive equality is decided on length and bytes, not by the locale, whose rules may
  // treat different byte sequences as equal. The ordering operators below do use the locale.
  if (op == krExprOpEqual || op == krExprOpNotEqual) {
    if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
    return krCompareBytes(l.data(), r.data(), l.size());
  }
  return OsCompare(0, l, r);
}

// The bytes a value's data holds: a constant's literal size, a ShortString field's current
// length, else the stored length of a field of its type and units (the units of a number
// or a packed decimal count digits, not bytes).
size_t ByteLength(const TValue& v) {
  if (v.isConstant || v.type == krtShortString) return v.size;
  if (!krIsValidFieldType(v.type)) return 0;
  int32_t units = v.size, decimals = 0, length = 0;
  bool required = false;
  TkrFieldDescriptor::CalcTypeLayout(static_cast<TkrFieldType>(v.type), units, decimals, required,
                                     length);
  // A negative length is raised to 0, as the cast to an unsigned size would turn it into a huge
  // count.
  return static_cast<size_t>(std::max(length, 0));
}

// The three-way comparison of two values that are not null, in the kind of the left
// value; False when the right value cannot be read in that kind.
bool CompareValues(uint32_t op, const TValue& l, const TValue& r, bool caseInsensitive,
                   uint16_t partial, int& result) {
  // Only the left value picks the kind, so swapping the sides can change the outcome. The operator
  // matters for text alone; in the other kinds Like ends up as a test for equality.
  switch (KindOf(l)) {
    case TKind::Text: {
      std::string a, b;
      if (!ToText(l, a) || !ToText(r, b)) return false;
      result = CompareTexts(op, std::move(a), std::move(b), caseInsensitive, partial);
      return true;
    }
    case TKind::Boolean: {
      bool a = false, b = false;
      if (!ToBoolean(l, a) || !ToBoolean(r, b)) return false;
      result = Three<int>(a, b);
      return true;
    }
    case TKind::Integer: {
      int64_t a = 0, b = 0;
      if (!ToInteger(l, a)) return false;
      // Integers are compared exactly when both sides are integers. Otherwise the left side is
      // widened rather than the right one truncated: 3 against 3.5 gives -1, where truncation
      // would give 0.
      if (ToInteger(r, b)) {
        result = Three(a, b);
        return true;
      }
      long double rb = 0;
      if (!ToReal(r, rb)) return false;
      result = Three(static_cast<long double>(a), rb);
      return true;
    }
    case TKind::Real: {
      long double a = 0, b = 0;
      if (!ToReal(l, a) || !ToReal(r, b)) return false;
      result = Three(a, b);
      return true;
    }
    case TKind::DateTime: {
      double a = 0, b = 0;
      if (!ToDateTime(l, a) || !ToDateTime(r, b)) return false;
      result = Three(a, b);
      return true;
    }
    case TKind::Bytes:
      // Only the bytes both sides hold are compared: a 16-byte field against a 4-byte constant is
      // settled by the first 4 bytes.
      result = krCompareBytes(l.data, r.data, std::min(ByteLength(l), ByteLength(r)));
      return true;
  }
  return false;
}

// ---- The evaluator -----------------------------------------------------------------------

// What an evaluation remembers per node offset: the truth of each condition node (unary,
// binary, compare) it has finished, and the nodes it is inside of. Nodes that share a
// sub-tree are evaluated once per record, so an evaluation costs at most linear time in
// the block's size; a node met again while it is being evaluated is a cycle.
enum class TNodeState : uint8_t { Unvisited, Running, False, True };

// One per thread, reused from record to record so that evaluations allocate nothing once
// it has grown; held by at most one evaluation at a time.
struct TScratch {
  std::vector<TNodeState> states;  // by node offset
  std::vector<uint16_t> touched;   // offsets whose state this evaluation set
  uint32_t visits = 0;             // node visits since the last look at the abort byte
  bool inUse = false;
};

// Node visits between two looks at the thread's abort byte.
constexpr uint32_t kVisitsPerAbortCheck = 1024;

// Ends a filter run whose operation was aborted (EkrBaseFilterEngineException 15444) or
// whose deadline passed (the engine's timeout).
void CheckAborted() {
  // The hook may return no flag, in which case only the deadline is checked.
  if (const TkrThreadCancelFlag* flag = gkrThreadCancelFlagHook.load()())
    if (flag->load(std::memory_order_relaxed) != 0)
      throw EkrBaseFilterEngineException(krErrFilterTimeout);
  gkrTimeoutCheckHook.load()();
}

class TEvaluator {
 public:
  TEvaluator(const uint8_t* block, size_t size, IkrFieldsSource* fieldsSource, const void* record)
      : block_(block), size_(size), fieldsSource_(fieldsSource), record_(record) {
    // The thread's scratch is taken when free. An evaluation started while another on this thread
    // is still running gets its own, so it cannot overwrite the states of the outer one.
    thread_local TScratch threadScratch;
    scratch_ = threadScratch.inUse ? &ownScratch_ : &threadScratch;
    scratch_->inUse = true;
    if (size_ < krExprHeaderSize) {
      valid_ = false;
      return;
    }
    // The smaller of the buffer size and the block's own total-size word bounds all later reads.
    // Reading the header words is possible only after the check above.
    size_ = std::min<size_t>(size_, rtl::GetU16(block_ + krExprOffsetTotalSize));
    nodeStart_ = rtl::GetU16(block_ + krExprOffsetNodeStart);
    literalStart_ = rtl::GetU16(block_ + krExprOffsetLiteralStart);
    // A tree without cycles is no deeper than the block has node headers.
    maxDepth_ = size_ / krExprNodeHeaderSize + 1;
    // Tested again because the total-size word may have lowered the size below the header length.
    valid_ = size_ >= krExprHeaderSize;
    // Grown only here: the states keep their places during the evaluation.
    if (scratch_->states.size() < size_) scratch_->states.resize(size_, TNodeState::Unvisited);
  }

  // Forgets the states this evaluation set, also when it ends with an exception.
  ~TEvaluator() {
    // Resets just the offsets that were set, so the cleanup costs as much as the condition nodes
    // reached and not the size of the block.
    for (uint16_t offset : scratch_->touched) scratch_->states[offset] = TNodeState::Unvisited;
    scratch_->touched.clear();
    scratch_->inUse = false;
  }

  TEvaluator(const TEvaluator&) = delete;
  TEvaluator& operator=(const TEvaluator&) = delete;

  // A damaged block (a node, operand or literal outside it, or a cycle) rejects the record
  // whatever its parts answered.
  bool Root() {
    // The root is asked for a truth only, hence no value to fill.
    const bool result = valid_ && Node(0, nullptr);
    return result && !damaged_;
  }

 private:
  struct TNode {
    uint32_t nodeClass = 0;
    uint32_t op = 0;
    size_t operands = 0;  // offset of the first operand in the block
  };

  // A plain false is not enough for damage, because a Not above it would turn it into true. The
  // flag survives such operators and Root looks at it last.
  bool Damaged() const {
    damaged_ = true;
    return false;
  }

  bool ReadNode(uint32_t offset, TNode& node) const {
    // The sum is formed in size_t so that it cannot wrap: a node start of 60000 plus an offset of
    // 10000 is 70000 and fails the bounds check.
    const size_t at = static_cast<size_t>(nodeStart_) + offset;
    if (at + krExprNodeHeaderSize > size_) return Damaged();
    node.nodeClass = rtl::GetU32(block_ + at);
    node.op = rtl::GetU32(block_ + at + 4);
    node.operands = at + krExprNodeHeaderSize;
    return true;
  }

  bool Operand(const TNode& node, size_t i, uint16_t& value) const {
    const size_t at = node.operands + 2 * i;
    if (at + 2 > size_) return Damaged();
    value = rtl::GetU16(block_ + at);
    return true;
  }

  // Common entry for nodes at every level. It clears the caller's value first, so nothing stale
  // remains when the evaluation fails, and keeps the depth below the limit so that a damaged block
  // cannot exhaust the stack.
  bool Node(uint32_t offset, TValue* value) {
    if (value) *value = TValue{};
    // The counter lives in the scratch and carries over from record to record. An expression that
    // takes 4 visits per record therefore looks at the abort byte once in 256 records.
    if (++scratch_->visits >= kVisitsPerAbortCheck) {
      scratch_->visits = 0;
      CheckAborted();
    }
    if (depth_ >= maxDepth_) return Damaged();
    ++depth_;
    const bool result = Evaluate(offset, value);
    --depth_;
    return result;
  }

  bool Evaluate(uint32_t offset, TValue* value) {
    TNode node;
    if (!ReadNode(offset, node)) return false;
    switch (node.nodeClass) {
      case krExprNodeUnary:
      case krExprNodeBinary:
      case krExprNodeCompare:
        // A condition yields only a truth and leaves the value without data, so using one as the
        // side of a comparison makes that comparison false.
        return Condition(offset, node);
      case krExprNodeField:
        return Field(node, value);
      case krExprNodeConstant:
        return Constant(node, value);
      case krExprNodeContinue: {
        uint16_t flag = 0;
        return Operand(node, 0, flag) && flag != 0;
      }
      default:
        // An unsupported class is false but not damage, so a Not above it still answers true.
        return false;
    }
  }

  // A condition node, evaluated once per record (ReadNode placed it inside the block).
  bool Condition(uint32_t offset, const TNode& node) {
    TNodeState& state = scratch_->states[offset];
    // Still running means that the node was reached again through its own operands, for example a
    // Not that names itself.
    if (state == TNodeState::Running) return Damaged();
    if (state != TNodeState::Unvisited) return state == TNodeState::True;
    state = TNodeState::Running;
    // Noted before the operands are evaluated, so the destructor resets this state even if one of
    // them raises.
    scratch_->touched.push_back(static_cast<uint16_t>(offset));
    bool result = false;
    switch (node.nodeClass) {
      case krExprNodeUnary:
        result = Unary(node);
        break;
      case krExprNodeBinary:
        result = Binary(node);
        break;
      default: {
        uint16_t caseInsensitive = 0, partial = 0, left = 0, right = 0;
        result = Operand(node, 0, caseInsensitive) && Operand(node, 1, partial) &&
                 Operand(node, 2, left) && Operand(node, 3, right) &&
                 Compare(node.op, left, right, caseInsensitive != 0, partial);
        break;
      }
    }
    state = result ? TNodeState::True : TNodeState::False;
    return result;
  }

  // The operand is evaluated as a value and a truth at once. The blank tests need a value that
  // could be read and look at its null flag; Not answers true exactly when the operand came back
  // false.
  bool Unary(const TNode& node) {
    uint16_t operand = 0;
    if (!Operand(node, 0, operand)) return false;
    TValue v;
    if (Node(operand, &v)) {
      if (node.op == krExprOpIsBlank) return v.isNull;
      if (node.op == krExprOpNotBlank) return !v.isNull;
      return false;
    }
    return node.op == krExprOpNot;
  }

  bool Binary(const TNode& node) {
    uint16_t left = 0, right = 0;
    if (!Operand(node, 0, left) || !Operand(node, 1, right)) return false;
    // The right side is visited only when the left one has not settled the answer.
    if (node.op == krExprOpAnd) return Node(left, nullptr) && Node(right, nullptr);
    if (node.op == krExprOpOr) return Node(left, nullptr) || Node(right, nullptr);
    // Comparison operators in a binary node work on the whole text and respect case; only a
    // compare node carries the two options.
    return Compare(node.op, left, right, false, 0);
  }

  bool Compare(uint32_t op, uint16_t leftNode, uint16_t rightNode, bool caseInsensitive,
               uint16_t partial) {
    TValue l, r;
    // A side that cannot be read makes the comparison false under every operator, NotEqual
    // included.
    if (!Node(leftNode, &l) || !Node(rightNode, &r)) return false;
    int c = 0;
    if (l.isNull || r.isNull) {
      // Two nulls are equal and a null sorts below any other value: null against 5 gives -1, so
      // Less and NotEqual hold while Equal does not.
      c = l.isNull == r.isNull ? 0 : (l.isNull ? -1 : 1);
    } else if (!l.data || !r.data || !CompareValues(op, l, r, caseInsensitive, partial, c)) {
      return false;
    }
    switch (op) {
      case krExprOpEqual:
      case krExprOpLike:
        return c == 0;
      case krExprOpNotEqual:
        return c != 0;
      case krExprOpGreater:
        return c > 0;
      case krExprOpLess:
        return c < 0;
      case krExprOpGreaterOrEqual:
        return c >= 0;
      case krExprOpLessOrEqual:
        return c <= 0;
      default:
        return false;
    }
  }

  // Without a value to fill, a field counts as true when its number exists; otherwise it is read
  // from the record. Numbers start at 1 in the block and at 0 in the fields source, so field 1 is
  // read at index 0. A ShortString claiming 200 characters in a field of 20 units is cut to 20.
  bool Field(const TNode& node, TValue* value) {
    uint16_t number = 0;
    if (!Operand(node, 0, number) || !fieldsSource_) return false;
    if (!value) return number >= 1 && number <= fieldsSource_->FieldCount();
    const void* data = nullptr;
    if (!fieldsSource_->GetFieldInfo(number - 1, {}, record_, value->type, value->size,
                                     value->isNull, data))
      return false;
    value->data = static_cast<const uint8_t*>(data);
    value->isConstant = false;
    // A stored text length never reaches beyond the field.
    if (value->type == krtShortString)
      if (const IkrFieldDescription* d = fieldsSource_->GetFieldDescription(number - 1))
        value->size =
            static_cast<uint16_t>(std::min<int32_t>(value->size, std::max(d->Units(), 0)));
    return true;
  }

  bool Constant(const TNode& node, TValue* value) {
    // A constant used as a condition is true whatever its value, and its operands are not read.
    if (!value) return true;
    uint16_t type = 0, size = 0, literal = 0;
    if (!Operand(node, 0, type) || !Operand(node, 1, size) || !Operand(node, 2, literal))
      return false;
    const size_t at = static_cast<size_t>(literalStart_) + literal;
    if (at + size > size_) return Damaged();
    value->type = type;
    value->size = size;
    // Points into the block without copying, which is why the literal's whole extent is checked
    // first.
    value->data = block_ + at;
    value->isNull = false;
    value->isConstant = true;
    return true;
  }

  const uint8_t* block_;
  size_t size_;
  IkrFieldsSource* fieldsSource_;
  const void* record_;
  TScratch ownScratch_;  // for an evaluation inside another on the same thread
  TScratch* scratch_ = nullptr;
  uint16_t nodeStart_ = 0;
  uint16_t literalStart_ = 0;
  size_t depth_ = 0;
  size_t maxDepth_ = 0;
  // Stays false until the header has been accepted, so Root reads no node of a block that is too
  // short.
  bool valid_ = false;
  // Mutable because the reading helpers that report damage are const.
  mutable bool damaged_ = false;
};

void ReadOrRaise(rtl::TStream& stream, void* buffer, int64_t count) {
  // A short read becomes the descriptor's own error; a count of 0 is accepted without touching the
  // stream.
  if (count > 0 && stream.Read(buffer, count) != count)
    throw EkrSimpleExpressionFilterDescriptorException(krErrIncompatibleStream);
}

}  // namespace

// Currency and both packed decimal types count as real, so they compare with integer and floating
// constants. A GUID counts as text, and types not listed are compared byte by byte.
TkrExprValueKind krExprFieldKind(TkrFieldType type) {
  switch (type) {
    case krtChar:
    case krtWideChar:
    case krtShortString:
    case krtNullString:
    case krtWideString:
    case krtGuid:
      return TkrExprValueKind::Text;
    case krtBoolean:
      return TkrExprValueKind::Boolean;
    case krtByte:
    case krtWord16:
    case krtWord32:
    case krtInt8:
    case krtInt16:
    case krtInt32:
    case krtInt64:
    case krtAutoInc:
    case krtRecRev:
      return TkrExprValueKind::Integer;
    case krtSingle:
    case krtDouble:
    case krtExtended:
    case krtCurrency:
    case krtBCD:
    case krtFmtBCD:
      return TkrExprValueKind::Real;
    case krtDate:
    case krtTime:
    case krtDateTime:
    case krtInterval:
      return TkrExprValueKind::DateTime;
    default:
      return TkrExprValueKind::Bytes;
  }
}

bool krEvaluateExpression(const uint8_t* block, size_t size, IkrFieldsSource* fieldsSource,
                          const void* record) {
  if (!block) return false;
  // The evaluator is a temporary, so it gives the thread's scratch back before the caller
  // continues.
  return TEvaluator(block, size, fieldsSource, record).Root();
}

// ---- TkrSimpleExpressionFilterDescriptor -------------------------------------------------

TkrSimpleExpressionFilterDescriptor::TkrSimpleExpressionFilterDescriptor(TkrCANExpr expression,
                                                                         std::string_view text)
    : expression_(std::move(expression)), text_(text) {}

TkrSimpleExpressionFilterDescriptor::TkrSimpleExpressionFilterDescriptor(rtl::TStream& stream) {
  uint8_t version = 0;
  ReadOrRaise(stream, &version, 1);
  if (version == 0 || version > 2)
    throw EkrSimpleExpressionFilterDescriptorException(krErrIncompatibleStream);
  uint8_t word[2];
  stream.ReadBuffer(word, 2);
  expression_.resize(rtl::GetU16(word));
  if (!expression_.empty())
    stream.ReadBuffer(expression_.data(), static_cast<int64_t>(expression_.size()));
  if (version == 2) {
    ReadOrRaise(stream, word, 2);
    const uint16_t length = rtl::GetU16(word);
    // Checked against what is left in the stream before the text is resized, so a truncated stream
    // is refused without allocating for it.
    if (length > stream.Size() - stream.Position())
      throw EkrSimpleExpressionFilterDescriptorException(krErrIncompatibleStream);
    text_.resize(length);
    ReadOrRaise(stream, text_.data(), length);
  }
}

// The caller must pass memory that is readable for the full length its total-size word states, as
// nothing here can check it.
TkrSimpleExpressionFilterDescriptor* TkrSimpleExpressionFilterDescriptor::CreateFromExpr(
    const void* block) {
  TkrCANExpr expression;
  if (block) {
    const auto* b = static_cast<const uint8_t*>(block);
    const uint16_t size = rtl::GetU16(b + krExprOffsetTotalSize);
    expression.assign(b, b + size);
  }
  return rtl::Create<TkrSimpleExpressionFilterDescriptor>(std::move(expression));
}

int32_t TkrSimpleExpressionFilterDescriptor::WriteToStream(rtl::TStream& stream) const {
  // Tested before the first write, so a refused descriptor leaves the stream untouched. Both
  // lengths are stored in 16 bits, where 65536 would be written as 0.
  if (expression_.size() > UINT16_MAX || text_.size() > UINT16_MAX) return krErrInvalidParameter;
  WriteClassName(stream);
  const uint8_t version = text_.empty() ? 1 : 2;
  stream.WriteBuffer(&version, 1);
  uint8_t size[2];
  rtl::PutU16(size, static_cast<uint16_t>(expression_.size()));
  stream.WriteBuffer(size, 2);
  if (!expression_.empty())
    stream.WriteBuffer(expression_.data(), static_cast<int64_t>(expression_.size()));
  if (version == 2) {
    uint8_t length[2];
    rtl::PutU16(length, static_cast<uint16_t>(text_.size()));
    stream.WriteBuffer(length, 2);
    stream.WriteBuffer(text_.data(), static_cast<int64_t>(text_.size()));
  }
  return 0;
}

// ---- TkrSimpleExpressionFilterEngine -----------------------------------------------------

TkrSimpleExpressionFilterEngine::TkrSimpleExpressionFilterEngine(
    const TkrBaseFilterDescriptor* descriptor, IkrFieldsSource* fieldsSource)
    : TkrBaseSimpleExpressionFilterEngine(descriptor, fieldsSource) {
  // The engine works only with this descriptor class. It copies the expression, so later record
  // tests do not need the descriptor.
  const auto* own = dynamic_cast<const TkrSimpleExpressionFilterDescriptor*>(descriptor);
  RTL_ASSERT(kUnit, own != nullptr);
  expression_ = own->Expression();
}

TkrBaseFilterDescriptor* TkrSimpleExpressionFilterEngine::CreateDescriptor() const {
  // The engine keeps no text, so the descriptor made here has none and streams as version 1.
  return rtl::Create<TkrSimpleExpressionFilterDescriptor>(expression_);
}

bool TkrSimpleExpressionFilterEngine::MatchRecord(const void* record) {
  // An empty expression has to be caught here, because the evaluator would reject it as too short
  // and no record would pass.
  if (!GetActive() || expression_.empty()) return true;
  return krEvaluateExpression(expression_.data(), expression_.size(), FieldsSource(), record);
}

void krsdFilterEngineSimpleExpr_Initialize() {
  TkrSimpleExpressionFilterDescriptor::StaticClassInfo()->RegisterDescriptor();
  TkrSimpleExpressionFilterEngine::StaticClassInfo()->RegisterEngine();
}

void krsdFilterEngineSimpleExpr_Finalize() {
  // Removed in the reverse order of registration.
  TkrSimpleExpressionFilterEngine::StaticClassInfo()->UnregisterEngine();
  TkrSimpleExpressionFilterDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
