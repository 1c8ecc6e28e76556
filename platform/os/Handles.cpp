#include "platform/os/Handles.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/os/OsError.h"

namespace os {

namespace {

struct THandleTable {
  std::shared_mutex lock;
  std::unordered_map<HANDLE, std::shared_ptr<TKernelObject>> objects;
  // Handles step by 4 like the system's, from a value no small integer or fd reaches.
  HANDLE next = 0x1000;
};

THandleTable& Table() {
  // Never destroyed: threads may still close handles while the process exits.
  static THandleTable* table = new THandleTable;
  return *table;
}

}  // namespace

void SetInvalidHandleError() {
  SetLastError(ERROR_INVALID_HANDLE);
}

HANDLE RegisterHandle(std::shared_ptr<TKernelObject> object) {
  THandleTable& t = Table();
  std::unique_lock lock(t.lock);
  const HANDLE handle = t.next;
  t.next += 4;
  t.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<TKernelObject> LookupHandle(HANDLE handle) {
  THandleTable& t = Table();
  {
    std::shared_lock lock(t.lock);
    auto it = t.objects.find(handle);
    if (it != t.objects.end()) return it->second;
  }
  SetInvalidHandleError();
  return nullptr;
}

bool CloseHandle(HANDLE handle) {
  THandleTable& t = Table();
  std::shared_ptr<TKernelObject> object;  // released outside the lock
  {
    std::unique_lock lock(t.lock);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) {
      lock.unlock();
      SetInvalidHandleError();
      return false;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  return true;
}

size_t OpenHandleCount() {
  THandleTable& t = Table();
  std::shared_lock lock(t.lock);
  return t.objects.size();
}

}  // namespace os
