/*
 * Checks how engine errors get their text, travel between exceptions and the thread's stored
 * error, and turn back into codes. An exception built from a code may pick up the stored text,
 * while krConvertException and krGuard go the other way and leave a code and text for the thread.
 * Extra info tags ride inside the message text and are parsed out on construction. Because the
 * stored error outlives a single call, the order of statements matters in several tests.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "engine/foundation/krllExceptions.h"
#include "platform/os/OsError.h"

namespace {

using namespace kr;

// Gives the tests a descendant, so that they can tell whether the concrete class survives in
// ClassName, Clone, Raise and krOSErrorException.
KR_DECLARE_EXCEPTION(EkrTestException, EkrBaseException);

const std::string P(krStandardTextPlaceholder);
const std::string Opener(krExtraInfoOpener);
const std::string Closer(krExtraInfoCloser);

class ExceptionsTest : public ::testing::Test {
 protected:
  // A constructor given only a code takes the stored text when the codes match, so an error left
  // by an earlier test could change the messages expected here.
  void SetUp() override { krStoreThreadError(0, ""); }
};

TEST_F(ExceptionsTest, CodeTextsAndCategories) {
  EXPECT_EQ(krErrorCodeText(10024), "Table does not exist.");
  EXPECT_EQ(krErrorCodeText(12040), "Higher table level required");
  EXPECT_EQ(krErrorCodeText(8455), "System has been illegally re-entered.");
  EXPECT_EQ(krErrorCodeText(15522), "Message is unrecognized.");
  EXPECT_EQ(krErrorCodeText(15520), "Unknown (server exception object has unknown error code)");
  EXPECT_EQ(krErrorCodeText(1), "Unknown (server exception object has unknown error code)");
  EXPECT_EQ(krErrorCategory(10024), 0x27);
  // The category is the second lowest byte of the code: 10024 is 0x2728 and gives 0x27, while
  // 0x12345 gives 0x23 because the higher bits are dropped.
  EXPECT_EQ(krErrorCategory(0x12345), 0x23);
}

// The names and the text table describe the same codes: every name has a text, no two names
// share a code, and the table has no code without a name. The code without a code has no
// text.
TEST_F(ExceptionsTest, EveryNamedCodeHasItsTextAndEveryTextItsName) {
  const std::string unknown = "Unknown (server exception object has unknown error code)";
  std::set<int32_t> codes;
  for (const TkrErrorCodeName& e : krErrorCodeNames) {
    EXPECT_NE(krErrorCodeText(e.Code), unknown) << e.Name;
    EXPECT_TRUE(codes.insert(e.Code).second) << e.Name << " repeats code " << e.Code;
  }
  // The loop has shown that the named codes are distinct and that each has a text. Equal counts
  // then leave no room for a text without a name, or for a code listed twice in the table.
  EXPECT_EQ(std::size(krErrorCodeNames), krErrorCodeTextCount());
  EXPECT_EQ(krErrorCodeText(krErrNoErrorCode), unknown);
  // Codes are data that peers compare: a few names pinned to their numbers.
  EXPECT_EQ(krErrCorruptHeader, 8961);
  EXPECT_EQ(krErrCorruptBlock, 8962);
  EXPECT_EQ(krErrReadFailure, 9217);
  EXPECT_EQ(krErrCapabilityNotSupported, 12289);
  EXPECT_EQ(krErrInvalidBlockNumber, 15409);
  EXPECT_EQ(krErrUnknownMessage, 15522);
}

TEST_F(ExceptionsTest, ShownMessages) {
  // The suffix shows the same code twice, in hexadecimal after the dollar sign and then in
  // decimal: 0x2728 is 10024.
  EXPECT_STREQ(EkrBaseException(10024).what(), "KarviDB: Table does not exist. [$2728/10024]");
  EXPECT_STREQ(EkrBaseException(10024, "No such table").what(),
               "KarviDB: No such table [$2728/10024]");
  EXPECT_STREQ(EkrBaseException(9986, "Bad %s: %d", {"size", 7}).what(),
               "KarviDB: Bad size: 7 [$2702/9986]");
  EXPECT_STREQ(EkrBaseException(krNoCode, "Plain").what(), "KarviDB: Plain [no error code]");
  EXPECT_STREQ(EkrBaseException(krNoCode, "n=%d", {3}).what(), "KarviDB: n=3 [no error code]");
  EkrTestException t(15498);
  EXPECT_EQ(t.ClassName(), "EkrTestException");
  EXPECT_TRUE(t.Is<EkrBaseException>());
}

TEST_F(ExceptionsTest, ExpandAndExtractCases) {
  struct Case {
    int32_t code;
    std::string msg;
    std::string errorString;
    std::string raw;
    int extraCount;
  };
  // The placeholder expands to the code's standard text as a sentence, so 12040 gains a full stop
  // there, but a blank message falls back to the text as it stands. ErrorString drops leading
  // spaces and RawMessage keeps them. Tags are cut from both; a tag with an empty value is not
  // counted, a repeated key counts once, and an opener without a closer swallows the rest of the
  // message.
  const Case cases[] = {
      {10024, P, "Table does not exist.", P, 0},
      {12040, P, "Higher table level required.", P, 0},
      {10068, P + " Empty string is not allowed.", "Invalid name. Empty string is not allowed.",
       P + " Empty string is not allowed.", 0},
      {10024, "  Before " + P + " after", "Before Table does not exist. after",
       "  Before " + P + " after", 0},
      {12040, "", "Higher table level required", "", 0},
      {10024, "   ", "Table does not exist.", "   ", 0},
      {10024, "A" + krAddExtraInfo("k", "v") + "B", "AB", "AB", 1},
      {10024, "A" + krAddExtraInfo("k", "") + krAddExtraInfo("novalue", "") + "B", "AB", "AB", 0},
      {10024, "A" + Opener + "x=1" + "rest", "A", "A", 1},
      {10024, "A" + Opener + "k=1" + Closer + Opener + "k=2" + Closer, "A", "A", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EkrBaseException e(c.code, c.msg);
    EXPECT_EQ(e.ErrorString(), c.errorString);
    EXPECT_EQ(e.RawMessage(), c.raw);
    // This holds for the empty message too: passing a text is what counts, not its content.
    EXPECT_TRUE(e.HasMessage());
    // ExtraInfo can be null, which is read as a count of zero.
    EXPECT_EQ(e.ExtraInfo() ? e.ExtraInfo()->Count() : 0, c.extraCount);
  }
  EkrBaseException dup(1, "x" + krAddExtraInfo("k", "1") + krAddExtraInfo("k", "2"));
  // When a key is repeated, the later value replaces the earlier one.
  EXPECT_EQ(dup.ExtraInfo()->Values("k"), "2");
}

TEST_F(ExceptionsTest, CreateTakesTheStoredTextOfTheSameCode) {
  krStoreThreadError(15498, "Bad header" + krAddExtraInfo("OSError", "5"));
  EkrBaseException e(15498);
  EXPECT_EQ(e.ErrorString(), "Bad header");
  EXPECT_EQ(e.OSError(), 5);
  EXPECT_TRUE(e.HasMessage());
  EXPECT_EQ(gkrThreadErrorMessage(), "");
  // Taking the text clears only the message; the stored code stays.
  EXPECT_EQ(gkrThreadErrorCode(), 15498);

  krStoreThreadError(9473, "Other text");
  // The stored code 9473 does not match 15498, so the standard text is used and the exception
  // counts as having no message of its own.
  EkrBaseException other(15498);
  EXPECT_EQ(other.ErrorString(), "Incompatible stream");
  EXPECT_FALSE(other.HasMessage());
  EXPECT_EQ(gkrThreadErrorMessage(), "");  // every constructor clears the stored text

  EXPECT_NO_THROW(krCheck(0));
  EXPECT_THROW(krCheck(10024), EkrBaseException);
}

TEST_F(ExceptionsTest, CopiesKeepEverything) {
  EkrTestException e(10024, "m" + krAddExtraInfo("OSError", "32"));
  std::unique_ptr<rtl::Exception> c = e.Clone();
  // The clone comes back as the platform's base class, so the engine's error details have to be
  // reached through the interface.
  auto* info = dynamic_cast<IkrErrorInfo*>(c.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(c->ClassName(), "EkrTestException");
  EXPECT_EQ(info->OSError(), 32);
  EXPECT_EQ(info->ExtraInfo()->Values("OSError"), "32");
  // Raise has to throw the concrete type; throwing through the base pointer by value would slice
  // it.
  EXPECT_THROW(c->Raise(), EkrTestException);
}

TEST_F(ExceptionsTest, ConvertEachKindOfException) {
  // Engine exception with a code and a message: text keeps the tags.
  EXPECT_EQ(krConvertException(EkrBaseException(10024, "Gone" + krAddExtraInfo("a", "b"))), 10024);
  EXPECT_EQ(gkrThreadErrorMessage(), "Gone" + krAddExtraInfo("a", "b"));
  // Engine exception from a code alone: empty text.
  krStoreThreadError(0, "");
  // The reset just before is needed: the previous conversion stored "Gone" under 10024, and this
  // constructor would take that text as its own.
  EXPECT_EQ(krConvertException(EkrBaseException(10024)), 10024);
  EXPECT_EQ(gkrThreadErrorMessage(), "");
  // Engine exception without a code.
  EkrBaseException noCode(krNoCode, "Plain");
  // With no code to return, 15520 stands in, and the full shown message is stored in place of the
  // raw one.
  EXPECT_EQ(krConvertException(noCode), 15520);
  EXPECT_EQ(gkrThreadErrorMessage(), "KarviDB: Plain [no error code]");
  // The platform's OS error.
  EXPECT_EQ(krConvertException(rtl::EOSError("Denied", 5)), 11047);
  EXPECT_EQ(gkrThreadErrorMessage(), "Denied" + krAddExtraInfo("OSError", "5") +
                                         krAddExtraInfo("Exception.Class", "EOSError") +
                                         krAddExtraInfo("Exception.Message", "Denied"));
  // Out of memory, through the boundary helper.
  EXPECT_EQ(krGuard([] { throw std::bad_alloc(); }), 9473);
  EXPECT_EQ(gkrThreadErrorMessage(), "");
  // Anything else.
  EXPECT_EQ(krConvertException(rtl::EConvertError("bad")), 15521);
  EXPECT_EQ(gkrThreadErrorMessage(), "Unexpected exception object raised: [EConvertError] bad" +
                                         krAddExtraInfo("Exception.Class", "EConvertError") +
                                         krAddExtraInfo("Exception.Message", "bad"));
  EXPECT_EQ(gkrThreadErrorCode(), 15521);
  EXPECT_EQ(krGuard([] {}), 0);
}

TEST_F(ExceptionsTest, ConvertWritesOneLogEntry) {
  // Records the last entry and counts the calls, so that a second entry for the same exception
  // would show up.
  struct Log : TkrEventLogSink {
    std::string text;
    int32_t code = 0;
    int calls = 0;
    void LogEntry(const std::string& t, int32_t c, TkrLogPriority p, const std::string& cat,
                  rtl::TDateTime, uint32_t tag) override {
      text = t;
      code = c;
      ++calls;
      EXPECT_EQ(p, lpError);
      EXPECT_EQ(cat, "default");
      EXPECT_EQ(tag, 0x0FFFFFFFu);
    }
  } log;
  krConvertException(EkrBaseException(10024), &log);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.code, 10024);
  EXPECT_EQ(log.text, "Exception Cvt: KarviDB: Table does not exist. [$2728/10024]");
}

TEST_F(ExceptionsTest, OSErrorExceptions) {
  // The message is built from the last OS error, so it is set right before the call, with no other
  // OS call in between that could replace it.
  os::SetLastError(2);
  auto e =
      krOSErrorException(EkrTestException::StaticClassInfo(), 0, "Open" + krAddExtraInfo("x", "y"));
  EXPECT_EQ(e->ClassName(), "EkrTestException");
  // A code of 0 is replaced by 11047, the same code that a converted EOSError gets.
  EXPECT_EQ(e->ErrorCode(), 11047);
  EXPECT_EQ(e->OSError(), 2);
  EXPECT_EQ(e->ExtraInfo()->Values("OSError"), "2");
  EXPECT_EQ(e->ErrorString(),
            "Operating system error in Open: The system cannot find the file specified. ($2/2)");
  os::SetLastError(0);
  EXPECT_EQ(krOSErrorException(nullptr, 9217, "Read")->ErrorString(),
            "A call to an OS function failed in Read");
  EXPECT_EQ(krOSErrorException(nullptr, 9217, "")->ErrorString(),
            "A call to an OS function failed.");
  os::SetLastError(5);
  EXPECT_EQ(krOSErrorException(nullptr, 9217, "")->ErrorString(),
            "Operating system error: Access is denied. ($5/5)");
  // Leaves no OS error behind for tests that run later on this thread.
  os::SetLastError(0);
}

}  // namespace
