// The character-category table: the resource built into the program, its record format
// (docs/formats/character-categories.md), the loader and the per-code-unit lookup.
#include "engine/foundation/krllWideStringCategories.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "platform/os/Resources.h"
#include "platform/rtl/ByteCoding.h"

namespace {

using namespace kr;
using enum TkrCharacterCategory;

TkrCharacterCategories Set(std::initializer_list<TkrCharacterCategory> categories) {
  TkrCharacterCategories set;
  for (TkrCharacterCategory c : categories) set.Include(c);
  return set;
}

// A record of the resource format.
void Record(std::vector<uint8_t>& out, uint8_t category,
            std::initializer_list<TkrCodePointRange> ranges, int32_t count = -1) {
  uint8_t word[4];
  out.push_back(category);
  rtl::PutU32(word,
              count < 0 ? static_cast<uint32_t>(ranges.size()) : static_cast<uint32_t>(count));
  out.insert(out.end(), word, word + 4);
  for (const TkrCodePointRange& r : ranges) {
    rtl::PutU32(word, r.First);
    out.insert(out.end(), word, word + 4);
    rtl::PutU32(word, r.Last);
    out.insert(out.end(), word, word + 4);
  }
}

// Runs with the table unloaded and the given bytes as the program's resource; the real
// resource and an unloaded table come back afterwards.
class CategoryResourceTest : public ::testing::Test {
 protected:
  void Use(const std::vector<uint8_t>& bytes) {
    bytes_ = bytes;
    krllWideStringCategories_Finalize();
    krllWideStringCategories_Initialize();
    os::InstallResource(krCategoriesResourceType, krCategoriesResourceName, bytes_);
  }
  void TearDown() override {
    krllWideStringCategories_Finalize();
    krllWideStringCategories_Initialize();
  }
  std::vector<uint8_t> bytes_;
};

// Pins docs/formats/character-categories.md: the first record is ccLetterUppercase (ordinal 0)
// and its first range is U+0041..U+005A; every record has a known category, ascending,
// with ascending, disjoint ranges; the categories without data have no record.
TEST(CharacterCategories, ResourceHoldsOneRecordPerCategoryWithData) {
  std::span<const uint8_t> data;
  ASSERT_TRUE(os::FindResourceBytes("unicodedata", "Categories", data));
  ASSERT_GE(data.size(), 13u);
  EXPECT_EQ(data[0], 0x00);
  const uint8_t firstRange[] = {0x41, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(firstRange, firstRange + 8, data.begin() + 5));

  std::vector<int> categories;
  size_t at = 0;
  while (at < data.size()) {
    ASSERT_LE(at + 5, data.size());
    const int category = data[at];
    const uint32_t count = rtl::GetU32(data.data() + at + 1);
    at += 5;
    ASSERT_LE(at + size_t{count} * 8, data.size());
    ASSERT_GT(count, 0u) << category;
    int64_t previousLast = -2;
    for (uint32_t i = 0; i < count; ++i, at += 8) {
      const uint32_t first = rtl::GetU32(data.data() + at);
      const uint32_t last = rtl::GetU32(data.data() + at + 4);
      EXPECT_LE(first, last);
      EXPECT_LE(last, 0x10FFFFu);
      // Ascending and merged: a range starts beyond the one before and its successor.
      EXPECT_GT(int64_t{first}, previousLast + 1) << category << " " << first;
      previousLast = last;
    }
    if (!categories.empty()) {
      EXPECT_GT(category, categories.back());
    }
    categories.push_back(category);
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(categories.size(), 48u);
  for (int none : {16, 48, 49, 50, 51, 52, 53})
    EXPECT_EQ(std::count(categories.begin(), categories.end(), none), 0) << none;
  EXPECT_EQ(categories.back(), 54);
}

TEST(CharacterCategories, CodeUnitsAndTheirCategories) {
  struct Case {
    char16_t c;
    TkrCharacterCategories set;
    bool in;
  } cases[] = {
      {u'A', Set({ccLetterUppercase}), true},
      {u'A', Set({ccLetterLowercase}), false},
      {u'A', Set({ccLetterLowercase, ccLeftToRight}), true},
      {u'a', Set({ccLetterLowercase}), true},
      {u'7', Set({ccNumberDecimalDigit}), true},
      {u'7', Set({ccEuropeanNumber}), true},
      {u' ', Set({ccSeparatorSpace}), true},
      {u' ', Set({ccWhiteSpace}), true},
      {u'\t', Set({ccSegmentSeparator}), true},
      // A line break is a paragraph separator of the bidirectional classes.
      {u'\n', Set({ccSeparatorParagraph}), true},
      {u'\n', Set({ccOtherControl}), true},
      {u'(', Set({ccPunctuationOpen}), true},
      {u'\u00E9', Set({ccComposed}), true},
      {u'e', Set({ccComposed}), false},
      {u'\u0301', Set({ccMarkNonSpacing}), true},
      {u'\u05D0', Set({ccRightToLeft}), true},
      {u'\u0627', Set({ccRightToLeftArabic}), true},
      {u'\u20AC', Set({ccSymbolCurrency}), true},
      {char16_t{0xD800}, Set({ccOtherSurrogate}), true},
      {u'\uE000', Set({ccOtherPrivate, ccAssigned}), true},
      // Unassigned: U+0378 lies in a page that other code points touch.
      {u'\u0378', Set({ccAssigned}), false},
      {u'A', Set({ccOtherUnassigned, ccNonBreaking, ccSpaceOther, ccHexDigit}), false},
      {u'A', TkrCharacterCategories{}, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(krCharInCategories(k.c, k.set), k.in) << std::hex << int{k.c};
}

TEST(CharacterCategories, SupplementaryCodePointsStayInTheRangeLists) {
  krLoadCharacterCategories();
  const TkrCodePointRanges& privateUse =
      krCharacterCategoryRanges[static_cast<size_t>(ccOtherPrivate)];
  const TkrCodePointRange plane15{0xF0000, 0xFFFFD};
  EXPECT_NE(std::find(privateUse.begin(), privateUse.end(), plane15), privateUse.end());
  // U+F0000 cut to 16 bits would be U+0000, a control.
  EXPECT_FALSE(krCharInCategories(u'\0', Set({ccOtherPrivate})));
}

TEST_F(CategoryResourceTest, RangesAboveTheBmpAndReversedRangesMakeNoPages) {
  std::vector<uint8_t> bytes;
  Record(bytes, static_cast<uint8_t>(ccLetterUppercase), {{0x41, 0x42}, {0x1F641, 0x1F642}});
  Record(bytes, static_cast<uint8_t>(ccSymbolOther), {{0x1F600, 0x1F64F}, {0x2605, 0x2600}});
  Record(bytes, static_cast<uint8_t>(ccAssigned), {{0xFFFE, 0x10005}});
  Use(bytes);

  EXPECT_TRUE(krCharInCategories(u'B', Set({ccLetterUppercase})));
  EXPECT_FALSE(krCharInCategories(u'C', Set({ccLetterUppercase})));
  // No page for the low 16 bits of U+1F600, nor for the reversed range.
  EXPECT_EQ(krCharacterCategoryTable[0xF6], nullptr);
  EXPECT_FALSE(krCharInCategories(u'\uF641', Set({ccLetterUppercase, ccSymbolOther})));
  EXPECT_EQ(krCharacterCategoryTable[0x26], nullptr);
  EXPECT_FALSE(krCharInCategories(u'\u2602', Set({ccSymbolOther})));
  // A range across U+FFFF fills the BMP part only.
  EXPECT_TRUE(krCharInCategories(u'\uFFFF', Set({ccAssigned})));
  EXPECT_EQ(krCharacterCategoryTable[0x00] != nullptr, true);
  EXPECT_EQ(krCharacterCategoryTable[0x01], nullptr);

  const auto& symbols = krCharacterCategoryRanges[static_cast<size_t>(ccSymbolOther)];
  EXPECT_EQ(symbols, (TkrCodePointRanges{{0x1F600, 0x1F64F}, {0x2605, 0x2600}}));
  EXPECT_EQ(krCharacterCategoryRanges[static_cast<size_t>(ccLetterUppercase)].size(), 2u);
  EXPECT_TRUE(krCharacterCategoryRanges[static_cast<size_t>(ccLetterLowercase)].empty());
}

// A resource cut off inside a record, one whose count runs past its end and one naming a
// category beyond the last are refused without a half-filled table; a missing resource
// is refused as such.
TEST_F(CategoryResourceTest, BadResourcesAreRefusedAndLeaveTheTableUnloaded) {
  std::vector<uint8_t> good;
  Record(good, static_cast<uint8_t>(ccLetterUppercase), {{0x41, 0x5A}});
  std::vector<uint8_t> cut = good;
  Record(cut, static_cast<uint8_t>(ccLetterLowercase), {{0x61, 0x7A}});
  cut.resize(cut.size() - 3);
  std::vector<uint8_t> countTooLarge = good;
  Record(countTooLarge, static_cast<uint8_t>(ccLetterLowercase), {{0x61, 0x7A}}, 0x20000001);
  std::vector<uint8_t> badCategory = good;
  Record(badCategory, 55, {{0x61, 0x7A}});
  std::vector<uint8_t> shortHeader = good;
  shortHeader.insert(shortHeader.end(), {1, 1, 0});

  for (const std::vector<uint8_t>* bytes : {&cut, &countTooLarge, &badCategory, &shortHeader}) {
    Use(*bytes);
    EXPECT_THROW(krCharInCategories(u'A', Set({ccLetterUppercase})), rtl::EReadError);
    EXPECT_EQ(krCharacterCategoryTable[0x00], nullptr);
    EXPECT_TRUE(krCharacterCategoryRanges[0].empty());
  }

  Use(good);
  os::RemoveResource(krCategoriesResourceType, krCategoriesResourceName);
  EXPECT_THROW(krLoadCharacterCategories(), os::EResNotFound);
  // Installed again, the load succeeds: nothing of the failure stuck.
  os::InstallResource(krCategoriesResourceType, krCategoriesResourceName, bytes_);
  EXPECT_TRUE(krCharInCategories(u'A', Set({ccLetterUppercase})));
}

// Threads that all ask at once see the table loaded exactly once and the same answers.
TEST_F(CategoryResourceTest, ConcurrentFirstUseFromThreadsLoadsOnce) {
  std::vector<uint8_t> bytes;
  Record(bytes, static_cast<uint8_t>(ccLetterUppercase), {{0x41, 0x5A}});
  Record(bytes, static_cast<uint8_t>(ccLetterLowercase), {{0x61, 0x7A}});
  Use(bytes);
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (char16_t c = u'A' + t; c <= u'z'; ++c) {
        const bool upper = c >= u'A' && c <= u'Z';
        if (krCharInCategories(c, Set({ccLetterUppercase})) != upper) ++wrong;
      }
    });
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
