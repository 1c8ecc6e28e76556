/*
 * Keeps the server's settings in one XML tree, fills it with defaults and reads single values back
 * with a fallback for missing keys. qxSvrInfo_Initialize makes the one shared object, and its
 * constructor runs ResetDefaults, so a fresh object already has a full set of values. SvrInfo
 * hands out that object without giving up ownership, and returns null before the initialization
 * and after the finalization. Some settings live outside the tree as well, in LibraryNames and the
 * field lists, and the reset renews both sides.
 */
#include "app/product/qxSvrInfo.h"

#include <memory>

#include "app/Utility/lxAppTools.h"
#include "app/Utility/lxNetwork.h"
#include "app/Utility/lxSysInfo.h"
#include "app/Utility/lxUtils.h"
#include "app/product/QX6vars.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

std::unique_ptr<TSvrInfo> svrInfo;

// The default catalogue server.
constexpr const char* kCatalogueHost = "localhost";
constexpr const char* kCatalogueDatabase = "catalogue";

constexpr const char* kSearchable = "dewey;title;author;gmd;series;subtitle;respillus;notes;";
constexpr const char* kSearchDetail =
    "dewey;title;author;gmd;series;respillus;isbn;edition;barcode;subtitle;publisher;pubplace;"
    "pubdate;extent;condition;acqsup;acqprice;user1;user2;user3;url;notes;";
constexpr const char* kSearchMulti =
    "dewey;title;author;gmd;series;respillus;isbn;edition;barcode;";
constexpr const char* kCopyFields = "title;author;gmd;";
constexpr const char* kBibFields = "title;author;publisher;pubplace;pubdate;edition;notes;dewey";
constexpr const char* kStopWords = "";

// The rights in the order the reset writes them, with the levels that have them.
struct TRightDefault {
  int right;
  // Index 0 is level 1. Each level keeps the rights of the one below: level 1 may lend and take
  // back, level 2 adds reservations, level 3 has every right listed here.
  bool level[3];
};
constexpr TRightDefault kRights[] = {
    {kRightAllowLoans, {true, true, true}},
    {kRightAllowReturns, {true, true, true}},
    {kRightAllowReservations, {false, true, true}},
    {kRightAllowDueEdit, {false, false, true}},
    {kRightAllowRefLoans, {false, false, true}},
    {kRightAllowEditing, {false, false, true}},
    {kRightAllowLRDoverride, {false, false, true}},
    {kRightAllowRefOverride, {false, false, true}},
    {kRightAllowMaxoverride, {false, false, true}},
    {kRightAllowReservationOverride, {false, false, true}},
};

void SetList(rtl::TStringList& list, const char* text) {
  list.Clear();
  list.SetCommaText(text);
}

}  // namespace

std::string RightKey(int right) {
  switch (right) {
    case kRightAllowLoans:
      return "AllowLoans";
    case kRightAllowReturns:
      return "AllowReturns";
    case kRightAllowReservations:
      return "AllowReservations";
    case kRightAllowDueEdit:
      return "AllowDueEdit";
    case kRightAllowRefLoans:
      return "AllowRefLoans";
    case kRightAllowLRDoverride:
      return "AllowLRDoverride";
    case kRightAllowRefOverride:
      return "AllowRefOverride";
    case kRightAllowMaxoverride:
      return "AllowMaxoverride";
    case kRightAllowEditing:
      return "AllowEditing";
    case kRightAllowReservationOverride:
      return "AllowReservationOverride";
    default:
      return "???";
  }
}

