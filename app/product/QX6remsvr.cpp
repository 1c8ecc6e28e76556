/*
 * The list owns each server through its own pointer, so growth in Add leaves addresses from Items
 * valid.
 */
#include "app/product/QX6remsvr.h"

namespace qx {

TRemSvr* TRemSvrList::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int TRemSvrList::Add(TRemSvr server) {
  items_.push_back(std::make_unique<TRemSvr>(std::move(server)));
  return Count() - 1;
}

}  // namespace qx
