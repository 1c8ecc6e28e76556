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

class RefIntegrityTest : public CursorTest {
 protected:
  // Master 1 with details 100 and 101, master 2 with detail 102; the master's reference
  // carries masterActions, the detail's requires its master when requireMaster.
  void Build(std::vector<TkrBaseActionDescriptorClass> masterActions, bool requireMaster = false,
             std::optional<int32_t> masterDefault = std::nullopt) {
    rtl::Owned<TkrServerDataDict> master = OrdersDictionary();
    if (!masterActions.empty()) AddReference(master.get(), "Detail", "ByMaster", 0, masterActions);
    CreateTable("Master", master.get());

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

}  // namespace
}  // namespace krtest
