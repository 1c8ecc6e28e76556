/*
 * Converts values between BLOB fields and text fields and checks both the return code and what
 * reaches the target. A BLOB field holds just a 64-bit number; the content lies in a fake cursor,
 * one for the source and one for the target. A test stores content in the source cursor, maps the
 * number or text, and then looks up the number found in the target field. The fixture is built
 * anew for each test, so counters and failure settings of the cursors do not carry over.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine/mapping/krsdFieldMapper.h"
#include "engine/mapping/krsrFieldMapper.h"
#include "tests/engine/mapping/FakeMappingCursor.h"
#include "tests/engine/mapping/MapperTestSupport.h"

namespace {

using namespace maptest;
using maptest::FakeCursor;

constexpr int32_t kMisfit = 10002;

class BlobMappers : public ::testing::Test {
 protected:
  // Converts a source value; result and the target bytes.
  int32_t Map(const FieldSpec& s, const FieldSpec& t, Act action, const std::string& value,
              std::string& target) {
    // Builds the converter afresh for each call, while the two cursors live as long as the test,
    // so their BLOBs and counters add up from call to call.
    FieldPair pair(s, t);
    Lookup l = Find(pair, action, &source_, &target_);
    // Without a converter the target string stays as the caller passed it, possibly with the bytes
    // of an earlier call.
    if (!l.Assigned()) return -1;
    return l.Run(value, pair.Target(), target);
  }
  // The content of the target BLOB whose number the target field holds.
  std::string TargetBlob(const std::string& field) {
    // The number is copied out because the bytes of a string need not be aligned for a 64-bit
    // read. The field must hold at least eight bytes.
    uint64_t nr = 0;
    std::memcpy(&nr, field.data(), sizeof(nr));
    auto it = target_.blobs.find(nr);
    return it == target_.blobs.end() ? "<none>" : it->second;
  }
  std::string SourceBlob(std::string content) { return U64(source_.Add(std::move(content))); }
  static std::string U64(uint64_t v) { return Raw(v); }

  FakeCursor source_, target_;
};

FieldSpec Memo(uint16_t codePage = 0) {
  return FieldSpec{krtBlobMemo, 0, 0, 0, codePage};
}

// An empty source is reported rather than stored: Fail and Null return kMisfit, BestFit returns
// krMapperGiveUp since there is no value to approximate. A BLOB target then holds number 0,
// meaning no BLOB.
TEST_F(BlobMappers, EmptySourceGivesTheNullResult) {
  std::string t;
  EXPECT_EQ(Map({krtBlob}, {krtBlobGraphic}, Act::Fail, U64(0), t), kMisfit);
  EXPECT_EQ(t, U64(0));
  EXPECT_EQ(Map({krtBlob}, {krtBlobGraphic}, Act::BestFit, U64(0), t), krMapperGiveUp);
  EXPECT_EQ(Map({krtBlob}, {krtBlobGraphic}, Act::Null, U64(0), t), kMisfit);
  EXPECT_EQ(Map({krtNullString, 10}, Memo(), Act::Fail, NS(""), t), kMisfit);
  EXPECT_EQ(t, U64(0));
  EXPECT_EQ(Map({krtWideString, 10}, {krtBlob}, Act::BestFit, WS(u""), t), krMapperGiveUp);
  // A BLOB of no bytes.
  EXPECT_EQ(Map(Memo(1252), Memo(1251), Act::BestFit, SourceBlob(""), t), krMapperGiveUp);
  EXPECT_EQ(t, U64(0));
  // A text target of an empty BLOB is not touched.
  EXPECT_EQ(Map({krtBlob}, {krtNullString, 5}, Act::Fail, U64(0), t), kMisfit);
  // Five characters and the closing zero byte make six, all still at the fill value.
  EXPECT_EQ(t, std::string(6, kFill));
}

TEST_F(BlobMappers, BetweenBlobTypes) {
  std::string t;
  EXPECT_EQ(Map(Memo(1252), Memo(1252), Act::Fail, SourceBlob("caf\xE9"), t), 0);
  // With equal code pages the content is copied by the cursor. The count stays at 1 after the next
  // mapping, which has to convert the characters instead.
  EXPECT_EQ(target_.copies, 1);
  EXPECT_EQ(TargetBlob(t), "caf\xE9");
  EXPECT_EQ(Map(Memo(1252), Memo(1251), Act::Fail, SourceBlob("caf\xE9\x80"), t), 0);
  EXPECT_EQ(target_.copies, 1);
  // The accented e of 1252 does not exist in 1251 and becomes a question mark, yet the result is 0
  // under Act::Fail: a lost character is not a misfit. The euro sign moves from 0x80 to 0x88.
  EXPECT_EQ(TargetBlob(t), "caf?\x88");
  EXPECT_EQ(Map(Memo(1251), {krtBlobWideMemo}, Act::Fail, SourceBlob("\xC0z"), t), 0);
  EXPECT_EQ(TargetBlob(t), std::string("\x10\x04z\0", 4));
  EXPECT_EQ(
      Map({krtBlobWideMemo}, Memo(1251), Act::Fail, SourceBlob(std::string("\x10\x04z\0", 4)), t),
      0);
  EXPECT_EQ(TargetBlob(t), "\xC0z");
  EXPECT_EQ(Map({krtBlobWideMemo}, {krtBlob}, Act::Fail, SourceBlob("xy"), t), 0);
  EXPECT_EQ(TargetBlob(t), "xy");
}

// The target type decides about conversion. A memo gets the text in its own code page and a wide
// memo gets UTF-16, low byte first, while plain and graphic BLOBs take the source bytes as they
// are. The closing zero of the text is not stored.
TEST_F(BlobMappers, TextsIntoBlobs) {
  std::string t;
  EXPECT_EQ(Map({krtWideString, 10}, {krtBlob}, Act::Fail, WS(u"ab"), t), 0);
  EXPECT_EQ(TargetBlob(t), std::string("a\0b\0", 4));
  EXPECT_EQ(Map({krtWideString, 10}, Memo(1251), Act::Fail, WS(u"\u0410b"), t), 0);
  // The literal is split because the b would otherwise be read as a further hexadecimal digit of
  // the escape.
  EXPECT_EQ(TargetBlob(t),
            "\xC0"
            "b");
  EXPECT_EQ(Map({krtShortString, 10, 0, 0, 1252}, Memo(1251), Act::Fail, SS("\x80x"), t), 0);
  EXPECT_EQ(TargetBlob(t), "\x88x");
  EXPECT_EQ(Map({krtShortString, 10, 0, 0, 1251}, {krtBlobWideMemo}, Act::Fail, SS("\xC0"), t), 0);
  EXPECT_EQ(TargetBlob(t), "\x10\x04");
  EXPECT_EQ(Map({krtNullString, 10}, {krtBlobGraphic}, Act::Fail, NS("raw\xE9"), t), 0);
  EXPECT_EQ(TargetBlob(t), "raw\xE9");
}

TEST_F(BlobMappers, BlobsIntoTexts) {
  std::string t;
  const std::string long300(300, 'm');
  EXPECT_EQ(Map(Memo(), {krtShortString, 20}, Act::Fail, SourceBlob(long300), t), kMisfit);
  EXPECT_EQ(Map(Memo(), {krtShortString, 20}, Act::BestFit, SourceBlob(long300), t), 0);
  EXPECT_EQ(t, SS(std::string(20, 'm')));
  // A text longer than any ShortString does not fit even the largest.
  EXPECT_EQ(Map(Memo(), {krtShortString, 255}, Act::Fail, SourceBlob(long300), t), kMisfit);
  EXPECT_EQ(Map(Memo(), {krtShortString, 255}, Act::Fail, SourceBlob(std::string(255, 'm')), t), 0);
  // Into a NullString the text is measured too, however long the target.
  EXPECT_EQ(Map(Memo(), {krtNullString, 20}, Act::Fail, SourceBlob(long300), t), kMisfit);
  EXPECT_EQ(Map(Memo(), {krtNullString, 400}, Act::Fail, SourceBlob(long300), t), 0);
  // 300 characters plus the closing zero are 301 bytes; what follows in the field is not compared.
  EXPECT_EQ(t.substr(0, 301), NS(long300));
  EXPECT_EQ(Map(Memo(1252), {krtNullString, 5, 0, 0, 1251}, Act::BestFit,
                SourceBlob("\x80"
                           "abcdef"),
                t),
            0);
  // The limit of 5 cuts the seven source characters after conversion to the target's code page.
  EXPECT_EQ(t, NS("\x88"
                  "abcd"));
  // The text ends at the first zero byte; an empty text leaves the target as it was.
  EXPECT_EQ(Map({krtBlob}, {krtNullString, 5}, Act::Fail, SourceBlob(std::string("ab\0cd", 5)), t),
            0);
  EXPECT_EQ(t.substr(0, 3), NS("ab"));
  EXPECT_EQ(Map({krtBlob}, {krtNullString, 5}, Act::Fail, SourceBlob(std::string("\0cd", 3)), t),
            0);
  EXPECT_EQ(t, std::string(6, kFill));
  // Ten units of two bytes are 20 bytes, which leaves out the closing zero that WS appends.
  const std::string tenUnits = WS(u"abcdefghij").substr(0, 20);
  EXPECT_EQ(Map({krtBlobWideMemo}, {krtWideString, 5}, Act::BestFit, SourceBlob(tenUnits), t), 0);
  EXPECT_EQ(t, WS(u"abcde"));
  EXPECT_EQ(Map({krtBlobWideMemo}, {krtWideString, 5}, Act::Fail, SourceBlob(tenUnits), t),
            kMisfit);
  EXPECT_EQ(Map({krtBlobWideMemo}, {krtNullString, 3, 0, 0, 1251}, Act::BestFit,
                SourceBlob(WS(u"\u0410bcd").substr(0, 8)), t),
            0);
  EXPECT_EQ(t, NS("\xC0"
                  "bc"));
  EXPECT_EQ(Map(Memo(1251), {krtWideString, 5}, Act::Fail, SourceBlob("\xC0\xC1"), t), 0);
  EXPECT_EQ(t.substr(0, 6), WS(u"\u0410\u0411"));
  // Trailing blanks go when the target is a fixed-length text.
  EXPECT_EQ(Map(Memo(), {krtShortString, 5, 5}, Act::Fail, SourceBlob("ab    "), t), 0);
  EXPECT_EQ(t.substr(0, 3), SS("ab"));
}

TEST_F(BlobMappers, CursorFailures) {
  std::string t;
  target_.failWrite = 11896;
  // Best fit does not cover storage errors: the cursor's code comes back unchanged, the BLOB that
  // was begun is deleted and the field gets number 0.
  EXPECT_EQ(Map({krtNullString, 10}, {krtBlob}, Act::BestFit, NS("abc"), t), 11896);
  EXPECT_EQ(t, U64(0));
  EXPECT_EQ(target_.deletes, 1);
  EXPECT_TRUE(target_.blobs.empty());
  source_.failLength = 8712;
  // The target still refuses writes here, so getting 8712 shows that the source's length is read
  // before anything is written.
  EXPECT_EQ(Map(Memo(1252), Memo(1251), Act::BestFit, SourceBlob("x"), t), 8712);
  // Without both cursors there is no converter.
  FieldPair pair({krtBlob}, {krtBlob});
  EXPECT_FALSE(Find(pair, Act::Fail, &source_, nullptr).Assigned());
  EXPECT_FALSE(Find(pair, Act::Fail).Assigned());
}

}  // namespace
