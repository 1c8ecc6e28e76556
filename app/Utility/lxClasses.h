// Pointer and integer stacks of the makers' general units.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

// A last-in first-out stack of untyped pointers (not owned).
class TlxPointerStack : public rtl::TObject {
  RTL_CLASS(TlxPointerStack, rtl::TObject)
 public:
  TlxPointerStack() = default;
  TlxPointerStack(const TlxPointerStack&) = delete;
  TlxPointerStack& operator=(const TlxPointerStack&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  void Push(void* p) { items_.push_back(p); }
  // The top item, removed; null when the stack is empty.
  void* Pop();
  // The top item, kept; null when the stack is empty.
  void* Peek() const { return items_.empty() ? nullptr : items_.back(); }
  void Clear() { items_.clear(); }

 private:
  std::vector<void*> items_;
};

// A stack of signed 32-bit integers.
class TlxIntegerStack : public TlxPointerStack {
  RTL_CLASS(TlxIntegerStack, TlxPointerStack)
 public:
  void PushInt(int32_t v);
  // The top value, removed; 0 when the stack is empty.
  int32_t PopInt();
};

}  // namespace qx
