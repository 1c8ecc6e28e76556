// The field mappers: the field definitions engine fields get, every field type's values
// from the record image into the framework's field and back (as a table copy assigns them),
// the fixed-width and translated text, BCD precision, and the types of query parameters.
#include "engine/client/krdbConversion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/foundation/krllBCD.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FmtBcd.h"
#include "platform/rtl/Guid.h"
#include "tests/engine/client/ClientTestSupport.h"

namespace {

using namespace kr;
using cltest::TRecordDataSet;
using Bytes = std::vector<uint8_t>;

// A dictionary with one field, and the one-record dataset over it.
class OneField {
 public:
  // AddField hands back a descriptor that lives in the dictionary, and the dataset is laid out
  // over the same descriptors, so a test that changes the field through `field` must do so before
  // calling Open.
  OneField(TkrFieldType type, int32_t units, int32_t decimals, bool required = false)
      : dictionary(rtl::MakeOwned<TkrDataDictionary>()) {
    field = dictionary->FieldsDescriptor()->AddField("F", "", type, units, decimals, required);
    dataSet = rtl::MakeOwned<TRecordDataSet>(nullptr);
    dataSet->SetName("Rows");
    dataSet->SetFields(dictionary->FieldsDescriptor());
  }
  uint8_t* Data() { return static_cast<uint8_t*>(dataSet->FieldData(0)); }
  // Copies the field's whole fdLength, not just the meaningful part of the value. For text this
  // includes the bytes behind the length or terminator, which is how the tests see what a write
  // left untouched.
  Bytes Stored() { return Bytes(Data(), Data() + field->fdLength()); }
  // Writes engine bytes straight into the record, past the converters, so that reading can be
  // tested without relying on writing. The null flag is cleared afterwards because putting raw
  // bytes does not by itself mark the field as having a value.
  void Store(const std::function<void(uint8_t*)>& put) {
    put(Data());
    dictionary->FieldsDescriptor()->SetFieldNull(0, dataSet->Record(), false);
  }
  // Returns the framework's field for the single engine field. Take the pointer anew after each
  // reopening, as the tests below do, rather than keeping one across a Close.
  vcl::TField* Open() {
    dataSet->Open();
    return dataSet->Fields()->Fields(0);
  }

