// A growing list whose first N elements live in place: the lists an object keeps for a short
// while, mostly of a few elements, cost no heap block until they outgrow N (then all of them
// move to the heap). Elements keep their order; erasing one moves those after it down.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kr {

template <class T, size_t N>
class TkrInPlaceVector {
 public:
  TkrInPlaceVector() = default;
  // The data pointer may point into the object itself.
  TkrInPlaceVector(const TkrInPlaceVector&) = delete;
  TkrInPlaceVector& operator=(const TkrInPlaceVector&) = delete;

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(T&& value) {
    if (!onHeap_ && size_ == N) {
      heap_.reserve(2 * N);
      for (T& element : inPlace_) heap_.push_back(std::move(element));
      for (T& element : inPlace_) element = T();
      onHeap_ = true;
    }
    if (onHeap_) {
      heap_.push_back(std::move(value));
      data_ = heap_.data();
    } else {
      inPlace_[size_] = std::move(value);
    }
    ++size_;
  }

  // Erases the element at position; the ones after it move down one place.
  void erase(T* position) {
    for (T* p = position; p + 1 != end(); ++p) *p = std::move(p[1]);
    --size_;
    if (onHeap_)
      heap_.pop_back();
    else
      inPlace_[size_] = T();
  }

 private:
  T inPlace_[N]{};
  std::vector<T> heap_;
  T* data_ = inPlace_;
  size_t size_ = 0;
  bool onHeap_ = false;
};

}  // namespace kr
