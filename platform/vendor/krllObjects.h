// The object bases of the engine: TkrObject, and TkrInterfacedObject with an intrusive
// reference count, held through TkrIntf.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/rtl/System.h"

namespace kr {

// Base of the engine's classes.
class TkrObject : public rtl::TObject {
  RTL_CLASS(TkrObject, rtl::TObject)
};

// An object that lives as long as counted references hold it: the last _Release frees
// it (through Free, so BeforeDestruction runs). Made with rtl::Create (or krMakeIntf): the
// count is held at 1 while the constructors run and drops to 0 in AfterConstruction, so
// a constructor may hand out and drop references without freeing the object. A subclass
// that overrides AfterConstruction or BeforeDestruction calls the inherited one. Freeing
// an object that references still hold raises EInvalidPointer and frees nothing.
class TkrInterfacedObject : public TkrObject {
  RTL_CLASS(TkrInterfacedObject, TkrObject)
 public:
  TkrInterfacedObject() = default;
  TkrInterfacedObject(const TkrInterfacedObject&) = delete;
  TkrInterfacedObject& operator=(const TkrInterfacedObject&) = delete;

  // Both answer the new count.
  int32_t _AddRef() noexcept { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t _Release();
  int32_t RefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }

  void AfterConstruction() override;
  void BeforeDestruction() override;

 private:
  std::atomic<int32_t> refCount_{1};
};

// A counted reference, as an interface variable was: copying adds a reference, dropping
// releases one. T is a TkrInterfacedObject class or an interface (a pure abstract class);
// an interface whose object is not a TkrInterfacedObject is held without counting (the
// object's owner keeps it alive).
template <class T>
class TkrIntf {
 public:
  TkrIntf() noexcept = default;
  TkrIntf(std::nullptr_t) noexcept {}
  TkrIntf(T* p) noexcept : p_(p) { AddRef(p_); }
  TkrIntf(const TkrIntf& other) noexcept : p_(other.p_) { AddRef(p_); }
  TkrIntf(TkrIntf&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TkrIntf(const TkrIntf<U>& other) noexcept : p_(other.Get()) {
    AddRef(p_);
  }
  ~TkrIntf() { Release(p_); }

  TkrIntf& operator=(TkrIntf other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void Reset() noexcept { TkrIntf().Swap(*this); }
  void Swap(TkrIntf& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const TkrIntf& a, const TkrIntf& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const TkrIntf& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  static TkrInterfacedObject* Counted(T* p) noexcept {
    if constexpr (std::is_base_of_v<TkrInterfacedObject, T>)
      return p;
    else
      return dynamic_cast<TkrInterfacedObject*>(p);
  }
  static void AddRef(T* p) noexcept {
    if (TkrInterfacedObject* o = p ? Counted(p) : nullptr) o->_AddRef();
  }
  static void Release(T* p) {
    if (TkrInterfacedObject* o = p ? Counted(p) : nullptr) o->_Release();
  }

  T* p_ = nullptr;
};

// Creates a T (two-phase, rtl::Create) and answers the first counted reference to it.
template <class T, class... A>
TkrIntf<T> krMakeIntf(A&&... args) {
  return TkrIntf<T>(rtl::Create<T>(std::forward<A>(args)...));
}

}  // namespace kr
