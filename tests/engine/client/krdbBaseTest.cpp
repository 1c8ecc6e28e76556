// The client's database error: its message forms, the thread's stored error it takes and
// spends, the naming of components and fields, and the extra information cut out of
// messages.
#include "engine/client/krdbBase.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/krllErrorCodes.h"
#include "platform/db/Fields.h"
#include "tests/engine/client/ClientTestSupport.h"

namespace {

using namespace kr;
using cltest::TRecordDataSet;

// Marks the place in a message where GetErrorString puts the standard text of the error's code.
const std::string kOrg(krStandardTextPlaceholder);

// Wraps a "name=value" pair as messages carry it; the error cuts it out of the shown text and
// lists it in its extra information.
std::string Tag(const std::string& pair) {
  return std::string(krExtraInfoOpener) + pair + std::string(krExtraInfoCloser);
}

// Code 0 with an empty text stands for no stored error, which is what the tests compare against.
std::pair<int32_t, std::string> ThreadError() {
  int32_t code = 0;
  std::string text;
  krGetThreadError(code, text);
  return {code, text};
}

class DatabaseErrorTest : public ::testing::Test {
 protected:
  // The stored error belongs to the thread, not to a test, so it would carry over: the constructor
  // test ends with code 10024 stored by krConvertException. Without this reset the next test could
  // start with that text.
  void SetUp() override {
    krStoreThreadError(0, "");
    table = rtl::MakeOwned<rtl::TComponent>(nullptr);
    table->SetName("Table1");
  }
  // A plain component is enough here, since the messages take nothing but its name, as in
  // "KarviDB: Table1: ".
  rtl::Owned<rtl::TComponent> table;
};

// Every constructor with its message form; none leaves a stored error behind.
TEST_F(DatabaseErrorTest, ConstructorsFormTheirMessages) {
  const std::string t10502 = krErrorCodeText(krErrReadOnlyField);
  // The errors are built while the array is initialised, so each constructor has run before the
  // first check. The suffix shows the code in hex and decimal: 10502 is $2906, and 255 is $FF.
  // Code 0 gives "[no error code]" instead.
  const struct {
    const char* name;
    EkrDatabaseError error;
    int32_t code;
    std::string message;
    // False where just a code was passed and the text is the standard one; true where the caller
    // gave a text.
    bool hasMessage;
  } cases[] = {
      {"Create", EkrDatabaseError::Create(table.get(), 10502), 10502,
       "KarviDB: Table1: " + t10502 + " [$2906/10502]", false},
      {"CreateMsg", EkrDatabaseError::CreateMsg(table.get(), 255, "Bad thing"), 255,
       "KarviDB: Table1: Bad thing [$FF/255]", true},
      {"CreateFmt", EkrDatabaseError::CreateFmt(table.get(), 10, "Value %d of %s", {7, "x"}), 10,
       "KarviDB: Table1: Value 7 of x [$A/10]", true},
      {"CreateMsgNoCode", EkrDatabaseError::CreateMsgNoCode(table.get(), "Plain"), 0,
       "KarviDB: Table1: Plain [no error code]", true},
      {"CreateFmtNoCode", EkrDatabaseError::CreateFmtNoCode(table.get(), "N=%d", {3}), 0,
       "KarviDB: Table1: N=3 [no error code]", true},
      {"CreateResNoCode", EkrDatabaseError::CreateResNoCode(table.get(), "No owning session"), 0,
       "KarviDB: Table1: No owning session [no error code]", true},
      {"CreateResFmtNoCode", EkrDatabaseError::CreateResFmtNoCode(table.get(), "'%s'", {"a"}), 0,
       "KarviDB: Table1: 'a' [no error code]", true},
      {"CreateCode", EkrDatabaseError::CreateCode(10502), 10502, t10502 + " [$2906/10502]", false},
      {"CreateCodeMsg", EkrDatabaseError::CreateCodeMsg(10502, "RecRev fields are read-only"),
       10502, "RecRev fields are read-only [$2906/10502]", true},
      {"CreatePlainMsg",
       EkrDatabaseError::CreatePlainMsg(
           "Insufficient field size after translation into storage codepage"),
       0, "Insufficient field size after translation into storage codepage [no error code]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.ErrorCode(), c.code);
    EXPECT_EQ(c.error.Message(), c.message);
    EXPECT_EQ(c.error.HasMessage(), c.hasMessage);
  }
  EXPECT_EQ(ThreadError(), std::make_pair(0, std::string()));
  // A dataset error of the framework, read by the engine's converter as its own.
  try {
    throw EkrDatabaseError::CreateMsg(table.get(), 10024, "Gone" + Tag("Table=T"));
  } catch (const vcl::EDatabaseError& e) {
    // The converter returns the code and stores the bare text for the thread: no "KarviDB: Table1:
    // " and no code suffix, but with the tag still in it, so that an error built later from the
    // stored text can regain its extra information.
    EXPECT_EQ(krConvertException(e), 10024);
    EXPECT_EQ(ThreadError(), std::make_pair(10024, "Gone" + Tag("Table=T")));
  }
}

// A code with the thread's stored text takes that text once; another code ignores it, and
// both spend it.
TEST_F(DatabaseErrorTest, CodeTakesTheThreadsStoredTextOfThatCode) {
  krStoreThreadError(8708, "Record locked by Anna" + Tag("User=Anna"));
  // No text is passed, yet HasMessage is true, because the stored code 8708 matches. The tag is
  // split off on the way: OriginalMessage lacks it and GetExtraInfo holds User=Anna.
  EkrDatabaseError e = EkrDatabaseError::Create(table.get(), 8708);
  EXPECT_TRUE(e.HasMessage());
  EXPECT_EQ(e.OriginalMessage(), "Record locked by Anna");
  EXPECT_EQ(e.GetExtraInfo().Values("User"), "Anna");
  EXPECT_EQ(e.Message(), "KarviDB: Table1: Record locked by Anna [$2204/8708]");
  EXPECT_EQ(ThreadError(), std::make_pair(0, std::string()));

  krStoreThreadError(8708, "Record locked");
  // 10024 does not match the stored 8708, so the standard text is used. The stored text is dropped
  // all the same; otherwise a later 8708 error would show a text from an earlier failure.
  EkrDatabaseError other = EkrDatabaseError::CreateCode(10024);
  EXPECT_FALSE(other.HasMessage());
  EXPECT_EQ(other.Message(), "Table does not exist. [$2728/10024]");
  EXPECT_EQ(ThreadError(), std::make_pair(0, std::string()));
}

// Components by name, fields by their dataset and full name.
TEST_F(DatabaseErrorTest, ComponentsAndFieldsAreNamed) {
  // The dataset stays closed because naming needs no record; opening it would first need
  // SetFields, as InternalOpen reads the descriptor.
  auto dataSet = rtl::MakeOwned<TRecordDataSet>(nullptr);
  dataSet->SetName("Orders");
  auto* field = rtl::Create<vcl::TIntegerField>(nullptr);
  field->SetFieldName("Amount");
  field->SetDataSet(dataSet.get());
  auto loose = rtl::MakeOwned<vcl::TIntegerField>(nullptr);
  loose->SetFieldName("Loose");
  auto unnamed = rtl::MakeOwned<rtl::TComponent>(nullptr);

  // A field is shown by its field name after the display name of its dataset, so a field without
  // one starts with the text for a null component. A component without a name falls back to its
  // class name.
  EXPECT_EQ(EkrDatabaseError::ComponentDisplayName(field), "Orders (FieldName: Amount)");
  EXPECT_EQ(EkrDatabaseError::ComponentDisplayName(loose.get()),
            "<nil pointer> (FieldName: Loose)");
  EXPECT_EQ(EkrDatabaseError::ComponentDisplayName(unnamed.get()), "<unnamed TComponent instance>");
  EXPECT_EQ(EkrDatabaseError::ComponentDisplayName(nullptr), "<nil pointer>");
  EXPECT_EQ(EkrDatabaseError::Create(field, 10502).Message(),
            "KarviDB: Orders (FieldName: Amount): Trying to modify read-only field. "
            "[$2906/10502]");
  EXPECT_EQ(EkrDatabaseError::CreateMsgNoCode(nullptr, "x").Message(),
            "KarviDB: <nil pointer>: x [no error code]");
}

// What the message shows and what goes into ExtraInfo.
TEST_F(DatabaseErrorTest, ExtraInfoAndStandardTextMarker) {
  const std::string dot = krErrorCodeText(krErrReadOnlyField);     // ends with "."
  const std::string noDot = krErrorCodeText(krErrSegmentDeleted);  // does not
  // If text follows a standard text that lacks its final dot, a dot is put between them: the
  // marker plus "x" shows noDot + ".x". A standard text with its own dot gets no second one. In
  // the row without closer, substr(0, 9) keeps a six-character opener and the three characters of
  // "k=1", so a change to the opener's length needs a new count there.
  const struct {
    const char* name;
    int32_t code;
    std::string message;
    std::string shown;
    std::string extraInfo;  // the lines, separated by ";"
    // Stays 0 when there is no OSError pair or its value is not a number, as with "OSError=x".
    int32_t osError;
  } cases[] = {
      {"marker between texts", krErrReadOnlyField, "Writing " + kOrg + " Ask the owner.",
       "Writing " + dot + " Ask the owner.", "", 0},
      {"a dot after a standard text without one", krErrSegmentDeleted, "Reading " + kOrg + " x",
       "Reading " + noDot + ". x", "", 0},
      {"marker first", krErrSegmentDeleted, kOrg + "x", noDot + ".x", "", 0},
      {"marker alone", krErrReadOnlyField, kOrg, dot, "", 0},
      {"OSError pair", krErrReadOnlyField, "Disk gone" + Tag("OSError=32"), "Disk gone",
       "OSError=32", 32},
      {"pair that is no number", krErrReadOnlyField, "A" + Tag("OSError=x"), "A", "OSError=x", 0},
      {"pairs without = or a side", krErrReadOnlyField,
       "A" + Tag("novalue") + Tag("=v") + Tag("n=") + "B", "AB", "", 0},
      {"a name twice keeps the last", krErrReadOnlyField, "A" + Tag("k=1") + Tag("k=2"), "A", "k=2",
       0},
      {"pair without closer runs to the end", krErrReadOnlyField,
       "A" + Tag("k=1").substr(0, 9) + " rest", "A", "k=1 rest", 0},
      {"closer before the opener ends nothing", krErrReadOnlyField,
       std::string(krExtraInfoCloser) + "A" + std::string(krExtraInfoOpener) + "k=v",
       std::string(krExtraInfoCloser) + "A", "k=v", 0},
      {"blank message gives the standard text", krErrReadOnlyField, "   ", dot, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EkrDatabaseError e = EkrDatabaseError::CreateCodeMsg(c.code, c.message);
    // GetErrorString gives the text without the code suffix that Message appends, so the rows
    // leave it out.
    EXPECT_EQ(e.GetErrorString(), c.shown);
    EXPECT_EQ(e.OSError(), c.osError);
    std::string lines;
    // The separator goes before every line but the first, so a repeated name that was kept twice
    // would show up as "k=1;k=2".
    for (int i = 0; i < e.GetExtraInfo().Count(); ++i)
      lines += (i ? ";" : "") + e.GetExtraInfo()[i];
    EXPECT_EQ(lines, c.extraInfo);
  }
}

// Thrown and held by value, the error keeps its information.
TEST_F(DatabaseErrorTest, CopiesKeepTheInformation) {
  std::unique_ptr<rtl::Exception> held;
  try {
    throw EkrDatabaseError::CreateMsg(table.get(), 32, "x" + Tag("OSError=5"));
  } catch (const rtl::Exception& e) {
    // The thrown object ends with its handler, so the checks below read a clone that has to hold
    // the information by itself.
    held = e.Clone();
  }
  // Clone is called through the base class; a copy cut down to rtl::Exception would make this cast
  // null.
  const auto* copy = dynamic_cast<const EkrDatabaseError*>(held.get());
  ASSERT_NE(copy, nullptr);
  // The error code is 32 and the system error 5, so mixing up the two would fail here.
  EXPECT_EQ(copy->OSError(), 5);
  EXPECT_EQ(copy->ExtraInfo()->Values("OSError"), "5");
  EXPECT_EQ(copy->Message(), "KarviDB: Table1: x [$20/32]");
}

}  // namespace
