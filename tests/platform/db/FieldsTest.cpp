/*
 * Checks how fields convert between their native value and text, numbers, dates, variants and
 * bytes. Most tests work on one pending record that has a field of every type the fixture lists,
 * writing through one accessor and reading through another or straight from the native buffer.
 * Further tests cover range and conversion errors, display texts and fields without a dataset. The
 * last part gives BLOB fields a dataset whose streams keep their bytes in a map.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Variants.h"
#include "tests/platform/db/DbTestSupport.h"

namespace {

using namespace vcl;
using dbtest::DbErrorOf;
using dbtest::TMemDataSet;

// One record of every field type the framework converts, in the insert state.
struct FieldsFixture : ::testing::Test {
  void SetUp() override {
    table = rtl::Create<TMemDataSet>(nullptr);
    table->SetName("T");
    table->SetFieldList({{"S", ftString, 5},
                         {"W", ftWideString, 4},
                         {"SI", ftSmallint},
                         {"I", ftInteger},
                         {"WD", ftWord},
                         {"L", ftLargeint},
                         {"F", ftFloat},
                         {"C", ftCurrency},
                         {"B", ftBoolean},
                         {"D", ftDate},
                         {"TM", ftTime},
                         {"DT", ftDateTime},
                         {"BCD", ftBCD, 2},
                         {"BY", ftBytes, 3},
                         {"AI", ftAutoInc}});
    table->Open();
    // The record is never posted; the tests write and read its fields in the edit buffer, where
    // they all start as null.
    table->Append();
  }
  void TearDown() override { table->Free(); }
  TField* F(const char* name) { return table->FieldByName(name); }

  TMemDataSet* table = nullptr;
};

TEST_F(FieldsFixture, DefaultFieldClasses) {
  struct Case {
    const char* field;
    const char* cls;
    // Bytes of the native value. Text fields include a terminator: a string of 5 takes 6 bytes,
    // and a wide string of 4 takes 5 units of 2 bytes, so 10.
    int dataSize;
  };
  const Case cases[] = {
      {"S", "TStringField", 6},  {"W", "TWideStringField", 10}, {"SI", "TSmallintField", 2},
      {"I", "TIntegerField", 4}, {"WD", "TWordField", 2},       {"L", "TLargeintField", 8},
      {"F", "TFloatField", 8},   {"C", "TCurrencyField", 8},    {"B", "TBooleanField", 2},
      {"D", "TDateField", 4},    {"TM", "TTimeField", 4},       {"DT", "TDateTimeField", 8},
      {"BCD", "TBCDField", 34},  {"BY", "TBytesField", 3},      {"AI", "TAutoIncField", 4},
  };
  // Fifteen fields match the fifteen cases, so no field type of the fixture goes unchecked.
  ASSERT_EQ(table->FieldCount(), 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(F(c.field)->ClassName(), c.cls);
    EXPECT_EQ(F(c.field)->DataSize(), c.dataSize);
    EXPECT_TRUE(F(c.field)->IsNull());
  }
}

// Text in, text out: the conversions through each field's native value.
TEST_F(FieldsFixture, TextRoundTrips) {
  struct Case {
    const char* field;
    const char* in;
    const char* out;
  };
  // Cases for one field overwrite each other in turn. "$FF" is read as hexadecimal and "t" as the
  // beginning of "True". A date and time at midnight is written without its time part.
  const Case cases[] = {
      {"S", "abcdefg", "abcde"},  // cut to the size
      {"W", "xyz12", "xyz1"},
      {"SI", "-32768", "-32768"},
      {"I", "$FF", "255"},
      {"WD", "65535", "65535"},
      {"L", "9000000000", "9000000000"},
      {"F", "2.5", "2.5"},
      {"C", "1.25", "1.25"},
      {"BCD", "12.345", "12.34"},  // two decimals kept
      {"B", "t", "True"},
      {"B", "FA", "False"},
      {"D", "1/2/2000", "1/2/2000"},
      {"TM", "13:45:10", "1:45:10 PM"},
      {"DT", "1/2/2000 13:45", "1/2/2000 1:45:00 PM"},
      {"DT", "1/2/2000", "1/2/2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " <- " + c.in);
    F(c.field)->SetAsString(c.in);
    EXPECT_EQ(F(c.field)->AsString(), c.out);
  }
  // An empty text clears the numeric and date fields.
  for (const char* name : {"I", "L", "F", "BCD", "D"}) {
    // String fields are left out, because for them empty text is a value and not null.
    F(name)->SetAsString("");
    EXPECT_TRUE(F(name)->IsNull()) << name;
  }
}

// The native buffers hold the documented formats.
TEST_F(FieldsFixture, NativeFormats) {
  // The native date counts days from year 1, which puts the zero of date values at 693594: 36527 +
  // 693594 = 730121.
  F("D")->SetAsDateTime(36527);  // 2000-01-02
  int32_t days = 0;
  ASSERT_TRUE(F("D")->GetData(&days));
  EXPECT_EQ(days, 730121);
  // The native time is in milliseconds since midnight, and half a day of 86400000 gives 43200000.
  F("TM")->SetAsDateTime(0.5);
  int32_t msecs = 0;
  ASSERT_TRUE(F("TM")->GetData(&msecs));
  EXPECT_EQ(msecs, 43200000);
  F("DT")->SetAsDateTime(36527.5);
  double stamp = 0;
  ASSERT_TRUE(F("DT")->GetData(&stamp));
  // Date and time together form one count of milliseconds: the whole days times 86400000, plus the
  // time of day.
  EXPECT_EQ(stamp, 730121.0 * 86400000 + 43200000);
  EXPECT_DOUBLE_EQ(F("DT")->AsDateTime(), 36527.5);
  F("B")->SetAsBoolean(true);
  int16_t b = 0;
  ASSERT_TRUE(F("B")->GetData(&b));
  // True is stored with all 16 bits set, which reads as -1.
  EXPECT_EQ(b, -1);
  // Five characters for a field of four, so the last one is cut off. The buffer below has a fifth
  // unit for the terminator.
  F("W")->SetAsWideString(u"\u00e9t\u00e9!!");
  char16_t w[5] = {};
  ASSERT_TRUE(F("W")->GetData(w));
  EXPECT_EQ(std::u16string(w), u"\u00e9t\u00e9!");
  EXPECT_EQ(F("W")->AsVariant().VarType(), rtl::varOleStr);
  // A Currency is scaled by 10000, so -15000 stands for -1.5.
  F("BCD")->SetAsCurrency(rtl::Currency::FromScaled(-15000));
  rtl::TBcd bcd;
  ASSERT_TRUE(F("BCD")->GetData(&bcd));
  EXPECT_EQ(rtl::BcdToStr(bcd), "-1.5");
  EXPECT_EQ(F("BCD")->AsVariant().VarType(), rtl::varCurrency);
}

// A date's day count reads as the time stamp of that day at midnight gives it; a count that
// is no valid stamp reads 0.
TEST_F(FieldsFixture, DateDaysReadAsTheirTimeStamp) {
  // Covers both sides of the zero date, an ordinary date, the limits of the integer type and the
  // counts that are not positive.
  for (int32_t days : {1, 2, rtl::DateDelta - 1, rtl::DateDelta, rtl::DateDelta + 1, 730121,
                       3652059, INT32_MAX, 0, -1, INT32_MIN}) {
    SCOPED_TRACE(days);
    // Writes the native count directly, which lets in counts that no date conversion would
    // produce.
    F("D")->SetData(&days);
    double want = 0;
    if (days > 0) want = rtl::TimeStampToDateTime(rtl::TTimeStamp{0, days});
    const double got = F("D")->AsDateTime();
    // Compares the bits instead of the values, so a negative zero in place of zero would fail
    // although the two are equal as numbers.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " " << want;
  }
}

TEST_F(FieldsFixture, NumberConversions) {
  F("I")->SetAsFloat(2.5);
  EXPECT_EQ(F("I")->AsInteger(), 2);  // half to even
  F("I")->SetAsFloat(3.5);
  EXPECT_EQ(F("I")->AsInteger(), 4);
  // The same rounding applies when a float field is read as an integer: -2.5 lies halfway and goes
  // to the even -2.
  F("F")->SetAsFloat(-2.5);
  EXPECT_EQ(F("F")->AsInteger(), -2);
  F("C")->SetAsCurrency(rtl::Currency::FromScaled(12345));
  EXPECT_DOUBLE_EQ(F("C")->AsFloat(), 1.2345);
  // Beyond 32 bits, so the value has to travel as a 64-bit variant.
  F("L")->SetAsFloat(1e10);
  EXPECT_EQ(F("L")->AsVariant().VarType(), rtl::varInt64);
  EXPECT_EQ(F("L")->AsVariant().AsInt64(), 10000000000);
  F("SI")->SetAsVariant(rtl::Variant("-7"));
  EXPECT_EQ(F("SI")->AsInteger(), -7);
  F("S")->SetAsVariant(rtl::Variant(42));
  EXPECT_EQ(F("S")->AsString(), "42");
  EXPECT_EQ(F("S")->AsInteger(), 42);
  // A string field keeps a boolean as the text "T", which reads back as true.
  F("S")->SetAsBoolean(true);
  EXPECT_EQ(F("S")->AsString(), "T");
  EXPECT_TRUE(F("S")->AsBoolean());
  F("B")->SetAsVariant(rtl::Variant(false));
  EXPECT_EQ(F("B")->AsVariant().VarType(), rtl::varBoolean);
  EXPECT_FALSE(F("B")->AsBoolean());
  F("DT")->SetAsVariant(rtl::VarFromDateTime(1.25));
  EXPECT_EQ(F("DT")->AsVariant().VarType(), rtl::varDate);
  EXPECT_DOUBLE_EQ(F("DT")->AsFloat(), 1.25);
}

TEST_F(FieldsFixture, RangeAndConversionErrors) {
  TIntegerField* bounded = static_cast<TIntegerField*>(F("I"));
  TFloatField* money = static_cast<TFloatField*>(F("F"));
  // The writes run in table order on the same record, and DbErrorOf gives the text each one
  // raises.
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* text;
  };
  // Numbers outside a type's range are refused and not wrapped around: 3e9 exceeds 2147483647.
  // Integer fields take no exponent, so "1e3" fails as text, and a comma is no decimal separator
  // here.
  const Case cases[] = {
      {"smallint", [&] { F("SI")->SetAsInteger(40000); },
       "40000 is not a valid value for field 'SI'. The allowed range is -32768 to 32767"},
      {"word", [&] { F("WD")->SetAsInteger(-1); },
       "-1 is not a valid value for field 'WD'. The allowed range is 0 to 65535"},
      {"integer beyond 32 bits", [&] { F("I")->SetAsFloat(3e9); },
       "3000000000 is not a valid value for field 'I'. The allowed range is -2147483648 to "
       "2147483647"},
      {"bounded integer",
       [&] {
         // The bounds stay on the field for later cases, which fail on their text or type instead.
         bounded->SetMinValue(1);
         bounded->SetMaxValue(10);
         bounded->SetAsInteger(11);
       },
       "11 is not a valid value for field 'I'. The allowed range is 1 to 10"},
      {"bounded float",
       [&] {
         // With the upper bound alone set, the text shows the untouched lower one as 0.
         money->SetMaxValue(100);
         money->SetAsFloat(100.5);
       },
       "100.5 is not a valid value for field 'F'. The allowed range is 0 to 100"},
      {"integer text", [&] { F("I")->SetAsString("12x"); },
       "'12x' is not a valid integer value for field 'I'"},
      {"largeint text", [&] { F("L")->SetAsString("1e3"); },
       "'1e3' is not a valid integer value for field 'L'"},
      {"float text", [&] { F("F")->SetAsString("1,5"); },
       "'1,5' is not a valid floating point value for field 'F'"},
      {"bcd text", [&] { F("BCD")->SetAsString("x"); },
       "'x' is not a valid floating point value for field 'BCD'"},
      {"boolean text", [&] { F("B")->SetAsString("maybe"); },
       "'maybe' is not a valid boolean value for field 'B'"},
      {"boolean as integer", [&] { F("B")->AsInteger(); },
       "Cannot access field 'B' as type Integer"},
      {"integer as boolean", [&] { F("I")->AsBoolean(); },
       "Cannot access field 'I' as type Boolean"},
      {"date as integer", [&] { F("D")->SetAsInteger(1); },
       "Cannot access field 'D' as type Integer"},
      {"largeint beyond 32 bits",
       [&] {
         // 2 to the power of 40 fits the field, so the write succeeds; the error comes from
         // reading it as a 32-bit integer.
         static_cast<TLargeintField*>(F("L"))->SetAsLargeInt(int64_t{1} << 40);
         F("L")->AsInteger();
       },
       "Value of field 'L' is out of range"},
      {"bytes too long",
       [&] {
         // One byte more than the field's three; it is refused, where an overlong string would be
         // cut.
         const uint8_t four[] = {1, 2, 3, 4};
         F("BY")->SetAsVariant(rtl::VarByteArrayCreate(four));
       },
       "Invalid variant type or size for field 'BY'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DbErrorOf(c.write), c.text);
  }
  // A refused value leaves the field as it was.
  EXPECT_TRUE(F("SI")->IsNull());
  // The display label names the field in the texts.
  F("SI")->SetDisplayLabel("Small");
  EXPECT_EQ(DbErrorOf([&] { F("SI")->SetAsInteger(-40000); }),
            "-40000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767");
}

TEST_F(FieldsFixture, BooleanDisplayValues) {
  TBooleanField* b = static_cast<TBooleanField*>(F("B"));
  // The text for true comes first, then the one for false. Input may be a beginning of either in
  // any case, as "y" for "Yes" shows.
  b->SetDisplayValues("Yes;No");
  b->SetAsString("y");
  EXPECT_EQ(b->AsString(), "Yes");
  b->SetAsString("NO");
  EXPECT_FALSE(b->AsBoolean());
  EXPECT_EQ(b->AsString(), "No");
  b->SetAsString("");
  EXPECT_TRUE(b->IsNull());  // both texts set: empty text clears
  // The false text is now empty, so empty input matches it and stores false instead of clearing
  // the field.
  b->SetDisplayValues("On;");
  b->SetAsString("");
  EXPECT_EQ(b->AsString(), "");
  EXPECT_FALSE(b->AsBoolean());
  EXPECT_FALSE(b->IsNull());
}

TEST_F(FieldsFixture, BytesAndText) {
  // Two characters in a field of three bytes; the rest is filled with a zero byte, and reading
  // returns all three.
  F("BY")->SetAsString("ab");
  EXPECT_EQ(F("BY")->AsString(), std::string("ab\0", 3));
  rtl::Variant v = F("BY")->AsVariant();
  ASSERT_TRUE(v.IsArray());
  EXPECT_EQ(rtl::VarByteArrayToBytes(v), (rtl::TBytes{'a', 'b', 0}));
  F("I")->SetAsInteger(5);
  F("I")->OnGetText =
      TFieldGetTextEvent{nullptr, [](void*, TField* f, std::string& text, bool display) {
                           // Builds on AsString, which does not go through this event. The flag
                           // separates the text for display from the one for editing.
                           text = (display ? "#" : "") + f->AsString();
                         }};
  EXPECT_EQ(F("I")->Text(), "5");
  EXPECT_EQ(F("I")->DisplayText(), "#5");
  // Goes through the field's ordinary text conversion, as no handler for setting text is assigned.
  F("I")->SetText("6");
  EXPECT_EQ(F("I")->AsInteger(), 6);
}

TEST(FieldObjects, SizeChecksAndMissingDataSet) {
  TStringField* s = rtl::Create<TStringField>(nullptr);
  EXPECT_EQ(s->Size(), 20);
  EXPECT_EQ(DbErrorOf([&] { s->SetSize(-1); }), "Invalid field size");
  s->SetFieldName("Loose");
  // A field has no storage of its own, so reading a value needs a dataset.
  EXPECT_EQ(DbErrorOf([&] { s->AsString(); }), "Field 'Loose' has no dataset");
  s->Free();
  TIntegerField* i = rtl::Create<TIntegerField>(nullptr);
  // An integer field has a fixed size and refuses one even when it equals its 4 bytes.
  EXPECT_EQ(DbErrorOf([&] { i->SetSize(4); }), "Invalid field size");
  i->Free();
  TBCDField* d = rtl::Create<TBCDField>(nullptr);
  EXPECT_EQ(d->Size(), 4);
  // The default of 4 decimals is also the highest allowed, so 5 is refused.
  EXPECT_EQ(DbErrorOf([&] { d->SetSize(5); }), "Invalid field size");
  d->Free();
}

}  // namespace

namespace {

using namespace vcl;
using dbtest::TMemDataSet;

// A dataset whose BLOB fields keep one value each (by field name), for the field tests: a
// write stream stores its bytes when freed and marks the field modified.
class TBlobTable : public TMemDataSet {
 public:
  explicit TBlobTable(rtl::TComponent* owner) : TMemDataSet(owner) {}
  // Gives a stream over the one value kept for the field. In bmWrite mode it starts empty; in the
  // other modes it is loaded with the stored bytes. The caller owns the stream, and written bytes
  // reach the map when it is destroyed.
  std::unique_ptr<rtl::TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override {
    auto stream = std::make_unique<TStoreStream>(this, field, mode);
    if (mode == bmWrite) {
      // Makes the field not null as soon as writing begins, before any byte has arrived.
      SetFieldData(field, "");  // the field now holds a (so far empty) BLOB
      static_cast<TBlobField*>(field)->SetModified(true);
    } else {
      // A field that was never written gets an empty entry here, so reading it yields an empty
      // stream.
      std::string& value = blobs[field->FieldName()];
      stream->Write(value.data(), static_cast<int64_t>(value.size()));
      // Filling the stream leaves its position at the end, where a reader would find nothing.
      stream->SetPosition(0);
    }
    return stream;
  }
  // Keeps the field names in call order, so a test can see which BLOBs the dataset released.
  void CloseBlob(TField* field) override { closed.push_back(field->FieldName()); }

  // Keyed by field name alone, so all records share one value per field.
  std::map<std::string, std::string> blobs;
  std::vector<std::string> closed;

 private:
  class TStoreStream : public rtl::TMemoryStream {
   public:
    TStoreStream(TBlobTable* owner, TField* field, TBlobStreamMode mode)
        : owner_(owner), field_(field), mode_(mode) {}
    // Copies the bytes out while the base class still holds its memory. The table and the field
    // must outlive the stream, since both are used here. A stream opened with bmRead leaves the
    // map untouched.
    ~TStoreStream() override {
      if (mode_ != bmRead)
        owner_->blobs[field_->FieldName()].assign(static_cast<const char*>(Memory()),
                                                  static_cast<size_t>(Size()));
    }

   private:
    TBlobTable* owner_;
    TField* field_;
    TBlobStreamMode mode_;
  };
};

TEST(BlobFields, ValuesGoThroughTheDataSetsStreams) {
  TBlobTable* table = rtl::Create<TBlobTable>(nullptr);
  table->SetFieldList({{"Data", ftBlob}, {"Notes", ftMemo}});
  table->Open();
  table->Append();
  TField* data = table->FieldByName("Data");
  TField* notes = table->FieldByName("Notes");
  EXPECT_EQ(data->ClassName(), "TBlobField");
  EXPECT_EQ(notes->ClassName(), "TMemoField");
  EXPECT_TRUE(data->IsBlob());
  EXPECT_TRUE(data->AsVariant().IsNull());
  EXPECT_EQ(data->AsString(), "");

  data->SetAsString("abc");
  EXPECT_FALSE(data->IsNull());
  EXPECT_EQ(data->AsString(), "abc");
  EXPECT_EQ(rtl::VarByteArrayToBytes(data->AsVariant()), (rtl::TBytes{'a', 'b', 'c'}));
  const uint8_t bytes[] = {1, 0, 2};
  data->SetAsVariant(rtl::VarByteArrayCreate(bytes));
  // The zero byte in the middle has to survive, hence the explicit length of 3.
  EXPECT_EQ(data->AsString(), std::string("\1\0\2", 3));
  data->SetAsVariant(rtl::Variant("xy"));
  EXPECT_EQ(data->AsString(), "xy");
  data->Clear();
  EXPECT_EQ(data->AsString(), "");

  notes->SetAsString("memo");
  // A memo gives its value as a string variant, where the plain BLOB above gives a byte array.
  EXPECT_EQ(notes->AsVariant().VarType(), rtl::varString);
  EXPECT_EQ(notes->AsVariant().AsString(), "memo");

  // Cancelling frees what the modified BLOB fields hold.
  table->Cancel();
  // Both fields were written, so both are released, in field order, and the modified flag is
  // cleared.
  EXPECT_EQ(table->closed, (std::vector<std::string>{"Data", "Notes"}));
  EXPECT_FALSE(static_cast<TBlobField*>(data)->Modified());
  table->Free();
}

TEST(BlobFields, LoadAndSaveThroughStreams) {
  TBlobTable* table = rtl::Create<TBlobTable>(nullptr);
  table->SetFieldList({{"Data", ftBlob}});
  table->Open();
  table->Append();
  auto* data = static_cast<TBlobField*>(table->FieldByName("Data"));
  // The leading zero byte would cut the data short wherever it was treated as terminated text.
  rtl::TStringStream source(std::string("\0bytes", 6));
  source.SetPosition(3);  // loading takes the whole stream, from its start
  data->LoadFromStream(source);
  EXPECT_EQ(data->BlobSize(), 6);
  rtl::TStringStream target("head:");
  // Saving writes at the target's current position, so moving to the end keeps "head:": 5 bytes
  // plus 6 make 11.
  target.Seek(0, rtl::soEnd);
  data->SaveToStream(target);
  EXPECT_EQ(target.DataString(), std::string("head:\0bytes", 11));
  table->Cancel();
  table->Free();
}

}  // namespace
