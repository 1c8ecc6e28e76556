/*
 * Implements a list of strings that each carry an object pointer, with optional sorting, name and
 * value lines, and conversion to and from text, delimited text, streams and files. Adding goes
 * through AddObject, which on a sorted list asks Find for the place, and InsertItem; the parsers
 * feed their items through Add, so sorting and the duplicate rule apply to them too. Changes are
 * bracketed by Changing and Changed, which stay silent while updateCount_ is above zero, so a
 * compound operation reports once. Find depends on the items being in CompareStrings order, which
 * is why positional edits are refused while sorted_ is set.
 */
#include "platform/rtl/Classes.h"

#include <utility>

#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace rtl {

namespace {

[[noreturn]] void RaiseIndexError(int index) {
  throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}
[[noreturn]] void RaiseSortedListError() {
  throw EStringListError("Operation not allowed on sorted list");
}
[[noreturn]] void RaiseDuplicateError() {
  throw EStringListError("String list does not allow duplicates");
}

// The cast matters where char is signed: without it bytes from 0x80 up would be negative and count
// as blank, splitting items at accented letters.
inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// BeginUpdate now, EndUpdate on every path out.
class UpdateScope {
 public:
  explicit UpdateScope(TStringList& list) : list_(list) { list_.BeginUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;
  ~UpdateScope() { list_.EndUpdate(); }

 private:
  TStringList& list_;
};

// CompareStrings in the form CustomSort takes, so that Sort follows the list's case setting.
int CompareByList(const TStringList& list, int i1, int i2) {
  return list.CompareStrings(list.Strings(i1), list.Strings(i2));
}

std::string GetDelimited(const TStringList& list, char delimiter, char quote) {
  const int n = list.Count();
  // One empty string would otherwise give the same text as an empty list; a pair of quotes tells
  // them apart.
  if (n == 1 && list.Strings(0).empty()) return std::string(2, quote);
  std::string r;
  for (int i = 0; i < n; ++i) {
    const std::string& s = list.Strings(i);
    bool needsQuotes = false;
    for (char c : s) {
      // These are the characters at which SetDelimited would end or misread an unquoted item. With
      // comma and double quote, the items a b and c become "a b",c.
      if (IsBlank(c) || c == quote || c == delimiter) {
        needsQuotes = true;
        break;
      }
    }
    if (i > 0) r += delimiter;
    if (needsQuotes)
      r += AnsiQuotedStr(s, quote);
    else
      r += s;
  }
  return r;
}

// Blanks separate items just as the delimiter does, while two delimiters in a row enclose an empty
// item: a b,,c gives a, b, an empty string and c.
void SetDelimited(TStringList& list, std::string_view text, char delimiter, char quote) {
  UpdateScope update(list);
  list.Clear();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && IsBlank(text[i])) ++i;
  while (i < n) {
    std::string item;
    if (text[i] == quote) {
      item = AnsiExtractQuotedStr(text, i, quote);
    } else {
      const size_t start = i;
      while (i < n && !IsBlank(text[i]) && text[i] != delimiter) ++i;
      item.assign(text.substr(start, i - start));
    }
    list.Add(std::move(item));
    while (i < n && IsBlank(text[i])) ++i;
    if (i < n && text[i] == delimiter) {
      // A delimiter that ends the text stands before one more, empty, item.
      if (i + 1 == n) list.Add(std::string());
      // Steps over the delimiter and the blanks after it, so blanks around a delimiter make no
      // items of their own.
      do {
        ++i;
      } while (i < n && IsBlank(text[i]));
    }
  }
}

}  // namespace

TStringList::~TStringList() {
  // The handlers go first, so nothing that happens while the objects are freed can call out from a
  // list under destruction.
  OnChange = {};
  OnChanging = {};
  if (ownsObjects_) {
    // The items leave the list before their objects are freed, so an object's destructor that
    // looks at the list finds it empty.
    std::vector<Item> items = std::move(items_);
    items_.clear();
    for (Item& it : items) FreeObject(it.obj);
  }
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
}

