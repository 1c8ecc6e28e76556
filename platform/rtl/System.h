// Class identity, the object base and the root exception of the runtime layer.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace rtl {

// Identity of one class: its exact name and its parent. Families of pluggable classes
// derive their metaclass from this and add a typed factory and class functions.
struct TClassInfo {
  const char* name;
  const TClassInfo* parent;

  constexpr TClassInfo(const char* n, const TClassInfo* p) : name(n), parent(p) {}
  virtual ~TClassInfo() = default;

  std::string ClassName() const { return name; }
  const TClassInfo* ClassParent() const { return parent; }
  bool InheritsFrom(const TClassInfo* other) const {
    for (const TClassInfo* c = this; c; c = c->parent)
      if (c == other) return true;
    return false;
  }
};

// A "class of" value: a pointer to the class-info object.
using TClass = const TClassInfo*;

// Gives a class its identity. Meta is the metaclass type of the family; its constructor
// receives the name, the parent's class info and a null pointer of the class (to build
// its factory from). Use inside the class body.
#define RTL_CLASS_META(Cls, Parent, Meta)                                                 \
 public:                                                                                  \
  static const Meta* StaticClassInfo() {                                                  \
    static const Meta info_(#Cls, Parent::StaticClassInfo(), static_cast<Cls*>(nullptr)); \
    return &info_;                                                                        \
  }                                                                                       \
  const ::rtl::TClassInfo* ClassType() const override {                                   \
    return StaticClassInfo();                                                             \
  }                                                                                       \
                                                                                          \
 private:

#define RTL_CLASS(Cls, Parent)                                             \
 public:                                                                   \
  static const ::rtl::TClassInfo* StaticClassInfo() {                      \
    static const ::rtl::TClassInfo info_(#Cls, Parent::StaticClassInfo()); \
    return &info_;                                                         \
  }                                                                        \
  const ::rtl::TClassInfo* ClassType() const override {                    \
    return StaticClassInfo();                                              \
  }                                                                        \
                                                                           \
 private:

// Base of every class whose identity is data. Objects that rely on virtual calls during
// construction or destruction are made with Create<T>(...) and freed with Free().
class TObject {
 public:
  virtual ~TObject() = default;

  static const TClassInfo* StaticClassInfo() {
    static const TClassInfo info_("TObject", nullptr);
    return &info_;
  }
  virtual const TClassInfo* ClassType() const { return StaticClassInfo(); }

  std::string ClassName() const { return ClassType()->name; }
  const TClassInfo* ClassParent() const { return ClassType()->parent; }
  bool InheritsFrom(const TClassInfo* c) const { return ClassType()->InheritsFrom(c); }
  template <class T>
  bool Is() const {
    return InheritsFrom(T::StaticClassInfo());
  }

  // Run after the constructor of the most derived class, and before its destructor.
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}

  // Destroys an object made by Create: BeforeDestruction first, then the destructor.
  void Free() {
    BeforeDestruction();
    delete this;
  }
};

// Frees a TObject (null allowed); used as the deleter of owned objects.
struct TObjectDeleter {
  void operator()(TObject* o) const {
    if (o) o->Free();
  }
};
template <class T>
using Owned = std::unique_ptr<T, TObjectDeleter>;

// Two-phase construction: constructs, then runs AfterConstruction; a failure there
// destroys the half-built object through the same path as Free.
template <class T, class... A>
T* Create(A&&... args) {
  T* obj = new T(std::forward<A>(args)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    try {
      obj->Free();
    } catch (...) {
    }
    throw;
  }
  return obj;
}
template <class T, class... A>
Owned<T> MakeOwned(A&&... args) {
  return Owned<T>(Create<T>(std::forward<A>(args)...));
}

// Frees the object and clears the pointer (Delphi's FreeAndNil).
template <class T>
void FreeAndNil(T*& obj) {
  T* o = obj;
  obj = nullptr;
  if (o) o->Free();
}

// The root of every exception. Message is 8-bit text in the process code page.
class Exception : public TObject, public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string msg) : message_(std::move(msg)) {}

  static const TClassInfo* StaticClassInfo() {
    static const TClassInfo info_("Exception", TObject::StaticClassInfo());
    return &info_;
  }
  const TClassInfo* ClassType() const override { return StaticClassInfo(); }

  const std::string& Message() const { return message_; }
  void SetMessage(std::string msg) { message_ = std::move(msg); }
  const char* what() const noexcept override { return message_.c_str(); }

  // Rethrows this exception with its dynamic type (never throw *p: it slices).
  [[noreturn]] virtual void Raise() const { throw *this; }
  // A copy with the dynamic type, for holding an exception past its handler.
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }

 private:
  std::string message_;
};

