// The see-also list: a document of see-also references and a tree indexing them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/Utility/lxBTree.h"
#include "platform/rtl/System.h"

namespace qx {

// The document is kept as its root element only: nothing in the program fills it.
class TSeeAlso : public rtl::TObject {
  RTL_CLASS(TSeeAlso, rtl::TObject)
 public:
  static constexpr const char* kRootName = "root";

  TSeeAlso();
  TSeeAlso(const TSeeAlso&) = delete;
  TSeeAlso& operator=(const TSeeAlso&) = delete;

  // A new document with the root "root", a new case-insensitive tree, the counter 0.
  void Reset();

  const std::string& RootName() const { return rootName_; }
  TBTree& Tree() { return *tree_; }
  int32_t Counter() const { return counter_; }
  void SetCounter(int32_t v) { counter_ = v; }

 private:
  std::string rootName_;
  std::unique_ptr<TBTree> tree_;
  int32_t counter_ = 0;
};

}  // namespace qx
