#include "engine/foundation/krllWideStrings.h"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/os/Collation.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krllWideStrings";

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLineBreak(char16_t c) {
  switch (c) {
    case 0x0000:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// -1 (and 0) stand for the engine's default code page.
uint32_t ListCodePage(int32_t codePage) {
  return codePage == -1 ? gkrDefaultCodePage() : static_cast<uint32_t>(codePage);
}

// BeginUpdate now, EndUpdate when the scope ends (also on failure).
class TUpdateScope {
 public:
  explicit TUpdateScope(TkrWideStrings& list) : list_(list) { list_.BeginUpdate(); }
  ~TUpdateScope() { list_.EndUpdate(); }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;

 private:
  TkrWideStrings& list_;
};

class TAnsiUpdateScope {
 public:
  explicit TAnsiUpdateScope(rtl::TStringList& list) : list_(list) { list_.BeginUpdate(); }
  ~TAnsiUpdateScope() { list_.EndUpdate(); }
  TAnsiUpdateScope(const TAnsiUpdateScope&) = delete;
  TAnsiUpdateScope& operator=(const TAnsiUpdateScope&) = delete;

 private:
  rtl::TStringList& list_;
};

}  // namespace

// ---- Comparers -------------------------------------------------------------------------

TkrCompareResult TkrWideStringByteComparer::Compare(const TkrWideString& a,
                                                    const TkrWideString& b) const {
  const size_t common = std::min(a.size(), b.size());
  const TkrCompareResult r = krCompareBytes(a.data(), b.data(), common * sizeof(char16_t));
  if (r != 0) return r;
  return krCompareValues(a.size(), b.size());
}

TkrCompareResult TkrWideStringCompareStringWComparer::Compare(const TkrWideString& a,
                                                              const TkrWideString& b) const {
  if (a.empty() || b.empty()) return krCompareValues(a.size(), b.size());
  const int r = os::CompareStringW(Locale_, Flags_, krWideView(a), krWideView(b));
  // A failed comparison answers 0; taken as an order it would read "less than" and break
  // every sort and search built on it.
  if (r == 0) krRaiseOSError("TkrWideStringCompareStringWComparer.Compare/CompareStringW");
  return static_cast<TkrCompareResult>(r - 2);
}

// ---- Transformers ----------------------------------------------------------------------

void TkrWideStringNullTransformer::Transform(const TkrWideString& source,
                                             TkrWideString& target) const {
  target = source;
}

void TkrWideStringFoldStringTransformer::Transform(const TkrWideString& source,
                                                   TkrWideString& target) const {
  if (source.empty()) {
    target.clear();
    return;
  }
  const int needed = os::FoldStringW(Flags_, krWideView(source), {});
  if (needed <= 0) krRaiseOSError("TkrWideStringFoldStringTransformer.Transform/FoldStringW/1");
  TkrWideString folded(static_cast<size_t>(needed) + 5);
  const int done = os::FoldStringW(Flags_, krWideView(source),
                                   std::span<char16_t>(folded.data(), folded.size()));
  if (done <= 0) krRaiseOSError("TkrWideStringFoldStringTransformer.Transform/FoldStringW/2");
  folded.resize(static_cast<size_t>(done));
  target = std::move(folded);
}

TkrWideStringLocaleMappingTransformer::TkrWideStringLocaleMappingTransformer(os::LCID locale,
                                                                             uint32_t flags)
    : Locale_(locale), Flags_(flags) {
  if (flags & os::LCMAP_SORTKEY)
    throw EkrWideStringLocaleMappingTransformerException(
        krErrCapabilityNotSupported,
        "LCMAP_SORTKEY is not supported by TkrWideStringLocaleMappingTransformer");
}

void TkrWideStringLocaleMappingTransformer::Transform(const TkrWideString& source,
                                                      TkrWideString& target) const {
  gkrWideLCMapString(source, Locale_, Flags_, target);
}

TkrWideStringTruncateTransformer::TkrWideStringTruncateTransformer(int32_t maxLength)
    : MaxLength_(maxLength) {
  RTL_ASSERT(kUnit, maxLength >= 0);
}

void TkrWideStringTruncateTransformer::Transform(const TkrWideString& source,
                                                 TkrWideString& target) const {
  size_t keep = static_cast<size_t>(MaxLength_);
  if (source.size() <= keep) {
    target = source;
    return;
  }
  if (keep > 0 && IsHighSurrogate(source[keep - 1])) --keep;
  TkrWideString cut(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(keep));
  target = std::move(cut);
}

void TkrWideStringTransformerHub::Transform(const TkrWideString& source,
                                            TkrWideString& target) const {
  TkrWideString value = source;
  for (const TkrWideStringTransformerRef& t : Transformers_)
    if (t) t->Transform(value, value);
  target = std::move(value);
}

// ---- TkrWideStrings --------------------------------------------------------------------

TkrWideStrings::TkrWideStrings(TkrWideStringComparerRef comparer,
                               TkrWideStringTransformerRef transformer)
    : Comparer_(comparer ? std::move(comparer) : std::make_shared<TkrWideStringByteComparer>()),
      Transformer_(transformer ? std::move(transformer)
                               : std::make_shared<TkrWideStringNullTransformer>()) {}

void TkrWideStrings::BeginUpdate() {
  if (UpdateCount_ == 0) SetUpdateState(true);
  ++UpdateCount_;
}

void TkrWideStrings::EndUpdate() {
  if (UpdateCount_ <= 0) return;
  --UpdateCount_;
  if (UpdateCount_ == 0) SetUpdateState(false);
}

void TkrWideStrings::SetUpdateState(bool) {}

int32_t TkrWideStrings::GetCapacity() const {
  return GetCount();
}

void TkrWideStrings::SetCapacity(int32_t) {}

void TkrWideStrings::Put(int32_t index, const TkrWideString& s) {
  TUpdateScope update(*this);
  rtl::TObject* obj = GetObject(index);
  Delete(index);
  Insert(index, s);
  PutObject(index, obj);
}

rtl::TObject* TkrWideStrings::GetObject(int32_t) const {
  return nullptr;
}

void TkrWideStrings::PutObject(int32_t, rtl::TObject*) {}

void TkrWideStrings::GetText(TkrWideString& s) const {
  GetDelimitedText(std::u16string_view(&krWideLineSeparator, 1), s);
}

void TkrWideStrings::SetText(const TkrWideString& s) {
  const TkrWideString text = s;  // s may be one of this list's own strings
  TUpdateScope update(*this);
  Clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (!IsLineBreak(c)) continue;
    Add(TkrWideString(text.begin() + static_cast<std::ptrdiff_t>(start),
                      text.begin() + static_cast<std::ptrdiff_t>(i)));
    if (c == 0x000D && i + 1 < text.size() && text[i + 1] == 0x000A) ++i;
    start = i + 1;
  }
  if (start < text.size())
    Add(TkrWideString(text.begin() + static_cast<std::ptrdiff_t>(start), text.end()));
}

