/*
 * Builds, compares and reads the keys of token indices, in one layout that starts with a segment
 * and another that starts with the token. Both engines copy the descriptor's settings at
 * construction and check that the key has room for their layout, which the fixed offsets used
 * later depend on. A key is first cleared by KeyInit and then filled by BuildTokenKey, which
 * writes just the units the token has. Reading goes through StoredToken, which bounds the stored
 * length, and ordering goes through CompareTokens, so both engines rank tokens by the same rules.
 */
#include "engine/dictionary/krsdKeyEngineToken.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/os/Collation.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kTokenFieldName = "Token";
constexpr std::string_view kLocationFieldName = "Location";

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// A stored token: its units at text, length already bounded by the key's token area.
struct TStoredToken {
  // Points into the key itself, so the key must outlive this view of it.
  const uint8_t* text;
  int32_t length;
};

TStoredToken StoredToken(const uint8_t* lengthField, int32_t limit) {
  // The bound keeps reads inside the token area: with a limit of 32, a stored length of 500 is
  // read as 32. The constructors have checked that the key holds that many units.
  return {lengthField + 2, std::min<int32_t>(rtl::GetU16(lengthField), limit)};
}

// The stored units as UTF-16 text (the key bytes may lie at any address); short tokens are
// copied to the stack, so that comparing them allocates nothing.
class TTokenText {
 public:
  explicit TTokenText(const TStoredToken& t) {
    char16_t* units = inline_.data();
    // Up to 128 units fit the inline array; a longer token goes to the heap string.
    if (static_cast<size_t>(t.length) > inline_.size()) {
      heap_.resize(static_cast<size_t>(t.length));
      units = heap_.data();
    }
    for (int32_t i = 0; i < t.length; ++i) units[i] = rtl::GetU16(t.text + 2 * i);
    view_ = std::u16string_view(units, static_cast<size_t>(t.length));
  }
  // view_ points into this object's own buffers, so a copy would keep looking at the buffers of
  // its source.
  TTokenText(const TTokenText&) = delete;
  TTokenText& operator=(const TTokenText&) = delete;
  std::u16string_view View() const { return view_; }

 private:
  std::array<char16_t, 128> inline_;
  std::u16string heap_;
  std::u16string_view view_;
};

// Steps 3 and 4 of the token comparison: empty tokens first, then the locale's comparison,
// or the bytes and, when those are equal, the shorter token first.
TkrCompareResult CompareTokens(TStoredToken a, TStoredToken b, int32_t locale, uint32_t flags) {
  // Empty tokens are settled here, so the code below can count on at least one unit on each side.
  if (a.length == 0) return b.length > 0 ? -1 : 0;
  if (b.length == 0) return 1;
  if (locale != 0) {
    const TTokenText textA(a), textB(b);
    const int r =
        os::CompareStringW(static_cast<os::LCID>(locale), flags, textA.View(), textB.View());
    // CompareStringW answers 1, 2 or 3 for less, equal or greater, so subtracting CSTR_EQUAL (2)
    // gives -1, 0 or 1; 0 means it failed. An "equal" from the locale is final: tokens with
    // different bytes can be the same key if the locale and flags treat them alike.
    if (r != 0) return static_cast<TkrCompareResult>(r - os::CSTR_EQUAL);
    // A locale or flags the system refuses refuse every comparison alike: the bytes decide.
  }
  const int32_t common = std::min(a.length, b.length);
  // This is byte order, not code unit order. Units are stored low byte first, so U+0100 (00 01)
  // sorts before "A" (41 00). Indices sorted this way depend on it, so comparing whole units
  // instead would change their order.
  const int r = std::memcmp(a.text, b.text, static_cast<size_t>(common) * 2);
  if (r != 0) return r < 0 ? -1 : 1;
  return krCompareInteger(a.length, b.length);
}

// The exception class is a template argument so that each engine reports a wrong descriptor with
// its own exception type.
template <class Descriptor, class Exception>
const Descriptor* DescriptorOf(const TkrBaseKeyDescriptor* keyDescriptor, const char* what) {
  const auto* d = dynamic_cast<const Descriptor*>(keyDescriptor);
  if (!d)
    throw Exception(
        krErrInvalidDescriptor,
        rtl::Format("%s is not a %s",
                    {keyDescriptor ? keyDescriptor->ClassName() : std::string("nil"), what}));
  return d;
}

