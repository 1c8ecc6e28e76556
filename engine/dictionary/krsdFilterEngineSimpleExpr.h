// Simple-expression filters: a compiled expression tree in the dataset filter block format
// (one expression block, little-endian), evaluated against the fields of each record.
//
// Block header: 0 version (16-bit), 2 total size of the block in bytes, 4 number of nodes,
// 6 node area start, 8 literal area start (offsets from the block start). A node lies at
// node area start + node offset, the root at node offset 0: node class (32-bit), operator
// (32-bit), then 16-bit operands. Operand nodes are named by node offset, literals by offset
// from the literal area start.
//
// The stream form after the class name: version byte (1 without text, 2 with text), 16-bit
// expression size, the expression bytes, and for version 2 a 16-bit text length and the
// text bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdFilterEngineBase.h"

namespace kr {

// ---- The expression block ----------------------------------------------------------------

// One expression block.
using TkrCANExpr = std::vector<uint8_t>;

constexpr size_t krExprHeaderSize = 10;
constexpr size_t krExprOffsetVersion = 0;
constexpr size_t krExprOffsetTotalSize = 2;
constexpr size_t krExprOffsetNodeCount = 4;
constexpr size_t krExprOffsetNodeStart = 6;
constexpr size_t krExprOffsetLiteralStart = 8;
// Node class and operator precede a node's operands.
constexpr size_t krExprNodeHeaderSize = 8;

// Node classes. Classes without an entry here (null, tuple, user function, list, function,
// list element) evaluate to false.
constexpr uint32_t krExprNodeUnary = 1;     // operand node
constexpr uint32_t krExprNodeBinary = 2;    // left node, right node
constexpr uint32_t krExprNodeCompare = 3;   // case-insensitive flag, partial length, left, right
constexpr uint32_t krExprNodeField = 4;     // field number (1-based), literal offset of the name
constexpr uint32_t krExprNodeConstant = 5;  // logical type, size, literal offset of the value
constexpr uint32_t krExprNodeContinue = 7;  // continue flag

// Operators. Any other operator compares to false.
constexpr uint32_t krExprOpIsBlank = 1;
constexpr uint32_t krExprOpNotBlank = 2;
constexpr uint32_t krExprOpEqual = 3;
constexpr uint32_t krExprOpNotEqual = 4;
constexpr uint32_t krExprOpGreater = 5;
constexpr uint32_t krExprOpLess = 6;
constexpr uint32_t krExprOpGreaterOrEqual = 7;
constexpr uint32_t krExprOpLessOrEqual = 8;
constexpr uint32_t krExprOpNot = 9;
constexpr uint32_t krExprOpAnd = 10;
constexpr uint32_t krExprOpOr = 11;
constexpr uint32_t krExprOpLike = 30;

// Logical types of constants.
constexpr uint16_t krExprTypeString = 1;   // zero-terminated
constexpr uint16_t krExprTypeDate = 2;     // 32-bit day number
constexpr uint16_t krExprTypeBoolean = 4;  // 16-bit
constexpr uint16_t krExprTypeInt16 = 5;
constexpr uint16_t krExprTypeInt32 = 6;
constexpr uint16_t krExprTypeDouble = 7;
constexpr uint16_t krExprTypeTime = 10;       // 32-bit milliseconds since midnight
constexpr uint16_t krExprTypeTimeStamp = 11;  // double, milliseconds
constexpr uint16_t krExprTypeWord16 = 12;
constexpr uint16_t krExprTypeWord32 = 13;
constexpr uint16_t krExprTypeExtended = 14;  // 80-bit
constexpr uint16_t krExprTypeInt64 = 18;

// How values of a field type compare in an expression; a client that writes constants for
// a field gives them a type of the same kind.
enum class TkrExprValueKind : uint8_t { Text, Boolean, Integer, Real, DateTime, Bytes };
TkrExprValueKind krExprFieldKind(TkrFieldType type);

// Evaluates the block's root for a record read through the fields source: True when the
// condition holds. Each condition node is evaluated once per record however many nodes
// share it, so the work is linear in the block's size. A damaged block (a node, operand or
// literal outside it, or a cycle) is false as a whole. Raises when wide text of a field
// cannot be converted ("ConvertStringValue"), EkrBcdException 10019 for a packed decimal
// field that holds no packed decimal, and EkrBaseFilterEngineException 15444 when the
// operation running the filter has been aborted (the thread's abort byte, looked at every
// 1024 node visits).
bool krEvaluateExpression(const uint8_t* block, size_t size, IkrFieldsSource* fieldsSource,
                          const void* record);

// ---- Descriptors and engines -------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrSimpleExpressionFilterDescriptorException,
                     EkrBaseFilterDescriptorException);

class TkrBaseSimpleExpressionFilterDescriptor : public TkrBaseFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrBaseSimpleExpressionFilterDescriptor, TkrBaseFilterDescriptor)
 public:
  explicit TkrBaseSimpleExpressionFilterDescriptor(rtl::TStream& stream)
      : TkrBaseFilterDescriptor(stream) {}

 protected:
  TkrBaseSimpleExpressionFilterDescriptor() = default;
};

class TkrSimpleExpressionFilterDescriptor : public TkrBaseSimpleExpressionFilterDescriptor {
  KR_REGISTERABLE_CLASS(TkrSimpleExpressionFilterDescriptor,
                        TkrBaseSimpleExpressionFilterDescriptor)
 public:
  explicit TkrSimpleExpressionFilterDescriptor(TkrCANExpr expression, std::string_view text = {});
  // Reads the body after the class name: a version byte other than 1 and 2 raises
  // EkrSimpleExpressionFilterDescriptorException 15498; a stream that ends inside the
  // expression raises the stream's read error, one that ends inside the text 15498.
  explicit TkrSimpleExpressionFilterDescriptor(rtl::TStream& stream);

  // A descriptor of a raw block whose length is its total-size word (empty for a null
  // block or a size of 0). The caller frees it.
  static TkrSimpleExpressionFilterDescriptor* CreateFromExpr(const void* block);

  const TkrCANExpr& Expression() const { return expression_; }
  const std::string& Text() const { return text_; }

  // Version 2 when there is a text, else version 1. An expression or text longer than
  // 65535 bytes answers 9986.
  int32_t WriteToStream(rtl::TStream& stream) const override;

 private:
  TkrCANExpr expression_;
  std::string text_;
};

class TkrBaseSimpleExpressionFilterEngine : public TkrBaseFilterEngine {
  KR_REGISTERABLE_CLASS(TkrBaseSimpleExpressionFilterEngine, TkrBaseFilterEngine)
 public:
  using TkrBaseFilterEngine::TkrBaseFilterEngine;
};

class TkrSimpleExpressionFilterEngine : public TkrBaseSimpleExpressionFilterEngine {
  KR_REGISTERABLE_CLASS(TkrSimpleExpressionFilterEngine, TkrBaseSimpleExpressionFilterEngine)
 public:
  TkrSimpleExpressionFilterEngine(const TkrBaseFilterDescriptor* descriptor,
                                  IkrFieldsSource* fieldsSource);

  const TkrCANExpr& Expression() const { return expression_; }

  TkrBaseFilterDescriptor* CreateDescriptor() const override;
  // True when inactive or the expression is empty; else the root node's truth.
  bool MatchRecord(const void* record) override;

 private:
  TkrCANExpr expression_;
};

// Unit start-up: registers the descriptor and the engine; finalisation removes them.
void krsdFilterEngineSimpleExpr_Initialize();
void krsdFilterEngineSimpleExpr_Finalize();

}  // namespace kr
