// The generic registry of named values: the base of every family of pluggable classes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace rtl {

// Raises EStringListError "String list does not allow duplicates".
[[noreturn]] void RaiseDuplicateName();

// Values of type T (typically a class-info pointer `const SomeMeta*`) by name, sorted by
// name without regard to ASCII letter case (CompareText). A name is refused when it is
// already present in any letter case; several names (aliases) may stand for one value.
// Every operation takes an internal lock, so a registry filled at start-up may be read
// from any thread.
template <class T>
class TNameRegistry {
 public:
  struct Entry {
    std::string name;  // as it was registered
    T value;
  };

  TNameRegistry() = default;
  TNameRegistry(const TNameRegistry&) = delete;
  TNameRegistry& operator=(const TNameRegistry&) = delete;

  void Add(std::string_view name, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    const size_t at = Search(name, found);
    if (found) RaiseDuplicateName();
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                    Entry{std::string(name), std::move(value)});
  }

  // Answers whether the name was present.
  bool Remove(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    const size_t at = Search(name, found);
    if (!found) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

  // Removes every name of the value, from the last entry to the first; answers how many.
  int RemoveValue(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    int removed = 0;
    for (size_t i = entries_.size(); i > 0; --i) {
      if (entries_[i - 1].value == value) {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        ++removed;
      }
    }
    return removed;
  }

  // The value of the name, or a value-initialised T (null for pointers) when absent.
  T Find(std::string_view name) const {
    T value{};
    TryFind(name, value);
    return value;
  }

  bool TryFind(std::string_view name, T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    const size_t at = Search(name, found);
    if (found) value = entries_[at].value;
    return found;
  }

  bool Contains(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    Search(name, found);
    return found;
  }

  // Every name registered for the value, in name order.
  std::vector<std::string> NamesOf(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Entry& e : entries_)
      if (e.value == value) names.push_back(e.name);
    return names;
  }

  int Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
  }

  [[nodiscard]] bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

  // A copy of the entries in name order, for iterating without holding the lock.
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  // Calls f(name, value) for each entry in name order, over a copy: f may use the registry.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : Entries()) f(e.name, e.value);
  }

 private:
  // Binary search by CompareText: the index of the name, or where it would go.
  size_t Search(std::string_view name, bool& found) const {
    size_t l = 0, h = entries_.size();
    while (l < h) {
      const size_t m = l + (h - l) / 2;
      const int c = CompareText(entries_[m].name, name);
      if (c < 0) {
        l = m + 1;
      } else if (c > 0) {
        h = m;
      } else {
        found = true;
        return m;
      }
    }
    found = false;
    return l;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace rtl
