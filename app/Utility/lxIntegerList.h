// A list of integer key/value pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/System.h"

namespace qx {

// Pairs of signed 32-bit integers (key, value). With Unique a key is stored once; with
// AutoSort the list is kept in ascending key order (pairs of equal keys keep the order in
// which they were added). Index errors raise EListError "List index out of bounds (%d)".
class TIntegerList : public rtl::TObject {
  RTL_CLASS(TIntegerList, rtl::TObject)
 public:
  explicit TIntegerList(bool unique = false, bool autoSort = false)
      : unique_(unique), autoSort_(autoSort) {}
  TIntegerList(const TIntegerList&) = delete;
  TIntegerList& operator=(const TIntegerList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // When Unique is set and the key exists, answers its index and changes nothing;
  // otherwise appends (and sorts with AutoSort). Answers the key's index.
  int AddPair(int32_t key, int32_t value);
  int AddKey(int32_t key) { return AddPair(key, 0); }
  // The first index of the key, -1 when absent.
  int IndexOfKey(int32_t key) const;
  int32_t KeyAt(int index) const;
  int32_t ValueAt(int index) const;
  void SetValueAt(int index, int32_t value);
  void Delete(int index);
  void Clear() { items_.clear(); }
  void Sort();

  bool Unique() const { return unique_; }
  void SetUnique(bool v) { unique_ = v; }
  bool AutoSort() const { return autoSort_; }
  // Switching it on sorts the list.
  void SetAutoSort(bool v);

 private:
  struct Pair {
    int32_t key;
    int32_t value;
  };
  void CheckIndex(int index) const;

  std::vector<Pair> items_;
  bool unique_;
  bool autoSort_;
};

}  // namespace qx
