// String lists with Delphi semantics (TStringList), events (method pointers) and small sets.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/System.h"

namespace rtl {

class TStream;

enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// A change notification (Delphi's TNotifyEvent): object and function.
struct TNotifyEvent {
  void* self = nullptr;
  void (*fn)(void* self, TObject* sender) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(TObject* sender) const {
    if (fn) fn(self, sender);
  }
};

// An event: an object and a function taking it first (a method pointer of Delphi).
template <class... A>
struct TEvent {
  void* self = nullptr;
  void (*fn)(void* self, A... args) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(A... args) const {
    if (fn) fn(self, args...);
  }
};

namespace detail {
template <auto Method>
struct TMethodThunk;
template <class C, class... A, void (C::*Method)(A...)>
struct TMethodThunk<Method> {
  static void Call(void* self, A... args) { (static_cast<C*>(self)->*Method)(args...); }
  static auto Make(C* obj) {
    if constexpr (sizeof...(A) == 1 && (std::is_same_v<A, TObject*> && ...))
      return TNotifyEvent{obj, &Call};
    else
      return TEvent<A...>{obj, &Call};
  }
};
}  // namespace detail

// The event that calls the method on obj: Bind<&TMyForm::FormShow>(this). A method taking
// only the sender gives a TNotifyEvent.
template <auto Method, class C>
auto Bind(C* obj) {
  return detail::TMethodThunk<Method>::Make(obj);
}

// A set of enumeration values (up to 32 of them), Delphi's "set of".
template <class E>
class TEnumSet {
 public:
  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> values) {
    for (E v : values) Include(v);
  }
  constexpr bool Contains(E v) const { return (bits_ >> static_cast<unsigned>(v)) & 1u; }
  constexpr TEnumSet& Include(E v) {
    bits_ |= 1u << static_cast<unsigned>(v);
    return *this;
  }
  constexpr TEnumSet& Exclude(E v) {
    bits_ &= ~(1u << static_cast<unsigned>(v));
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  friend constexpr bool operator==(TEnumSet a, TEnumSet b) { return a.bits_ == b.bits_; }

 private:
  uint32_t bits_ = 0;
};

// List errors: "List index out of bounds (%d)", "String list does not allow duplicates",
// "Operation not allowed on sorted list" (EStringListError).
class TStringList : public TObject {
  RTL_CLASS(TStringList, TObject)
 public:
  using CompareFn = int (*)(const TStringList& list, int i1, int i2);

  TStringList() = default;
  explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  ~TStringList() override;

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const;
  void SetStrings(int index, std::string s);
  const std::string& operator[](int index) const { return Strings(index); }
  TObject* Objects(int index) const;
  void SetObjects(int index, TObject* obj);
  // The list owns its objects when set: they are freed on delete, clear and destruction.
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool v) { ownsObjects_ = v; }

  // On a sorted list the string goes to its place; with dupIgnore an equal string already
  // present answers its index and nothing is stored (the object stays the caller's).
  int Add(std::string s);
  int AddObject(std::string s, TObject* obj);
  void Insert(int index, std::string s);
  void InsertObject(int index, std::string s, TObject* obj);
  void Delete(int index);
  void Clear();
  void Exchange(int i1, int i2);
  // Refused on a sorted list, and checked before anything moves. Keeps the object alive.
  void Move(int curIndex, int newIndex);
  int IndexOf(std::string_view s) const;
  int IndexOfName(std::string_view name) const;
  int IndexOfObject(const TObject* obj) const;
  // Binary search of a sorted list: True when found; index is where s is or would go.
  bool Find(std::string_view s, int& index) const;
  // Both do nothing on a list that is already Sorted.
  void Sort();
  void CustomSort(CompareFn compare);
  // Takes the strings, object references (not their ownership), Sorted, Duplicates,
  // CaseSensitive and the separator, delimiter and quote characters.
  void Assign(const TStringList& src);
  void AddStrings(const TStringList& src);
  bool Equals(const TStringList& other) const;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates d) { duplicates_ = d; }
  bool CaseSensitive() const { return caseSensitive_; }
  // A sorted list is sorted again under the new comparison.
  void SetCaseSensitive(bool v);
  char NameValueSeparator() const { return nameValueSeparator_; }
  void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }

  // Names and values: "name=value" lines.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  void SetValueFromIndex(int index, std::string_view value);
  std::string Values(std::string_view name) const;
  // Setting an empty value deletes the line. Setting a value on a sorted list is refused
  // ("Operation not allowed on sorted list") before the list changes.
  void SetValues(std::string_view name, std::string_view value);

  // Lines joined with CR LF (each line followed by CR LF); setting splits at CR, LF, CR LF.
  std::string Text() const;
  void SetText(std::string_view text);
  std::string CommaText() const;
  void SetCommaText(std::string_view text);
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);

  // The bytes of the file or stream (from its position) as they are, split as SetText does;
  // saving writes Text. Files: EFOpenError "Cannot open file "%s". %s", EFCreateError
  // "Cannot create file "%s". %s".
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName) const;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

  // OnChanging fires at the first BeginUpdate, OnChange at the final EndUpdate; changes in
  // between fire nothing. An EndUpdate without a BeginUpdate is ignored.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

  // Compares two strings as this list does, for sorting, Find, IndexOf, IndexOfName and
  // the duplicate check: with the locale's comparison (AnsiCompareStr when CaseSensitive,
  // else AnsiCompareText).
  virtual int CompareStrings(std::string_view a, std::string_view b) const;

 protected:
  virtual void Changed();
  virtual void Changing();

 private:
  struct Item {
    std::string s;
    TObject* obj = nullptr;
  };
  void CheckIndex(int index) const;
  void InsertItem(int index, std::string s, TObject* obj);
  void QuickSort(int l, int r, CompareFn compare);
  void FreeObject(TObject* obj);

  std::vector<Item> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  char nameValueSeparator_ = '=';
  char delimiter_ = ',';
  char quoteChar_ = '"';
  int updateCount_ = 0;
};

}  // namespace rtl
