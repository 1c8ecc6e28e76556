/*
 * Pins the field type tables: ordinals, names, SQL spellings, and the rules for combining two
 * types. Both combination tables are indexed by the ordinals of the first and second type, so
 * renumbering a type affects names and rules alike. Selected rows check individual values, while
 * counts and loops cover the whole range of types. A last group checks small text tables and the
 * batch option sets.
 */
#include <gtest/gtest.h>

#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/SysUtils.h"

namespace {

using namespace kr;

TEST(FieldTypesTest, NameTablesByOrdinal) {
  struct Row {
    TkrFieldType type;
    int ordinal;
    const char* stored;
    const char* display;
    const char* sql;
    const char* sqlVarying;
  };
  // The last column is the name for the varying form. In these rows it differs only for the two
  // string types, and krtInterval has no SQL name in either form.
  const Row rows[] = {
      {krtBoolean, 0, "krtBoolean", "Boolean", "BOOLEAN", "BOOLEAN"},
      {krtWideChar, 2, "krtWideChar", "Wide Char", "NSINGLECHAR", "NSINGLECHAR"},
      {krtAutoInc, 10, "krtAutoInc", "AutoInc", "AUTOINC", "AUTOINC"},
      {krtDouble, 12, "krtDouble", "Double", "DOUBLE PRECISION", "DOUBLE PRECISION"},
      {krtInterval, 18, "krtInterval", "Interval", "", ""},
      {krtBlob, 19, "krtBlob", "BLOB", "BINARY LARGE OBJECT", "BINARY LARGE OBJECT"},
      {krtNullString, 24, "krtNullString", "NullString", "CHARACTER", "CHARACTER VARYING"},
      {krtWideString, 25, "krtWideString", "WideString", "NATIONAL CHARACTER",
       "NATIONAL CHARACTER VARYING"},
      {krtGuid, 27, "krtGuid", "GUID", "GUID", "GUID"},
      {krtBCD, 28, "krtBCD", "BCD", "DECIMAL", "DECIMAL"},
      {krtBlobWideMemo, 29, "krtBlobWideMemo", "BLOB Wide Memo", "NATIONAL CHARACTER LARGE OBJECT",
       "NATIONAL CHARACTER LARGE OBJECT"},
      {krtFmtBCD, 30, "krtFmtBCD", "Formatted BCD", "DECIMAL", "DECIMAL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    EXPECT_EQ(static_cast<int>(r.type), r.ordinal);
    EXPECT_EQ(krFieldTypeName(r.type), r.stored);
    EXPECT_EQ(krFieldTypeDisplayName(r.type), r.display);
    EXPECT_EQ(krFieldTypeSqlName(r.type), r.sql);
    EXPECT_EQ(krFieldTypeSqlName(r.type, true), r.sqlVarying);
  }
  EXPECT_EQ(krFieldTypeCount, 31);
  // Each value takes one byte, which is ample for the ordinals 0 to 30.
  EXPECT_EQ(sizeof(TkrFieldType), 1u);
}

// The types a union column or the branches of a CASE end up with.
TEST(FieldTypesTest, CombinedAndCompatibleTypes) {
  static_assert(std::tuple_size_v<TkrFieldTypeTable> == 31);
  static_assert(std::tuple_size_v<TkrFieldTypeTable::value_type> == 31);
  static_assert(std::tuple_size_v<TkrFieldTypeFlags> == 31);
  static_assert(std::tuple_size_v<TkrFieldTypeFlags::value_type> == 31);
  struct Cell {
    TkrFieldType a, b;
    bool compatible;
    TkrFieldType combined;  // read only for compatible pairs
  };
  // The order of the pair matters. Char with WideChar is compatible but not the reverse, and Int64
  // with Single gives Double where Single with Int64 gives Single. Even two equal types can widen:
  // Byte with Byte gives Word16.
  const Cell cells[] = {
      {krtBoolean, krtBoolean, true, krtBoolean},
      {krtBoolean, krtInt32, false, krtBoolean},
      {krtInt32, krtDouble, true, krtDouble},
      {krtByte, krtByte, true, krtWord16},
      {krtInt8, krtByte, true, krtInt32},
      {krtInt8, krtInt8, true, krtInt8},
      {krtInt64, krtSingle, true, krtDouble},
      {krtSingle, krtInt64, true, krtSingle},
      {krtAutoInc, krtAutoInc, true, krtWord32},
      {krtCurrency, krtBCD, true, krtBCD},
      {krtBCD, krtCurrency, true, krtBCD},
      {krtSingle, krtFmtBCD, true, krtDouble},
      {krtFmtBCD, krtRecRev, true, krtRecRev},
      {krtChar, krtWideChar, true, krtWideChar},
      {krtWideChar, krtChar, false, krtWideChar},
      {krtBlobMemo, krtWideString, true, krtBlobMemo},
      {krtWideString, krtBlobMemo, true, krtBlobWideMemo},
      {krtShortString, krtNullString, true, krtNullString},
      {krtNullString, krtShortString, true, krtNullString},
      {krtWideChar, krtBlobWideMemo, false, krtBlobWideMemo},
      {krtInt32, krtBlobWideMemo, false, krtBlobWideMemo},
      {krtInt32, krtNullString, false, krtInt32},
      {krtInterval, krtDateTime, true, krtInterval},
      {krtDateTime, krtInterval, false, krtDateTime},
      {krtDate, krtDateTime, false, krtDate},
      {krtBlob, krtBlobGraphic, true, krtBlobGraphic},
      {krtBlobGraphic, krtBlob, true, krtBlobGraphic},
      {krtBlob, krtBlobMemo, false, krtBlob},
      {krtGuid, krtGuid, true, krtGuid},
      {krtByteArray, krtGuid, false, krtByteArray},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(krFieldTypeName(c.a) + " with " + krFieldTypeName(c.b));
    EXPECT_EQ(krFieldTypeCompatible[c.a][c.b], c.compatible);
    // This runs for incompatible pairs too, so their rows must match the table as well: Int32 with
    // NullString holds Int32, but Int32 with BlobWideMemo holds BlobWideMemo.
    EXPECT_EQ(krFieldTypeCombined[c.a][c.b], c.combined);
  }
  // Boolean 1, the texts 6 x 7 + 1, the numbers 15 x 15, Date, Time, DateTime 3, Interval
  // 2, Blob and BlobGraphic 4, ByteArray 1, Guid 1.
  int compatible = 0;
  for (const auto& row : krFieldTypeCompatible)
    for (bool cell : row) compatible += cell ? 1 : 0;
  // The sum is 1 + 43 + 225 + 3 + 2 + 4 + 1 + 1. It catches a changed cell that no row above
  // covers, although two opposite changes would cancel out. Update it together with the breakdown
  // when a rule changes.
  EXPECT_EQ(compatible, 280);
}

TEST(FieldTypesTest, StoredNamesReadBackIgnoringCase) {
  for (int i = 0; i < krFieldTypeCount; ++i) {
    auto type = static_cast<TkrFieldType>(i);
    TkrFieldType back = krtBoolean;
    // The upper-cased name shows that the lookup ignores case. ASSERT stops the test on a failed
    // lookup, since back would then not be a result worth comparing.
    ASSERT_TRUE(krFieldTypeFromName(rtl::UpperCase(krFieldTypeName(type)), back)) << i;
    EXPECT_EQ(back, type);
    // The engine's identifier spelling differs only in case.
    ASSERT_TRUE(krFieldTypeFromName(gkrFieldTypeIdentifiers[i], back));
    // The first lookup already left this type in back, so it is the success flag just before that
    // reveals a name that is not found.
    EXPECT_EQ(back, type);
  }
  EXPECT_EQ(gkrFieldTypeIdentifiers[krtBlobMemo], "krtBLOBMemo");
  TkrFieldType t;
  EXPECT_FALSE(krFieldTypeFromName("krtText", t));
  EXPECT_FALSE(krFieldTypeFromName("", t));
  // 31 is the first value past the last type, and it has to raise the assertion rather than read
  // beyond the name table.
  EXPECT_THROW(krFieldTypeName(static_cast<TkrFieldType>(31)), rtl::EAssertionFailed);
}

TEST(FieldTypesTest, SmallVocabularies) {
  // These tables are indexed directly by enum value, so inserting or reordering an enumerator
  // means changing its table in step.
  EXPECT_EQ(gkrLockRequestTypeTexts[lrtWriteLock], "write lock");
  EXPECT_EQ(gkrLockConflictKindTexts[0], "unknown");
  EXPECT_EQ(gkrLockConflictKindTexts[4], "transaction");
  EXPECT_EQ(gkrSqlParamTypeTexts[krSqlParamInOut], "INOUT");
  EXPECT_EQ(gkrSqlParamTypeTexts[krSqlParamUnknown], "");
  EXPECT_EQ(static_cast<int>(lrConflictTransaction), 8);
  // krBatchOption turns an option into a set of one, and such sets join with the | operator; an
  // option that was not joined in, such as gboBookmarks, must test as absent.
  TkrRecordGetBatchExOptions set = krBatchOption(gboBlobs) | krBatchOption(gboBackwards);
  EXPECT_TRUE(krHasBatchOption(set, gboBackwards));
  EXPECT_FALSE(krHasBatchOption(set, gboBookmarks));
  EXPECT_TRUE(krIsBlobFieldType(krtBlobWideMemo));
  // A byte array holds binary data but is not treated as a blob type.
  EXPECT_FALSE(krIsBlobFieldType(krtByteArray));
}

}  // namespace
