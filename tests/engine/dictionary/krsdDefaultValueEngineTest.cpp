/*
 * Checks how default values get into a raw record buffer: on insert, on modify and for one chosen
 * field. The fixture opens a fake engine, session, database and cursor in that order and takes the
 * fields descriptor from the cursor's dictionary. The tests add fields with defaults to that
 * descriptor and then build a handler from it, so the fields must be complete before the handler
 * and the records are made. The handler writes straight into the record bytes, and the fixture's
 * helpers read them back by field name. The last case shows that one default without a matching
 * engine keeps the handler from being built.
 */
#include "engine/dictionary/krsdDefaultValueEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "tests/engine/dictionary/krsrAbstractFakes.h"

namespace {

using namespace kr;
using namespace krtest;

// A default-value descriptor whose engine nobody registered.
class TOddDefaultValueDescriptor : public TkrBaseDefaultValueDescriptor {
  KR_REGISTERABLE_CLASS(TOddDefaultValueDescriptor, TkrBaseDefaultValueDescriptor)
 public:
  using TkrBaseDefaultValueDescriptor::TkrBaseDefaultValueDescriptor;
};

class DefaultValueEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = rtl::Create<TFakeEngine>(nullptr);
    TkrAbstractSession* s = nullptr;
    ASSERT_EQ(engine->SessionOpen(s, "Administrator", "", "", 0), 0);
    session = s;
    TkrAbstractDatabase* db = nullptr;
    ASSERT_EQ(s->DatabaseOpen(db, "Path", "p", nullptr, 2, 1, 0), 0);
    TkrAbstractCursor* c = nullptr;
    ASSERT_EQ(db->TableOpen(c, "T", "", 2, 1, 0, false), 0);
    cursor = c;
    fields = cursor->GetDictionary()->FieldsDescriptor();
  }
  void TearDown() override {
    // The session came from the engine, so it is released first.
    session->Free();
    engine->Free();
  }

  // The cast is unchecked: it relies on AddDefaultValue creating the class whose class info it is
  // given, so D must name that same class.
  template <class D>
  D* AddDefault(const char* name, TkrFieldType type, int32_t units = 0) {
    TkrFieldDescriptor* f = fields->AddField(name, "", type, units, 0, false);
    return static_cast<D*>(f->AddDefaultValue(D::StaticClassInfo()));
  }
  TkrConstDefaultValueDescriptor* AddConst(const char* name, int32_t value) {
    auto* d = AddDefault<TkrConstDefaultValueDescriptor>(name, krtInt32);
    d->SetDefaultValue(rtl::Variant(value));
    return d;
  }
  // The buffer takes its size from the fields present now, so call this after the last field is
  // added. InitRecord leaves the fields null, which is what lets ordinary insert defaults apply.
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> r(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(r.data());
    return r;
  }
  template <class T>
  T Get(const std::vector<uint8_t>& r, const char* name) {
    const int32_t i = fields->FieldIndexByName(name);
    EXPECT_FALSE(fields->IsFieldNull(i, r.data())) << name;
    T v{};
    // Copied as bytes because a field's offset in the buffer need not suit the alignment of T.
    std::memcpy(&v, r.data() + fields->Field(i)->fdOffset(), sizeof v);
    return v;
  }
  bool IsNull(const std::vector<uint8_t>& r, const char* name) {
    return fields->IsFieldNull(fields->FieldIndexByName(name), r.data());
  }

  TFakeEngine* engine = nullptr;
  TkrAbstractSession* session = nullptr;
  TkrAbstractCursor* cursor = nullptr;
  TkrFieldsDescriptor* fields = nullptr;
};

