/*
 * Keeps integer pairs in one vector, where an index is simply a position. Adding with AutoSort,
 * sorting and deleting all shift positions, so an index held from before may then name another
 * pair.
 */
#include "app/Utility/lxIntegerList.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace qx {

void TIntegerList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {index}));
}

int TIntegerList::AddPair(int32_t key, int32_t value) {
  if (unique_) {
    const int at = IndexOfKey(key);
    if (at >= 0) return at;
  }
  items_.push_back(Pair{key, value});
  if (!autoSort_) return Count() - 1;
  Sort();
  // The sort may have moved the new pair, so its key is looked up: adding 7 to 5 and 9 answers 1.
  // Among equal keys this is the first one's index.
  return IndexOfKey(key);
}

int TIntegerList::IndexOfKey(int32_t key) const {
  // Scans from the start because the list need not be sorted.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].key == key) return static_cast<int>(i);
  return -1;
}

int32_t TIntegerList::KeyAt(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].key;
}

int32_t TIntegerList::ValueAt(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].value;
}

void TIntegerList::SetValueAt(int index, int32_t value) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].value = value;
}

void TIntegerList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TIntegerList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Pair& a, const Pair& b) { return a.key < b.key; });
}

void TIntegerList::SetAutoSort(bool v) {
  autoSort_ = v;
  if (v) Sort();
}

}  // namespace qx