TkrCompareResult TkrWideStrings::CompareStrings(const TkrWideString& a,
                                                const TkrWideString& b) const {
  return Comparer_->Compare(a, b);
}

void TkrWideStrings::Transform(const TkrWideString& source, TkrWideString& target) const {
  Transformer_->Transform(source, target);
}

int32_t TkrWideStrings::Add(const TkrWideString& s) {
  const int32_t index = GetCount();
  Insert(index, s);
  return index;
}

int32_t TkrWideStrings::AddObject(const TkrWideString& s, rtl::TObject* obj) {
  const int32_t index = Add(s);
  PutObject(index, obj);
  return index;
}

void TkrWideStrings::AddAnsiStrings(const rtl::TStringList& strings, int32_t codePage) {
  const uint32_t page = ListCodePage(codePage);
  TUpdateScope update(*this);
  TkrWideString w;
  for (int i = 0; i < strings.Count(); ++i) {
    krStringToWideString(strings[i], page, w);
    AddObject(w, strings.Objects(i));
  }
}

void TkrWideStrings::AddStrings(const TkrWideStrings& source) {
  TUpdateScope update(*this);
  // Adding a list to itself adds each of its present strings once.
  const int32_t count = source.GetCount();
  TkrWideString s;
  for (int32_t i = 0; i < count; ++i) {
    source.Get(i, s);
    AddObject(s, source.GetObject(i));
  }
}

void TkrWideStrings::Exchange(int32_t a, int32_t b) {
  TUpdateScope update(*this);
  TkrWideString sa, sb;
  Get(a, sa);
  Get(b, sb);
  rtl::TObject* oa = GetObject(a);
  rtl::TObject* ob = GetObject(b);
  Put(a, sb);
  PutObject(a, ob);
  Put(b, sa);
  PutObject(b, oa);
}