TEST_F(DefaultValueEngineTest, InsertFillsNullFieldsThenOverwritingDefaults) {
  AddConst("Kept", 5);
  AddConst("Replaced", 9)->SetReplaceNonNull(true);
  AddConst("Filled", 7);
  AddDefault<TkrCurrentDateTimeDefaultValueDescriptor>("D", krtDate);
  AddDefault<TkrCurrentDateTimeDefaultValueDescriptor>("T", krtTime);
  AddDefault<TkrCurrentDateTimeDefaultValueDescriptor>("DT", krtDateTime);
  AddDefault<TkrEmptyDefaultValueDescriptor>("E", krtShortString, 10);
  AddDefault<TkrCurrentUserDefaultValueDescriptor>("U", krtShortString, 5);
  AddDefault<TkrAutoGuidDefaultValueDescriptor>("G", krtGuid);
  // Turned off for insert and on for modify, so M must stay null in the insert part below and be
  // the field that the modify part fills.
  auto* onModify = AddConst("M", 3);
  onModify->SetUseOnInsert(false);
  onModify->SetUseOnModify(true);

  // 2024-02-29 13:45:30.250
  rtl::TManualClock clock(rtl::EncodeDate(2024, 2, 29) + rtl::EncodeTime(13, 45, 30, 250));
  // While this object lives the engines see the fixed moment, so dates and times can be compared
  // exactly.
  rtl::TClockOverride useClock(clock);
  rtl::Owned<TkrDefaultValueHandler> handler =
      TkrDefaultValueHandler::CreateIfNeeded(fields, apServer, cursor);
  ASSERT_TRUE(handler);
  // Ten fields have a default and each gets an engine, M included, although its default does not
  // run on insert.
  EXPECT_EQ(handler->EngineCount(), 10);

  std::vector<uint8_t> r = NewRecord();
  const int32_t one = 1;
  // Both fields hold 1 before the insert. Kept stays 1 because its default fills only nulls;
  // Replaced becomes 9 because SetReplaceNonNull lets its default overwrite a value.
  fields->SetFieldData(fields->FieldIndexByName("Kept"), r.data(), &one);
  fields->SetFieldData(fields->FieldIndexByName("Replaced"), r.data(), &one);
  handler->FillOnInsert(r.data());

  EXPECT_EQ(Get<int32_t>(r, "Kept"), 1);
  EXPECT_EQ(Get<int32_t>(r, "Replaced"), 9);
  EXPECT_EQ(Get<int32_t>(r, "Filled"), 7);
  const rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(clock.Now());
  EXPECT_EQ(Get<int32_t>(r, "D"), ts.Date);
  // Milliseconds since midnight: 46800 + 2700 + 30 = 49530 seconds, so 49530250.
  EXPECT_EQ(Get<int32_t>(r, "T"), (13 * 3600 + 45 * 60 + 30) * 1000 + 250);
  // Date and time in one number: whole days times the 86400000 milliseconds of a day, plus the
  // milliseconds of the current day.
  EXPECT_EQ(Get<double>(r, "DT"), static_cast<double>(ts.Date) * 86400000.0 + ts.Time);
  const int32_t e = fields->FieldIndexByName("E");
  EXPECT_FALSE(fields->IsFieldNull(e, r.data()));
  // Empty is a value here, not null. Ten characters and the length byte in front make 11 zero
  // bytes.
  EXPECT_EQ(std::vector<uint8_t>(r.data() + fields->Field(e)->fdOffset(),
                                 r.data() + fields->Field(e)->fdOffset() + 11),
            std::vector<uint8_t>(11, 0));
  // The session's user, cut to the field.
  const uint8_t* u = r.data() + fields->Field(fields->FieldIndexByName("U"))->fdOffset();
  EXPECT_FALSE(IsNull(r, "U"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u + 1), u[0]), "Admin");
  // A new GUID cannot be predicted, so only its presence is checked.
  EXPECT_FALSE(IsNull(r, "G"));
  EXPECT_TRUE(IsNull(r, "M"));

  // Modify applies only the modify defaults.
  std::vector<uint8_t> m = NewRecord();
  handler->FillOnModify(m.data());
  EXPECT_EQ(Get<int32_t>(m, "M"), 3);
  EXPECT_TRUE(IsNull(m, "Filled"));

  // One field whatever it holds.
  fields->SetFieldData(fields->FieldIndexByName("Kept"), m.data(), &one);
  // Kept holds 1 and its default does not replace values on insert, yet this direct call writes 5
  // over it.
  EXPECT_TRUE(handler->ApplyToField(m.data(), fields->FieldIndexByName("Kept")));
  EXPECT_EQ(Get<int32_t>(m, "Kept"), 5);
}

TEST_F(DefaultValueEngineTest, PlacesChooseWhichDefaultsApply) {
  AddConst("Server", 1)->SetAppliedBy(krApplyServer);
  AddConst("Client", 2)->SetAppliedBy(krApplyClient);
  fields->AddField("Plain", "", krtInt32, 0, 0, false);

  rtl::Owned<TkrDefaultValueHandler> server =
      TkrDefaultValueHandler::CreateIfNeeded(fields, apServer, cursor);
  rtl::Owned<TkrDefaultValueHandler> client =
      TkrDefaultValueHandler::CreateIfNeeded(fields, apClient, nullptr);
  ASSERT_TRUE(server && client);
  std::vector<uint8_t> r = NewRecord();
  server->FillOnInsert(r.data());
  EXPECT_EQ(Get<int32_t>(r, "Server"), 1);
  EXPECT_TRUE(IsNull(r, "Client"));
  r = NewRecord();
  client->FillOnInsert(r.data());
  EXPECT_TRUE(IsNull(r, "Server"));
  EXPECT_EQ(Get<int32_t>(r, "Client"), 2);
  // Fields count from 0, so 2 is Plain, which has no default: there is no engine to return, and
  // applying reports false instead of raising an error.
  EXPECT_EQ(client->EngineOfField(2), nullptr);
  EXPECT_FALSE(client->ApplyToField(r.data(), 2));

  // With these place values the result is an empty handler, not an exception, even though both
  // fields have defaults.
  for (uint8_t place : {uint8_t{5}, uint8_t{8}, uint8_t{255}})
    EXPECT_FALSE(TkrDefaultValueHandler::CreateIfNeeded(fields, place, cursor)) << int(place);
}

TEST_F(DefaultValueEngineTest, AnUnregisteredEngineFailsTheHandler) {
  AddConst("A", 1);
  AddDefault<TOddDefaultValueDescriptor>("B", krtInt32);
  try {
    // The default of A alone would work; the one of B is enough to make the constructor throw.
    TkrDefaultValueHandler handler(fields, apServer, cursor);
    FAIL() << "no exception";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    // The engine name comes from the descriptor's class name, with Descriptor at its end turned
    // into Engine.
    EXPECT_EQ(e.ErrorString(), "Unknown DefaultValue engine: \"TOddDefaultValueEngine\"");
    EXPECT_EQ(e.ClassName(), "EkrBaseDefaultValueEngineException");
  }
}

}  // namespace