void TStringList::FreeObject(TObject* obj) {
  if (obj) obj->Free();
}

void TStringList::Changed() {
  if (updateCount_ == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (updateCount_ == 0 && OnChanging) OnChanging(this);
}

void TStringList::BeginUpdate() {
  // Changing is silent once the count is above zero, so it has to run before the increment.
  if (updateCount_ == 0) Changing();
  ++updateCount_;
}

void TStringList::EndUpdate() {
  if (updateCount_ == 0) return;  // unbalanced: nothing to end
  // The count drops first so that the outermost EndUpdate, and no inner one, reaches OnChange.
  --updateCount_;
  if (updateCount_ == 0) Changed();
}

// The reference points into the list and lasts only until the items change.
const std::string& TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].s;
}

void TStringList::SetStrings(int index, std::string s) {
  // New text could break the order that Find relies on.
  if (sorted_) RaiseSortedListError();
  CheckIndex(index);
  Changing();
  items_[static_cast<size_t>(index)].s = std::move(s);
  Changed();
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].obj;
}

void TStringList::SetObjects(int index, TObject* obj) {
  CheckIndex(index);
  Changing();
  // The object that was here before is not freed, even when the list owns its objects.
  items_[static_cast<size_t>(index)].obj = obj;
  Changed();
}

int TStringList::Add(std::string s) {
  return AddObject(std::move(s), nullptr);
}

// Duplicates are looked for only in a sorted list. There Find gives the place even when the string
// is new: adding c to b, d inserts at 1.
int TStringList::AddObject(std::string s, TObject* obj) {
  int index;
  if (!sorted_) {
    index = Count();
  } else if (Find(s, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        // The existing item keeps its own object; obj is not stored and stays with the caller.
        return index;
      case TDuplicates::dupError:
        RaiseDuplicateError();
      case TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(index, std::move(s), obj);
  return index;
}

void TStringList::Insert(int index, std::string s) {
  InsertObject(index, std::move(s), nullptr);
}

void TStringList::InsertObject(int index, std::string s, TObject* obj) {
  if (sorted_) RaiseSortedListError();
  if (index < 0 || index > Count()) RaiseIndexError(index);
  InsertItem(index, std::move(s), obj);
}

// Does not look at sorted_, so on a sorted list the index must come from Find, as it does in
// AddObject.
void TStringList::InsertItem(int index, std::string s, TObject* obj) {
  Changing();
  // The OnChanging handler may have changed the list: the place must still exist.
  if (index < 0 || index > Count()) RaiseIndexError(index);
  items_.insert(items_.begin() + index, Item{std::move(s), obj});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  TObject* obj = ownsObjects_ ? items_[static_cast<size_t>(index)].obj : nullptr;
  items_.erase(items_.begin() + index);
  // Freed only after the item is gone, so code run by the object's destructor cannot reach it
  // through the list.
  FreeObject(obj);
  Changed();
}

void TStringList::Clear() {
  // An empty list raises no events.
  if (items_.empty()) return;
  Changing();
  std::vector<Item> items = std::move(items_);
  items_ = std::vector<Item>();
  if (ownsObjects_)
    for (Item& it : items) FreeObject(it.obj);
  Changed();
}

void TStringList::Exchange(int i1, int i2) {
  CheckIndex(i1);
  CheckIndex(i2);
  Changing();
  std::swap(items_[static_cast<size_t>(i1)], items_[static_cast<size_t>(i2)]);
  Changed();
}

void TStringList::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  // Every check comes before the item leaves its place, so a refused move loses nothing.
  CheckIndex(curIndex);
  if (sorted_) RaiseSortedListError();
  if (newIndex < 0 || newIndex >= Count()) RaiseIndexError(newIndex);
  UpdateScope update(*this);
  Item item = std::move(items_[static_cast<size_t>(curIndex)]);
  items_.erase(items_.begin() + curIndex);
  // newIndex is the place in the finished list: moving 0 to 2 in a, b, c, d leaves b, c, d after
  // the erase and gives b, c, a, d. The object moves along and is not freed.
  items_.insert(items_.begin() + newIndex, std::move(item));
}

int TStringList::IndexOf(std::string_view s) const {
  if (sorted_) {
    int index;
    // Where equal strings are present and duplicates_ is not dupAccept, this may be any one of
    // them; the scan below finds the first.
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(items_[static_cast<size_t>(i)].s, s) == 0) return i;
  return -1;
}

// Scans even a sorted list, because the order is that of whole lines and not of names. The name
// ends at the first separator, and lines without one never match.
int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = items_[static_cast<size_t>(i)].s;
    const size_t p = s.find(nameValueSeparator_);
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0)
      return i;
  }
  return -1;
}

