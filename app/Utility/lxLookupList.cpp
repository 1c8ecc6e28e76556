/*
 * Owns its objects and frees them on Delete, Clear or destruction. Changes lock for themselves,
 * while Count and Items take no lock and rely on the caller's BeginRead.
 */
#include "app/Utility/lxLookupList.h"

#include <mutex>

namespace qx {

TLookupList::~TLookupList() {
  Clear();
}

int TLookupList::Count() const {
  return static_cast<int>(items_.size());
}

rtl::TObject* TLookupList::Items(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int TLookupList::Add(rtl::TObject* object) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  items_.emplace_back(object);
  return static_cast<int>(items_.size()) - 1;
}

void TLookupList::Delete(int index) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // Checked under the lock, since another thread could shorten the list between check and erase.
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return;
  items_.erase(items_.begin() + index);
}

void TLookupList::Clear() {
  // Declared outside the inner block so that it outlives the lock.
  std::vector<rtl::Owned<rtl::TObject>> gone;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    gone.swap(items_);
  }
  // The objects are freed outside the lock, in case one of them reads the list.
}

}  // namespace qx
