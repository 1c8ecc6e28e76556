// A list of owned objects guarded by a readers/writer lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/rtl/Persistent.h"

namespace qx {

// Readers hold BeginRead..EndRead around Count, Items and their use of the items; Add,
// Delete and Clear take the writer lock themselves and must not be called while the same
// thread holds either lock.
class TLookupList : public rtl::TPersistent {
  RTL_CLASS(TLookupList, rtl::TPersistent)
 public:
  TLookupList() = default;
  ~TLookupList() override;

  int Count() const;
  // Null outside 0..Count-1.
  rtl::TObject* Items(int index) const;
  // Takes ownership; answers the index.
  int Add(rtl::TObject* object);
  // Frees the item; an index outside the list is ignored.
  void Delete(int index);
  // Frees every object under the writer lock.
  void Clear();

  void BeginRead() const { lock_.lock_shared(); }
  void EndRead() const { lock_.unlock_shared(); }
  void BeginWrite() { lock_.lock(); }
  void EndWrite() { lock_.unlock(); }

 private:
  std::vector<rtl::Owned<rtl::TObject>> items_;
  mutable std::shared_mutex lock_;
};

}  // namespace qx
