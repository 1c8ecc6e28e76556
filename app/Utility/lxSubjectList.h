// A named list of subjects with two reference lists, guarded by a readers/writer lock.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/Utility/lxRefStringList.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qx {

class TSubjectList : public rtl::TObject {
  RTL_CLASS(TSubjectList, rtl::TObject)
 public:
  explicit TSubjectList(std::string_view name) : name_(name) {}
  TSubjectList(const TSubjectList&) = delete;
  TSubjectList& operator=(const TSubjectList&) = delete;

  const std::string& Name() const { return name_; }
  rtl::TStringList& List() { return list_; }
  // The subjects by their text, and their see-also references.
  TRefStringList& Subjects() { return subjects_; }
  TRefStringList& References() { return references_; }
  // Empties the list and both reference lists under the writer lock.
  void Clear();

  void BeginRead() const { lock_.lock_shared(); }
  void EndRead() const { lock_.unlock_shared(); }
  void BeginWrite() { lock_.lock(); }
  void EndWrite() { lock_.unlock(); }

 private:
  std::string name_;
  rtl::TStringList list_;
  TRefStringList subjects_;
  TRefStringList references_;
  mutable std::shared_mutex lock_;
};

}  // namespace qx
