// Field proxies: what they report about their fields, values in and out of the record
// buffer, BLOBs through the cursor (and their failures), grouping keys; field definitions
// and index key columns.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/foundation/krllNativeValues.h"
#include "tests/engine/sql/krsqlBindingTestSupport.h"
#include "tests/engine/sql/krsqlTestNodes.h"

namespace sqltest::binding {
namespace {

// ID, Counter (auto-increment), Key (GUID), Price (double), Data (BLOB), Note (memo), Wide
// (wide memo).
rtl::Owned<TkrServerDataDict> KindsDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "the key", krtInt32, 0, 0, true);
  fields->AddField("Counter", "", krtAutoInc, 0, 0, false);
  fields->AddField("Key", "", krtGuid, 0, 0, false);
  fields->AddField("Price", "", krtDouble, 0, 2, false);
  fields->AddField("Data", "", krtBlob, 0, 0, false);
  fields->AddField("Note", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Wide", "", krtBlobWideMemo, 0, 0, false);
  dictionary->AddRecordDescriptor();
  dictionary->AddBlobDescriptor();
  dictionary->AddAutoIncDescriptor();
  return dictionary;
}

// The array runs from 1 to the byte count, so "abc" gets the bounds 1 and 3, the same shape a BLOB
// field gives back when read. The lock yields the raw address for memcpy and is released before
// the array is returned.
rtl::Variant Bytes(const std::string& content) {
  rtl::Variant array = rtl::VarArrayCreate({1, static_cast<int32_t>(content.size())}, rtl::varByte);
  std::memcpy(rtl::VarArrayLock(array), content.data(), content.size());
  rtl::VarArrayUnlock(array);
  return array;
}

// Each test gets its own Kinds table and an open proxy whose record buffer is initialised but not
// stored. Tests work on that buffer through Field and Value, and go through the table only when
// they call StoreAndReload.
class FieldProxyTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    rtl::Owned<TkrServerDataDict> kinds = KindsDictionary();
    CreateTable("Kinds", kinds.get());
    proxy = OpenProxy("Kinds");
    proxy->InitRecord();
    // ID is the one required field, so it is filled here and any test can store the record without
    // caring about it.
    Field("ID")->SetValue(1, false, false);
  }
  TkrSqlFieldProxy* Field(const char* name) { return proxy->FieldByName(name); }
  // Passes no group, so the value comes from the record buffer and not from a grouping key.
  rtl::Variant Value(const char* name) {
    rtl::Variant v;
    Field(name)->GetValue(nullptr, v);
    return v;
  }
  // Stores the record and reads it back.
  void StoreAndReload() {
    proxy->InsertRecord();
    // Clearing the buffer between the insert and First makes sure that the values checked
    // afterwards come from the table and not from what the test had just set. A failing ASSERT
    // only leaves this helper; the calling test still runs on.
    proxy->InitRecord();
    ASSERT_TRUE(proxy->First());
  }
  // Puts a handler on the proxy's own cursor that records created and deleted BLOBs and fails the
  // operations listed in Fail. The cast is unchecked, so the proxy must be open on a server table
  // cursor.
  FaultyBlobHandler* Faulty() {
    return FaultyBlobHandler::Install(static_cast<TkrServerTableCursor*>(proxy->GetCursor()));
  }
  rtl::Owned<TkrSqlTableProxy> proxy;
};

TEST_F(FieldProxyTest, ReportsTypesAndSizes) {
  struct Case {
    const char* field;
    TkrFieldType type;
    int32_t sizeInfo;
    bool blob;
  };
  // The size information of the two BLOB fields is computed from the length each field reports,
  // with a factor of 4 for the BLOB and 8 for the memo, so the test does not fix that length
  // itself.
  for (const Case& c : {Case{"ID", krtInt32, 16, false}, Case{"Counter", krtWord32, 16, false},
                        Case{"Key", krtGuid, 320, false}, Case{"Price", krtDouble, 32, false},
                        Case{"Data", krtBlob, 4 * Field("Data")->GetLength(), true},
                        Case{"Note", krtBlobMemo, 8 * Field("Note")->GetLength(), true}}) {
    EXPECT_EQ(Field(c.field)->DataType(), c.type) << c.field;
    EXPECT_EQ(Field(c.field)->GetSizeInfo(), c.sizeInfo) << c.field;
    EXPECT_EQ(Field(c.field)->IsBlob(), c.blob) << c.field;
  }
  // An auto-increment field presents its values as krtWord32 through DataType, as checked above;
  // only StoredType tells that it is a counter.
  EXPECT_EQ(Field("Counter")->StoredType(), krtAutoInc);
  EXPECT_EQ(Field("Price")->GetDecimals(), 2);
  std::string text;
  Field("ID")->GetDescription(text);
  EXPECT_EQ(text, "the key");
  EXPECT_EQ(Field("ID")->LocaleId(), 2048);
}

