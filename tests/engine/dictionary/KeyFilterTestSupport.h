// Helpers shared by the tests of the filter and key engines: a table with a record layout
// and indices, record buffers, and a writer of expression blocks.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFilterEngineSimpleExpr.h"
#include "engine/dictionary/krsdKeyEngineBase.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace keytest {

using Bytes = std::vector<uint8_t>;

// A table to build keys and filters on.
class Table {
 public:
  Table() : d_(dicttest::NewDictionary()) {}

  kr::TkrDataDictionary& Dictionary() { return *d_; }
  kr::TkrFieldsDescriptor* Fields() { return d_->FieldsDescriptor(); }

  int32_t Add(std::string_view name, kr::TkrFieldType type, int32_t units = 0, int32_t decimals = 0,
              bool required = false) {
    Fields()->AddField(name, "", type, units, decimals, required);
    return Fields()->FieldCount() - 1;
  }

  // A new index with a composite key (or the key class given).
  kr::TkrCompKeyDescriptor* NewKey(kr::TkrBaseKeyDescriptorClass cls = nullptr) {
    const std::string name = "I" + std::to_string(d_->IndicesDescriptor()->IndexCount());
    kr::TkrIndexDescriptor* index = d_->IndicesDescriptor()->AddIndex(name, 0, 2, "", cls);
    return static_cast<kr::TkrCompKeyDescriptor*>(index->KeyDescriptor());
  }

  // An initialised record: every field null.
  Bytes NewRecord() {
    Bytes record(static_cast<size_t>(Fields()->GetRecordLength()));
    Fields()->InitRecord(record.data());
    return record;
  }
  // A record with the values in field order (Null leaves a field null).
  Bytes Record(std::initializer_list<rtl::Variant> values) {
    Bytes record = NewRecord();
    int32_t i = 0;
    for (const rtl::Variant& v : values) Fields()->SetFieldValue(record.data(), i++, v);
    return record;
  }

 private:
  rtl::Owned<kr::TkrDataDictionary> d_;
};

inline rtl::Owned<kr::TkrBaseKeyEngine> EngineFor(const kr::TkrBaseKeyDescriptor* key) {
  return rtl::Owned<kr::TkrBaseKeyEngine>(kr::TkrBaseKeyEngine::CreateForDescriptor(key));
}

// The key of a record, built with Force set.
inline Bytes KeyOf(const kr::TkrBaseKeyEngine& engine, const Bytes& record) {
  Bytes key(engine.KeyByteCount());
  engine.KeyInit(key.data());
  const int32_t code = engine.BuildKey(record.data(), key.data(), 0, true);
  if (code != 0) throw kr::EkrBaseKeyEngineException(code);
  return key;
}

inline Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Writes an expression block: nodes are placed in the order they are made, so the root is
// made first (Reserve) and its operands are set once the children exist.
class Expr {
 public:
  uint16_t Reserve(uint32_t nodeClass, uint32_t op, int operandCount) {
    const auto at = static_cast<uint16_t>(nodes_.size());
    Put(nodes_, nodeClass, 4);
    Put(nodes_, op, 4);
    for (int i = 0; i < operandCount; ++i) Put(nodes_, 0, 2);
    ++count_;
    return at;
  }
  void Set(uint16_t node, int operand, uint16_t value) {
    nodes_[node + 8 + 2 * operand] = static_cast<uint8_t>(value);
    nodes_[node + 9 + 2 * operand] = static_cast<uint8_t>(value >> 8);
  }
  uint16_t Node(uint32_t nodeClass, uint32_t op, std::initializer_list<uint16_t> operands) {
    const uint16_t at = Reserve(nodeClass, op, static_cast<int>(operands.size()));
    int i = 0;
    for (uint16_t v : operands) Set(at, i++, v);
    return at;
  }
  uint16_t Literal(const Bytes& bytes) {
    const auto at = static_cast<uint16_t>(literals_.size());
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    return at;
  }
  uint16_t Field(uint16_t number, std::string_view name) {
    Bytes n = Text(name);
    n.push_back(0);
    return Node(kr::krExprNodeField, 0, {number, Literal(n)});
  }
  uint16_t Const(uint16_t type, const Bytes& value) {
    return Node(kr::krExprNodeConstant, 0,
                {type, static_cast<uint16_t>(value.size()), Literal(value)});
  }
  uint16_t Str(std::string_view s) {
    Bytes v = Text(s);
    v.push_back(0);
    return Const(kr::krExprTypeString, v);
  }
  uint16_t Int32(int32_t v) { return Const(kr::krExprTypeInt32, Le(static_cast<uint32_t>(v), 4)); }

  kr::TkrCANExpr Block() const {
    kr::TkrCANExpr b;
    const size_t total = kr::krExprHeaderSize + nodes_.size() + literals_.size();
    Put(b, 1, 2);
    Put(b, total, 2);
    Put(b, count_, 2);
    Put(b, kr::krExprHeaderSize, 2);
    Put(b, kr::krExprHeaderSize + nodes_.size(), 2);
    b.insert(b.end(), nodes_.begin(), nodes_.end());
    b.insert(b.end(), literals_.begin(), literals_.end());
    return b;
  }

 private:
  static void Put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes nodes_, literals_;
  uint16_t count_ = 0;
};

// A comparison of a field with a constant: field (1-based) op constant.
inline kr::TkrCANExpr FieldOpConst(uint32_t op, uint16_t field, uint16_t type, const Bytes& value) {
  Expr e;
  const uint16_t root = e.Reserve(kr::krExprNodeBinary, op, 2);
  e.Set(root, 0, e.Field(field, "F"));
  e.Set(root, 1, e.Const(type, value));
  return e.Block();
}

}  // namespace keytest
