// Statement parameters as a collection of the component stream: written and read back whole,
// and a damaged collection refused without touching the list.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/Params.h"
#include "platform/rtl/Filer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace vcl;

// Writes the list into a fresh stream.
void Write(const TParams& params, rtl::TMemoryStream& stream) {
  rtl::TWriter writer(stream, 4096);
  params.WriteData(writer);
  // The writer collects bytes in its own buffer, so the stream is complete only after this flush.
  writer.FlushBuffer();
}

void Read(TParams& params, rtl::TMemoryStream& stream) {
  // Writing leaves the position at the end; without the rewind the reader would find nothing.
  stream.SetPosition(0);
  rtl::TReader reader(stream, 4096);
  params.ReadData(reader);
}

TEST(ParamsStreamTest, EveryKindOfValueComesBackWithItsParameter) {
  TParams params;
  params.CreateParam(ftUnknown, "i", ptInput)->SetAsInteger(-7);
  // Larger than a 32-bit integer can hold (2147483647), so a value narrowed on the way would show.
  params.CreateParam(ftUnknown, "big", ptOutput)->SetAsLargeInt(5000000000LL);
  params.CreateParam(ftUnknown, "f", ptInputOutput)->SetAsFloat(2.5);
  params.CreateParam(ftUnknown, "l", ptResult)->SetAsBoolean(true);
  TParam* text = params.CreateParam(ftUnknown, "s", ptInput);
  text->SetAsString("text");
  text->SetSize(20);
  // One character within Latin-1 and one outside it, so a narrowing conversion would lose the
  // second.
  params.CreateParam(ftUnknown, "w", ptInput)->SetAsWideString(u"wide \u00e9\u4e2d");
  params.CreateParam(ftUnknown, "d", ptInput)->SetAsDateTime(45000.25);
  params.CreateParam(ftUnknown, "blob", ptInput)->SetAsBlob(rtl::TBytes{0, 1, 255, 7});
  // An empty blob is a value of zero bytes and must not come back as Null; the type check in the
  // loop below tells them apart.
  params.CreateParam(ftUnknown, "empty blob", ptInput)->SetAsBlob(rtl::TBytes{});
  // Bound to Null, and never given a value (a name in the text only).
  TParam* null = params.CreateParam(ftInteger, "null", ptInput);
  null->SetAsInteger(1);
  null->Clear();
  params.CreateParam(ftString, "unbound", ptUnknown);
  params.CreateParam(ftUnknown, "i", ptInput)->SetAsInteger(8);  // names repeat

  rtl::TMemoryStream stream;
  Write(params, stream);
  TParams back;
  // Reading must replace the list, not add to it: twelve parameters were written, and an appended
  // read would give thirteen.
  back.CreateParam(ftInteger, "replaced", ptInput);
  Read(back, stream);
  ASSERT_EQ(back.Count(), params.Count());
  EXPECT_TRUE(back.IsEqual(params));
  // Compared one by one as well, so the test does not depend on which properties IsEqual looks at.
  for (int i = 0; i < params.Count(); ++i) {
    EXPECT_EQ(back[i]->Bound(), params[i]->Bound()) << params[i]->Name();
    EXPECT_EQ(back[i]->Size(), params[i]->Size()) << params[i]->Name();
    EXPECT_EQ(back[i]->Value().VarType(), params[i]->Value().VarType()) << params[i]->Name();
  }
  EXPECT_EQ(back.ParamByName("blob")->AsBytes(), (rtl::TBytes{0, 1, 255, 7}));
  EXPECT_EQ(back.ParamByName("w")->Value().AsWideString(), u"wide \u00e9\u4e2d");
  // Nothing follows the collection.
  EXPECT_EQ(stream.Position(), stream.Size());

  // An empty list is an empty collection.
  TParams none;
  rtl::TMemoryStream empty;
  Write(none, empty);
  // The list still holds the twelve parameters from before, so a count of 0 shows that an empty
  // collection clears it.
  Read(back, empty);
  EXPECT_EQ(back.Count(), 0);
}