// Makes a text of 92 hexadecimal digits with one bit per day from 1 January, set for Monday to
// Friday. Public holidays play no part. 2013 began on a Tuesday, so its first four days give 1111
// = "F" and the next four, Saturday to Tuesday, 0011 = "3".
std::string CalendarMask(int year) {
  // The next multiple of four above 366, so a leap year fits and every year gives a text of the
  // same length.
  constexpr int kBits = 368;
  std::string mask;
  const rtl::TDateTime first = rtl::EncodeDate(year, 1, 1);
  // The difference between the two dates is 364 or 365, so the one added counts 1 January itself.
  const int days = static_cast<int>(rtl::EncodeDate(year, 12, 31) - first) + 1;
  for (int digit = 0; digit < kBits / 4; ++digit) {
    int value = 0;
    for (int bit = 0; bit < 4; ++bit) {
      const int day = digit * 4 + bit;
      // Bits past 31 December count as Sunday and therefore stay 0.
      const int dow = day < days ? rtl::DayOfWeek(first + day) : 1;  // 1 Sunday .. 7 Saturday
      // The earliest of the four days ends up in the highest bit.
      value = value * 2 + (dow >= 2 && dow <= 6 ? 1 : 0);
    }
    mask += "0123456789ABCDEF"[value];
  }
  return mask;
}

// The list options are set before ResetDefaults fills the lists, so that they apply to the first
// entries. IsServerProgram is read once, at the end, so it must be settled before the object is
// made; a later change does not start or stop the timer.
TSvrInfo::TSvrInfo() : xml_("root"), timer_(rtl::Create<vcl::TTimer>(nullptr)) {
  timer_->SetEnabled(false);
  timer_->SetInterval(60000);
  timer_->OnTimer = vcl::Bind<&TSvrInfo::TimerTimer>(this);
  for (rtl::TStringList* list : {&SearchableList, &SearchDetailList, &SearchMultiList,
                                 &CopyFieldsList, &BibFieldsList, &StopWordsList}) {
    list->SetCaseSensitive(false);
    list->SetDuplicates(rtl::TDuplicates::dupIgnore);
  }
  ResetDefaults();
  timer_->SetEnabled(IsServerProgram);
}

// The timer was created without an owner, so it has to be freed here.
TSvrInfo::~TSvrInfo() {
  timer_->Free();
}

void TSvrInfo::TimerTimer(rtl::TObject*) {}

// Asking for a section that is absent adds it, so even a read through this method can change the
// tree.
TXmlNode TSvrInfo::Section(std::string_view name) {
  return xml_.Root().NodeFindOrCreate(name);
}