TEST_F(FieldProxyTest, ValuesRoundTripThroughTheRecord) {
  EXPECT_TRUE(Field("Price")->SetValue(12.25, false, true));
  EXPECT_TRUE(Field("Data")->SetValue(Bytes("abc"), false, false));
  // Note is the narrow memo, so the accented letter has to survive the way to single-byte text and
  // back. The Cyrillic letters below go to the wide memo, which needs no such conversion.
  EXPECT_TRUE(Field("Note")->SetValue(rtl::Variant(u"caf\u00e9"), false, false));
  EXPECT_TRUE(Field("Wide")->SetValue(rtl::Variant(u"\u0416\u0417"), false, false));
  StoreAndReload();
  EXPECT_EQ(Value("Price").AsDouble(), 12.25);
  const rtl::Variant data = Value("Data");
  ASSERT_TRUE(data.IsArray());
  EXPECT_EQ(rtl::VarArrayLowBound(data, 1), 1);
  EXPECT_EQ(rtl::VarArrayHighBound(data, 1), 3);
  std::string bytes;
  krVarArrayToString(data, bytes);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(Value("Note").AsWideString(), u"caf\u00e9");
  EXPECT_EQ(Value("Wide").AsWideString(), u"\u0416\u0417");
  // No test line sets Counter: storing the record has to give it a number.
  EXPECT_NE(Value("Counter").AsInteger(), 0);
}

TEST_F(FieldProxyTest, EmptyAndNullBlobValuesLeaveTheFieldNull) {
  struct Case {
    const char* name;
    rtl::Variant value;
    bool answer;
  };
  // All three values must leave the field null, but the answer of SetValue differs: false for Null
  // and Empty, true for the empty string, which counts as a value that was set.
  for (const Case& c :
       {Case{"Null", rtl::Variant::NullValue(), false}, Case{"Empty", rtl::Variant(), false},
        Case{"empty string", rtl::Variant(""), true}}) {
    proxy->InitRecord();
    // A handler is installed in each pass before the BLOB is made, so Deleted holds only what this
    // pass deletes.
    FaultyBlobHandler* handler = Faulty();
    ASSERT_TRUE(Field("Data")->SetValue(Bytes("xyz"), false, false));
    const int64_t blobNr = Field("Data")->GetBlobNr();
    // Number 0 means that the field has no BLOB, so anything else proves that "xyz" was really
    // stored before it is cleared.
    ASSERT_NE(blobNr, 0);
    EXPECT_EQ(Field("Data")->SetValue(c.value, false, false), c.answer) << c.name;
    EXPECT_TRUE(Field("Data")->IsNull()) << c.name;
    EXPECT_EQ(Field("Data")->GetBlobNr(), 0) << c.name;
    // The old BLOB must be deleted exactly once. Were only the number in the record cleared, the
    // BLOB would stay in the table with nothing referring to it.
    EXPECT_EQ(handler->Deleted, std::vector<TkrBlobNr>{static_cast<TkrBlobNr>(blobNr)}) << c.name;
    EXPECT_TRUE(Value("Data").IsNull()) << c.name;
  }
}

TEST_F(FieldProxyTest, AnEmptyStoredBlobReadsAsNull) {
  int64_t blobNr = 0;
  // Creates a BLOB without writing anything to it; 4 is the position of Data in the dictionary,
  // counted from 0.
  ASSERT_EQ(proxy->GetCursor()->BlobCreate(4, blobNr), 0);
  Field("Data")->SetBlobNr(blobNr);
  // IsNull goes by the BLOB number, which is set here, while GetValue finds no content and answers
  // Null. The two may therefore differ for the same field.
  EXPECT_FALSE(Field("Data")->IsNull());
  EXPECT_TRUE(Value("Data").IsNull());
}