const TkrBitArrayTokenKeyDescriptor* BitArrayOf(const TkrBaseKeyDescriptor* keyDescriptor) {
  return DescriptorOf<TkrBitArrayTokenKeyDescriptor, EkrBitArrayTokenKeyEngineException>(
      keyDescriptor, "TkrBitArrayTokenKeyDescriptor");
}

const TkrMainIndexTokenKeyDescriptor* MainIndexOf(const TkrBaseKeyDescriptor* keyDescriptor) {
  return DescriptorOf<TkrMainIndexTokenKeyDescriptor, EkrMainIndexTokenKeyEngineException>(
      keyDescriptor, "TkrMainIndexTokenKeyDescriptor");
}

template <class Exception>
void CheckKeyRoom(uint16_t keyByteCount, int32_t needed) {
  // A descendant descriptor answering a shorter key would leave no room for the layout.
  if (keyByteCount < needed)
    throw Exception(krErrInvalidDescriptor,
                    rtl::Format("Invalid key length: %d", {int32_t{keyByteCount}}));
}

rtl::Variant TokenVariant(const TStoredToken& t) {
  // The temporary TTokenText lives until the end of this expression, so its view is still valid
  // while the variant is constructed.
  return t.length > 0 ? rtl::Variant(TTokenText(t).View()) : rtl::Null();
}

}  // namespace

int32_t krTokenCutLength(std::u16string_view token, int32_t limit) {
  // A negative limit counts as zero.
  int32_t n =
      static_cast<int32_t>(std::min<size_t>(token.size(), static_cast<size_t>(std::max(limit, 0))));
  // With a limit of 4 and a token whose fourth unit is a high surrogate, 3 units are kept. The
  // test looks at the last kept unit alone, so a token that fits but ends in an unpaired high
  // surrogate loses that unit too.
  if (n > 0 && IsHighSurrogate(token[static_cast<size_t>(n - 1)])) --n;
  return n;
}

// ---- TkrBitArrayTokenKeyEngine ----------------------------------------------------------

TkrBitArrayTokenKeyEngine::TkrBitArrayTokenKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : TkrBaseKeyEngine(BitArrayOf(keyDescriptor)) {
  const TkrBitArrayTokenKeyDescriptor* d = BitArrayOf(keyDescriptor);
  byField_ = d->IndexPerField();
  tokenSizeLimit_ = d->TokenSizeLimit();
  reverse_ = d->Reverse();
  locale_ = d->Locale();
  compareFlags_ = d->CompareFlags();
  // With a limit of 32 and a field number the layout needs 2 * 32 + 4 + 2 = 70 bytes.
  CheckKeyRoom<EkrBitArrayTokenKeyEngineException>(KeyByteCount(),
                                                   2 * tokenSizeLimit_ + 4 + (byField_ ? 2 : 0));
}

void TkrBitArrayTokenKeyEngine::ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor) {
  BitArrayOf(keyDescriptor);
}

TkrExceptionClass TkrBitArrayTokenKeyEngine::ExceptionClass() const {
  return EkrBitArrayTokenKeyEngineException::StaticClassInfo();
}

void TkrBitArrayTokenKeyEngine::KeyInit(void* key) const {
  // Clearing the whole key matters because BuildTokenKey does not write the units after a short
  // token; without it they would keep whatever the buffer held before.
  std::memset(key, 0, KeyByteCount());
}

int32_t TkrBitArrayTokenKeyEngine::BuildKey(const void*, void*, int64_t, bool) const {
  // Reports an error code and leaves key untouched; BuildTokenKey is the way to fill a key here.
  return krErrCapabilityNotSupported;
}