// Declares an exception class with its exact name and parent.
#define RTL_EXCEPTION_BODY(Name, Parent)                     \
  RTL_CLASS(Name, Parent)                                    \
 public:                                                     \
  using Parent::Parent;                                      \
  [[noreturn]] void Raise() const override {                 \
    throw *this;                                             \
  }                                                          \
  std::unique_ptr<::rtl::Exception> Clone() const override { \
    return std::make_unique<Name>(*this);                    \
  }                                                          \
                                                             \
 private:

#define RTL_DECLARE_EXCEPTION(Name, Parent) \
  class Name : public Parent {              \
    RTL_EXCEPTION_BODY(Name, Parent)        \
  }

// The platform exception classes.
RTL_DECLARE_EXCEPTION(EAbort, Exception);
RTL_DECLARE_EXCEPTION(EAssertionFailed, Exception);
RTL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
RTL_DECLARE_EXCEPTION(EConvertError, Exception);
RTL_DECLARE_EXCEPTION(EStreamError, Exception);
RTL_DECLARE_EXCEPTION(EFilerError, EStreamError);
RTL_DECLARE_EXCEPTION(EReadError, EFilerError);
RTL_DECLARE_EXCEPTION(EWriteError, EFilerError);
RTL_DECLARE_EXCEPTION(EListError, Exception);
RTL_DECLARE_EXCEPTION(EStringListError, Exception);
RTL_DECLARE_EXCEPTION(EInvalidCast, Exception);
RTL_DECLARE_EXCEPTION(EInvalidOp, Exception);
RTL_DECLARE_EXCEPTION(EIntError, Exception);
RTL_DECLARE_EXCEPTION(ERangeError, EIntError);
RTL_DECLARE_EXCEPTION(EIntOverflow, EIntError);
RTL_DECLARE_EXCEPTION(EDivByZero, EIntError);
RTL_DECLARE_EXCEPTION(EMathError, Exception);
RTL_DECLARE_EXCEPTION(EOverflow, EMathError);
RTL_DECLARE_EXCEPTION(EZeroDivide, EMathError);
RTL_DECLARE_EXCEPTION(EVariantError, Exception);
RTL_DECLARE_EXCEPTION(EInvalidPointer, Exception);
RTL_DECLARE_EXCEPTION(ENotImplemented, Exception);
RTL_DECLARE_EXCEPTION(EFCreateError, EStreamError);
RTL_DECLARE_EXCEPTION(EFOpenError, EStreamError);

// A failed operating-system call; ErrorCode is the OS error in Windows numbering.
class EOSError : public Exception {
  RTL_CLASS(EOSError, Exception)
 public:
  using Exception::Exception;
  EOSError(std::string msg, uint32_t code) : Exception(std::move(msg)), errorCode_(code) {}
  uint32_t ErrorCode() const { return errorCode_; }
  void SetErrorCode(uint32_t c) { errorCode_ = c; }
  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<EOSError>(*this); }

 private:
  uint32_t errorCode_ = 0;
};

// A failed file input or output of the runtime's file routines; ErrorCode is the OS error
// in Windows numbering.
class EInOutError : public Exception {
  RTL_CLASS(EInOutError, Exception)
 public:
  using Exception::Exception;
  EInOutError(std::string msg, uint32_t code) : Exception(std::move(msg)), errorCode_(code) {}
  uint32_t ErrorCode() const { return errorCode_; }
  [[noreturn]] void Raise() const override { throw *this; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<EInOutError>(*this); }

 private:
  uint32_t errorCode_ = 0;
};

// Raises EAssertionFailed naming the unit when the condition fails. Used for programming
// errors in every build; a server boundary turns it into a result code.
[[noreturn]] void AssertFailed(std::string_view unit, std::string_view condition, int line);
#define RTL_ASSERT(unit, cond) ((cond) ? (void)0 : ::rtl::AssertFailed(unit, #cond, __LINE__))

// The exception currently being handled as an rtl::Exception; std::bad_alloc becomes
// EOutOfMemory and any other std::exception an Exception with its text. Call only
// inside a catch block.
std::unique_ptr<Exception> AcquireCurrentException();

}  // namespace rtl