  // Declared before the dataset on purpose: members are destroyed in reverse order, so the dataset
  // goes first, while the descriptors it was built over still exist. `field` is a plain pointer
  // into the dictionary and is not released here.
  rtl::Owned<TkrDataDictionary> dictionary;
  TkrFieldDescriptor* field;
  rtl::Owned<TRecordDataSet> dataSet;
};

// T decides how many bytes are written, so callers name it explicitly: Put<uint8_t>(1) writes one
// byte, whereas a deduced Put(1) would write an int over whatever follows a one-byte field.
template <class T>
std::function<void(uint8_t*)> Put(T value) {
  return [value](uint8_t* p) { rtl::PutValue<T>(p, value); };
}
// There is no length check; the caller passes no more bytes than the field holds, such as 4 for a
// byte array of 4 units or 16 for a GUID.
std::function<void(uint8_t*)> PutBytes(Bytes bytes) {
  return [bytes](uint8_t* p) { std::copy(bytes.begin(), bytes.end(), p); };
}
// Writes a length byte followed by the characters. A negative lengthByte means the true length;
// any other value is stored as given, so PutShort("ABCDEFGHIJ", 200) copies ten characters but
// claims 200.
std::function<void(uint8_t*)> PutShort(const std::string& text, int lengthByte = -1) {
  return [text, lengthByte](uint8_t* p) {
    p[0] = static_cast<uint8_t>(lengthByte < 0 ? text.size() : lengthByte);
    std::copy(text.begin(), text.end(), p + 1);
  };
}
// The terminator goes behind the text, so a field of 10 units needs 11 bytes to take ten
// characters.
std::function<void(uint8_t*)> PutText(const std::string& text) {
  return [text](uint8_t* p) {
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
  };
}
// Counts in 16-bit code units and ends with a two-byte zero: five units take 12 bytes, and a
// character outside the basic plane takes two units.
std::function<void(uint8_t*)> PutWide(const std::u16string& text) {
  return [text](uint8_t* p) {
    for (size_t i = 0; i < text.size(); ++i) rtl::PutU16(p + 2 * i, text[i]);
    rtl::PutU16(p + 2 * text.size(), 0);
  };
}
std::function<void(uint8_t*)> PutExtended(long double v) {
  return [v](uint8_t* p) { rtl::PutExtended(p, v); };
}

Bytes Le64(uint64_t v) {
  Bytes b(8);
  rtl::PutU64(b.data(), v);
  return b;
}

Bytes Le32(uint32_t v) {
  Bytes b(4);
  rtl::PutU32(b.data(), v);
  return b;
}

// ---- Field definitions -----------------------------------------------------------------

TEST(VclFieldMapperTest, FieldDefinitionsOfEngineFields) {
  using vcl::TFieldAttributes;
  // Units and decimals are the input; data type, size and attributes are what must come out. For
  // text types the decimals mark a fixed width: a short string of 20 with decimals 0 has no
  // attributes, with decimals 20 it gets faFixed. The GUID size of 38 is its text form: 32 hex
  // digits, 4 hyphens and 2 braces.
  const struct {
    TkrFieldType type;
    int32_t units, decimals;
    vcl::TFieldType dataType;
    int32_t size;
    TFieldAttributes attributes;
  } cases[] = {
      {krtBoolean, 0, 0, vcl::ftBoolean, 0, {}},
      {krtChar, 1, 0, vcl::ftString, 1, {}},
      {krtWideChar, 1, 0, vcl::ftWideString, 1, {}},
      {krtByte, 0, 0, vcl::ftWord, 0, {}},
      {krtWord16, 0, 0, vcl::ftWord, 0, {}},
      {krtWord32, 0, 0, vcl::ftInteger, 0, {}},
      {krtInt8, 0, 0, vcl::ftSmallint, 0, {}},
      {krtInt16, 0, 0, vcl::ftSmallint, 0, {}},
      {krtInt32, 0, 0, vcl::ftInteger, 0, {}},
      {krtInt64, 0, 0, vcl::ftLargeint, 0, {}},
      {krtAutoInc, 0, 0, vcl::ftAutoInc, 0, {}},
      {krtSingle, 0, 0, vcl::ftFloat, 0, {}},
      {krtDouble, 0, 0, vcl::ftFloat, 0, {}},
      {krtExtended, 0, 0, vcl::ftFloat, 0, {}},
      {krtCurrency, 0, 0, vcl::ftCurrency, 0, {}},
      {krtDate, 0, 0, vcl::ftDate, 0, {}},
      {krtTime, 0, 0, vcl::ftTime, 0, {}},
      {krtDateTime, 0, 0, vcl::ftDateTime, 0, {}},
      {krtInterval, 0, 0, vcl::ftDateTime, 0, {}},
      {krtBlob, 0, 0, vcl::ftBlob, 0, {}},
      {krtBlobMemo, 0, 0, vcl::ftMemo, 0, {}},
      {krtBlobGraphic, 0, 0, vcl::ftGraphic, 0, {}},
      {krtBlobWideMemo, 0, 0, vcl::ftMemo, 0, {}},
      {krtByteArray, 16, 0, vcl::ftBytes, 16, {}},
      {krtShortString, 20, 0, vcl::ftString, 20, {}},
      {krtShortString, 20, 20, vcl::ftString, 20, {vcl::faFixed}},
      {krtNullString, 30, 0, vcl::ftString, 30, {}},
      {krtWideString, 12, 12, vcl::ftWideString, 12, {vcl::faFixed}},
      {krtRecRev, 0, 0, vcl::ftInteger, 0, {vcl::faReadonly}},
      {krtGuid, 0, 0, vcl::ftGuid, 38, {}},
      {krtBCD, 10, 2, vcl::ftBCD, 0, {}},
      {krtFmtBCD, 10, 2, vcl::ftUnknown, 0, {}},
  };
  for (const auto& c : cases) {
    // The decimals belong in the trace because the two short string rows have the same type and
    // units and differ only there.
    SCOPED_TRACE(krFieldTypeName(c.type) + " " + std::to_string(c.decimals));
    OneField f(c.type, c.units, c.decimals);
    vcl::TFieldType dataType;
    int32_t size;
    TFieldAttributes attributes;
    TkrBaseVclFieldMapper::GetFieldInfo(*f.field, dataType, size, attributes);
    EXPECT_EQ(dataType, c.dataType);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(attributes, c.attributes);
  }
  // Hidden and required fields; a hidden field and a krtFmtBCD field get no converters.
  OneField hidden(krtInt32, 0, 0, true);
  // Hiding the field accounts for two of the attributes expected below, faHiddenCol and
  // faReadonly; faRequired comes from the constructor's last argument.
  hidden.field->SetHidden(true);
  vcl::TFieldType dataType;
  int32_t size;
  TFieldAttributes attributes;
  TkrBaseVclFieldMapper::GetFieldInfo(*hidden.field, dataType, size, attributes);
  EXPECT_EQ(dataType, vcl::ftInteger);
  EXPECT_EQ(attributes, (TFieldAttributes{vcl::faHiddenCol, vcl::faReadonly, vcl::faRequired}));
  OneField fmtBcd(krtFmtBCD, 10, 2);
  for (TkrFieldDescriptor* field : {hidden.field, fmtBcd.field}) {
    // Both converters start out filled with a real function, so the checks below prove that
    // GetFieldMappers clears them. Had they started empty, a call that left them alone would pass
    // as well.
    TkrVclFieldConverter toVcl{&TkrBooleanVclFieldMapper::MapKarviDataToVcl, nullptr};
    TkrVclFieldConverter toKarvi = toVcl;
    // A null result alone does not mean the field cannot be converted: BLOB fields also return
    // null yet get working converters. Whether a conversion exists is told by the converters
    // themselves.
    EXPECT_EQ(TkrBaseVclFieldMapper::GetFieldMappers(*field, toVcl, toKarvi), nullptr);
    EXPECT_FALSE(toVcl);
    EXPECT_FALSE(toKarvi);
  }
}

// ---- Every type from the record into the field and back ---------------------------------

struct TRoundTrip {
  const char* name;
  TkrFieldType type;
  int32_t units;
  int32_t decimals;
  // Puts the engine's representation into the record before the dataset is opened.
  std::function<void(uint8_t*)> store;
  // What the framework's field reads.
  std::function<void(vcl::TField*)> check;
  // The bytes the field's value gives back when it is assigned again over bytes $CC; empty:
  // the stored ones.
  Bytes back = {};
};

// Takes each case through one full cycle: raw bytes into the record, read through the framework's
// field, the same value assigned again, and the resulting bytes compared. Each case has its own
// dictionary and dataset, so none depends on another.
void RunRoundTrips(const std::vector<TRoundTrip>& cases) {
  for (const TRoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    OneField f(c.type, c.units, c.decimals);
    f.Store(c.store);
    // Taken before anything is written through the field, since the record is overwritten further
    // down.
    const Bytes stored = f.Stored();
    vcl::TField* field = f.Open();
    c.check(field);
    // What a table copy does: the value read is assigned again.
    const rtl::Variant value = field->Value();
    f.dataSet->Edit();
    // The value has already been read, so its bytes can be spoiled. Without this the old bytes
    // would still be there, and a converter that wrote nothing would pass. It also shows how far a
    // write reaches: an empty short string of 10 units must change the length byte and leave ten
    // bytes $CC. The active buffer is used because the record is being edited.
    std::fill_n(static_cast<uint8_t*>(f.dataSet->ActiveFieldData(0)), f.field->fdLength(),
                uint8_t{0xCC});
    field->SetValue(value);
    f.dataSet->Post();
    f.dataSet->Close();
    // The comparison is made on the record after Post and Close, so it covers the value's way
    // through the edit buffer too.
    EXPECT_EQ(f.Stored(), c.back.empty() ? stored : c.back);
  }
}

TEST(VclFieldMapperTest, IntegerAndBooleanValuesRoundTrip) {
  auto integer = [](int32_t v) { return [v](vcl::TField* f) { EXPECT_EQ(f->AsInteger(), v); }; };
  auto boolean = [](bool v) { return [v](vcl::TField* f) { EXPECT_EQ(f->AsBoolean(), v); }; };
  // AsLargeInt is reached through the large integer field class. The unchecked cast is valid just
  // for krtInt64 cases, whose fields are defined as ftLargeint.
  auto large = [](int64_t v) {
    return
        [v](vcl::TField* f) { EXPECT_EQ(static_cast<vcl::TLargeintField*>(f)->AsLargeInt(), v); };
  };
  // Unsigned 32-bit values go through a signed 32-bit field with their bit pattern kept: $FFFFFFFF
  // reads as -1 and is written back as $FFFFFFFF, so these rows need no separate expected bytes.
  // Booleans do change: a nonzero byte reads as true, and true is written as 255, so a stored 1
  // comes back as 255.
  RunRoundTrips({
      {"Boolean 0", krtBoolean, 0, 0, Put<uint8_t>(0), boolean(false)},
      {"Boolean 1 is written back as 255", krtBoolean, 0, 0, Put<uint8_t>(1), boolean(true), {255}},
      {"Boolean 255", krtBoolean, 0, 0, Put<uint8_t>(255), boolean(true)},
      {"Byte 0", krtByte, 0, 0, Put<uint8_t>(0), integer(0)},
      {"Byte 255", krtByte, 0, 0, Put<uint8_t>(255), integer(255)},
      {"Word16 65535", krtWord16, 0, 0, Put<uint16_t>(65535), integer(65535)},
      {"Word32 2^31-1", krtWord32, 0, 0, Put<uint32_t>(0x7FFFFFFF), integer(INT32_MAX)},
      {"Word32 2^31 reads negative", krtWord32, 0, 0, Put<uint32_t>(0x80000000u),
       integer(INT32_MIN)},
      {"Word32 2^32-1 reads -1", krtWord32, 0, 0, Put<uint32_t>(0xFFFFFFFFu), integer(-1)},
      {"Int8 -128", krtInt8, 0, 0, Put<int8_t>(-128), integer(-128)},
      {"Int8 127", krtInt8, 0, 0, Put<int8_t>(127), integer(127)},
      {"Int16 -32768", krtInt16, 0, 0, Put<int16_t>(-32768), integer(-32768)},
      {"Int16 32767", krtInt16, 0, 0, Put<int16_t>(32767), integer(32767)},
      {"Int32 min", krtInt32, 0, 0, Put<int32_t>(INT32_MIN), integer(INT32_MIN)},
      {"Int32 max", krtInt32, 0, 0, Put<int32_t>(INT32_MAX), integer(INT32_MAX)},
      {"Int64 min", krtInt64, 0, 0, Put<int64_t>(INT64_MIN), large(INT64_MIN)},
      {"Int64 max", krtInt64, 0, 0, Put<int64_t>(INT64_MAX), large(INT64_MAX)},
      {"AutoInc 1", krtAutoInc, 0, 0, Put<uint32_t>(1), integer(1)},
      {"AutoInc 2^32-1", krtAutoInc, 0, 0, Put<uint32_t>(0xFFFFFFFFu), integer(-1)},
  });
}

TEST(VclFieldMapperTest, FloatingAndCurrencyValuesRoundTrip) {
  // The sign is compared separately because -0.0 == 0.0 holds, and a lost minus sign would
  // otherwise go unnoticed.
  auto real = [](double v) {
    return [v](vcl::TField* f) {
      EXPECT_EQ(f->AsFloat(), v);
      EXPECT_EQ(std::signbit(f->AsFloat()), std::signbit(v));
    };
  };
  // The expected bytes for the narrowing case. 1 + 2^-60 needs 61 significant bits; the extended
  // format has 64, a double 53. Reading therefore gives exactly 1.0, and what is written back is
  // the extended form of 1.0, not the stored value.
  Bytes one(10);
  rtl::PutExtended(one.data(), 1.0L);
  // Currency is stored as a 64-bit integer in ten-thousandths: -12345678 stands for -1234.5678.
  // The largest row stays at 15 digits, which a double can carry there and back unchanged. For the
  // single, the expected value is 0.1f widened, not the double 0.1, which differs.
  RunRoundTrips({
      {"Single max", krtSingle, 0, 0, Put<float>(FLT_MAX), real(FLT_MAX)},
      {"Single smallest denormal", krtSingle, 0, 0, Put<float>(-FLT_TRUE_MIN), real(-FLT_TRUE_MIN)},
      {"Single 0.1 widens exactly", krtSingle, 0, 0, Put<float>(0.1f), real(0.1f)},
      {"Double max", krtDouble, 0, 0, Put<double>(DBL_MAX), real(DBL_MAX)},
      {"Double smallest denormal", krtDouble, 0, 0, Put<double>(DBL_TRUE_MIN), real(DBL_TRUE_MIN)},
      {"Double minus zero", krtDouble, 0, 0, Put<double>(-0.0), real(-0.0)},
      {"Extended 1.5", krtExtended, 0, 0, PutExtended(1.5L), real(1.5)},
      {"Extended beyond double precision narrows", krtExtended, 0, 0,
       PutExtended(1.0L + std::ldexp(1.0L, -60)), real(1.0), one},
      {"Extended double max", krtExtended, 0, 0, PutExtended(DBL_MAX), real(DBL_MAX)},
      {"Currency 0.0001", krtCurrency, 0, 0, Put<int64_t>(1), real(0.0001)},
      {"Currency -1234.5678", krtCurrency, 0, 0, Put<int64_t>(-12345678), real(-1234.5678)},
      {"Currency with 15 digits", krtCurrency, 0, 0, Put<int64_t>(922337203685477),
       real(92233720368.5477)},
  });
}

TEST(VclFieldMapperTest, DateAndTimeValuesRoundTrip) {
  // Allows a few units in the last place, because the expected date-times are sums of a date and a
  // fraction of a day and need not match the converter's arithmetic to the last bit.
  auto at = [](rtl::TDateTime v) {
    return [v](vcl::TField* f) { EXPECT_DOUBLE_EQ(f->AsDateTime(), v); };
  };
  // Engine date-times count milliseconds with day 1 being 0001-01-01, so that date at midnight is
  // 1 * 86400000, not 0.
  const double msPerDay = 86400000.0;
  // Dates are stored as day numbers (1 for 0001-01-01, 3652059 for 9999-12-31) and times as
  // milliseconds since midnight, at most 86399999. The interval row combines day 693596, which is
  // 1900-01-01, with 43200000 ms, half a day, hence the + 0.5.
  RunRoundTrips({
      {"Date 0001-01-01", krtDate, 0, 0, Put<int32_t>(1), at(rtl::EncodeDate(1, 1, 1))},
      {"Date 9999-12-31", krtDate, 0, 0, Put<int32_t>(3652059), at(rtl::EncodeDate(9999, 12, 31))},
      {"Time midnight", krtTime, 0, 0, Put<int32_t>(0), at(0)},
      {"Time last millisecond", krtTime, 0, 0, Put<int32_t>(86399999),
       at(rtl::EncodeTime(23, 59, 59, 999))},
      {"DateTime first", krtDateTime, 0, 0, Put<double>(msPerDay), at(rtl::EncodeDate(1, 1, 1))},
      {"DateTime last", krtDateTime, 0, 0, Put<double>(3652059 * msPerDay + 86399999),
       at(rtl::EncodeDate(9999, 12, 31) + rtl::EncodeTime(23, 59, 59, 999))},
      {"Interval", krtInterval, 0, 0, Put<double>(693596 * msPerDay + 43200000),
       at(rtl::EncodeDate(1900, 1, 1) + 0.5)},
  });
}

TEST(VclFieldMapperTest, TextBytesAndGuidValuesRoundTrip) {
  // Compares std::string objects and not C strings, so the byte array that starts with a zero byte
  // is checked over its full four bytes.
  auto text = [](std::string v) { return [v](vcl::TField* f) { EXPECT_EQ(f->AsString(), v); }; };
  auto wide = [](std::u16string v) {
    return [v](vcl::TField* f) { EXPECT_EQ(f->AsWideString(), v); };
  };
  const std::string guid = "{0123ABCD-4567-89EF-FEDC-BA9876543210}";
  rtl::TGUID g = rtl::StringToGUID(guid);
  const auto gb = rtl::GUIDToBytes(g);
  // Writing text replaces just the length byte or terminator and the characters, so the rest stays
  // $CC. With a fixed width, "AB" reads padded to ten characters and is written back with length
  // 2, the trailing blanks removed; the inner blank of "A B" is kept. The surrogate pair plus "!"
  // is three units and a terminator, 8 of the 12 bytes.
  RunRoundTrips({
      {"Char A", krtChar, 1, 0, Put<uint8_t>('A'), text("A")},
      {"Char 255", krtChar, 1, 0, Put<uint8_t>(255), text("\xFF")},
      {"Char 0 reads empty", krtChar, 1, 0, Put<uint8_t>(0), text("")},
      {"WideChar A", krtWideChar, 1, 0, Put<uint16_t>(u'A'), wide(u"A")},
      {"WideChar FFFF", krtWideChar, 1, 0, Put<uint16_t>(0xFFFF), wide(u"\xFFFF")},
      {"WideChar 0 reads empty", krtWideChar, 1, 0, Put<uint16_t>(0), wide(u"")},
      {"ByteArray", krtByteArray, 4, 0, PutBytes({0, 255, 128, 1}),
       text(std::string("\x00\xFF\x80\x01", 4))},
      {"ShortString empty", krtShortString, 10, 0, PutShort(""), text(""),
       Bytes{0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"ShortString full", krtShortString, 10, 0, PutShort("ABCDEFGHIJ"), text("ABCDEFGHIJ")},
      {"ShortString length byte above the units reads units characters", krtShortString, 10, 0,
       PutShort("ABCDEFGHIJ", 200), text("ABCDEFGHIJ"),
       Bytes{10, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}},
      {"ShortString fixed width pads", krtShortString, 10, 10, PutShort("AB"), text("AB        "),
       Bytes{2, 'A', 'B', 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"NullString empty", krtNullString, 10, 0, PutText(""), text(""),
       Bytes{0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"NullString full", krtNullString, 10, 0, PutText("ABCDEFGHIJ"), text("ABCDEFGHIJ")},
      {"NullString fixed width", krtNullString, 10, 10, PutText("A B"), text("A B       "),
       Bytes{'A', ' ', 'B', 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"NullString shorter", krtNullString, 10, 0, PutText("AB"), text("AB"),
       Bytes{'A', 'B', 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"WideString full", krtWideString, 5, 0, PutWide(u"h\u00E9llo"), wide(u"h\u00E9llo")},
      {"WideString surrogate pair", krtWideString, 5, 0, PutWide(u"\U0001F600!"),
       wide(u"\U0001F600!"), Bytes{0x3D, 0xD8, 0x00, 0xDE, '!', 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"WideString fixed width", krtWideString, 5, 5, PutWide(u"ab"), wide(u"ab   "),
       Bytes{'a', 0, 'b', 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"Guid zero", krtGuid, 0, 0, PutBytes(Bytes(16, 0)),
       text("{00000000-0000-0000-0000-000000000000}")},
      {"Guid", krtGuid, 0, 0, PutBytes(Bytes(gb.begin(), gb.end())), text(guid)},
  });
}

TEST(VclFieldMapperTest, BcdValuesRoundTripWithinTheirPrecision) {
  // Compares the scaled integer itself, in ten-thousandths, so no floating-point rounding can blur
  // the result near the 64-bit limits.
  auto currency = [](int64_t scaled) {
    return [scaled](vcl::TField* f) { EXPECT_EQ(f->AsCurrency().value, scaled); };
  };
  // Reading does not cut anything: 1234567 reads as 123.4567 even without decimals, and the
  // fraction is dropped when the value is written, giving 123.0000 or 1230000. For 10.2 the
  // largest value is 99999999.99, stored as 999999999900. INT64_MIN + 1 is exactly the negative of
  // INT64_MAX.
  RunRoundTrips({
      {"Bcd 20.4 largest", krtBCD, 20, 4, Put<int64_t>(INT64_MAX), currency(INT64_MAX)},
      {"Bcd 20.4 smallest", krtBCD, 20, 4, Put<int64_t>(INT64_MIN + 1), currency(INT64_MIN + 1)},
      {"Bcd 16.0 drops a stored fraction", krtBCD, 0, 0, Put<int64_t>(1234567), currency(1234567),
       Le64(1230000)},
      {"Bcd 10.2 largest", krtBCD, 10, 2, Put<int64_t>(999999999900), currency(999999999900)},
  });
}

// ---- The converters themselves ----------------------------------------------------------

// Engine value -> field buffer -> engine value for the types whose fields read no buffer
// (BLOBs) and the refused and failing conversions.
TEST(VclFieldMapperTest, BlobNumbersRecRevAndOverflows) {
  // Stands in for the framework's field buffer and is reused by the sections below. It is larger
  // than any value put into it here, the longest being the GUID text.
  uint8_t buffer[64] = {};
  for (TkrFieldType type : {krtBlob, krtBlobMemo, krtBlobGraphic, krtBlobWideMemo}) {
    OneField f(type, 0, 0);
    TkrVclFieldConverter toVcl, toKarvi;
    EXPECT_EQ(TkrBaseVclFieldMapper::GetFieldMappers(*f.field, toVcl, toKarvi), nullptr);
    // Eight different bytes, so that a swapped, shortened or misplaced copy would show. The BLOB
    // converters carry the 64-bit number unchanged in both directions.
    f.Store(Put<uint64_t>(0x8877665544332211u));
    toVcl(f.Data(), buffer);
    EXPECT_EQ(rtl::GetValue<uint64_t>(buffer), 0x8877665544332211u);
    rtl::PutValue<uint64_t>(buffer, 42);
    toKarvi(buffer, f.Data());
    EXPECT_EQ(rtl::GetValue<uint64_t>(f.Data()), 42u);
  }

  // A RecRev field reads its four bytes and refuses to be written.
  OneField recRev(krtRecRev, 0, 0);
  // Each GetFieldMappers call below replaces both converters, so they belong to the field named
  // last.
  TkrVclFieldConverter toVcl, toKarvi;
  TkrBaseVclFieldMapper::GetFieldMappers(*recRev.field, toVcl, toKarvi);
  recRev.Store(Put<uint32_t>(7));
  toVcl(recRev.Data(), buffer);
  EXPECT_EQ(rtl::GetValue<int32_t>(buffer), 7);
  rtl::PutValue<int32_t>(buffer, 9);
  const cltest::TRaised raised =
      cltest::RaisedDatabaseError([&] { toKarvi(buffer, recRev.Data()); });
  EXPECT_EQ(raised.code, 10502);
  EXPECT_EQ(raised.message, "RecRev fields are read-only [$2906/10502]");
  // Still 7 and not 9: the refusal comes before the record is touched.
  EXPECT_EQ(recRev.Stored(), Le32(7));

  // Values that do not fit: a currency beyond the 64-bit range, an extended beyond a double,
  // a double beyond a single.
  OneField currency(krtCurrency, 0, 0);
  TkrBaseVclFieldMapper::GetFieldMappers(*currency.field, toVcl, toKarvi);
  currency.Store(Put<int64_t>(INT64_MAX));
  toVcl(currency.Data(), buffer);
  EXPECT_EQ(rtl::GetValue<double>(buffer), 922337203685477.5807);
  // The value just read cannot be written back. Near 922337203685477 a double moves in steps of
  // 0.125, so .5807 became .625; times 10000 that is 9223372036854776250, above INT64_MAX
  // (9223372036854775807).
  EXPECT_THROW(toKarvi(buffer, currency.Data()), rtl::EInvalidOp);
  // 0.03125 and 0.09375 are exact in binary, so scaling gives true ties, 312.5 and 937.5. The
  // results 312 and 938 show that ties go to the even neighbour; rounding halves up would give 313
  // for the first.
  rtl::PutValue<double>(buffer, 0.03125);
  toKarvi(buffer, currency.Data());
  EXPECT_EQ(rtl::GetValue<int64_t>(currency.Data()), 312);
  rtl::PutValue<double>(buffer, 0.09375);
  toKarvi(buffer, currency.Data());
  EXPECT_EQ(rtl::GetValue<int64_t>(currency.Data()), 938);

  OneField extended(krtExtended, 0, 0);
  TkrBaseVclFieldMapper::GetFieldMappers(*extended.field, toVcl, toKarvi);
  // Here the read direction fails, since the engine's type is the wider one. For the single below
  // it is the write direction.
  extended.Store(PutExtended(LDBL_MAX));
  EXPECT_THROW(toVcl(extended.Data(), buffer), rtl::EOverflow);
  OneField single(krtSingle, 0, 0);
  TkrBaseVclFieldMapper::GetFieldMappers(*single.field, toVcl, toKarvi);
  rtl::PutValue<double>(buffer, DBL_MAX);
  EXPECT_THROW(toKarvi(buffer, single.Data()), rtl::EOverflow);
  // Losing precision is not an error: one third is rounded to the nearest single, and just a value
  // out of range raises.
  rtl::PutValue<double>(buffer, 1.0 / 3);
  toKarvi(buffer, single.Data());
  EXPECT_EQ(rtl::GetValue<float>(single.Data()), 1.0f / 3);

  // A malformed GUID text is the platform's conversion error.
  OneField guid(krtGuid, 0, 0);
  TkrBaseVclFieldMapper::GetFieldMappers(*guid.field, toVcl, toKarvi);
  // Eleven bytes are the ten characters and the terminator, as the converter gets a bare buffer
  // without a length.
  std::memcpy(buffer, "{nonsense}", 11);
  EXPECT_THROW(toKarvi(buffer, guid.Data()), rtl::EConvertError);
}

TEST(VclFieldMapperTest, BcdPrecisionAndScale) {
  // Units 0 means no declared precision: with decimals 0 it yields 20.4, with decimals 2 it yields
  // 18.2. Normalising is off for 20.4 because four decimals are what the stored integer has and
  // its largest value has 19 digits, so there is nothing to cut.
  const struct {
    int32_t units, decimals;
    int32_t precision, scale;
    bool normalising;
  } layouts[] = {
      {0, 0, 20, 4, false}, {0, 2, 18, 2, true}, {10, 2, 10, 2, true}, {20, 4, 20, 4, false}};
  for (const auto& l : layouts) {
    OneField f(krtBCD, l.units, l.decimals);
    // Setting the values again after construction matters for the first row. Created with 0 and 0,
    // a field drops the fraction when written, as the round trip above shows; with units put back
    // to 0 it keeps all four decimals.
    f.field->SetUnits(l.units);  // units 0 as a field stored before its layout was applied
    f.field->SetDecPl(l.decimals);
    TkrVclFieldConverter toVcl, toKarvi;
    // For BCD a mapper object is returned, and the caller owns it. It holds this field's precision
    // and scale, so it is kept alive while the converters are in use.
    rtl::Owned<TkrBaseVclFieldMapper> mapper(
        TkrBaseVclFieldMapper::GetFieldMappers(*f.field, toVcl, toKarvi));
    auto* bcd = dynamic_cast<TkrBcdVclFieldMapper*>(mapper.get());
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(bcd, nullptr);
    EXPECT_EQ(bcd->Precision(), l.precision);
    EXPECT_EQ(bcd->Scale(), l.scale);
    EXPECT_EQ(bcd->NeedsNormalising(), l.normalising);
  }

  // Precision 10, scale 2: the third and fourth decimal are dropped, not rounded; eight
  // integer digits are the most.
  OneField f(krtBCD, 10, 2);
  TkrVclFieldConverter toVcl, toKarvi;
  rtl::Owned<TkrBaseVclFieldMapper> mapper(
      TkrBaseVclFieldMapper::GetFieldMappers(*f.field, toVcl, toKarvi));
  rtl::TBcd bcd;
  // 1234567.8999 is cut to 1234567.89, stored as 12345678900; rounding would have given
  // 12345679000.
  ASSERT_TRUE(rtl::CurrToBCD(rtl::Currency::FromScaled(12345678999), bcd, 32, 4));
  toKarvi(&bcd, f.Data());
  EXPECT_EQ(rtl::GetValue<int64_t>(f.Data()), 12345678900);
  // 123456789.0000 has nine integer digits, one more than the 10 - 2 = 8 allowed, so it must raise
  // instead of losing its leading digit.
  ASSERT_TRUE(rtl::CurrToBCD(rtl::Currency::FromScaled(1234567890000), bcd, 32, 4));
  try {
    toKarvi(&bcd, f.Data());
    ADD_FAILURE() << "no overflow";
  } catch (const EkrBcdOverflow& e) {
    EXPECT_EQ(e.ErrorCode(), 9985);
    EXPECT_NE(e.Message().find("BCD overflow"), std::string::npos);
  }
  // The field buffer holds 32 digits with 4 decimals.
  f.Store(Put<int64_t>(-15));
  // The stored -15 is -0.0015. The buffer keeps four decimals although the field declares two, and
  // SignSpecialPlaces combines the sign bit with that number of decimals.
  toVcl(f.Data(), &bcd);
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.SignSpecialPlaces, rtl::BcdSignBit | 4);
}

// ---- One-byte text in another code page ---------------------------------------------------

class TranslatedTextTest : public ::testing::Test {
 protected:
  // A field whose locale stores in codePage; the framework's side is the engine's default
  // code page, the process ANSI code page (1252).
  std::unique_ptr<OneField> Field(TkrFieldType type, int32_t units, int32_t decimals,
                                  uint16_t codePage) {
    auto f = std::make_unique<OneField>(type, units, decimals);
    // The override is set on the descriptor before the dataset is opened, so the field is
    // translated from its first read.
    f->field->AddLocaleDescriptor()->SetCodePageOverride(codePage);
    return f;
  }
};

TEST_F(TranslatedTextTest, StorageCodePageIsTranslatedWhileTheFieldTransliterates) {
  for (TkrFieldType type : {krtShortString, krtNullString}) {
    SCOPED_TRACE(krFieldTypeName(type));
    // "é" is $82 in code page 437 and $E9 in 1252.
    auto f = Field(type, 10, 0, 437);
    f->Store(type == krtShortString ? PutShort("caf\x82") : PutText("caf\x82"));
    const Bytes stored = f->Stored();
    vcl::TField* field = f->Open();
    EXPECT_EQ(field->AsString(), "caf\xE9");
    f->dataSet->Edit();
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, the "e" would become part of \xE9.
    field->SetAsString(
        "n\xE9"
        "e");
    f->dataSet->Post();
    EXPECT_EQ(field->AsString(),
              "n\xE9"
              "e");
    f->dataSet->Close();
    // Three characters and either a length byte in front or a terminator behind make four bytes
    // for both types. The bytes after them are not compared, as a write leaves them alone.
    const Bytes want = type == krtShortString ? Bytes{3, 'n', 0x82, 'e'} : Bytes{'n', 0x82, 'e', 0};
    const Bytes written = f->Stored();
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), want);

    // Without transliteration the bytes pass as they are.
    f->Store(type == krtShortString ? PutShort("caf\x82") : PutText("caf\x82"));
    field = f->Open();
    // Switched on the open field, not on the descriptor. The record is stored again first because
    // the edit above replaced its text.
    field->SetTransliterate(false);
    EXPECT_EQ(field->AsString(), "caf\x82");
    f->dataSet->Close();
  }
}

TEST_F(TranslatedTextTest, FixedWidthAndTooLongText) {
  for (TkrFieldType type : {krtShortString, krtNullString}) {
    SCOPED_TRACE(krFieldTypeName(type));
    // Fixed width: read padded, written without trailing blanks, with translation.
    auto fixed = Field(type, 10, 10, 437);
    fixed->Store(type == krtShortString ? PutShort("AB") : PutText("AB"));
    vcl::TField* field = fixed->Open();
    EXPECT_EQ(field->AsString(), "AB        ");
    fixed->dataSet->Edit();
    field->SetAsString(
        "\xE9"
        "   ");
    fixed->dataSet->Post();
    fixed->dataSet->Close();
    // The first character sits at index 1 in a short string, behind the length byte, and at index
    // 0 in a null-terminated one. The next line checks the other of the two bytes: length 1, or
    // the terminator right after the character. Either shows that the three trailing blanks were
    // not stored.
    EXPECT_EQ(fixed->Stored()[type == krtShortString ? 1 : 0], 0x82);
    EXPECT_EQ(fixed->Stored()[type == krtShortString ? 0 : 1], type == krtShortString ? 1 : 0);

    // Twelve characters into ten: the first ten untranslated; translated into UTF-8, where
    // "é" takes two bytes, the text no longer fits.
    auto plain = std::make_unique<OneField>(type, 10, 0);
    field = plain->Open();
    plain->dataSet->Edit();
    // Without a code page override, text that is too long is cut silently to the units.
    field->SetAsString("ABCDEFGHIJKL");
    plain->dataSet->Post();
    EXPECT_EQ(field->AsString(), "ABCDEFGHIJ");
    plain->dataSet->Close();

    auto utf8 = Field(type, 10, 0, 65001);
    field = utf8->Open();
    utf8->dataSet->Edit();
    // Six times two bytes is 12, more than 10, and the assignment itself raises, not the later
    // Post. The dataset stays in edit mode, so the next assignment can follow directly; its five
    // characters fill the ten bytes exactly.
    const cltest::TRaised raised =
        cltest::RaisedDatabaseError([&] { field->SetAsString("\xE9\xE9\xE9\xE9\xE9\xE9"); });
    EXPECT_EQ(raised.code, 0);
    EXPECT_EQ(raised.message,
              "Insufficient field size after translation into storage codepage [no error code]");
    field->SetAsString("\xE9\xE9\xE9\xE9\xE9");
    utf8->dataSet->Post();
    EXPECT_EQ(field->AsString(), "\xE9\xE9\xE9\xE9\xE9");
    utf8->dataSet->Close();

    // A storage code page the system does not have fails with the operating-system error,
    // naming the converter when writing.
    auto unknown = Field(type, 10, 0, 12345);
    unknown->Store(type == krtShortString ? PutShort("A") : PutText("A"));
    field = unknown->Open();
    // Opening succeeds with the unknown code page; the error comes when the value is first
    // converted.
    EXPECT_THROW((void)field->AsString(), EkrBaseException);
    unknown->dataSet->Edit();
    try {
      field->SetAsString("B");
      ADD_FAILURE() << "no error";
    } catch (const EkrBaseException& e) {
      EXPECT_NE(
          e.Message().find(std::string(type == krtShortString ? "TkrShortStringVclFieldMapper"
                                                              : "TkrNullStringVclFieldMapper") +
                           ".MapVclDataToKarviTranslate"),
          std::string::npos)
          << e.Message();
    }
    // No value was accepted, so the edit is abandoned instead of posted before closing.
    unknown->dataSet->Cancel();
    unknown->dataSet->Close();
  }
}

// ---- Query parameters and new engine fields ---------------------------------------------

TEST(VclFieldMapperTest, EngineTypesOfFrameworkTypes) {
  // For fixed-size types the length is that of the engine's type, whatever the framework's buffer
  // takes: a boolean goes from 2 to 1, a BCD from 34 to 8, a GUID from 39 bytes of text to 16.
  // Text and byte arrays take over the data size as it is.
  const struct {
    vcl::TFieldType vclType;
    int32_t dataSize;
    TkrFieldType type;
    int32_t length;
  } cases[] = {
      {vcl::ftBoolean, 2, krtBoolean, 1},
      {vcl::ftWord, 2, krtWord16, 2},
      {vcl::ftSmallint, 2, krtInt16, 2},
      {vcl::ftInteger, 4, krtInt32, 4},
      {vcl::ftLargeint, 8, krtInt64, 8},
      {vcl::ftAutoInc, 4, krtAutoInc, 4},
      {vcl::ftFloat, 8, krtDouble, 8},
      {vcl::ftCurrency, 8, krtCurrency, 8},
      {vcl::ftBCD, 34, krtBCD, 8},
      {vcl::ftBlob, 0, krtBlob, 8},
      {vcl::ftFmtMemo, 0, krtBlob, 8},
      {vcl::ftTypedBinary, 0, krtBlob, 8},
      {vcl::ftMemo, 0, krtBlobMemo, 8},
      {vcl::ftGraphic, 0, krtBlobGraphic, 8},
      {vcl::ftBytes, 16, krtByteArray, 16},
      {vcl::ftString, 21, krtNullString, 21},
      {vcl::ftFixedChar, 5, krtNullString, 5},
      {vcl::ftWideString, 22, krtWideString, 22},
      {vcl::ftGuid, 39, krtGuid, 16},
      {vcl::ftDate, 4, krtDate, 4},
      {vcl::ftTime, 4, krtTime, 4},
      {vcl::ftDateTime, 8, krtDateTime, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vcl::FieldTypeName(c.vclType));
    // Starting values that no row expects, so a call that failed to set a result would be noticed.
    TkrFieldType type = krtFmtBCD;
    int32_t length = -1;
    TkrBaseVclFieldMapper::GetKarviTypeForVclType(c.vclType, c.dataSize, type, length);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(length, c.length);
  }
  // Types without an engine counterpart leave `type` as the caller passed it and set the length to
  // 0. A caller has to recognise them by the length, yet BLOB types with data size 0 do get a
  // length of 8.
  for (vcl::TFieldType none : {vcl::ftVarBytes, vcl::ftFMTBcd, vcl::ftUnknown, vcl::ftVariant}) {
    TkrFieldType type = krtChar;
    int32_t length = -1;
    TkrBaseVclFieldMapper::GetKarviTypeForVclType(none, 10, type, length);
    EXPECT_EQ(type, krtChar);
    EXPECT_EQ(length, 0);
  }
}

TEST(VclFieldMapperTest, EngineFieldsFromFieldDefinitions) {
  auto dictionary = rtl::MakeOwned<TkrDataDictionary>();
  vcl::TFieldDefs defs(nullptr);
  vcl::TFieldDef* name = defs.AddFieldDef();
  name->SetName("Name");
  // A fixed-width definition is carried over by giving the decimals the same value as the units, 8
  // and 8 here, which is the mark GetFieldInfo turns back into faFixed.
  name->SetDataType(vcl::ftFixedChar);
  name->SetSize(8);
  name->SetRequired(true);
  vcl::TFieldDef* price = defs.AddFieldDef();
  price->SetName("Price");
  price->SetDataType(vcl::ftBCD);
  // In a BCD definition Size becomes the engine field's units and Precision its decimals, so 12
  // and 2 describe 12 digits with 2 decimals.
  price->SetSize(12);
  price->SetPrecision(2);
  // Called through the class information, without a mapper object. The new descriptor is added to
  // the dictionary passed in, which is why the test does not release the returned pointers.
  TkrFieldDescriptor* text = TkrNullStringVclFieldMapper::StaticClassInfo()->CreateKarviField(
      *dictionary->FieldsDescriptor(), *name);
  TkrFieldDescriptor* bcd = TkrBcdVclFieldMapper::StaticClassInfo()->CreateKarviField(
      *dictionary->FieldsDescriptor(), *price);
  EXPECT_EQ(text->fdName(), "Name");
  EXPECT_EQ(text->fdType(), krtNullString);
  EXPECT_EQ(text->fdUnits(), 8);
  EXPECT_EQ(text->fdDecPl(), 8);
  EXPECT_TRUE(text->fdRequired());
  EXPECT_EQ(bcd->fdType(), krtBCD);
  EXPECT_EQ(bcd->fdUnits(), 12);
  EXPECT_EQ(bcd->fdDecPl(), 2);
  EXPECT_EQ(TkrNullStringVclFieldMapper::StaticClassInfo()->VclDataType(), vcl::ftString);
  EXPECT_EQ(TkrWideStringVclFieldMapper::StaticClassInfo()->VclDataType(), vcl::ftWideString);
  EXPECT_EQ(TkrBcdVclFieldMapper::StaticClassInfo()->VclDataType(), vcl::ftBCD);
  EXPECT_EQ(TkrGuidVclFieldMapper::StaticClassInfo()->VclDataType(), vcl::ftGuid);
}

}  // namespace
