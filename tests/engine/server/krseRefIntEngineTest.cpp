// Referential integrity through the table cursors of a database: a "Master" table whose
// reference lists the "Detail" records by their MasterID, and a "Detail" table whose
// reference requires the master record. Each case deletes, modifies or inserts through a
// cursor and checks the answer, the violation text and the detail records left.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/server/krseRefIntEngine.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace krtest {
namespace {

constexpr int32_t kDetailId = 0;
constexpr int32_t kDetailMaster = 1;

// A detail record as the tests see it: its ID and MasterID (nullopt: null).
struct TDetail {
  int32_t id = 0;
  std::optional<int32_t> master;
  bool operator==(const TDetail&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TDetail& d) {
  out << "{" << d.id << ", ";
  if (d.master)
    out << *d.master;
  else
    out << "null";
  return out << "}";
}
using Details = std::vector<TDetail>;

// Adds a reference on fieldNumber to the table target with the actions.
TkrReferenceDescriptor* AddReference(TkrDataDictionary* dictionary, const std::string& target,
                                     const std::string& index, int32_t fieldNumber,
                                     std::vector<TkrBaseActionDescriptorClass> actions,
                                     bool skipSourceOnNull = false) {
  TkrReferenceDescriptor* reference = krGetRefIntegrityDescriptor(dictionary)->AddReference();
  static_cast<TkrTableTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(target);
  reference->SetTargetIndex(index);
  auto* source = static_cast<TkrFieldSourceDescriptor*>(reference->AddSource());
  source->SetFieldNumber(fieldNumber);
  source->SetSkipOnNull(skipSourceOnNull);
  for (TkrBaseActionDescriptorClass action : actions) reference->AddAction(action);
  return reference;
}

// ID (unique index "ByID") and MasterID (index "ByMaster", duplicates allowed), with the
// default for MasterID when given.
rtl::Owned<TkrServerDataDict> DetailDictionary(std::optional<int32_t> masterDefault = {}) {
  auto detail = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = detail->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("MasterID", "", krtInt32, 0, 0, false);
  if (masterDefault)
    static_cast<TkrConstDefaultValueDescriptor*>(fields->Field(kDetailMaster)->AddDefaultValue())
        ->SetDefaultValue(rtl::Variant(*masterDefault));
  detail->AddRecordDescriptor();
  TkrMainIndicesDescriptor* indices = detail->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(kDetailId);
  static_cast<TkrCompKeyDescriptor*>(
      indices->AddIndexAllowDups("ByMaster", 0, true, "")->KeyDescriptor())
      ->AddKeyField(kDetailMaster);
  return detail;
}

class RefIntegrityTest : public CursorTest {
 protected:
  // Master 1 with details 100 and 101, master 2 with detail 102; the master's reference
  // carries masterActions, the detail's requires its master when requireMaster.
  void Build(std::vector<TkrBaseActionDescriptorClass> masterActions, bool requireMaster = false,
             std::optional<int32_t> masterDefault = std::nullopt) {
    rtl::Owned<TkrServerDataDict> master = OrdersDictionary();
    if (!masterActions.empty()) AddReference(master.get(), "Detail", "ByMaster", 0, masterActions);
    CreateTable("Master", master.get());

    rtl::Owned<TkrServerDataDict> detail = DetailDictionary(masterDefault);
    if (requireMaster)
      AddReference(detail.get(), "Master", "ByID", kDetailMaster,
                   {TkrTargetRequiredActionDescriptor::StaticClassInfo()});
    CreateTable("Detail", detail.get());

    masters = Open("Master");
    details = Open("Detail");
    ASSERT_NE(masters, nullptr);
    ASSERT_NE(details, nullptr);
    for (int32_t id : {1, 2}) ASSERT_EQ(masters->RecordInsert(0, Order(masters, id).data()), 0);
    for (auto [id, master] : {std::pair{100, 1}, {101, 1}, {102, 2}})
      ASSERT_EQ(InsertDetail(id, master), 0) << LastErrorText();
  }