TEST_F(FieldProxyTest, AFailedWriteOfANewBlobRaisesAndDeletesWhatItCreated) {
  FaultyBlobHandler* handler = Faulty();
  // Only writing fails, so the BLOB is created first and the error comes when its content is to go
  // in.
  handler->Fail = {FaultyBlobHandler::Write};
  EXPECT_THROW(Field("Data")->SetValue(Bytes("abc"), false, false), EkrSqlFieldProxyException);
  EXPECT_TRUE(Field("Data")->IsNull());
  ASSERT_EQ(handler->Created.size(), 1u);
  EXPECT_EQ(handler->Deleted, handler->Created);
  // An existing BLOB that cannot be written raises too, and stays where it was.
  handler->Fail.clear();
  ASSERT_TRUE(Field("Data")->SetValue(Bytes("abc"), false, false));
  const int64_t blobNr = Field("Data")->GetBlobNr();
  handler->Fail = {FaultyBlobHandler::Write};
  EXPECT_THROW(Field("Data")->SetValue(Bytes("defg"), false, false), EkrSqlFieldProxyException);
  // The record still refers to the BLOB it had before, so unlike a newly created one it must not
  // be deleted when the write fails.
  EXPECT_EQ(Field("Data")->GetBlobNr(), blobNr);
}

TEST_F(FieldProxyTest, AFailedBlobLengthQueryRaisesInsteadOfKeepingTheOldValue) {
  ASSERT_TRUE(Field("Note")->SetValue(rtl::Variant("text"), false, false));
  // Installed after the text is stored, so the memo itself is intact and only reading it can fail.
  FaultyBlobHandler* handler = Faulty();
  for (FaultyBlobHandler::Op op : {FaultyBlobHandler::GetLength, FaultyBlobHandler::Read}) {
    handler->Fail = {op};
    rtl::Variant value(u"stale");
    EXPECT_THROW(Field("Note")->GetValue(nullptr, value), EkrSqlFieldProxyException) << op;
  }
  handler->Fail.clear();
  // With the faults switched off the same memo reads normally: the failed reads did not change the
  // field.
  EXPECT_EQ(Value("Note").AsWideString(), u"text");
}

TEST_F(FieldProxyTest, TextConvertsWithTheSqlSettingsWhateverTheMachines) {
  rtl::TFormatSettings& machine = rtl::FormatSettings();
  const char decimal = machine.DecimalSeparator;
  // With a comma as the machine's separator, "1.5" converts to 1.5 only if the proxy uses the SQL
  // settings. The old separator is put back before the first expectation, because other code reads
  // the same settings.
  machine.DecimalSeparator = ',';
  const bool stored = Field("Price")->SetValue(rtl::Variant("1.5"), false, true);
  machine.DecimalSeparator = decimal;
  EXPECT_TRUE(stored);
  EXPECT_EQ(Value("Price").AsDouble(), 1.5);
}

TEST_F(FieldProxyTest, AConversionErrorNamesTheField) {
  const std::string message =
      MessageOf([&] { Field("ID")->SetValue("not a number", false, true); });
  // Only the suffix is compared, so the wording of the conversion error itself may change freely.
  EXPECT_TRUE(message.ends_with(" [Field: ID]")) << message;
}

// A grouping key of the fields ID (value 7) and Price (Null).
class GroupKey : public IkrSqlGroupKey {
 public:
  // Gives the position within the key, not the field number, and -1 for a field that is not
  // grouped by.
  int32_t FindKeyField(std::string_view name) const override {
    if (rtl::SameText(name, "ID")) return 0;
    if (rtl::SameText(name, "Price")) return 1;
    return -1;
  }
  bool KeyFieldIsNull(int32_t position) const override { return position == 1; }
  // The position can be ignored because Price, the only other key field, reports Null. The pointer
  // leads into this object and is good only while the key lives.
  const void* KeyFieldData(int32_t) const override { return &id; }
  int32_t id = 7;
};

