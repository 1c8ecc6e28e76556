// Lists of wide strings with attached objects, and the two policies applied to their
// values: a comparer (how two values order) and a transformer (how a value is normalised
// before it is stored or compared).
//
// Every string in a list is stored already transformed, and a sorted list is ordered and
// searched with its comparer. List errors are the platform's string-list errors
// (rtl::EStringListError): "List index out of bounds (%d)", "String list does not allow
// duplicates", "Operation not allowed on sorted list".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "engine/foundation/krllWideStringConv.h"
#include "platform/os/Locales.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Filer.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace kr {

// ---- Policies --------------------------------------------------------------------------

inline constexpr std::string_view IID_IkrWideStringComparer =
    "{99A47C9F-95DA-4D19-B708-112F1941FE09}";
inline constexpr std::string_view IID_IkrWideStringTransformer =
    "{55B1D182-5AC3-462A-877A-681D5F59048B}";

class IkrWideStringComparer {
 public:
  virtual ~IkrWideStringComparer() = default;
  // -1, 0 or 1.
  virtual TkrCompareResult Compare(const TkrWideString& a, const TkrWideString& b) const = 0;
};

class IkrWideStringTransformer {
 public:
  virtual ~IkrWideStringTransformer() = default;
  // source and target may be one variable.
  virtual void Transform(const TkrWideString& source, TkrWideString& target) const = 0;
};

// The policies are shared by reference count.
using TkrWideStringComparerRef = std::shared_ptr<const IkrWideStringComparer>;
using TkrWideStringTransformerRef = std::shared_ptr<const IkrWideStringTransformer>;
using TkrWideStringTransformers = std::vector<TkrWideStringTransformerRef>;

// ---- Comparers -------------------------------------------------------------------------

// The common units compared byte by byte as stored (little-endian: the low byte of a unit
// decides first); when equal, the shorter value is smaller.
class TkrWideStringByteComparer : public IkrWideStringComparer {
 public:
  TkrCompareResult Compare(const TkrWideString& a, const TkrWideString& b) const override;
};

// Base of the locale comparers.
class TkrBaseWideStringCompareStringComparer : public IkrWideStringComparer {
 public:
  TkrBaseWideStringCompareStringComparer(os::LCID locale, uint32_t flags)
      : Locale_(locale), Flags_(flags) {}
  os::LCID Locale() const { return Locale_; }
  uint32_t Flags() const { return Flags_; }

 protected:
  os::LCID Locale_;
  uint32_t Flags_;
};

// When either value is empty the lengths decide; otherwise the system's locale comparison
// with Locale and Flags. A failing comparison (an invalid locale or flags) raises the OS
// error with the action "TkrWideStringCompareStringWComparer.Compare/CompareStringW".
class TkrWideStringCompareStringWComparer : public TkrBaseWideStringCompareStringComparer {
 public:
  using TkrBaseWideStringCompareStringComparer::TkrBaseWideStringCompareStringComparer;
  TkrCompareResult Compare(const TkrWideString& a, const TkrWideString& b) const override;
};

// ---- Transformers ----------------------------------------------------------------------

// The value unchanged.
class TkrWideStringNullTransformer : public IkrWideStringTransformer {
 public:
  void Transform(const TkrWideString& source, TkrWideString& target) const override;
};

// The system's string folding with Flags (MAP_* values); an empty value stays empty.
// Failures raise the OS error with "TkrWideStringFoldStringTransformer.Transform/FoldStringW/1"
// (measuring) or ".../2".
class TkrWideStringFoldStringTransformer : public IkrWideStringTransformer {
 public:
  explicit TkrWideStringFoldStringTransformer(uint32_t flags) : Flags_(flags) {}
  uint32_t Flags() const { return Flags_; }
  void Transform(const TkrWideString& source, TkrWideString& target) const override;

 protected:
  uint32_t Flags_;
};

