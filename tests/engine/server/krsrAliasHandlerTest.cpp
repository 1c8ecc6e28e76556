/*
 * Drives the alias handler through its direct calls, its settings text and its binary stream, and
 * after nearly every step compares the complete alias list with an expected one. The fixture gives
 * each test a fresh handler holding two aliases, so tests share no state, while the steps inside
 * one test build on each other. Errors from direct calls come back as codes with a text left
 * behind for the caller; a bad stream raises instead.
 */
#include "engine/server/krsrAliasHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/krllStreams.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace kr;
using namespace krtest;
using namespace std::string_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the list in the order the handler returns it, so comparing the result checks the sorting
// as well as the contents.
Pairs Aliases(TkrBaseAliasHandler& h) {
  TkrAliasList list;
  EXPECT_EQ(h.AliasGetList(list), 0);
  Pairs result;
  for (const TkrAliasDescriptor& d : list.Items) result.emplace_back(d.AliasName, d.Path);
  return result;
}

class AliasHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = rtl::MakeOwned<TkrSimpleAliasHandler>(nullptr);
    handler->SetName("E_AliasHandler");
    // Added in reverse of the sorted order, so a handler that merely appended would fail the first
    // comparison.
    ASSERT_EQ(handler->AliasAdd("beta", "/b"), 0);
    ASSERT_EQ(handler->AliasAdd("Alpha", "/a"), 0);
  }
  rtl::Owned<TkrSimpleAliasHandler> handler;
};