void TkrBitArrayTokenKeyEngine::BuildTokenKey(uint16_t segment, std::u16string_view token,
                                              int16_t fieldNumber, void* key) const {
  auto* k = static_cast<uint8_t*>(key);
  // The cut comes before any reversal, so it is the end of the original token that is dropped, and
  // no pair is split when the units are turned round.
  const int32_t n = krTokenCutLength(token, tokenSizeLimit_);
  rtl::PutU16(k, segment);
  rtl::PutU16(k + 2, static_cast<uint16_t>(n));
  uint8_t* text = k + 4;
  if (!reverse_) {
    for (int32_t i = 0; i < n; ++i) rtl::PutU16(text + 2 * i, token[static_cast<size_t>(i)]);
  } else {
    // Unit i goes to n-1-i; a surrogate pair keeps its own order.
    int32_t i = 0;
    // For the units A, H, L, B, where H and L form a surrogate pair, n is 4: A goes to position 3,
    // H to 1, L to 2 and B to 0, giving B, H, L, A.
    while (i < n) {
      const char16_t c = token[static_cast<size_t>(i)];
      // The bound on i + 1 keeps the look-ahead within the kept units. A surrogate without its
      // partner is moved like an ordinary unit.
      if (i + 1 < n && IsHighSurrogate(c) && IsLowSurrogate(token[static_cast<size_t>(i + 1)])) {
        rtl::PutU16(text + 2 * (n - 2 - i), c);
        rtl::PutU16(text + 2 * (n - 1 - i), token[static_cast<size_t>(i + 1)]);
        i += 2;
      } else {
        rtl::PutU16(text + 2 * (n - 1 - i), c);
        ++i;
      }
    }
  }
  // The field number follows the full token area, not the token's last unit, so its offset is the
  // same for every token: 68 with a limit of 32.
  if (byField_) rtl::PutU16(text + 2 * tokenSizeLimit_, static_cast<uint16_t>(fieldNumber));
}

TkrCompareResult TkrBitArrayTokenKeyEngine::CompareKeys(const void* keyA, const void* keyB, int32_t,
                                                        int32_t) const {
  return CompareKeysFull(keyA, keyB);
}

TkrCompareResult TkrBitArrayTokenKeyEngine::CompareKeysFull(const void* keyA,
                                                            const void* keyB) const {
  const auto* a = static_cast<const uint8_t*>(keyA);
  const auto* b = static_cast<const uint8_t*>(keyB);
  // The segment decides first, so the keys of one segment stand together whatever their tokens
  // are.
  TkrCompareResult r = krCompareWord(rtl::GetU16(a), rtl::GetU16(b));
  if (r != 0) return r;
  r = CompareTokens(StoredToken(a + 2, tokenSizeLimit_), StoredToken(b + 2, tokenSizeLimit_),
                    locale_, compareFlags_);
  if (r != 0 || !byField_) return r;
  const size_t field = 4 + 2 * static_cast<size_t>(tokenSizeLimit_);
  // The stored word is read as signed, so 0xFFFF is -1 and sorts before 0.
  return krCompareSmallInt(static_cast<int16_t>(rtl::GetU16(a + field)),
                           static_cast<int16_t>(rtl::GetU16(b + field)));
}

void TkrBitArrayTokenKeyEngine::KeyToVariant(const void* key, int32_t fieldIndex,
                                             rtl::Variant& value) const {
  const int32_t count = byField_ ? 3 : 2;
  // The index is checked first; after that the key is read directly, so it must not be null here.
  if (fieldIndex < -1 || fieldIndex >= count) RaiseError(krErrInvalidDescriptorNumber);
  const auto* k = static_cast<const uint8_t*>(key);
  rtl::Variant elements[3];
  elements[0] = rtl::Variant(int32_t{rtl::GetU16(k)});
  // The token comes out as stored, so with Reverse its text is in reversed order.
  elements[1] = TokenVariant(StoredToken(k + 2, tokenSizeLimit_));
  if (byField_)
    elements[2] =
        rtl::Variant(int32_t{static_cast<int16_t>(rtl::GetU16(k + 4 + 2 * tokenSizeLimit_))});
  if (fieldIndex >= 0) {
    value = elements[fieldIndex];
    return;
  }
  // The array runs from 0 to count - 1, so it has two elements without a field number and three
  // with one.
  value = rtl::VarArrayCreate({0, count - 1}, rtl::varVariant);
  for (int32_t i = 0; i < count; ++i) rtl::VarArrayPut(value, elements[i], i);
}