// Folding to precomposed characters (MAP_PRECOMPOSED, $20).
class TkrWideStringPreComposeTransformer : public TkrWideStringFoldStringTransformer {
 public:
  TkrWideStringPreComposeTransformer() : TkrWideStringFoldStringTransformer(0x20) {}
};

KR_DECLARE_EXCEPTION(EkrWideStringLocaleMappingTransformerException, EkrBaseException);

// gkrWideLCMapString with Locale and Flags; an empty value stays empty. The sort-key flag
// ($400) is refused at construction with EkrWideStringLocaleMappingTransformerException,
// code 12289.
class TkrWideStringLocaleMappingTransformer : public IkrWideStringTransformer {
 public:
  TkrWideStringLocaleMappingTransformer(os::LCID locale, uint32_t flags);
  os::LCID Locale() const { return Locale_; }
  uint32_t Flags() const { return Flags_; }
  void Transform(const TkrWideString& source, TkrWideString& target) const override;

 protected:
  os::LCID Locale_;
  uint32_t Flags_;
};

// Locale mapping to lower case ($100).
class TkrWideStringLowerCaseTransformer : public TkrWideStringLocaleMappingTransformer {
 public:
  explicit TkrWideStringLowerCaseTransformer(os::LCID locale)
      : TkrWideStringLocaleMappingTransformer(locale, 0x100) {}
};

// Locale mapping to upper case ($200).
class TkrWideStringUpperCaseTransformer : public TkrWideStringLocaleMappingTransformer {
 public:
  explicit TkrWideStringUpperCaseTransformer(os::LCID locale)
      : TkrWideStringLocaleMappingTransformer(locale, 0x200) {}
};

// Values longer than MaxLength units are cut to MaxLength units, or to MaxLength - 1 when
// the last kept unit is a high surrogate, so no surrogate pair is split. MaxLength must not
// be negative.
class TkrWideStringTruncateTransformer : public IkrWideStringTransformer {
 public:
  explicit TkrWideStringTruncateTransformer(int32_t maxLength);
  int32_t MaxLength() const { return MaxLength_; }
  void Transform(const TkrWideString& source, TkrWideString& target) const override;

 private:
  int32_t MaxLength_;
};

// Applies each transformer (copied at creation) in order to the result of the previous.
class TkrWideStringTransformerHub : public IkrWideStringTransformer {
 public:
  explicit TkrWideStringTransformerHub(TkrWideStringTransformers transformers)
      : Transformers_(std::move(transformers)) {}
  const TkrWideStringTransformers& Transformers() const { return Transformers_; }
  void Transform(const TkrWideString& source, TkrWideString& target) const override;

 private:
  TkrWideStringTransformers Transformers_;
};

// ---- Lists -----------------------------------------------------------------------------

// The line break GetText puts between strings: U+2028 (line separator).
inline constexpr char16_t krWideLineSeparator = u'\u2028';

// The abstract list. Code page arguments of -1 mean gkrDefaultCodePage (0 means it too, as
// in every conversion).
class TkrWideStrings : public TkrPersistent {
  RTL_CLASS(TkrWideStrings, TkrPersistent)
 public:
  // An absent comparer becomes a TkrWideStringByteComparer, an absent transformer a
  // TkrWideStringNullTransformer.
  explicit TkrWideStrings(TkrWideStringComparerRef comparer = nullptr,
                          TkrWideStringTransformerRef transformer = nullptr);
  TkrWideStrings(const TkrWideStrings&) = delete;
  TkrWideStrings& operator=(const TkrWideStrings&) = delete;

  const TkrWideStringComparerRef& Comparer() const { return Comparer_; }
  const TkrWideStringTransformerRef& Transformer() const { return Transformer_; }
  int32_t UpdateCount() const { return UpdateCount_; }

  // Nest; the first BeginUpdate calls SetUpdateState(true), the last EndUpdate
  // SetUpdateState(false). An EndUpdate without a BeginUpdate is ignored.
  void BeginUpdate();
  void EndUpdate();