void TkrWideStrings::Move(int32_t cur, int32_t newIndex) {
  if (cur == newIndex) return;
  const int32_t count = GetCount();
  // Both indexes are checked first: a refused insert after the delete would lose the item.
  if (cur < 0 || cur >= count) ListError("List index out of bounds (%d)", cur);
  if (newIndex < 0 || newIndex >= count) ListError("List index out of bounds (%d)", newIndex);
  TUpdateScope update(*this);
  TkrWideString s;
  Get(cur, s);
  rtl::TObject* obj = GetObject(cur);
  Delete(cur);
  Insert(newIndex, s);
  PutObject(newIndex, obj);
}

void TkrWideStrings::GetDelimitedText(std::u16string_view separator, TkrWideString& s) const {
  TkrWideString result;
  TkrWideString item;
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) result.insert(result.end(), separator.begin(), separator.end());
    Get(i, item);
    result.insert(result.end(), item.begin(), item.end());
  }
  s = std::move(result);
}

int32_t TkrWideStrings::IndexOf(const TkrWideString& s) const {
  TkrWideString key;
  Transform(s, key);
  TkrWideString item;
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    Get(i, item);
    if (CompareStrings(item, key) == 0) return i;
  }
  return -1;
}

void TkrWideStrings::LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage) {
  rtl::TMemoryStream stream;
  stream.LoadFromFile(fileName);
  LoadFromStream(stream, unicode, codePage);
}