// ---- TkrMainIndexTokenKeyEngine ---------------------------------------------------------

TkrMainIndexTokenKeyEngine::TkrMainIndexTokenKeyEngine(const TkrBaseKeyDescriptor* keyDescriptor)
    : TkrBaseKeyEngine(MainIndexOf(keyDescriptor)),
      tokenSizeLimit_(MainIndexOf(keyDescriptor)->TokenSizeLimit()),
      withLocation_(MainIndexOf(keyDescriptor)->WithLocation()),
      locale_(MainIndexOf(keyDescriptor)->Locale()),
      compareFlags_(MainIndexOf(keyDescriptor)->CompareFlags()),
      token_(*this, krtWideString, tokenSizeLimit_),
      location_(*this, krtAutoInc, 4) {
  // token_ has already been built from tokenSizeLimit_, which works because the class declares the
  // limit first; keep that order. This check also comes before the locale descriptor is created,
  // since the destructor does not run when a constructor throws and the descriptor would then not
  // be freed.
  CheckKeyRoom<EkrMainIndexTokenKeyEngineException>(
      KeyByteCount(), 2 * tokenSizeLimit_ + 2 + (withLocation_ ? 4 : 0));
  // With locale 0 the pointer stays null. The field descriptions fetch it through the engine on
  // each call, so they see the value set here although they were built earlier.
  if (locale_ != 0) {
    localeDescriptor_ = rtl::Create<TkrLocaleDescriptor>(nullptr);
    localeDescriptor_->LoadSettings(locale_, compareFlags_, 0);
  }
}

TkrMainIndexTokenKeyEngine::~TkrMainIndexTokenKeyEngine() {
  rtl::FreeAndNil(localeDescriptor_);
}

void TkrMainIndexTokenKeyEngine::ValidateDescriptor(const TkrBaseKeyDescriptor* keyDescriptor) {
  MainIndexOf(keyDescriptor);
}

TkrExceptionClass TkrMainIndexTokenKeyEngine::ExceptionClass() const {
  return EkrMainIndexTokenKeyEngineException::StaticClassInfo();
}

int32_t TkrMainIndexTokenKeyEngine::FieldIndexByName(std::string_view name) const {
  if (rtl::SameText(name, kTokenFieldName)) return 0;
  if (withLocation_ && rtl::SameText(name, kLocationFieldName)) return 1;
  return -1;
}

IkrFieldDescription* TkrMainIndexTokenKeyEngine::GetFieldDescription(int32_t fieldIndex) const {
  auto* self = const_cast<TkrMainIndexTokenKeyEngine*>(this);
  // The descriptions are members of the engine, so callers must not free them or use them after
  // the engine is gone.
  if (fieldIndex == 0) return &self->token_;
  if (fieldIndex == 1 && withLocation_) return &self->location_;
  return nullptr;
}

bool TkrMainIndexTokenKeyEngine::GetFieldInfo(int32_t index, std::string_view name, const void* key,
                                              uint16_t& fieldType, uint16_t& units, bool& isNull,
                                              const void*& data) const {
  const int32_t position = name.empty() ? index : FieldIndexByName(name);
  const auto* k = static_cast<const uint8_t*>(key);
  if (position == 0) {
    fieldType = static_cast<uint16_t>(krtWideString);
    // Without a key, units tells the capacity of the field; with one, it is replaced by the length
    // of the stored token.
    units = static_cast<uint16_t>(tokenSizeLimit_);
    isNull = k == nullptr;
    data = nullptr;
    if (k) {
      const TStoredToken t = StoredToken(k, tokenSizeLimit_);
      units = static_cast<uint16_t>(t.length);
      isNull = t.length == 0;
      data = isNull ? nullptr : t.text;
    }
    return true;
  }
  // Without a location the last four bytes are token units, not a location.
  if (position == 1 && withLocation_) {
    fieldType = static_cast<uint16_t>(krtAutoInc);
    units = 4;
    isNull = k == nullptr;
    // The location is counted back from the end of the key. If the key is 72 bytes long and the
    // limit is 32, the token area ends at 66 and the location starts at 68.
    data = k ? k + KeyByteCount() - 4 : nullptr;
    return true;
  }
  return false;
}

