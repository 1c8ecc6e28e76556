// A short array of a size known when it is made: up to N elements live in place, more on the
// heap. For lists made and dropped on a hot path, mostly of a few elements.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kr {

template <class T, size_t N>
class TkrInPlaceArray {
 public:
  // size elements, element i set to fill(i).
  template <class TFill>
  TkrInPlaceArray(size_t size, TFill fill) : size_(size) {
    if (size_ > N) {
      heap_.resize(size_);
      data_ = heap_.data();
    }
    for (size_t i = 0; i < size_; ++i) data_[i] = fill(i);
  }
  TkrInPlaceArray(const TkrInPlaceArray&) = delete;
  TkrInPlaceArray& operator=(const TkrInPlaceArray&) = delete;

  operator std::span<T>() { return {data_, size_}; }
  operator std::span<T const>() const { return {data_, size_}; }

 private:
  T inPlace_[N];
  std::vector<T> heap_;
  T* data_ = inPlace_;
  size_t size_;
};

}  // namespace kr