  std::vector<uint8_t> Detail(int32_t id, std::optional<int32_t> master) {
    std::vector<uint8_t> record = NewRecord(details);
    Fields(details).SetFieldData(kDetailId, record.data(), &id);
    if (master) Fields(details).SetFieldData(kDetailMaster, record.data(), &*master);
    return record;
  }
  int32_t InsertDetail(int32_t id, std::optional<int32_t> master) {
    return details->RecordInsert(0, Detail(id, master).data());
  }
  Details AllDetails() {
    Details all;
    EXPECT_EQ(details->SetToBegin(), 0);
    std::vector<uint8_t> record = NewRecord(details);
    while (details->RecordGetNext(0, record.data()) == 0) {
      TDetail d;
      bool isNull = false;
      Fields(details).GetFieldData(kDetailId, record.data(), isNull, &d.id);
      int32_t master = 0;
      Fields(details).GetFieldData(kDetailMaster, record.data(), isNull, &master);
      if (!isNull) d.master = master;
      all.push_back(d);
    }
    return all;
  }
  int32_t DeleteMaster(int32_t id) {
    Find(masters, id);
    return masters->RecordDelete(nullptr);
  }
  int32_t ModifyMaster(int32_t id, int32_t newId, const std::string& name = "") {
    Find(masters, id);
    return masters->RecordModify(Order(masters, newId, name).data(), true);
  }
  // The shown text of the thread's last error.
  static std::string ShownText() {
    int32_t code = 0;
    std::string text;
    krGetThreadError(code, text);
    return krExpandMessage(text, krErrorCodeText(code));
  }

  TkrServerTableCursor* masters = nullptr;
  TkrServerTableCursor* details = nullptr;
};

const std::string kMasterToDetail =
    "Referential Integrity Violation. Master(ID) -> Detail(MasterID): ";
const std::string kDetailToMaster =
    "Referential Integrity Violation. Detail(MasterID) -> Master(ID): ";

enum class TOp { DeleteMaster1, ModifyMaster1To10, RenameMaster1, InsertOrphan, MoveDetailTo9 };

struct TCase {
  const char* name;
  std::vector<TkrBaseActionDescriptorClass> masterActions;
  bool requireMaster;
  TOp op;
  int32_t code;
  std::string text;  // the shown text when code is not 0
  Details after;
};

const Details kUntouched{{100, 1}, {101, 1}, {102, 2}};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"block delete",
       {TkrBlockDeleteActionDescriptor::StaticClassInfo()},
       false,
       TOp::DeleteMaster1,
       krErrMasterHasDetails,
       kMasterToDetail + "Master has detail records. Cannot delete or modify.",
       kUntouched},
      {"cascade delete",
       {TkrCascadeDeleteActionDescriptor::StaticClassInfo()},
       false,
       TOp::DeleteMaster1,
       0,
       "",
       {{102, 2}}},
      {"clear delete",
       {TkrClearDeleteActionDescriptor::StaticClassInfo()},
       false,
       TOp::DeleteMaster1,
       0,
       "",
       {{100, std::nullopt}, {101, std::nullopt}, {102, 2}}},
      {"set default delete (no default: null)",
       {TkrSetDefaultDeleteActionDescriptor::StaticClassInfo()},
       false,
       TOp::DeleteMaster1,
       0,
       "",
       {{100, std::nullopt}, {101, std::nullopt}, {102, 2}}},
      {"block modify",
       {TkrBlockModifyActionDescriptor::StaticClassInfo()},
       false,
       TOp::ModifyMaster1To10,
       krErrMasterHasDetails,
       kMasterToDetail + "Master has detail records. Cannot delete or modify.",
       kUntouched},
      {"block modify of a non-key field",
       {TkrBlockModifyActionDescriptor::StaticClassInfo()},
       false,
       TOp::RenameMaster1,
       0,
       "",
       kUntouched},
      {"cascade modify",
       {TkrCascadeModifyActionDescriptor::StaticClassInfo()},
       false,
       TOp::ModifyMaster1To10,
       0,
       "",
       {{100, 10}, {101, 10}, {102, 2}}},
      {"cascade modify with the details requiring their master",
       {TkrCascadeModifyActionDescriptor::StaticClassInfo()},
       true,
       TOp::ModifyMaster1To10,
       0,
       "",
       {{100, 10}, {101, 10}, {102, 2}}},
      {"clear modify",
       {TkrClearModifyActionDescriptor::StaticClassInfo()},
       false,
       TOp::ModifyMaster1To10,
       0,
       "",
       {{100, std::nullopt}, {101, std::nullopt}, {102, 2}}},
      {"set default modify",
       {TkrSetDefaultModifyActionDescriptor::StaticClassInfo()},
       false,
       TOp::ModifyMaster1To10,
       0,
       "",
       {{100, std::nullopt}, {101, std::nullopt}, {102, 2}}},
      {"target required on insert",
       {},
       true,
       TOp::InsertOrphan,
       krErrMasterRecordMissing,
       kDetailToMaster + "Master record missing.",
       kUntouched},
      {"target required on modify",
       {},
       true,
       TOp::MoveDetailTo9,
       krErrMasterRecordMissing,
       kDetailToMaster + "Master record missing.",
       kUntouched},
  };
  return cases;
}

