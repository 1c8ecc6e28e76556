/*
 * Each Reset replaces the tree, so references taken earlier from Tree() stop being valid.
 */
#include "app/product/QX6seealso.h"

namespace qx {

TSeeAlso::TSeeAlso() {
  Reset();
}

void TSeeAlso::Reset() {
  rootName_ = kRootName;
  tree_ = std::make_unique<TBTree>();
  tree_->SetCaseSensitive(false);
  counter_ = 0;
}

}  // namespace qx
