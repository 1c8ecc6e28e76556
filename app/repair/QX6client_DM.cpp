#include "app/repair/QX6client_DM.h"

#include <exception>

#include "app/Utility/lxClock.h"
#include "app/Utility/lxUtils.h"
#include "app/product/QX6vars.h"
#include "app/product/qxSvrInfo.h"
#include "platform/db/Fields.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

constexpr const char* kDatabaseAlias = "QX6data";
constexpr int kTitleRestLength = 999;
constexpr int32_t kMaxDaysLimit = 750;

vcl::TField* Field(vcl::TDataSet* dataSet, const char* name) {
  return dataSet->FieldByName(name);
}

// A date field outside first .. last is cleared (a Null one stays so).
void ClearOutside(vcl::TDataSet* dataSet, const char* name, rtl::TDateTime first,
                  rtl::TDateTime last) {
  vcl::TField* field = Field(dataSet, name);
  if (field->IsNull()) return;
  const rtl::TDateTime value = field->AsDateTime();
  if (value < first || value > last) field->Clear();
}

void AtLeastZero(vcl::TDataSet* dataSet, const char* name) {
  vcl::TField* field = Field(dataSet, name);
  if (field->AsInteger() < 0) field->SetAsInteger(0);
}

// "MaxRes" below -1 and "MaxDays" outside -1 .. 750 take the server information's limits.
void Limits(vcl::TDataSet* dataSet, const char* kind) {
  vcl::TField* maxRes = Field(dataSet, "MaxRes");
  if (maxRes->AsInteger() < -1) maxRes->SetAsInteger(SvrInfo()->MaxRes(kind));
  vcl::TField* maxDays = Field(dataSet, "MaxDays");
  if (maxDays->AsInteger() < -1 || maxDays->AsInteger() > kMaxDaysLimit)
    maxDays->SetAsInteger(SvrInfo()->MaxDays(kind));
}

std::string Normalised(vcl::TDataSet* dataSet, const char* name) {
  return NormaliseMultiValue(Field(dataSet, name)->AsString(), SvrInfo()->StripPunctuation());
}

}  // namespace

TDM::TDM(rtl::TComponent* owner) : rtl::TComponent(owner) {
  SetName("DM");
  DB_Session = rtl::Create<kr::TkrSession>(this);
  DB_Session->SetName("DB_Session");
  DB_database = rtl::Create<kr::TkrDatabase>(this);
  DB_database->SetName("DB_database");
  DB_database->SetSession(DB_Session);
  DB_database->SetAliasName(kDatabaseAlias);

  tblPatron = AddTable("tblPatron", "patron");
  tblPatronDBG = AddTable("tblPatronDBG", "patron");
  tblPatronID = AddTable("tblPatronID", "patron", "I_ID");
  for (kr::TkrTable* t : {tblPatron, tblPatronDBG, tblPatronID})
    t->BeforePost = rtl::Bind<&TDM::tblPatronDBGBeforePost>(this);
  tblPatronX = AddTable("tblPatronX", "patron");
  tblPatronY = AddTable("tblPatronY", "patron");
  tblPatronBC = AddTable("tblPatronBC", "patron", "I_Barcode");
  tblGroup = AddTable("tblGroup", "group");
  tblGroup->BeforePost = rtl::Bind<&TDM::tblGroupBeforePost>(this);
  tblLevel = AddTable("tblLevel", "level");
  tblLevel->BeforePost = rtl::Bind<&TDM::tblLevelBeforePost>(this);

  tblResourceDBG = AddTable("tblResourceDBG", "resource");
  tblResource = AddTable("tblResource", "resource");
  tblMember = AddTable("tblMember", "resource");
  tblContaineraaa = AddTable("tblContaineraaa", "resource");
  tblResourceIDz = AddTable("tblResourceIDz", "resource", "I_ID");
  tblResourceCC = AddTable("tblResourceCC", "resource", "I_COPYCODE");
  for (kr::TkrTable* t :
       {tblResourceDBG, tblResource, tblMember, tblContaineraaa, tblResourceIDz, tblResourceCC}) {
    t->BeforePost = rtl::Bind<&TDM::tblResourceDBGBeforePost>(this);
    t->AfterPost = rtl::Bind<&TDM::tblResourceDBGAfterPost>(this);
  }
  zztblMembers = AddTable("zztblMembers", "resource");
  zztblContainers = AddTable("zztblContainers", "resource");
  tblOrderItem = AddTable("tblOrderItem", "resource");
  for (kr::TkrTable* t : {zztblMembers, zztblContainers, tblOrderItem})
    t->BeforePost = rtl::Bind<&TDM::tblResourceDBGBeforePost>(this);
  tblResourceBC = AddTable("tblResourceBC", "resource", "I_BARCODE");

  tblHistory = AddTable("tblHistory", "history");
  tblReserves = AddTable("tblReserves", "reserves");
  tblShopping = AddTable("tblShopping", "shopping");
  for (kr::TkrTable* t : {tblReserves, tblShopping})
    t->BeforePost = rtl::Bind<&TDM::tblReservesBeforePost>(this);
  tblSecurity = AddTable("tblSecurity", "security");
  tblSecurity->BeforePost = rtl::Bind<&TDM::tblSecurityBeforePost>(this);
  tblOverDue = AddTable("tblOverDue", "overdue");
  tblOverDue->BeforePost = rtl::Bind<&TDM::tblOverDueBeforePost>(this);
  tblDept = AddTable("tblDept", "department");
  tblDept->BeforePost = rtl::Bind<&TDM::tblDeptBeforePost>(this);
  tblSupp = AddTable("tblSupp", "supplier");
  tblSupp->BeforePost = rtl::Bind<&TDM::tblSuppBeforePost>(this);
  tblOrder = AddTable("tblOrder", "order");
  tblOrder->BeforePost = rtl::Bind<&TDM::tblOrderBeforePost>(this);
}