int TStringList::IndexOfObject(const TObject* obj) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)].obj == obj) return i;
  return -1;
}

// With dupAccept the answer is the first of equal strings; otherwise any equal one.
bool TStringList::Find(std::string_view s, int& index) const {
  // Binary search, meaningful only while the items are in CompareStrings order.
  bool found = false;
  int l = 0;
  int h = Count() - 1;
  while (l <= h) {
    const int i = l + (h - l) / 2;
    const int c = CompareStrings(items_[static_cast<size_t>(i)].s, s);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        // Setting l to i ends the loop, as h is already i - 1. With dupAccept the search goes on
        // to the left: in a, b, b, c it meets b at 1, then a at 0, and ends with l = 1, the first
        // b.
        if (duplicates_ != TDuplicates::dupAccept) l = i;
      }
    }
  }
  // For a missing string this is the number of smaller items, hence the place that keeps the
  // order; it equals Count() when all are smaller.
  index = l;
  return found;
}

void TStringList::Sort() {
  CustomSort(CompareByList);
}

void TStringList::CustomSort(CompareFn compare) {
  // A sorted list is already in its own order, and any other order would mislead Find.
  if (sorted_ || Count() < 2) return;
  Changing();
  QuickSort(0, Count() - 1, compare);
  Changed();
}

// Partition exchange around the middle item, followed by the index of the pivot as it
// moves. The scans stop at the range ends, so an inconsistent comparison cannot run off
// the list; the smaller part is sorted first to bound the depth.
void TStringList::QuickSort(int l, int r, CompareFn compare) {
  while (l < r) {
    int i = l;
    int j = r;
    int p = l + (r - l) / 2;
    do {
      while (i < r && compare(*this, i, p) < 0) ++i;
      while (j > l && compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
        // compare takes indices, so the pivot has to be followed when it is swapped: with i = 0, j
        // = 2 and p = 2 the pivot now lies at 0.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j, compare);
      l = i;
    } else {
      if (i < r) QuickSort(i, r, compare);
      r = j;
    }
  }
}

void TStringList::SetSorted(bool v) {
  if (sorted_ == v) return;
  // Must come before the flag is set, since CustomSort does nothing on a sorted list. Switching
  // sorting off leaves the items as they lie.
  if (v) Sort();
  sorted_ = v;
}

void TStringList::SetCaseSensitive(bool v) {
  if (caseSensitive_ == v) return;
  caseSensitive_ = v;
  if (sorted_) {
    // The order depends on the comparison: sort again.
    sorted_ = false;
    SetSorted(true);
  }
}

// Sorting, Find, IndexOf and IndexOfName all compare through here, so the case setting governs
// them alike.
int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  return caseSensitive_ ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

void TStringList::Assign(const TStringList& src) {
  // Clear would otherwise empty the source before it is copied.
  if (&src == this) return;
  UpdateScope update(*this);
  Clear();
  nameValueSeparator_ = src.nameValueSeparator_;
  delimiter_ = src.delimiter_;
  quoteChar_ = src.quoteChar_;
  caseSensitive_ = src.caseSensitive_;
  duplicates_ = src.duplicates_;
  sorted_ = src.sorted_;
  // The items are copied in their order, which stays valid because the case setting came along.
  // Object pointers are shared and ownsObjects_ is not copied, so at most one of the two lists may
  // own the objects.
  items_ = src.items_;
}

void TStringList::AddStrings(const TStringList& src) {
  UpdateScope update(*this);
  if (&src == this) {
    // AddObject may reallocate or shift items_, so a list added to itself is walked through a
    // copy.
    const std::vector<Item> copy = items_;
    for (const Item& it : copy) AddObject(it.s, it.obj);
    return;
  }
  for (const Item& it : src.items_) AddObject(it.s, it.obj);
}

// Compares the exact strings, whatever the case setting, and ignores the objects.
bool TStringList::Equals(const TStringList& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)].s != other.items_[static_cast<size_t>(i)].s) return false;
  return true;
}