TEST_F(AliasHandlerTest, OperationsAnswerCodesAndKeepTheListSortedWithoutCase) {
  EXPECT_EQ(Aliases(*handler), (Pairs{{"Alpha", "/a"}, {"beta", "/b"}}));
  std::string path;
  // The cases run in sequence on one handler, and each `after` is the whole list at that point.
  // Reordering them breaks later rows: "modify path" sets /b2, which "rename keeping path" then
  // expects under gamma.
  struct Case {
    const char* what;
    std::function<int32_t()> op;
    int32_t code;
    Pairs after;
  } cases[] = {
      {"add a name differing in case",
       [&] { return handler->AliasAdd("ALPHA", "/x"); },
       10009,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"delete unknown",
       [&] { return handler->AliasDelete("gamma"); },
       10014,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"get path without case",
       [&] { return handler->AliasGetPath("BETA", path); },
       0,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"get path unknown",
       [&] { return handler->AliasGetPath("gamma", path); },
       10014,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"modify nothing",
       [&] { return handler->AliasModify("alpha", "", ""); },
       0,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"modify unknown",
       [&] { return handler->AliasModify("gamma", "", "/g"); },
       10014,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"modify unknown rename",
       [&] { return handler->AliasModify("gamma", "delta", ""); },
       10014,
       {{"Alpha", "/a"}, {"beta", "/b"}}},
      {"modify path",
       [&] { return handler->AliasModify("beta", "", "/b2"); },
       0,
       {{"Alpha", "/a"}, {"beta", "/b2"}}},
      {"rename keeping path",
       [&] { return handler->AliasModify("beta", "gamma", ""); },
       0,
       {{"Alpha", "/a"}, {"gamma", "/b2"}}},
      {"rename in letter case only",
       [&] { return handler->AliasModify("alpha", "ALPHA", ""); },
       0,
       {{"ALPHA", "/a"}, {"gamma", "/b2"}}},
      // A renaming onto another alias's name keeps both as they were.
      {"rename onto another",
       [&] { return handler->AliasModify("gamma", "Alpha", "/z"); },
       10009,
       {{"ALPHA", "/a"}, {"gamma", "/b2"}}},
      {"delete", [&] { return handler->AliasDelete("Gamma"); }, 0, {{"ALPHA", "/a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.code);
    EXPECT_EQ(Aliases(*handler), c.after);
  }
  // By now beta has been renamed to gamma and deleted, so its old name must be unknown too.
  EXPECT_EQ(handler->AliasGetPath("beta", path), 10014);
  EXPECT_EQ(LastErrorText(), "Unknown database.");
  // The surviving alias is spelled ALPHA, so this collides despite the different case. Each text
  // check must directly follow the call whose error it reads.
  EXPECT_EQ(handler->AliasAdd("alpha", ""), 10009);
  EXPECT_EQ(LastErrorText(), "Name not unique in this context.");
}

TEST_F(AliasHandlerTest, SettingsAddPairsAndSaveThemEachFollowedBySemicolon) {
  TkrSettingList defined;
  handler->DefineSettings(defined);
  ASSERT_EQ(defined.size(), 1u);
  EXPECT_EQ(defined[0].Name, "Aliases");
  EXPECT_EQ(defined[0].DisplayName, "Aliases");

  TSettingsMap settings;
  // Delta tells the two orderings apart: comparing by byte value would put it before beta, since
  // capitals sort first, while ignoring case puts it after.
  settings.values["Aliases"] = "zeta=/z;Delta=/d";
  handler->LoadSettings(settings);
  // Loading adds to the aliases there are; a duplicate is ignored.
  EXPECT_EQ(Aliases(*handler),
            (Pairs{{"Alpha", "/a"}, {"beta", "/b"}, {"Delta", "/d"}, {"zeta", "/z"}}));
  // Differs from beta only in case, so the count stays at four, and the text saved below shows
  // that beta kept /b.
  settings.values["Aliases"] = "BETA=/other";
  handler->LoadSettings(settings);
  EXPECT_EQ(Aliases(*handler).size(), 4u);
  handler->SaveSettings(settings);
  EXPECT_EQ(settings.values["Aliases"], "Alpha=/a;beta=/b;Delta=/d;zeta=/z;");
}

// Pins docs/formats/component-streams.md (the alias handler).
TEST_F(AliasHandlerTest, StreamFormGoldenBytesAndLoadReplaces) {
  rtl::TMemoryStream stream;
  {
    TkrWriter writer(stream);
    handler->SaveToWriter(writer);
  }
  // The literals are split after a hex escape because letters such as "be" or "A" would otherwise
  // be read as further hex digits. The s suffix keeps the closing zero byte, which a plain C
  // string conversion would drop.
  const std::string golden =
      "\x02\x01\x06\x0E"
      "E_AliasHandler"  // the component: version, name
      "\x02\x01\x01"    // version, list begin
      "\x06\x04"
      "beta"
      "\x06\x02/b"  // the last alias first
      "\x06\x05"
      "Alpha"
      "\x06\x02/a"
      "\x00"s;
  EXPECT_EQ(
      std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())),
      golden);

  auto copy = rtl::MakeOwned<TkrSimpleAliasHandler>(nullptr);
  copy->SetName("E_AliasHandler");
  // An alias missing from the stream; it must be gone after loading, which settings text would not
  // achieve.
  ASSERT_EQ(copy->AliasAdd("old", "/o"), 0);
  // Writing left the position at the end, so reading has to start over from the first byte.
  stream.SetPosition(0);
  {
    TkrReader reader(stream);
    copy->LoadFromReader(reader);
  }
  EXPECT_EQ(Aliases(*copy), (Pairs{{"Alpha", "/a"}, {"beta", "/b"}}));

  std::string bad = golden;
  // Four bytes of prefix and the 14 of the name fill indexes 0 to 17; 18 is the type byte of the
  // alias list's version and 19 its value, which changes from 1 to 2.
  bad[19] = '\x02';
  rtl::TMemoryStream badStream;
  badStream.Write(bad.data(), static_cast<int64_t>(bad.size()));
  badStream.SetPosition(0);
  TkrReader reader(badStream);
  EXPECT_EQ(RaisedCode([&] { copy->LoadFromReader(reader); }), 15498);
}

}  // namespace