  virtual int32_t GetCapacity() const;
  virtual void SetCapacity(int32_t n);
  virtual int32_t GetCount() const = 0;
  virtual void Get(int32_t index, TkrWideString& s) const = 0;
  // Replaces the string at index (transformed), keeping its object.
  virtual void Put(int32_t index, const TkrWideString& s);
  virtual rtl::TObject* GetObject(int32_t index) const;
  virtual void PutObject(int32_t index, rtl::TObject* obj);
  // The strings joined with U+2028.
  virtual void GetText(TkrWideString& s) const;
  // Clears, then adds each line of s: a line ends at U+0000, U+000A, U+000B, U+000C,
  // U+000D, U+2028 or U+2029, CR LF being one break; text after the last break is a line
  // only when it is not empty.
  virtual void SetText(const TkrWideString& s);
  virtual TkrCompareResult CompareStrings(const TkrWideString& a, const TkrWideString& b) const;
  virtual void Transform(const TkrWideString& source, TkrWideString& target) const;
  virtual void Clear() = 0;
  // Answers the index.
  virtual int32_t Add(const TkrWideString& s);
  virtual int32_t AddObject(const TkrWideString& s, rtl::TObject* obj);
  virtual void Insert(int32_t index, const TkrWideString& s) = 0;
  virtual void Delete(int32_t index) = 0;
  // Each line converted from codePage and added with its object, inside one update.
  virtual void AddAnsiStrings(const rtl::TStringList& strings, int32_t codePage);
  virtual void AddStrings(const TkrWideStrings& source);
  virtual void Exchange(int32_t a, int32_t b);
  // Takes string and object at cur, deletes them and inserts them at newIndex; both
  // indexes are checked before anything moves.
  virtual void Move(int32_t cur, int32_t newIndex);
  virtual void GetDelimitedText(std::u16string_view separator, TkrWideString& s) const;
  // The first index whose string equals Transform(s) by the comparer; -1 when none.
  virtual int32_t IndexOf(const TkrWideString& s) const;
  // The rest of the stream: a mark $FF $FE means UTF-16LE, $FE $FF UTF-16BE; without a
  // mark UTF-16LE when unicode, else 8-bit text in codePage. A trailing odd byte of UTF-16
  // text is ignored. The text goes through SetText.
  virtual void LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage);
  virtual void LoadFromStream(rtl::TStream& stream, bool unicode, int32_t codePage);
  // When unicode, the joined text (GetText) as UTF-16LE, after the mark $FF $FE when
  // writeMark; else the lines separated by CR LF, converted to codePage (no mark).
  virtual void SaveToFile(const std::string& fileName, bool unicode, int32_t codePage,
                          bool writeMark) const;
  virtual void SaveToStream(rtl::TStream& stream, bool unicode, int32_t codePage,
                            bool writeMark) const;

  // From a wide list: clear and AddStrings. Other sources are refused as by the persistent
  // base (EConvertError "Cannot assign a %s to a %s"). Assigning a list to itself changes
  // nothing.
  void Assign(const rtl::TPersistent* source) override;
  // From an 8-bit string list: clear and AddAnsiStrings with the default code page.
  void Assign(const rtl::TStringList& source);
  // Into an 8-bit string list: inside its update, cleared and each string added converted
  // with the default code page, with its object.
  void AssignTo(rtl::TStringList& dest) const;
  // Same count and every string equal by this list's comparer.
  bool Equals(const TkrWideStrings& other) const;

  // The stream property "WideStrings": the joined text (GetText) as one wide-string value.
  // Stored when the ancestor is a wide list that differs (Equals), when the ancestor is
  // anything else, or, without an ancestor, when the list is not empty.
  static constexpr std::string_view kWideStringsProperty = "WideStrings";
  bool WideStringsStored(const rtl::TPersistent* ancestor) const;
  // Written by the platform writer's rule for wide strings (code 18, 20, 6 or 12), also
  // when the writer is the engine's.
  void WriteWideStrings(rtl::TWriter& writer) const;
  // Read back through SetText: an 8-bit value (codes 6, 12) converted with the default code
  // page, a UTF-8 value (code 20) decoded, any other value read as a wide string.
  void ReadWideStrings(rtl::TReader& reader);
  // Conveniences over Get and GetText.
  TkrWideString Strings(int32_t index) const;
  TkrWideString Text() const;

 protected:
  // Into a wide list: cleared, these strings added. Other targets as the persistent base.
  void AssignTo(rtl::TPersistent* dest) const override;
  virtual void SetUpdateState(bool updating);
  [[noreturn]] static void ListError(std::string_view fmt, int32_t index);
  [[noreturn]] static void ListError(std::string_view msg);

 private:
  int32_t UpdateCount_ = 0;
  TkrWideStringComparerRef Comparer_;
  TkrWideStringTransformerRef Transformer_;
};