// Throws away the whole tree and writes it anew, so changed settings are lost unless the caller
// saves them first. The order matters at the start: the root is cleared before any section is
// written.
void TSvrInfo::ResetDefaults() {
  LibraryNames[0].clear();
  // Entry 0 is empty and the others get their own index as text, so entry 3 becomes "3".
  for (size_t k = 1; k < LibraryNames.size(); ++k)
    LibraryNames[k] = rtl::IntToStr(static_cast<int64_t>(k));
  xml_.Root().Clear();

  TXmlNode proxy = Proxy();
  proxy.WriteString("ip", "");
  proxy.WriteString("user", "");
  proxy.WriteString("pswd", "");
  proxy.WriteInteger("port", 0);

  TXmlNode comms = Communications();
  comms.WriteString("QXip", "127.0.0.1");
  comms.WriteString("QXhosts", LocalIPList());
  comms.WriteInteger("QXcomms", 16002);
  comms.WriteInteger("QXxml", 16001);
  comms.WriteInteger("QXdb", 16000);
  comms.WriteInteger("QXhttp", 8181);

  TXmlNode server = Server();
  // These values are copied from globals at the time of the reset; they must be filled before the
  // object is made, and later changes do not reach the tree.
  server.WriteString("OpSys", WindowsName + "." + WindowsVersionText + " [" + WindowsBuild + "]  " +
                                  WindowsServicePack);
  server.WriteString("CPU", CpuName);
  server.WriteString("SVRver", AppVersionBuild);
  server.WriteString("AvailableVer", LibraryNames[0]);
  server.WriteInteger("DBtimeout", 90000);
  server.WriteInteger("XMLtimeout", 10);

  TXmlNode system = System();
  system.WriteString("SMTPfrom", "");
  system.WriteBool("SVRready", false);
  system.WriteInteger("CountRes", 0);
  system.WriteInteger("CountPat", 0);
  system.WriteBool("UsingPhotos", true);
  system.WriteBool("UsingCalendar", true);
  system.WriteBool("UsingCovers", true);
  system.WriteInteger("ShowQRcodes", 0);
  system.WriteInteger("StatusBackup", 0);
  system.WriteInteger("StatusRestore", 0);
  system.WriteInteger("StatusRebuild", 0);
  system.WriteDateTime("LastBackup", MinDate);
  system.WriteBool("SIP2", false);
  system.WriteInteger("SIP2port", 6001);
  system.WriteString("SIP2clients", "");

  Client();

  TXmlNode libraries = Libraries();
  libraries.WriteString("LibNameMain", "Main");
  libraries.WriteString("LibNameLost", "Lost");
  libraries.WriteInteger("LibIDLost", libraries.ReadInteger("LibIDLost"));
  libraries.WriteString("LibNameOrdered", "Ordered");
  libraries.WriteInteger("LibIDOrdered", libraries.ReadInteger("LibIDOrdered"));
  libraries.WriteString("LibNameVirtual", "Virtual");
  libraries.WriteInteger("LibIDVirtual", libraries.ReadInteger("LibIDVirtual"));
  libraries.WriteString("LibNameWorkroom", "Workroom");
  libraries.WriteInteger("LibIDWorkroom", libraries.ReadInteger("LibIDWorkroom"));

  TXmlNode ldd = LDD();
  ldd.WriteBool("Enforce", true);
  ldd.WriteDateTime("Global", MinDate);
  // Worked out from the year in which the reset runs; the stored date does not move on by itself.
  ldd.WriteDateTime("Term", rtl::EncodeDate(rtl::CurrentYear(), 12, 30));
  ldd.WriteDateTime("Semester", rtl::EncodeDate(2020, 12, 30));
  ldd.WriteDateTime("Year", rtl::EncodeDate(2020, 12, 30));
  ldd.WriteInteger("GODD", 14);

  TXmlNode scis = SCIS();
  scis.WriteString("host", kCatalogueHost);
  scis.WriteInteger("port", 7090);
  scis.WriteString("db", kCatalogueDatabase);
  scis.WriteString("id", "");
  scis.WriteString("pswd", "");

  TXmlNode defaults = Defaults();
  // Only this limit starts with a real number. MaxRes turns the group's -1 into 5, while for the
  // other kinds the -1 reaches the caller.
  defaults.WriteInteger("group_MaxDays", 14);
  defaults.WriteInteger("level_MaxDays", -1);
  defaults.WriteInteger("patron_MaxDays", -1);
  defaults.WriteInteger("resource_MaxDays", -1);
  defaults.WriteInteger("group_MaxRes", -1);
  defaults.WriteInteger("level_MaxRes", -1);
  defaults.WriteInteger("patron_MaxRes", -1);

  TXmlNode lists = Lists();
  lists.WriteString("Searchable", kSearchable);
  lists.WriteString("SearchDetail", kSearchDetail);
  lists.WriteString("SearchMulti", kSearchMulti);
  lists.WriteString("CopyFields", kCopyFields);
  lists.WriteString("BibFields", kBibFields);
  lists.WriteString("StopWords", kStopWords);
  SetList(SearchableList, kSearchable);
  SetList(SearchDetailList, kSearchDetail);
  SetList(SearchMultiList, kSearchMulti);
  CopyFieldsList.Clear();
  SetList(BibFieldsList, kBibFields);
  SetList(StopWordsList, kStopWords);

  TXmlNode resource = xml_.Root().NodeNew("Resource");
  resource.WriteBool("ForceUpperSubjects", true);
  resource.WriteBool("StripPunctuation", true);
  resource.WriteInteger("ShowQRcodes", 0);

  TXmlNode calendar = Calendar();
  // One mask per year under keys such as "Y2013"; other years have no entry after a reset.
  for (int year = 2013; year <= 2020; ++year)
    calendar.WriteString("Y" + rtl::IntToStr(year), CalendarMask(year));

  // Levels count from 1 but the table's columns from 0, hence level - 1. All ten rights are
  // written for each level, the refused ones too, which makes 30 values.
  for (int level = 1; level <= 3; ++level)
    for (const TRightDefault& r : kRights) SetLevelRight(level, r.right, r.level[level - 1]);

  rtl::TStringList pairs;
  for (const char* pair :
       {"barcode=Barcode", "dewey=Dewey", "title=Title", "gmd=GMD", "publisher=Publisher",
        "pubplace=PubPlace", "acqsup=Supplier", "acqprice=Price"})
    pairs.Add(pair);
  // The pairs become one text with the character of code 18 between them, and the three import
  // formats start with the same text.
  const std::string joined = JoinStrings(std::string(1, static_cast<char>(18)), pairs);
  TXmlNode import = ResourceImport();
  import.WriteString("CSV", joined);
  import.WriteString("TAB", joined);
  import.WriteString("XLS", joined);

  PatronImport();
  DisplayName();
}

