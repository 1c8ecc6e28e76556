// Value lists by position: unset entries, out-of-range positions, typed entries, and the
// value-list interface answering codes instead of raising.
#include <gtest/gtest.h>

#include "engine/sql/binding/krsqlVariantList.h"
#include "platform/rtl/Variants.h"

namespace {

using namespace kr;

TEST(SqlVariantListTest, UnsetAndMissingEntries) {
  TkrTypedVariantList list(3);
  auto* locale = reinterpret_cast<TkrLocaleDescriptor*>(0x10);  // only compared, never used
  list.SetValue(0, rtl::Variant(7), locale);
  list.PutValue(1, rtl::Variant("b"));
  list.SetTypedValue(2, rtl::Variant(1.5), nullptr, krtDouble, 8);

  for (int32_t index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    rtl::Variant v(1);
    TkrLocaleDescriptor* l = locale;
    EXPECT_EQ(list.GetValueAndLocale(index, l, v), 0);
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(list.ValuePtr(index), nullptr);
    // The interface answers the failure code, it never raises.
    EXPECT_EQ(list.GetValue(index, v), kValueListFailure);
    EXPECT_THROW(list.AssignValue(index, rtl::Variant(1)), rtl::EAssertionFailed);
    EXPECT_THROW(list.PutValue(index, rtl::Variant(1)), rtl::EAssertionFailed);
  }

  rtl::Variant v;
  TkrLocaleDescriptor* l = nullptr;
  EXPECT_EQ(list.GetValueAndLocale(0, l, v), 0);
  EXPECT_EQ(l, locale);
  EXPECT_EQ(v.AsInteger(), 7);
  EXPECT_EQ(list.GetValue(2, v), 0);
  EXPECT_EQ(v.AsDouble(), 1.5);
  EXPECT_EQ(list.GetDataType(2), krtDouble);
  // PutValue keeps the locale of a set entry; SetValue replaces it.
  list.PutValue(0, rtl::Variant(8));
  list.GetValueAndLocale(0, l, v);
  EXPECT_EQ(l, locale);
  EXPECT_EQ(v.AsInteger(), 8);
  list.AssignValue(1, rtl::Null());
  EXPECT_TRUE(list.ValuePtr(1)->IsNull());
  *list.ValuePtr(1) = rtl::Variant(3);
  list.CopyValue(1, v);
  EXPECT_EQ(v.AsInteger(), 3);

  TkrVariantList empty(2);
  EXPECT_FALSE(empty.IsSet(0));
  EXPECT_EQ(empty.GetValue(0, v), kValueListFailure);
  EXPECT_THROW(empty.GetDataType(1), rtl::EAssertionFailed);
  empty.CopyValue(1, v);
  EXPECT_TRUE(v.IsNull());
}

}  // namespace