void TkrWideStrings::LoadFromStream(rtl::TStream& stream, bool unicode, int32_t codePage) {
  TUpdateScope update(*this);
  TkrDynByteArray bytes;
  uint8_t chunk[65536];
  for (;;) {
    const int64_t n = stream.Read(chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // UTF-16 from offset `from`; a trailing odd byte is no unit and is ignored.
  auto units = [&bytes](size_t from, bool bigEndian) {
    TkrWideString w((bytes.size() - from) / 2);
    for (size_t i = 0; i < w.size(); ++i) {
      const uint8_t b0 = bytes[from + 2 * i];
      const uint8_t b1 = bytes[from + 2 * i + 1];
      w[i] =
          bigEndian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    }
    return w;
  };
  TkrWideString text;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    text = units(2, false);
  else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    text = units(2, true);
  else if (unicode)
    text = units(0, false);
  else
    krBytesToWideString(bytes.data(), bytes.size(), ListCodePage(codePage), text);
  SetText(text);
}

void TkrWideStrings::SaveToFile(const std::string& fileName, bool unicode, int32_t codePage,
                                bool writeMark) const {
  rtl::TMemoryStream stream;
  SaveToStream(stream, unicode, codePage, writeMark);
  stream.SaveToFile(fileName);
}

void TkrWideStrings::SaveToStream(rtl::TStream& stream, bool unicode, int32_t codePage,
                                  bool writeMark) const {
  TkrWideString text;
  TkrDynByteArray bytes;
  if (unicode) {
    GetText(text);
    if (writeMark) bytes = {0xFF, 0xFE};
    for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
  } else {
    // No 8-bit code page holds U+2028: it would be saved as a replacement character and
    // the lines would run together when loaded back. Lines end with CR LF instead.
    GetDelimitedText(u"\r\n", text);
    krWideStringToString(text, ListCodePage(codePage), bytes);
  }
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TkrWideStrings::Assign(const rtl::TPersistent* source) {
  if (source == this) return;  // clearing first would lose the strings being copied
  if (const auto* wide = dynamic_cast<const TkrWideStrings*>(source)) {
    TUpdateScope update(*this);
    Clear();
    AddStrings(*wide);
    return;
  }
  TkrPersistent::Assign(source);
}

void TkrWideStrings::Assign(const rtl::TStringList& source) {
  TUpdateScope update(*this);
  Clear();
  AddAnsiStrings(source, -1);
}

void TkrWideStrings::AssignTo(rtl::TStringList& dest) const {
  TAnsiUpdateScope update(dest);
  dest.Clear();
  const uint32_t page = gkrDefaultCodePage();
  TkrWideString s;
  std::string a;
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    Get(i, s);
    krWideStringToString(s, page, a);
    dest.AddObject(a, GetObject(i));
  }
}

void TkrWideStrings::AssignTo(rtl::TPersistent* dest) const {
  if (auto* wide = dynamic_cast<TkrWideStrings*>(dest)) {
    if (wide == this) return;
    TUpdateScope update(*wide);
    wide->Clear();
    wide->AddStrings(*this);
    return;
  }
  TkrPersistent::AssignTo(dest);
}

bool TkrWideStrings::Equals(const TkrWideStrings& other) const {
  const int32_t count = GetCount();
  if (count != other.GetCount()) return false;
  TkrWideString a, b;
  for (int32_t i = 0; i < count; ++i) {
    Get(i, a);
    other.Get(i, b);
    if (CompareStrings(a, b) != 0) return false;
  }
  return true;
}

bool TkrWideStrings::WideStringsStored(const rtl::TPersistent* ancestor) const {
  if (const auto* wide = dynamic_cast<const TkrWideStrings*>(ancestor)) return !Equals(*wide);
  if (ancestor) return true;
  return GetCount() > 0;
}

void TkrWideStrings::WriteWideStrings(rtl::TWriter& writer) const {
  TkrWideString text;
  GetText(text);
  writer.rtl::TWriter::WriteWideString(krWideView(text));
}

void TkrWideStrings::ReadWideStrings(rtl::TReader& reader) {
  TkrWideString text;
  switch (reader.NextValue()) {
    case rtl::vaString:
    case rtl::vaLString:
      krStringToWideString(reader.ReadString(), gkrDefaultCodePage(), text);
      break;
    default: {  // code 20 is decoded from UTF-8; anything but 18 is refused
      const std::u16string w = reader.ReadWideString();
      krWideStringToDynArray(w, text);
      break;
    }
  }
  SetText(text);
}

TkrWideString TkrWideStrings::Strings(int32_t index) const {
  TkrWideString s;
  Get(index, s);
  return s;
}

TkrWideString TkrWideStrings::Text() const {
  TkrWideString s;
  GetText(s);
  return s;
}

void TkrWideStrings::ListError(std::string_view fmt, int32_t index) {
  throw rtl::EStringListError(rtl::Format(fmt, {index}));
}

void TkrWideStrings::ListError(std::string_view msg) {
  throw rtl::EStringListError(std::string(msg));
}

// ---- TkrWideStringList -----------------------------------------------------------------

TkrWideStringList::~TkrWideStringList() {
  OnChange = {};
  OnChanging = {};
  Clear();
}

void TkrWideStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TkrWideStringList::Changing() {
  if (UpdateCount() == 0) OnChanging(this);
}

void TkrWideStringList::Changed() {
  if (UpdateCount() == 0) OnChange(this);
}

void TkrWideStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count_) ListError("List index out of bounds (%d)", index);
}

void TkrWideStringList::SetSorted(bool value) {
  if (Sorted_ == value) return;
  if (value) Sort();
  Sorted_ = value;
}

void TkrWideStringList::SetCapacity(int32_t n) {
  if (n < 0) ListError("List capacity out of bounds (%d)", n);
  List_.resize(static_cast<size_t>(n));
  if (Count_ > n) Count_ = n;
}

void TkrWideStringList::Grow() {
  const int32_t capacity = GetCapacity();
  const int32_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
  List_.resize(static_cast<size_t>(capacity) + static_cast<size_t>(delta));
}

void TkrWideStringList::Get(int32_t index, TkrWideString& s) const {
  CheckIndex(index);
  s = List_[static_cast<size_t>(index)].S;
}

void TkrWideStringList::Put(int32_t index, const TkrWideString& s) {
  if (Sorted_) ListError("Operation not allowed on sorted list");
  CheckIndex(index);
  TkrWideString t;
  Transform(s, t);
  Changing();
  List_[static_cast<size_t>(index)].S = std::move(t);
  Changed();
}

rtl::TObject* TkrWideStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return List_[static_cast<size_t>(index)].Obj;
}

void TkrWideStringList::PutObject(int32_t index, rtl::TObject* obj) {
  CheckIndex(index);
  Changing();
  List_[static_cast<size_t>(index)].Obj = obj;
  Changed();
}