class RefIntegrityCaseTest : public RefIntegrityTest,
                             public ::testing::WithParamInterface<TCase> {};

// Each action on its operation, through the cursors a client uses.
TEST_P(RefIntegrityCaseTest, ActionOnTheMasterDetailFixture) {
  const TCase& c = GetParam();
  {
    Build(c.masterActions, c.requireMaster);
    int32_t rc = 0;
    switch (c.op) {
      case TOp::DeleteMaster1:
        rc = DeleteMaster(1);
        break;
      case TOp::ModifyMaster1To10:
        rc = ModifyMaster(1, 10);
        break;
      case TOp::RenameMaster1:
        rc = ModifyMaster(1, 1, "renamed");
        break;
      case TOp::InsertOrphan:
        rc = InsertDetail(103, 9);
        break;
      case TOp::MoveDetailTo9:
        Find(details, 100);
        rc = details->RecordModify(Detail(100, 9).data(), true);
        break;
    }
    EXPECT_EQ(rc, c.code) << LastErrorText();
    if (c.code != 0) {
      EXPECT_EQ(ShownText(), c.text);
    }
    EXPECT_EQ(AllDetails(), c.after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefIntegrityCaseTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The set-default actions give the dependent records the target field's default. A default
// equal to the key being removed leaves those records as they are: they already hold what
// the action would give them, so the action is done, not stuck on records that never leave
// the range.
TEST_F(RefIntegrityTest, SetDefaultGivesTheDefaultAndTakesAnUnchangedKeyAsDone) {
  Build({TkrSetDefaultDeleteActionDescriptor::StaticClassInfo(),
         TkrSetDefaultModifyActionDescriptor::StaticClassInfo()},
        false, 2);
  ASSERT_EQ(DeleteMaster(1), 0) << LastErrorText();
  EXPECT_EQ(AllDetails(), (Details{{100, 2}, {101, 2}, {102, 2}}));
  // Master 2 becomes 5: its details take the default 2, the key they already hold.
  ASSERT_EQ(ModifyMaster(2, 5), 0) << LastErrorText();
  EXPECT_EQ(AllDetails(), (Details{{100, 2}, {101, 2}, {102, 2}}));
  EXPECT_EQ(Ids(masters), (std::vector<int32_t>{5}));
}

// A failing action ends only the record operation: it runs in its own nested level, so the
// transaction around it goes on and commits what else it did.
TEST_F(RefIntegrityTest, AFailedActionLeavesTheSurroundingTransactionUsable) {
  Build({}, true);
  ASSERT_EQ(db->TransactionStart(false, false), 0) << LastErrorText();
  EXPECT_EQ(InsertDetail(103, 9), krErrMasterRecordMissing);
  EXPECT_EQ(InsertDetail(104, 2), 0) << LastErrorText();
  ASSERT_EQ(db->TransactionCommit(), 0) << LastErrorText();
  EXPECT_EQ(AllDetails(), (Details{{100, 1}, {101, 1}, {102, 2}, {104, 2}}));
}

// A null key: with SkipOnNull on the source the reference takes no part; with it only on
// the action that action is skipped; without either the null key must match a master.
TEST_F(RefIntegrityTest, NullKeysAndSkipOnNull) {
  Build({});
  struct TNullCase {
    const char* name;
    bool sourceSkips;
    bool actionSkips;
    int32_t code;
  };
  const TNullCase cases[] = {{"source skips", true, false, 0},
                             {"action skips", false, true, 0},
                             {"nothing skips", false, false, krErrMasterRecordMissing}};
  int32_t id = 200;
  for (const TNullCase& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::Owned<TkrServerDataDict> dictionary = DetailDictionary();
    const std::string table = "Null" + std::to_string(id);
    TkrReferenceDescriptor* reference =
        AddReference(dictionary.get(), "Master", "ByID", kDetailMaster,
                     {TkrTargetRequiredActionDescriptor::StaticClassInfo()}, c.sourceSkips);
    reference->Action(0)->SetSkipOnNull(c.actionSkips);
    CreateTable(table, dictionary.get());
    TkrServerTableCursor* cursor = Open(table);
    ASSERT_NE(cursor, nullptr);
    std::vector<uint8_t> record = NewRecord(cursor);
    ++id;
    Fields(cursor).SetFieldData(kDetailId, record.data(), &id);
    EXPECT_EQ(cursor->RecordInsert(0, record.data()), c.code) << LastErrorText();
    EXPECT_EQ(Count(cursor), c.code == 0 ? 1u : 0u);
  }
}

// A dependent record locked by another session stops a clearing action with that record's
// error in the violation text; the delete is undone and the lock of the walk released.
TEST_F(RefIntegrityTest, ALockedDependentRecordStopsTheAction) {
  Build({TkrClearDeleteActionDescriptor::StaticClassInfo()});
  TkrAbstractSession* other = s.OpenSession();
  ASSERT_NE(other, nullptr);
  TkrAbstractDatabase* otherDb = OpenDatabase(other);
  ASSERT_NE(otherDb, nullptr);
  TkrServerTableCursor* locker = Open("Detail", otherDb);
  ASSERT_NE(locker, nullptr);
  Find(locker, 101);
  std::vector<uint8_t> record = NewRecord(locker);
  ASSERT_EQ(locker->RecordGet(1, record.data()), 0) << LastErrorText();

  EXPECT_EQ(DeleteMaster(1), krErrRecordLocked);
  EXPECT_EQ(ShownText().rfind(kMasterToDetail, 0), 0u) << ShownText();
  EXPECT_EQ(AllDetails(), kUntouched);
  EXPECT_EQ(Ids(masters), (std::vector<int32_t>{1, 2}));

  // Once the lock is gone the same delete clears both details.
  ASSERT_EQ(locker->RecordRelease(true), 0);
  ASSERT_EQ(DeleteMaster(1), 0) << LastErrorText();
  EXPECT_EQ(AllDetails(), (Details{{100, std::nullopt}, {101, std::nullopt}, {102, 2}}));
}

// A reference whose target cannot serve it fails the operation with the reason: a missing
// target table (its open error in the violation text), a missing target index, or a source
// field that cannot be converted to the key field.
TEST_F(RefIntegrityTest, ATargetThatCannotServeTheReferenceFailsTheOperation) {
  Build({});
  struct TBadCase {
    const char* name;
    std::string table;
    std::string index;
    int32_t field;
    int32_t code;
    std::string textStart;
  };
  const TBadCase cases[] = {
      {"no table", "Missing", "ByID", kOrderId, 0,
       "Referential Integrity Violation. Bad0(ID) -> Missing(): "},
      {"no index", "Master", "ByName", kOrderId, krErrIndexDoesNotExist, "Index does not exist."},
      {"no converter from the source field", "Master", "ByID", kOrderData,
       krErrInvalidFieldTransformation, "Invalid field transformation."},
  };
  int32_t n = 0;
  for (const TBadCase& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::Owned<TkrServerDataDict> dictionary = OrdersDictionary();
    AddReference(dictionary.get(), c.table, c.index, c.field,
                 {TkrTargetRequiredActionDescriptor::StaticClassInfo()});
    const std::string table = "Bad" + std::to_string(n++);
    CreateTable(table, dictionary.get());
    TkrServerTableCursor* cursor = Open(table);
    ASSERT_NE(cursor, nullptr);
    std::vector<uint8_t> record = Order(cursor, 1);
    if (c.field == kOrderData) SetBlob(cursor, record.data(), NewBlob(cursor, "not a key"));
    const int32_t rc = cursor->RecordInsert(0, record.data());
    if (c.code != 0) {
      EXPECT_EQ(rc, c.code);
    } else {
      EXPECT_NE(rc, 0);
    }
    EXPECT_EQ(ShownText().rfind(c.textStart, 0), 0u) << ShownText();
    EXPECT_EQ(Count(cursor), 0u);
  }
}

// Another session that wants the detail table alone gets it while the reference is idle:
// the reference's cursor closes, and the next notification opens and prepares it again.
TEST_F(RefIntegrityTest, AnIdleTargetClosesForAnotherSessionAndReopens) {
  Build({TkrClearDeleteActionDescriptor::StaticClassInfo()});
  ASSERT_EQ(DeleteMaster(2), 0) << LastErrorText();  // the target cursor is open now
  details->Free();
  details = nullptr;

  TkrAbstractSession* other = s.OpenSession();
  ASSERT_NE(other, nullptr);
  TkrAbstractDatabase* otherDb = OpenDatabase(other);
  ASSERT_NE(otherDb, nullptr);
  TkrServerTableCursor* alone = Open("Detail", otherDb, 2, krShareExclusive);
  ASSERT_NE(alone, nullptr) << "the reference kept its cursor on the detail table";
  std::vector<uint8_t> record = NewRecord(alone);
  const int32_t id = 103;
  const int32_t master = 1;
  Fields(alone).SetFieldData(kDetailId, record.data(), &id);
  Fields(alone).SetFieldData(kDetailMaster, record.data(), &master);
  ASSERT_EQ(alone->RecordInsert(0, record.data()), 0) << LastErrorText();
  alone->Free();

  ASSERT_EQ(DeleteMaster(1), 0) << LastErrorText();
  details = Open("Detail");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(
      AllDetails(),
      (Details{
          {100, std::nullopt}, {101, std::nullopt}, {102, std::nullopt}, {103, std::nullopt}}));
}

// A self-reference reaches the table through a clone of the writing cursor: a record may
// name one stored before it, and a null key takes no part.
TEST_F(RefIntegrityTest, ASelfReferenceThroughACloneOfTheCursor) {
  rtl::Owned<TkrServerDataDict> dictionary = DetailDictionary();
  TkrReferenceDescriptor* reference =
      krGetRefIntegrityDescriptor(dictionary.get())
          ->AddReference(nullptr, TkrCloneTargetCursorDescriptor::StaticClassInfo());
  reference->SetTargetIndex("ByID");
  auto* source = static_cast<TkrFieldSourceDescriptor*>(reference->AddSource());
  source->SetFieldNumber(kDetailMaster);
  source->SetSkipOnNull(true);
  reference->AddAction(TkrTargetRequiredActionDescriptor::StaticClassInfo());
  CreateTable("Self", dictionary.get());
  details = Open("Self");
  ASSERT_NE(details, nullptr);

  EXPECT_EQ(InsertDetail(1, std::nullopt), 0) << LastErrorText();
  EXPECT_EQ(InsertDetail(2, 1), 0) << LastErrorText();
  EXPECT_EQ(InsertDetail(3, 9), krErrMasterRecordMissing);
  EXPECT_EQ(ShownText(),
            "Referential Integrity Violation. Self(MasterID) -> Self(ID): Master record missing.");
  EXPECT_EQ(AllDetails(), (Details{{1, std::nullopt}, {2, 1}}));
}

// A relative target is a table nested in this one (".Sub") or in the root table ("Sub").
TEST_F(RefIntegrityTest, RelativeTargetNames) {
  Build({});
  EXPECT_EQ(TkrRelativeTargetCursorEngine::RelativeTableName(masters, ".Sub"), "Master:.Sub");
  EXPECT_EQ(TkrRelativeTargetCursorEngine::RelativeTableName(masters, "Sub"), "Master:Sub");
}

// Every engine class is found by its name in its family; a descriptor class without an
// engine names the engine it looked for.
TEST(RefIntegrityEngines, RegisteredByClassName) {
  TStartedEngine started;
  const std::pair<TkrRegisterableEngineClass, const char*> classes[] = {
      {TkrBaseRefIntegrityEngine::StaticClassInfo(), "TkrRefIntegrityEngine"},
      {TkrReferenceEngine::StaticClassInfo(), "TkrReferenceEngine"},
      {TkrBaseTargetCursorEngine::StaticClassInfo(), "TkrCloneTargetCursorEngine"},
      {TkrBaseTargetCursorEngine::StaticClassInfo(), "TkrTableTargetCursorEngine"},
      {TkrBaseTargetCursorEngine::StaticClassInfo(), "TkrRelativeTargetCursorEngine"},
      {TkrBaseSourceEngine::StaticClassInfo(), "TkrFieldSourceEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrCascadeDeleteActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrClearDeleteActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrSetDefaultDeleteActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrBlockDeleteActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrCascadeModifyActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrClearModifyActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrSetDefaultModifyActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrBlockModifyActionEngine"},
      {TkrBaseActionEngine::StaticClassInfo(), "TkrTargetRequiredActionEngine"},
  };
  for (const auto& [family, name] : classes) {
    const TkrRegisterableEngineClassInfo* found = family->FindEngineClass(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(std::string(found->name), name);
  }
  try {
    krFindEngineClassFor(TkrBaseActionEngine::StaticClassInfo(), TkrFieldSourceDescriptor(nullptr),
                         "Action", EkrBaseActionEngineException::StaticClassInfo());
    FAIL() << "no exception";
  } catch (const EkrBaseActionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), krErrUnknownEngine);
    EXPECT_EQ(e.ErrorString(), "Unknown Action engine: \"TkrFieldSourceEngine\"");
  }
}

}  // namespace
}  // namespace krtest
