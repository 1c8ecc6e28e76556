// The list of resource views.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

struct TResViewRec {
  std::string Name;
  std::string Caption;
  std::string Layout;
};

// Owns its records and disposes them when cleared.
class Tqx6ResViews : public rtl::TObject {
  RTL_CLASS(Tqx6ResViews, rtl::TObject)
 public:
  Tqx6ResViews() = default;
  Tqx6ResViews(const Tqx6ResViews&) = delete;
  Tqx6ResViews& operator=(const Tqx6ResViews&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // Null outside 0..Count-1.
  TResViewRec* Items(int index) const;
  int Add(TResViewRec rec);
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TResViewRec>> items_;
};

}  // namespace qx