// Creates the node "L1", "L2" or "L3" when needed. The level is not checked, so another number
// would get a node of its own.
void TSvrInfo::SetLevelRight(int level, int right, bool value) {
  Circulation().NodeFindOrCreate("L" + rtl::IntToStr(level)).WriteBool(RightKey(right), value);
}

// A right without a stored value counts as refused.
bool TSvrInfo::LevelRight(int level, int right) {
  return Circulation().NodeByName("L" + rtl::IntToStr(level)).ReadBool(RightKey(right), false);
}

int32_t TSvrInfo::LibIDLost() {
  return Libraries().ReadInteger("LibIDLost", 0);
}

int32_t TSvrInfo::LibIDOrdered() {
  return Libraries().ReadInteger("LibIDOrdered", 0);
}

int32_t TSvrInfo::LibIDVirtual() {
  return Libraries().ReadInteger("LibIDVirtual", 0);
}

int32_t TSvrInfo::LibIDWorkroom() {
  return Libraries().ReadInteger("LibIDWorkroom", 0);
}

// The false applies only when the key is missing; a reset stores true.
bool TSvrInfo::StripPunctuation() {
  return Resource().ReadBool("StripPunctuation", false);
}

// The kind is the first part of the key, as in "patron_MaxDays". A negative group value becomes
// 14, so the group always supplies a usable limit; other kinds return theirs unchanged. A missing
// key reads as 0, which is not negative and stays 0 even for the group.
int32_t TSvrInfo::MaxDays(std::string_view kind) {
  const int32_t v = Defaults().ReadInteger(std::string(kind) + "_MaxDays", 0);
  return rtl::SameText(kind, "group") && v < 0 ? 14 : v;
}

// Works like MaxDays, with 5 for a negative group value. After a reset group_MaxRes is -1, so
// "group" gives 5 and "patron" gives -1.
int32_t TSvrInfo::MaxRes(std::string_view kind) {
  const int32_t v = Defaults().ReadInteger(std::string(kind) + "_MaxRes", 0);
  return rtl::SameText(kind, "group") && v < 0 ? 5 : v;
}

TSvrInfo* SvrInfo() {
  return svrInfo.get();
}

// A repeated call keeps the existing object with its changed settings.
void qxSvrInfo_Initialize() {
  if (!svrInfo) svrInfo = std::make_unique<TSvrInfo>();
}

// Pointers obtained from SvrInfo are invalid after this.
void qxSvrInfo_Finalize() {
  svrInfo.reset();
}

}  // namespace qx
