// The list of remote servers. Its process-wide instance belongs to the product's globals,
// which create and free it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

struct TRemSvr {
  std::string Name;
  std::string Host;
  int32_t Port = 0;
};

class TRemSvrList : public rtl::TObject {
  RTL_CLASS(TRemSvrList, rtl::TObject)
 public:
  TRemSvrList() = default;
  TRemSvrList(const TRemSvrList&) = delete;
  TRemSvrList& operator=(const TRemSvrList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // Null outside 0..Count-1.
  TRemSvr* Items(int index) const;
  int Add(TRemSvr server);
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TRemSvr>> items_;
};

}  // namespace qx