std::string TStringList::Names(int index) const {
  const std::string& s = Strings(index);
  const size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  // Takes the -1 of a failed search as "no value"; an index past the end still raises in Strings.
  if (index < 0) return {};
  const std::string& s = Strings(index);
  const size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStringList::SetValueFromIndex(int index, std::string_view value) {
  if (value.empty()) {
    // An empty value removes the line, which is allowed on a sorted list because the rest stays in
    // order.
    if (index >= 0) Delete(index);
    return;
  }
  // Replacing a line is refused on a sorted list; refuse before anything changes.
  if (sorted_) RaiseSortedListError();
  // A negative index appends a line with an empty name: with = as separator, the value x gives =x.
  if (index < 0) index = Add(std::string());
  std::string line = Names(index);
  line += nameValueSeparator_;
  line += value;
  SetStrings(index, std::move(line));
}

std::string TStringList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  return i >= 0 ? ValueFromIndex(i) : std::string();
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (sorted_) RaiseSortedListError();
  if (i < 0) i = Add(std::string());
  // The line takes the caller's spelling of the name: without case sensitivity, setting name to 2
  // turns Name=1 into name=2.
  std::string line(name);
  line += nameValueSeparator_;
  line += value;
  SetStrings(i, std::move(line));
}

std::string TStringList::Text() const {
  size_t len = 0;
  // The 2 is the line break, which follows the last line as well.
  for (const Item& it : items_) len += it.s.size() + 2;
  std::string r;
  r.reserve(len);
  for (const Item& it : items_) {
    r += it.s;
    r += "\r\n";
  }
  return r;
}

void TStringList::SetText(std::string_view text) {
  UpdateScope update(*this);
  Clear();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
    Add(std::string(text.substr(start, i - start)));
    // In this order CR LF counts as one break, while a lone CR or LF also ends a line. A break at
    // the very end adds no empty item, so the result of Text reads back as the same lines,
    // provided no item contains a break itself.
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
  }
}

std::string TStringList::CommaText() const {
  return GetDelimited(*this, ',', '"');
}

void TStringList::SetCommaText(std::string_view text) {
  SetDelimited(*this, text, ',', '"');
}

std::string TStringList::DelimitedText() const {
  return GetDelimited(*this, delimiter_, quoteChar_);
}

void TStringList::SetDelimitedText(std::string_view text) {
  SetDelimited(*this, text, delimiter_, quoteChar_);
}

void TStringList::LoadFromStream(TStream& stream) {
  UpdateScope update(*this);
  // Reads from the current position, not from the start of the stream.
  int64_t size = stream.Size() - stream.Position();
  if (size < 0) size = 0;
  std::string text(static_cast<size_t>(size), '\0');
  const int64_t n = size > 0 ? stream.Read(text.data(), size) : 0;
  // A short read leaves only the bytes that arrived. The old items are still in place up to
  // SetText, so a read that raises does not lose them.
  text.resize(static_cast<size_t>(n > 0 ? n : 0));
  SetText(text);
}

void TStringList::SaveToStream(TStream& stream) const {
  const std::string text = Text();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStringList::LoadFromFile(const std::string& fileName) {
  TMemoryStream stream;
  // The file is read whole before the list is touched, so a failed load leaves the items alone.
  stream.LoadFromFile(fileName);
  LoadFromStream(stream);
}

void TStringList::SaveToFile(const std::string& fileName) const {
  TMemoryStream stream;
  SaveToStream(stream);
  stream.SaveToFile(fileName);
}

}  // namespace rtl