// The list of items (a transformed string and an object reference, not owned).
class TkrWideStringList : public TkrWideStrings {
  RTL_CLASS(TkrWideStringList, TkrWideStrings)
 public:
  using TkrWideStrings::TkrWideStrings;
  // Drops both callbacks, then clears.
  ~TkrWideStringList() override;

  int32_t Count() const { return Count_; }
  bool Sorted() const { return Sorted_; }
  // Setting True sorts first.
  void SetSorted(bool value);
  rtl::TDuplicates Duplicates() const { return Duplicates_; }
  void SetDuplicates(rtl::TDuplicates value) { Duplicates_ = value; }

  rtl::TNotifyEvent OnChange;
  rtl::TNotifyEvent OnChanging;

  int32_t GetCapacity() const override { return static_cast<int32_t>(List_.size()); }
  // The array length becomes n; Count is cut to n. A negative n raises
  // "List capacity out of bounds (%d)".
  void SetCapacity(int32_t n) override;
  int32_t GetCount() const override { return Count_; }
  void Get(int32_t index, TkrWideString& s) const override;
  void Put(int32_t index, const TkrWideString& s) override;
  rtl::TObject* GetObject(int32_t index) const override;
  void PutObject(int32_t index, rtl::TObject* obj) override;
  void Clear() override;
  // Sorted: with an equal string present, dupIgnore answers its index and stores nothing,
  // dupAccept inserts next to it, dupError raises.
  int32_t Add(const TkrWideString& s) override;
  // As Add; an ignored duplicate leaves the present item's object as it is.
  int32_t AddObject(const TkrWideString& s, rtl::TObject* obj) override;
  void Insert(int32_t index, const TkrWideString& s) override;
  void Delete(int32_t index) override;
  void Exchange(int32_t a, int32_t b) override;
  // Moves the stored item as it is; refused on a sorted list.
  void Move(int32_t cur, int32_t newIndex) override;
  int32_t IndexOf(const TkrWideString& s) const override;

  // Binary search of Transform(s): True and the index of the item found, or False and the
  // position where it would be inserted.
  bool Find(const TkrWideString& s, int32_t& index) const;
  // Nothing when already Sorted or with fewer than 2 items.
  void Sort();

 protected:
  void SetUpdateState(bool updating) override;
  // Fire OnChanging / OnChange when UpdateCount is 0.
  virtual void Changing();
  virtual void Changed();

 private:
  struct Item {
    TkrWideString S;
    rtl::TObject* Obj = nullptr;
  };
  void CheckIndex(int32_t index) const;
  // Stores an already transformed string.
  void InsertItem(int32_t index, TkrWideString s, rtl::TObject* obj);
  void Grow();
  bool FindTransformed(const TkrWideString& key, int32_t& index) const;
  void QuickSort(int32_t l, int32_t r);

  std::vector<Item> List_;  // its length is the capacity
  int32_t Count_ = 0;
  bool Sorted_ = false;
  rtl::TDuplicates Duplicates_ = rtl::TDuplicates::dupIgnore;
};

}  // namespace kr