kr::TkrTable* TDM::AddTable(const char* name, const char* tableName, const char* indexName) {
  kr::TkrTable* table = rtl::Create<kr::TkrTable>(this);
  table->SetName(name);
  table->SetDatabase(DB_database);
  table->SetTableName(tableName);
  if (*indexName) table->SetIndexName(indexName);
  return table;
}

void TDM::BeforeDestruction() {
  DataModuleDestroy(this);
  rtl::TComponent::BeforeDestruction();
}

void TDM::CloseTables() {
  try {
    for (int i = 0; i < ComponentCount(); ++i)
      if (auto* table = dynamic_cast<kr::TkrTable*>(Components(i))) table->Close();
    DB_database->SetActive(false);
  } catch (const std::exception&) {
    // Closing at the end: nothing is left to report it to.
  }
}

void TDM::DataModuleDestroy(rtl::TObject*) {
  CloseTables();
  try {
    DB_Session->SetActive(false);
  } catch (const std::exception&) {
  }
}

void TDM::Stamp(vcl::TDataSet* dataSet) {
  const TClock* clock = GlobalClock();
  Field(dataSet, "_modified")->SetAsDateTime(clock ? clock->GetDateTime() : rtl::Now());
}

void TDM::tblReservesBeforePost(vcl::TDataSet* dataSet) {
  Stamp(dataSet);
}

void TDM::tblSecurityBeforePost(vcl::TDataSet* dataSet) {
  for (const char* name : {"userid", "password"}) {
    vcl::TField* field = Field(dataSet, name);
    field->SetAsString(TrimUpper(field->AsString()));
  }
  Stamp(dataSet);
}

void TDM::tblPatronDBGBeforePost(vcl::TDataSet* dataSet) {
  Stamp(dataSet);
  vcl::TField* group = Field(dataSet, "group");
  if (rtl::Trim(group->AsString()).empty()) group->SetAsString("$None");
  vcl::TField* level = Field(dataSet, "level");
  if (level->AsInteger() < 1) level->SetAsInteger(0);
  Limits(dataSet, "patron");
  ClearOutside(dataSet, "dob", MinDate + 1, FarDueDate() - 1);
}

void TDM::LimitsBeforePost(vcl::TDataSet* dataSet, const char* kind) {
  Stamp(dataSet);
  Limits(dataSet, kind);
  ClearOutside(dataSet, "LimitDueDate", MinDate, FarDueDate() - 1);
}

void TDM::tblGroupBeforePost(vcl::TDataSet* dataSet) {
  LimitsBeforePost(dataSet, "group");
}

void TDM::tblLevelBeforePost(vcl::TDataSet* dataSet) {
  LimitsBeforePost(dataSet, "level");
}

void TDM::tblResourceDBGBeforePost(vcl::TDataSet* dataSet) {
  Stamp(dataSet);
  // The filing title: a leading article goes to the end ("The Sea" files as "Sea, The").
  std::string title = Normalised(dataSet, "title");
  const size_t blank = title.find(' ');
  if (blank != std::string::npos) {
    const std::string first = title.substr(0, blank);
    if (SvrInfo()->CopyFieldsList.IndexOf(TrimUpper(first)) >= 0)
      title = title.substr(blank + 1, kTitleRestLength) + ", " + first;
  }
  Field(dataSet, "_classic")->SetAsString(rtl::Trim(title));
  for (const char* name : {"title", "publisher", "pubplace", "pubdate"})
    Field(dataSet, name)->SetAsString(Normalised(dataSet, name));

  const rtl::TDateTime first = MinDate + 1, last = FarDueDate() - 1;
  for (const char* name : {"loaned", "due", "lastseen", "acqdate"})
    ClearOutside(dataSet, name, first, last);
  vcl::TField* isbn = Field(dataSet, "isbn");
  isbn->SetAsString(rtl::StringReplace(isbn->AsString(), "-", "", rtl::rfReplaceAll));
  vcl::TField* collection = Field(dataSet, "collection");
  if (collection->AsInteger() == 0) collection->SetAsInteger(1);
  for (const char* name : {"marked", "_container", "acqdel"})
    if (Field(dataSet, name)->IsNull()) Field(dataSet, name)->SetAsBoolean(false);
  for (const char* name : {"_master", "acqorder"})
    if (Field(dataSet, name)->IsNull()) Field(dataSet, name)->SetAsInteger(0);
  if (Field(dataSet, "acqprice")->IsNull()) Field(dataSet, "acqprice")->SetAsCurrency({});
  if (Field(dataSet, "MaxDays")->IsNull())
    Field(dataSet, "MaxDays")->SetAsInteger(SvrInfo()->MaxDays("resource"));
  for (const char* name : {"library", "homelib", "location", "_heldfor"})
    AtLeastZero(dataSet, name);
  vcl::TField* copyCode = Field(dataSet, "_copycode");
  if (copyCode->AsInteger() < 0) copyCode->SetAsInteger(-1);
}

}  // namespace qx
