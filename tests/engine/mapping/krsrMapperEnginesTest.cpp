/*
 * Runs whole records through the mapping engines, from a descriptor that lists field pairs to the
 * values in the target record. A test adds fields to two dictionaries, describes the mapping,
 * builds the engine, allocates the records and maps them one at a time; where the auto-increment
 * counter matters, BeginMapping and EndMapping enclose the records. The fake cursors stand for the
 * two tables and record counter changes or simulate write errors. Further tests cover engines that
 * cannot be built and the registry of special engines by field type, which is shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/mapping/krsdTableMapperDescriptor.h"
#include "engine/mapping/krsrFieldMapperEngine.h"
#include "engine/mapping/krsrFieldMapperEngineAutoInc.h"
#include "engine/mapping/krsrRecordMapperEngine.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"
#include "tests/engine/mapping/FakeMappingCursor.h"

namespace {

using namespace kr;
using dicttest::FailureOf;
using dicttest::NewDictionary;
using maptest::FakeCursor;

// A source and a target table with their cursors and one record buffer each.
class Mapping : public ::testing::Test {
 protected:
  Mapping() : source_(NewDictionary()), target_(NewDictionary()) {
    // The dictionaries are declared before the cursors, so they are destroyed after them and these
    // pointers stay valid.
    sourceCursor_.table = source_.get();
    targetCursor_.table = target_.get();
  }

  TkrFieldsDescriptor* SourceFields() { return source_->FieldsDescriptor(); }
  TkrFieldsDescriptor* TargetFields() { return target_->FieldsDescriptor(); }

  // Call this after the last AddField, because the buffers take their size from the record length
  // at this moment, and before SetSource, which writes into them. A freshly initialised record has
  // its fields null.
  void NewRecords() {
    sourceRecord_.assign(static_cast<size_t>(SourceFields()->GetRecordLength()), 0);
    SourceFields()->InitRecord(sourceRecord_.data());
    ClearTarget();
  }
  void ClearTarget() {
    targetRecord_.assign(static_cast<size_t>(TargetFields()->GetRecordLength()), 0);
    TargetFields()->InitRecord(targetRecord_.data());
  }
  void SetSource(std::string_view name, const rtl::Variant& value) {
    SourceFields()->SetFieldValueByName(sourceRecord_.data(), name, value);
  }
  rtl::Variant Target(std::string_view name) {
    rtl::Variant v;
    TargetFields()->GetFieldValue(targetRecord_.data(), TargetFields()->FieldIndexByName(name), v);
    return v;
  }
  bool TargetNull(std::string_view name) {
    return TargetFields()->IsFieldNull(TargetFields()->FieldIndexByName(name),
                                       targetRecord_.data());
  }

  rtl::Owned<TkrBaseRecordMapperEngine> Engine(const TkrRecordMapperDescriptor& d) {
    return TkrBaseRecordMapperEngine::CreateForDescriptor(&d, &sourceCursor_, &targetCursor_);
  }
  // Clears the target first, so a value seen afterwards comes from this record and not from the
  // one before.
  int32_t MapOne(TkrBaseRecordMapperEngine& engine) {
    ClearTarget();
    return engine.MapRecord(sourceRecord_.data(), targetRecord_.data());
  }

  rtl::Owned<TkrDataDictionary> source_, target_;
  FakeCursor sourceCursor_, targetCursor_;
  std::vector<uint8_t> sourceRecord_, targetRecord_;
};

// The counter starts at the source's counter and rises only when a copied id exceeds it. From 0,
// the ids 5, 3 and 9 give the sets 0, 5, 9 and a closing 9; the 3 causes none. From 20, no id is
// higher, so just the opening and closing 20 remain.
TEST_F(Mapping, AutoIncrementCounterFollowsTheCopiedValues) {
  SourceFields()->AddField("Id", "", krtAutoInc, 0, 0, false);
  TargetFields()->AddField("Id", "", krtAutoInc, 0, 0, false);
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  d->AddFieldMapper("Id", "Id", dlaFail);
  for (uint32_t sourceCounter : {0u, 20u}) {
    sourceCursor_.autoInc = sourceCounter;
    // The cursor serves both rounds, so the recorded sets of the first must not count in the
    // second.
    targetCursor_.autoIncSets.clear();
    NewRecords();
    auto engine = Engine(*d);
    engine->BeginMapping();
    for (uint32_t id : {5u, 3u, 9u}) {
      SetSource("Id", rtl::Variant(id));
      ASSERT_EQ(MapOne(*engine), 0);
      EXPECT_EQ(Target("Id").AsLongWord(), id);
    }
    engine->EndMapping();
    const std::vector<uint32_t> expected =
        sourceCounter == 0 ? std::vector<uint32_t>{0, 5, 9, 9} : std::vector<uint32_t>{20, 20};
    EXPECT_EQ(targetCursor_.autoIncSets, expected);
  }
}

// No field mapper is added at all. The two Name fields are therefore not paired in spite of their
// equal names, and the target's Name stays null.
TEST_F(Mapping, UnmappedAutoIncrementFieldIsNumberedOnlyWithDefaults) {
  SourceFields()->AddField("Name", "", krtShortString, 10, 0, false);
  TargetFields()->AddField("Id", "", krtAutoInc, 0, 0, false);
  TargetFields()->AddField("Name", "", krtShortString, 10, 0, false);
  TargetFields()->AddField("Plain", "", krtInt32, 0, 0, false);
  for (bool defaults : {true, false}) {
    targetCursor_.autoIncSets.clear();
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->SetDefaultsForUnmapped(defaults);
    auto engine = Engine(*d);
    // The factory returns the base type; the count of field engines is available on the derived
    // class.
    auto* records = dynamic_cast<TkrRecordMapperEngine*>(engine.get());
    ASSERT_NE(records, nullptr);
    // Only the auto-increment field has an engine; the others stay null.
    ASSERT_EQ(records->FieldEngineCount(), 1);
    EXPECT_EQ(records->DefaultedFieldMapper(0)->TargetName(), "Id");
    EXPECT_EQ(records->DefaultedFieldMapper(0)->ApplyDefault(), defaults);
    NewRecords();
    engine->BeginMapping();
    for (uint32_t i = 1; i <= 3; ++i) {
      ASSERT_EQ(MapOne(*engine), 0);
      EXPECT_EQ(TargetNull("Id"), !defaults);
      if (defaults) {
        EXPECT_EQ(Target("Id").AsLongWord(), i);
      }
      EXPECT_TRUE(TargetNull("Name"));
      EXPECT_TRUE(TargetNull("Plain"));
    }
    engine->EndMapping();
    // The first round leaves the cursor's counter at 3. The second still ends at 0 because the
    // mapping begins by setting the counter to 0 and then numbers nothing.
    EXPECT_EQ(targetCursor_.autoIncSets.front(), 0u);
    EXPECT_EQ(targetCursor_.autoInc, defaults ? 3u : 0u);
  }
}

// Maps a 32-bit integer into a byte, where 300 is too large and -3 too small. The action decides
// between failing, giving up and saturating, and ApplyDefault decides what a field that was given
// up receives. Giving up counts as success with result 0; only dlaFail passes 10002 on, and then
// even an existing default is not applied.
TEST_F(Mapping, DataLossActionsAndDefaults) {
  SourceFields()->AddField("A", "", krtInt32, 0, 0, false);
  TargetFields()->AddField("A", "", krtByte, 0, 0, false);
  // The cast is unchecked: it relies on AddDefaultValue without arguments creating a constant
  // default.
  auto* defaultA =
      static_cast<TkrConstDefaultValueDescriptor*>(TargetFields()->Field(0)->AddDefaultValue());
  defaultA->SetDefaultValue(rtl::Variant(int32_t(42)));
  struct Row {
    TkrDataLossAction action;
    bool applyDefault;
    int32_t value;
    int32_t result;
    bool null;
    int32_t expected;
  } rows[] = {
      {dlaNull, true, 300, 0, false, 42},       // given up: the default
      {dlaNull, false, 300, 0, true, 0},        // given up: null
      {dlaFail, true, 300, 10002, true, 0},     // fails, the field untouched
      {dlaBestFit, false, 300, 0, false, 255},  // saturated
      {dlaBestFit, false, -3, 0, false, 0},    {dlaFail, false, 7, 0, false, 7},
  };
  for (const Row& r : rows) {
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->AddFieldMapper("A", "A", r.action)->SetApplyDefault(r.applyDefault);
    auto engine = Engine(*d);
    NewRecords();
    SetSource("A", rtl::Variant(r.value));
    EXPECT_EQ(MapOne(*engine), r.result) << r.value;
    EXPECT_EQ(TargetNull("A"), r.null) << r.value;
    // For a null field the expected value in the row is just a placeholder.
    if (!r.null) {
      EXPECT_EQ(Target("A").AsInteger(), r.expected) << r.value;
    }
  }
  // A null source gives the default when asked for, else leaves the target as it is.
  for (bool applyDefault : {true, false}) {
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->AddFieldMapper("A", "A", dlaFail)->SetApplyDefault(applyDefault);
    auto engine = Engine(*d);
    // No source value is set afterwards, so A is still null. Null is not a misfit: the result is 0
    // even with dlaFail.
    NewRecords();
    EXPECT_EQ(MapOne(*engine), 0);
    EXPECT_EQ(TargetNull("A"), !applyDefault);
  }
}

// A failing BLOB write is the mapping's failure whatever the action: the null action
// answers only values that do not fit.
TEST_F(Mapping, StorageFailuresAreNeverGivenUp) {
  SourceFields()->AddField("Text", "", krtNullString, 10, 0, false);
  TargetFields()->AddField("Text", "", krtBlobMemo, 0, 0, false);
  targetCursor_.failWrite = 11896;
  for (TkrDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->AddFieldMapper("Text", "Text", action);
    auto engine = Engine(*d);
    NewRecords();
    SetSource("Text", rtl::Variant("abc"));
    // The text abc fits the memo under each of the three actions, so the cursor's write error is
    // the sole reason for the failure.
    EXPECT_EQ(MapOne(*engine), 11896) << krDataLossActionName(action);
  }
}

// Defaults for unmapped fields reach just those fields that have one: WithDefault becomes -5 or
// stays null, depending on the setting, while Without is null in both rounds and the mapped X is
// unaffected.
TEST_F(Mapping, DefaultsForUnmappedFields) {
  SourceFields()->AddField("X", "", krtInt32, 0, 0, false);
  TargetFields()->AddField("X", "", krtInt32, 0, 0, false);
  TargetFields()->AddField("WithDefault", "", krtInt16, 0, 0, false);
  TargetFields()->AddField("Without", "", krtInt16, 0, 0, false);
  // Index 1 is WithDefault, as fields are numbered from 0 in the order they were added.
  static_cast<TkrConstDefaultValueDescriptor*>(TargetFields()->Field(1)->AddDefaultValue())
      ->SetDefaultValue(rtl::Variant(int32_t(-5)));
  for (bool defaults : {true, false}) {
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->SetDefaultsForUnmapped(defaults);
    // The lower-case x finds the target field X, so field names are matched without regard to
    // case.
    d->AddFieldMapper("X", "x", dlaFail);
    auto engine = Engine(*d);
    NewRecords();
    SetSource("X", rtl::Variant(int32_t(11)));
    ASSERT_EQ(MapOne(*engine), 0);
    EXPECT_EQ(Target("X").AsInteger(), 11);
    EXPECT_EQ(TargetNull("WithDefault"), !defaults);
    if (defaults) {
      EXPECT_EQ(Target("WithDefault").AsInteger(), -5);
    }
    EXPECT_TRUE(TargetNull("Without"));
  }
}

// Field mappers run in the order in which they were added. 256 is one more than a byte holds, so A
// ends the record with 10002, and B stays null although its value 1 would fit.
TEST_F(Mapping, FirstFailureEndsTheRecord) {
  SourceFields()->AddField("A", "", krtInt32, 0, 0, false);
  SourceFields()->AddField("B", "", krtInt32, 0, 0, false);
  TargetFields()->AddField("A", "", krtByte, 0, 0, false);
  TargetFields()->AddField("B", "", krtInt32, 0, 0, false);
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  d->AddFieldMapper("A", "A", dlaFail);
  d->AddFieldMapper("B", "B", dlaFail);
  auto engine = Engine(*d);
  NewRecords();
  SetSource("A", rtl::Variant(int32_t(256)));
  SetSource("B", rtl::Variant(int32_t(1)));
  EXPECT_EQ(MapOne(*engine), 10002);
  EXPECT_TRUE(TargetNull("B"));
}

TEST_F(Mapping, EnginesThatCannotBeBuilt) {
  SourceFields()->AddField("D", "", krtDate, 0, 0, false);
  TargetFields()->AddField("I", "", krtInt32, 0, 0, false);
  // Builds an engine for a single field pair and returns the details of the exception. It uses
  // dlaBestFit to show that tolerance for data loss does not help when a field or a converter is
  // missing.
  auto failure = [&](std::string_view sourceName, std::string_view targetName) {
    rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
    d->AddFieldMapper(sourceName, targetName, dlaBestFit);
    return FailureOf([&] { Engine(*d); });
  };
  const auto noTarget = failure("D", "Missing");
  EXPECT_EQ(noTarget.code, 10038);
  EXPECT_EQ(noTarget.className, "EkrFieldMapperEngineException");
  EXPECT_NE(noTarget.message.find("Field \"Missing\" not in target dictionary"), std::string::npos);
  EXPECT_NE(failure("Nope", "I").message.find("Field \"Nope\" not in source dictionary"),
            std::string::npos);
  // A date has no converter into an integer: refused before the first record.
  EXPECT_EQ(failure("D", "I").code, 10002);
}

// A descriptor class for which no engine is registered.
class TkrOrphanFieldMapperDescriptor : public TkrFieldMapperDescriptor {
  KR_REGISTERABLE_CLASS(TkrOrphanFieldMapperDescriptor, TkrFieldMapperDescriptor)
 public:
  using TkrFieldMapperDescriptor::TkrFieldMapperDescriptor;
};

// The engine class is looked up by name, with Descriptor at the end of the descriptor's class name
// replaced by Engine. A new descriptor class thus needs a registered engine with the matching
// name, or creation fails with 15503.
TEST_F(Mapping, EngineClassesByDescriptorName) {
  TargetFields()->AddField("A", "", krtInt32, 0, 0, false);
  rtl::Owned<TkrRecordMapperDescriptor> d(rtl::Create<TkrRecordMapperDescriptor>());
  d->AddFieldMapper("", "A", dlaFail, TkrOrphanFieldMapperDescriptor::StaticClassInfo());
  const auto unknown = FailureOf([&] { Engine(*d); });
  EXPECT_EQ(unknown.code, 15503);
  EXPECT_NE(unknown.message.find("Unknown FieldMapper engine: \"TkrOrphanFieldMapperEngine\""),
            std::string::npos);
  // The base engine class does exist, and its static function is called here, but the lookup by
  // name does not find it, so a base descriptor cannot be used for mapping.
  rtl::Owned<TkrBaseRecordMapperDescriptor> base(rtl::Create<TkrBaseRecordMapperDescriptor>());
  const auto unknownRecord = FailureOf([&] {
    TkrBaseRecordMapperEngine::CreateForDescriptor(base.get(), &sourceCursor_, &targetCursor_);
  });
  EXPECT_EQ(unknownRecord.code, 15503);
  EXPECT_NE(
      unknownRecord.message.find("Unknown RecordMapper engine: \"TkrBaseRecordMapperEngine\""),
      std::string::npos);
}

// The registry holds one engine class for a field type and outlives this test. The test therefore
// has to leave it as found, with the auto-increment engine in place and no entry for krtInt32;
// otherwise later mappings in the same process could pick the wrong engine.
TEST(SpecialFieldMapperEngines, OneClassPerType) {
  EXPECT_TRUE(krHasSpecialFieldMapperEngine(krtAutoInc));
  EXPECT_FALSE(krHasSpecialFieldMapperEngine(krtInt32));
  // Registering the same class again is accepted; another class is not.
  krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngineAutoInc::StaticClassInfo(), krtAutoInc);
  try {
    // A second class for an occupied type raises an exception instead of replacing the first, and
    // the checks below show that the entry survives.
    krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngine::StaticClassInfo(), krtAutoInc);
    FAIL() << "no exception";
  } catch (const EkrBaseFieldMapperEngineException& e) {
    EXPECT_EQ(e.Message(),
              "KarviDB: A special Field Mapper has already been registered for this "
              "FieldType [no error code]");
  }
  // Only the registered class clears its entry.
  krUnregisterSpecialFieldMapperEngine(TkrFieldMapperEngine::StaticClassInfo(), krtAutoInc);
  EXPECT_TRUE(krHasSpecialFieldMapperEngine(krtAutoInc));
  krRegisterSpecialFieldMapperEngine(TkrFieldMapperEngine::StaticClassInfo(), krtInt32);
  EXPECT_TRUE(krHasSpecialFieldMapperEngine(krtInt32));
  // Removes the entry made two lines above, this time with the matching class.
  krUnregisterSpecialFieldMapperEngine(TkrFieldMapperEngine::StaticClassInfo(), krtInt32);
  EXPECT_FALSE(krHasSpecialFieldMapperEngine(krtInt32));
}

TEST_F(Mapping, MapByNameDrivesAWholeTable) {
  SourceFields()->AddField("Name", "", krtNullString, 20, 0, false);
  SourceFields()->AddField("Amount", "", krtDouble, 0, 0, false);
  TargetFields()->AddField("NAME", "", krtShortString, 5, 0, false);
  TargetFields()->AddField("amount", "", krtCurrency, 0, 0, false);
  rtl::Owned<TkrTableMapperDescriptor> table(rtl::Create<TkrTableMapperDescriptor>());
  // Pairs the fields by name without regard to case and gives each pair the same action. Best fit
  // is what lets the nine characters of Alexander be cut to the five of NAME; dlaFail would end
  // the record there.
  table->MapByName(source_.get(), target_.get(), dlaBestFit);
  auto engine = TkrBaseRecordMapperEngine::CreateForDescriptor(table->RecordMapper(),
                                                               &sourceCursor_, &targetCursor_);
  NewRecords();
  SetSource("Name", rtl::Variant("Alexander"));
  SetSource("Amount", rtl::Variant(2.5));
  engine->BeginMapping();
  ASSERT_EQ(MapOne(*engine), 0);
  engine->EndMapping();
  EXPECT_EQ(Target("NAME").AsString(), "Alexa");
  // Compared as text, the amount shows no trace of the type change from floating point to
  // currency.
  EXPECT_EQ(Target("amount").AsString(), "2.5");
}

}  // namespace