// Byte values compare by their bytes (an array value has no comparison of its own).
TEST(ParamsTest, ListsWithByteValuesCompareByTheBytes) {
  // The cases are the same bytes, a different last byte, a shorter prefix, a string made of the
  // same bytes, and an array that is not a byte array. Only the first is equal.
  struct TCase {
    rtl::Variant other;
    bool equal;
  } cases[] = {
      {rtl::VarByteArrayCreate(rtl::TBytes{1, 2, 3}), true},
      {rtl::VarByteArrayCreate(rtl::TBytes{1, 2, 4}), false},
      {rtl::VarByteArrayCreate(rtl::TBytes{1, 2}), false},
      {rtl::Variant("\x01\x02\x03"), false},
      {rtl::VarArrayOf({rtl::Variant(int32_t(1))}), false},
  };
  for (const TCase& c : cases) {
    TParams a, b;
    a.CreateParam(ftBlob, "p", ptInput)->SetAsBlob(rtl::TBytes{1, 2, 3});
    b.CreateParam(ftBlob, "p", ptInput)->SetValue(c.other);
    EXPECT_EQ(a.IsEqual(b), c.equal) << rtl::VarTypeAsText(c.other.VarType());
    // Checked in both directions, because the side that holds the byte array could decide which
    // comparison is used.
    EXPECT_EQ(b.IsEqual(a), c.equal) << rtl::VarTypeAsText(c.other.VarType());
  }
}

TEST(ParamsStreamTest, AValueOfNoStreamFormIsRefused) {
  TParams params;
  params.CreateParam(ftVariant, "a", ptInput)
      ->SetValue(rtl::VarArrayOf({rtl::Variant(int32_t(1)), rtl::Variant("x")}));
  rtl::TMemoryStream stream;
  rtl::TWriter writer(stream, 4096);
  // The error has to come from WriteData itself, since nothing is flushed here. A byte array can
  // be written, but this array of mixed elements cannot.
  EXPECT_THROW(params.WriteData(writer), rtl::EWriteError);
}

// The bytes of one parameter's collection with the item's properties written by the callback.
void Collection(rtl::TMemoryStream& stream, const std::function<void(rtl::TWriter&)>& item) {
  rtl::TWriter writer(stream, 4096);
  writer.WriteValue(rtl::vaCollection);
  writer.WriteListBegin();
  item(writer);
  // The first end mark closes the item's properties, the second closes the collection. The
  // callback therefore writes only name and value pairs, and the damage stays inside one item.
  writer.WriteListEnd();
  writer.WriteListEnd();
  writer.FlushBuffer();
}

TEST(ParamsStreamTest, ADamagedCollectionLeavesTheListAsItWas) {
  const std::vector<std::function<void(rtl::TWriter&)>> damaged = {
      [](rtl::TWriter& w) {
        // A property name that parameters do not have.
        w.WriteStr("Colour");
        w.WriteInteger(1);
      },
      [](rtl::TWriter& w) {
        w.WriteStr("DataType");
        w.WriteIdent("ftNothing");
      },
      [](rtl::TWriter& w) {
        w.WriteStr("DataType");
        // Lacks the prefix of the real name ftInteger, so near matches must be refused too.
        w.WriteIdent("Integer");
      },
      [](rtl::TWriter& w) {
        w.WriteStr("ParamType");
        w.WriteIdent("ptSideways");
      },
      [](rtl::TWriter& w) {
        w.WriteStr("Name");
        // A known property, but with an integer where a string belongs.
        w.WriteInteger(3);
      },
      [](rtl::TWriter& w) {
        // Bytes announced that the stream does not hold.
        w.WriteStr("Value");
        w.WriteValue(rtl::vaBinary);
        // Announces 1073741824 bytes while only the end marks follow, so the read has to fail with
        // EReadError like the other cases.
        const int32_t length = 1 << 30;
        w.Write(&length, sizeof length);
      },
      [](rtl::TWriter& w) {
        w.WriteStr("Value");
        // Opens a list where a single value is expected.
        w.WriteValue(rtl::vaList);
      },
  };
  for (size_t i = 0; i < damaged.size(); ++i) {
    TParams params;
    params.CreateParam(ftInteger, "kept", ptInput)->SetAsInteger(5);
    rtl::TMemoryStream stream;
    Collection(stream, damaged[i]);
    EXPECT_THROW(Read(params, stream), rtl::EReadError) << i;
    // Stops the test if the count is wrong, because the next line indexes the first parameter.
    ASSERT_EQ(params.Count(), 1) << i;
    EXPECT_EQ(params[0]->AsInteger(), 5) << i;
  }
  // Cut short anywhere, a good collection is refused the same way.
  TParams source;
  source.CreateParam(ftUnknown, "a", ptInput)->SetAsString("abc");
  rtl::TMemoryStream whole;
  Write(source, whole);
  // Tries each proper prefix, from the empty stream up to one byte short of the whole. The
  // complete length is left out because it reads successfully.
  for (int64_t size = 0; size < whole.Size(); ++size) {
    rtl::TMemoryStream cut;
    cut.WriteBuffer(whole.Memory(), size);
    TParams params;
    EXPECT_THROW(Read(params, cut), rtl::EReadError) << size;
    // The list started empty, so a count above 0 would mean that a partly read parameter was left
    // behind.
    EXPECT_EQ(params.Count(), 0);
  }
}

}  // namespace