void TkrWideStringList::Clear() {
  if (Count_ == 0) return;
  Changing();
  List_.clear();
  List_.shrink_to_fit();
  Count_ = 0;
  Changed();
}

int32_t TkrWideStringList::Add(const TkrWideString& s) {
  return AddObject(s, nullptr);
}

int32_t TkrWideStringList::AddObject(const TkrWideString& s, rtl::TObject* obj) {
  TkrWideString key;
  Transform(s, key);
  int32_t index = Count_;
  if (Sorted_ && FindTransformed(key, index)) {
    switch (Duplicates_) {
      case rtl::TDuplicates::dupIgnore:
        return index;
      case rtl::TDuplicates::dupError:
        ListError("String list does not allow duplicates");
      case rtl::TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(index, std::move(key), obj);
  return index;
}

void TkrWideStringList::Insert(int32_t index, const TkrWideString& s) {
  if (Sorted_) ListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count_) ListError("List index out of bounds (%d)", index);
  TkrWideString t;
  Transform(s, t);
  InsertItem(index, std::move(t), nullptr);
}

void TkrWideStringList::InsertItem(int32_t index, TkrWideString s, rtl::TObject* obj) {
  Changing();
  if (Count_ == GetCapacity()) Grow();
  const auto at = List_.begin() + index;
  std::move_backward(at, List_.begin() + Count_, List_.begin() + Count_ + 1);
  at->S = std::move(s);
  at->Obj = obj;
  ++Count_;
  Changed();
}

void TkrWideStringList::Delete(int32_t index) {
  CheckIndex(index);
  Changing();
  std::move(List_.begin() + index + 1, List_.begin() + Count_, List_.begin() + index);
  --Count_;
  List_[static_cast<size_t>(Count_)] = Item{};
  Changed();
}

void TkrWideStringList::Exchange(int32_t a, int32_t b) {
  CheckIndex(a);
  CheckIndex(b);
  Changing();
  std::swap(List_[static_cast<size_t>(a)], List_[static_cast<size_t>(b)]);
  Changed();
}

void TkrWideStringList::Move(int32_t cur, int32_t newIndex) {
  if (Sorted_) ListError("Operation not allowed on sorted list");
  CheckIndex(cur);
  CheckIndex(newIndex);
  if (cur == newIndex) return;
  TUpdateScope update(*this);
  const auto first = List_.begin();
  if (cur < newIndex)
    std::rotate(first + cur, first + cur + 1, first + newIndex + 1);
  else
    std::rotate(first + newIndex, first + cur, first + cur + 1);
}

int32_t TkrWideStringList::IndexOf(const TkrWideString& s) const {
  if (!Sorted_) return TkrWideStrings::IndexOf(s);
  int32_t index = -1;
  return Find(s, index) ? index : -1;
}

bool TkrWideStringList::Find(const TkrWideString& s, int32_t& index) const {
  TkrWideString key;
  Transform(s, key);
  return FindTransformed(key, index);
}

bool TkrWideStringList::FindTransformed(const TkrWideString& key, int32_t& index) const {
  int32_t l = 0;
  int32_t h = Count_ - 1;
  while (l <= h) {
    const int32_t i = l + (h - l) / 2;
    const TkrCompareResult c = CompareStrings(List_[static_cast<size_t>(i)].S, key);
    if (c < 0) {
      l = i + 1;
    } else if (c > 0) {
      h = i - 1;
    } else {
      index = i;
      return true;
    }
  }
  index = l;
  return false;
}

void TkrWideStringList::Sort() {
  if (Sorted_ || Count_ < 2) return;
  Changing();
  QuickSort(0, Count_ - 1);
  Changed();
}

void TkrWideStringList::QuickSort(int32_t l, int32_t r) {
  auto cmp = [this](int32_t a, int32_t b) {
    return CompareStrings(List_[static_cast<size_t>(a)].S, List_[static_cast<size_t>(b)].S);
  };
  int32_t i;
  do {
    i = l;
    int32_t j = r;
    int32_t p = l + (r - l) / 2;
    do {
      // The bounds only matter for a comparer that is not a consistent order.
      while (i < r && cmp(i, p) < 0) ++i;
      while (j > l && cmp(j, p) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(List_[static_cast<size_t>(i)], List_[static_cast<size_t>(j)]);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    if (l < j) QuickSort(l, j);
    l = i;
  } while (i < r);
}

}  // namespace kr