TEST_F(FieldProxyTest, WithAGroupTheValueComesFromItsKey) {
  GroupKey group;
  // The record holds 1 for ID and 3.5 for Price while the key says 7 and Null, so the answers
  // below can only come from the key.
  Field("Price")->SetValue(3.5, false, true);
  rtl::Variant v;
  Field("ID")->GetValue(&group, v);
  EXPECT_EQ(v.AsInteger(), 7);
  Field("Price")->GetValue(&group, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(MessageOf([&] { Field("Counter")->GetValue(&group, v); }),
            "Exception: Referenced field \"Counter\" must be in the grouping list.");
}

TEST(FieldDefListTest, NamesAreUniqueWithoutRegardToCase) {
  TkrSqlFieldDefList defs;
  defs.Add("Name", "", krtShortString, 0, 0, 1, 1, false, 0, rtl::Variant("x"), false, nullptr);
  // Inserting at 0 moves Name to position 1, which the checks below rely on.
  defs.Insert(0, "ID", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  ASSERT_EQ(defs.Count(), 2);
  EXPECT_EQ(defs.GetDef(0).Name, "ID");
  EXPECT_EQ(defs.GetDef(1).Units, 255) << "a string without units gets the most";
  EXPECT_EQ(defs.GetDef(1).DefaultValue.VarType(), rtl::varOleStr);
  EXPECT_TRUE(defs.Contains("name"));
  EXPECT_THROW(defs.Add("NAME", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr),
               rtl::EStringListError);
  defs.SetRequired("id");
  EXPECT_TRUE(defs.GetDef(0).Required);
  EXPECT_EQ(MessageOf([&] { defs.SetRequired("Qty"); }), "Exception: Column not found:\"Qty\"");
}

TEST(FieldDefListTest, MergeTypesCombinesColumnByColumn) {
  TkrSqlFieldDefList a, b;
  a.Add("N", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  a.Add("S", "", krtShortString, 10, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  b.Add("N", "", krtDouble, 0, 3, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  b.Add("S", "", krtShortString, 30, 2, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  // The result lands in the left list: integer with double becomes double with 3 decimals, and
  // strings of 10 and 30 units become 30.
  a.MergeTypes(b);
  EXPECT_EQ(a.GetDef(0).Type, krtDouble);
  EXPECT_EQ(a.GetDef(0).Decimals, 3);
  EXPECT_EQ(a.GetDef(1).Units, 30);
  EXPECT_EQ(a.GetDef(1).Decimals, 0) << "text keeps decimals only when both have them";

  TkrSqlFieldDefList c, d;
  c.Add("N", "", krtInt32, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  d.Add("N", "", krtDate, 0, 0, 1, 1, false, 0, rtl::Variant(), false, nullptr);
  EXPECT_EQ(MessageOf([&] { c.MergeTypes(d); }),
            "Exception: Union/except/intersect error: Types INTEGER and DATE are not compatible");
}

TEST(IndexFieldDefTest, KeyKindFollowsLocaleAndFlags) {
  struct Case {
    uint32_t flags;
    int32_t locale;
    bool ignoreCase;
    int32_t kind;
  };
  // Compare flags or the locale 1033 give kind 2, ignoring case with locale 2048 gives 1, and a
  // key with none of these gives 0.
  for (const Case& c : {Case{0x20002, 0, false, 2}, Case{0, 1033, false, 2}, Case{0, 2048, true, 1},
                        Case{0, 0, false, 0}, Case{0x1000, 0, false, 2}}) {
    std::unique_ptr<TkrIndexFieldDef> def =
        TkrIndexFieldDef::CreateFromFlags(3, false, c.ignoreCase, c.flags, c.locale, nbTop);
    EXPECT_EQ(def->KeyKind(), c.kind) << std::hex << c.flags << " " << c.locale;
    EXPECT_EQ(def->CompareFlags(), c.flags);
  }
  std::unique_ptr<TkrIndexFieldDef> def =
      TkrIndexFieldDef::CreateFromFlags(0, true, false, 0x20002, 0, nbBottom);
  // 0x20002 consists of the bits 0x20000 and 0x2, which set these two options and must leave the
  // other three off.
  EXPECT_TRUE(def->IgnoreNonSpace);
  EXPECT_TRUE(def->IgnoreWidth);
  EXPECT_FALSE(def->IgnoreSymbols || def->IgnoreKanaType || def->UseStringSort);
}

}  // namespace
}  // namespace sqltest::binding
