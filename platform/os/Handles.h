// Kernel-object handles: the live-object table behind every HANDLE of the os layer.
//
// A HANDLE is a number that the table hands out; it is never an address and never reused
// within the process, so a closed or made-up handle is found missing by its lookup and
// fails with ERROR_INVALID_HANDLE instead of reaching another object. Files, searches,
// events, timers, mutexes and threads are kernel objects. An object lives while a handle
// names it or a call is using it: CloseHandle removes the handle at once, and the object
// is destroyed when the last call working on it returns.
#pragma once

#include <cstdint>
#include <memory>

namespace os {

using HANDLE = intptr_t;

// What a failing CreateFile or FindFirstFile answers.
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;
// The calling thread's pseudo-handle (GetCurrentThread): never in the table, never closed.
inline constexpr HANDLE kCurrentThreadPseudoHandle = -2;

class TKernelObject {
 public:
  virtual ~TKernelObject() = default;
};

// Enters an object into the table and answers its new handle.
HANDLE RegisterHandle(std::shared_ptr<TKernelObject> object);

// The object of a handle; null (ERROR_INVALID_HANDLE stored) when the handle is not in
// the table.
std::shared_ptr<TKernelObject> LookupHandle(HANDLE handle);

// The object of a handle when it is of class T; null with ERROR_INVALID_HANDLE otherwise.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle);

// Removes the handle from the table. False with ERROR_INVALID_HANDLE when it is not there
// (a pseudo-handle included).
bool CloseHandle(HANDLE handle);

// Number of handles in the table (for leak checks in tests).
size_t OpenHandleCount();

// ---- implementation ----

void SetInvalidHandleError();

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  std::shared_ptr<TKernelObject> object = LookupHandle(handle);
  if (!object) return nullptr;
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) SetInvalidHandleError();
  return typed;
}

}  // namespace os
