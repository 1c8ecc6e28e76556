/*
 * Holds each record in its own allocation, so pointers from Items survive later calls of Add until
 * Clear.
 */
#include "app/product/QX6_ResourceViews.h"

namespace qx {

TResViewRec* Tqx6ResViews::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int Tqx6ResViews::Add(TResViewRec rec) {
  items_.push_back(std::make_unique<TResViewRec>(std::move(rec)));
  return Count() - 1;
}

}  // namespace qx