void TkrMainIndexTokenKeyEngine::KeyInit(void* key) const {
  std::memset(key, 0, KeyByteCount());
}

int32_t TkrMainIndexTokenKeyEngine::BuildKey(const void*, void*, int64_t, bool) const {
  // Answers that the record has no key, where the bit-array engine reports an error; key is left
  // untouched.
  return krKeyNotInIndex;
}

void TkrMainIndexTokenKeyEngine::BuildTokenKey(std::u16string_view token, uint32_t location,
                                               void* key) const {
  auto* k = static_cast<uint8_t*>(key);
  if (withLocation_) rtl::PutU32(k + KeyByteCount() - 4, location);
  const int32_t n = krTokenCutLength(token, tokenSizeLimit_);
  // The length is written after cutting, so it matches the units that follow; the remaining units
  // keep what KeyInit left there.
  rtl::PutU16(k, static_cast<uint16_t>(n));
  for (int32_t i = 0; i < n; ++i) rtl::PutU16(k + 2 + 2 * i, token[static_cast<size_t>(i)]);
}

TkrCompareResult TkrMainIndexTokenKeyEngine::CompareKeys(const void* keyA, const void* keyB,
                                                         int32_t, int32_t partialLength) const {
  TStoredToken a = StoredToken(static_cast<const uint8_t*>(keyA), tokenSizeLimit_);
  TStoredToken b = StoredToken(static_cast<const uint8_t*>(keyB), tokenSizeLimit_);
  // The length counts code units, not bytes. With 3, "car" and "care" compare as equal, which lets
  // a search match on the start of a token. Zero or less compares the whole tokens.
  if (partialLength > 0) {
    a.length = std::min(a.length, partialLength);
    b.length = std::min(b.length, partialLength);
  }
  return CompareTokens(a, b, locale_, compareFlags_);
}

TkrCompareResult TkrMainIndexTokenKeyEngine::CompareKeysFull(const void* keyA,
                                                             const void* keyB) const {
  // Even the full comparison leaves the location out, so it does not tell apart several places of
  // one token.
  return CompareTokens(StoredToken(static_cast<const uint8_t*>(keyA), tokenSizeLimit_),
                       StoredToken(static_cast<const uint8_t*>(keyB), tokenSizeLimit_), locale_,
                       compareFlags_);
}

void TkrMainIndexTokenKeyEngine::KeyToVariant(const void* key, int32_t fieldIndex,
                                              rtl::Variant& value) const {
  value = rtl::Null();
  // FieldCount() is 1 without a location, so index 1 then raises. The check precedes the null
  // test, so a bad index raises for a null key as well.
  if (fieldIndex < -1 || fieldIndex > FieldCount() - 1) RaiseError(krErrInvalidDescriptorNumber);
  if (!key) return;
  const auto* k = static_cast<const uint8_t*>(key);
  if (fieldIndex <= 0) {
    const TStoredToken t = StoredToken(k, tokenSizeLimit_);
    if (t.length > 0) value = TokenVariant(t);
  } else if (withLocation_) {
    // The location was stored unsigned but is returned as a signed 32-bit integer, so values from
    // 0x80000000 up come out negative.
    value = rtl::Variant(static_cast<int32_t>(rtl::GetU32(k + KeyByteCount() - 4)));
  }
}

// ---- Start-up ---------------------------------------------------------------------------

void krsdKeyEngineToken_Initialize() {
  TkrBitArrayTokenKeyEngine::StaticClassInfo()->RegisterEngine();
  TkrMainIndexTokenKeyEngine::StaticClassInfo()->RegisterEngine();
}

void krsdKeyEngineToken_Finalize() {
  // Removal runs in the reverse order of registration.
  TkrMainIndexTokenKeyEngine::StaticClassInfo()->UnregisterEngine();
  TkrBitArrayTokenKeyEngine::StaticClassInfo()->UnregisterEngine();
}

}  // namespace kr
