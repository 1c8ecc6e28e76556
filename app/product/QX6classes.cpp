/*
 * Reads delimited import files into typed fields, one record at a time. The constructors set the
 * format and columns through Define, and the loading methods here go through Load, which resets
 * the fields, reads the file and moves to its first record. ReadRecord then converts the current
 * record by column name; to go on, a caller moves the file and calls it again. The defaults in
 * Reset stand when there is no record, while those in ReadRecord serve a record that lacks a
 * value, and the two can differ. One shared set of import objects exists between
 * QX6classes_Initialize and QX6classes_Finalize.
 */
#include "app/product/QX6classes.h"

#include <array>
#include <initializer_list>
#include <memory>

#include "app/Utility/lxUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

using Columns = std::initializer_list<const char*>;

// A Columns value merely refers to its array of names, which lives as long as the list it was
// written for. These lists therefore stay at namespace scope, and Define can take them by
// reference at any time.
const Columns kPermColumns = {"ID",    "Created",  "Modified", "UserID",    "Rights",
                              "Level", "Password", "WebCirc",  "WebResMgr", "WebPatMgr"};
const Columns kGroupColumns = {"ID",          "Created", "Modified",   "Name",
                               "MaxResource", "MaxDays", "LastReturn", "Comment"};
const Columns kLevelColumns = {"ID",          "Created", "Modified",   "Level",
                               "MaxResource", "MaxDays", "LastReturn", "Comment"};
const Columns kPatronColumns = {
    "ID",       "Created",  "Modified",  "Marked",      "Barcode",  "FamilyName", "GivenName",
    "Status",   "Group",    "Level",     "MaxResource", "MaxDays",  "Gender",     "DateBirth",
    "Password", "Email",    "Campus",    "House",       "User1",    "Guardian1",  "Guardian2",
    "Address1", "Address2", "Address3",  "Town",        "Postcode", "Phone",      "GuardianEmail",
    "adminid",  "Comment",  "TrapLevel", "TrapMsg",     "Old_Ref",  "AlwaysShow"};
const Columns kResourceColumns = {
    "Id",        "Created",   "Modified",    "_BIBref",    "Marked",   "GMD",       "Title",
    "Series",    "Authors",   "Subjects",    "Tags",       "Genre",    "Language",  "Barcode",
    "SubTitle",  "RespIllus", "Series_No",   "ISBN",       "Edition",  "Publisher", "Pub_Place",
    "Pub_Date",  "Extent",    "Condition",   "AcqOrder",   "AcqDept",  "AcqSupp",   "AcqPrice",
    "AcqDate",   "AcqDel",    "AcqDelNum",   "User1",      "User2",    "User3",     "URL",
    "Notes",     "CopyRef",   "Collection",  "Dewey",      "TmpDewey", "Phys_Desc", "MaxDays",
    "Container", "Master",    "Lib",         "HomeLib",    "Location", "HeldFor",   "LoanMode",
    "LoanDate",  "DueDate",   "TrapLevel",   "TrapMsg",    "LastSeen", "Old_Ref",   "CopyCodeId",
    "SCISid",    "Status",    "PURCH_PLACE", "PURCH_PRICE"};
const Columns kCircColumns = {"ResID", "PatID", "LoanDate", "DueDate"};
const Columns kReserveColumns = {"ID",       "Created", "Modified", "PatID", "CCID",  "ResID",
                                 "Priority", "GMD",     "Title",    "Dewey", "Author"};
const Columns kSupplierColumns = {"ID",    "Created", "Modified", "NAME",    "ABN",      "ADDR1",
                                  "ADDR2", "ADDR3",   "TOWN",     "COUNTRY", "POSTCODE", "CONTACT",
                                  "PHONE", "FAX",     "URL",      "EMAIL",   "OLD_REF"};
const Columns kHistoryColumns = {"ID",     "Created",    "Modified",  "PatID", "ResID",
                                 "Action", "FamilyName", "GivenName", "Group", "Title",
                                 "ISBN",   "Barcode",    "Client",    "Lib"};
const Columns kDepartmentColumns = {"ID",      "Created", "Modified", "Name",
                                    "Manager", "Budget",  "OLD_REF"};

// The import format, the columns and the key column.
void Define(TlxDelimitedFile& f, const Columns& columns, std::string_view key) {
  f.SetHasHeader(true);
  f.SetDelimiter(kImportDelimiter);
  f.SetLineEnd(kImportLineEnd);
  f.SetQuoted(false);
  // Define runs in the constructor and again on each load, so Clear has to come before the names
  // are added.
  f.Clear();
  for (const char* c : columns) f.AddFieldName(c);
  f.SetKeyField(key);
}

// Resets, defines the columns, loads, looks the key column up in the file's header and
// moves to the first record; answers whether there is one to read.
template <class T>
bool Load(T& f, const Columns& columns, std::string_view key, const std::string& fileName) {
  // The fields go back to their defaults before anything is read, so a load that finds no record
  // doesn't leave the values of an earlier file behind.
  f.Reset();
  Define(f, columns, key);
  // The base class is named on purpose: T has a LoadFromFile of its own that calls this function,
  // and a plain call would recurse without end.
  f.TlxDelimitedFile::LoadFromFile(fileName);
  f.SetKeyField(key);
  f.First();
  // False for a file without records; the caller then skips ReadRecord and the defaults remain.
  return !f.Eof();
}

std::string Text(TlxDelimitedFile& f, std::string_view name) {
  return f.ValueByName(name);
}

rtl::TDateTime Days(TlxDelimitedFile& f, std::string_view name, rtl::TDateTime def) {
  // Dates arrive as day numbers in text form, not as written dates; columns with written dates go
  // through ParseDateLoose instead.
  return TextToFloatDef(f.ValueByName(name), def);
}

int32_t Int(TlxDelimitedFile& f, std::string_view name, int32_t def) {
  return TextToIntDef(f.ValueByName(name), def);
}

bool Bool(TlxDelimitedFile& f, std::string_view name) {
  return TextToBool(f.ValueByName(name));
}

char FirstChar(TlxDelimitedFile& f, std::string_view name, char ifEmpty) {
  const std::string v = f.ValueByName(name);
  // The value is not trimmed, so "Female" gives 'F' but a value with a leading blank gives the
  // blank.
  return v.empty() ? ifEmpty : v[0];
}

// The trimmed value of the first name, or of the second when that is empty.
std::string TextOr(TlxDelimitedFile& f, std::string_view name, std::string_view fallback) {
  std::string v = rtl::Trim(f.ValueByName(name));
  if (v.empty()) v = rtl::Trim(f.ValueByName(fallback));
  return v;
}

}  // namespace

std::string NormaliseGroupName(std::string_view name) {
  // Names are compared in upper case, and four of them have a fixed spelling: "staff" becomes
  // "Staff" and an empty name "$None". Any other name stays in upper case, so "Year 7" becomes
  // "YEAR 7". Groups and patrons both pass through here, which lets their names be compared
  // directly.
  const std::string n = TrimUpper(name);
  if (n.empty() || n == "$NONE") return "$None";
  if (n == "$UNMATCHED") return "$UnMatched";
  if (n == "STAFF") return "Staff";
  if (n == "LIBRARY") return "Library";
  return n;
}

// ---- TPermQX6 ----------------------------------------------------------------------------

TPermQX6::TPermQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kPermColumns, "PASSWORD");
}

// ---- TGroupQX6 ---------------------------------------------------------------------------

TGroupQX6::TGroupQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  // The columns are set up before Reset gives the fields their first values, so the object is
  // usable before a file is loaded.
  Define(*this, kGroupColumns, "Name");
  Reset();
}

void TGroupQX6::Reset() {
  ID.clear();
  Created = Modified = LastReturn = 1.0;
  Name.clear();
  // 5 and 14 hold only while no record has been read; a record without these values gets 0 from
  // ReadRecord.
  MaxResource = 5;
  MaxDays = 14;
  Comment.clear();
}

void TGroupQX6::LoadFromFile(const std::string& fileName) {
  // After a successful load the fields already hold the first record, so a loop over the file must
  // use them before it moves on.
  if (Load(*this, kGroupColumns, "Name", fileName)) ReadRecord();
}

void TGroupQX6::ReadRecord() {
  // Past the last record the fields keep the previous record's values, so a caller has to test Eof
  // itself rather than rely on the fields becoming empty.
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 1);
  Modified = Days(*this, "Modified", 1);
  // Must use the same normalising as the patron's Group, or a patron could not be matched to this
  // group by name.
  Name = NormaliseGroupName(Text(*this, "Name"));
  MaxResource = Int(*this, "MaxResource", 0);
  MaxDays = Int(*this, "MaxDays", 0);
  LastReturn = Days(*this, "LastReturn", 1);
  Comment = Text(*this, "Comment");
}

// ---- TLevelQX6 ---------------------------------------------------------------------------

TLevelQX6::TLevelQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kLevelColumns, "Level");
  Reset();
}

void TLevelQX6::Reset() {
  ID.clear();
  Created = Modified = LastReturn = 1.0;
  Level.clear();
  // A level starts with 0 for both limits, unlike a group, so here an empty file and a record
  // without the values give the same result.
  MaxResource = MaxDays = 0;
  Comment.clear();
}

void TLevelQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kLevelColumns, "Level", fileName)) ReadRecord();
}

void TLevelQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 1);
  Modified = Days(*this, "Modified", 1);
  // The level is kept as text here, while a patron's Level is converted to a number; comparing the
  // two needs a conversion.
  Level = Text(*this, "Level");
  MaxResource = Int(*this, "MaxResource", 0);
  MaxDays = Int(*this, "MaxDays", 0);
  LastReturn = Days(*this, "LastReturn", 1);
  Comment = Text(*this, "Comment");
}

// ---- TPatronQX6 --------------------------------------------------------------------------

TPatronQX6::TPatronQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kPatronColumns, "FamilyName");
  Reset();
}

void TPatronQX6::Reset() {
  ID.clear();
  Created = Modified = DateBirth = 1.0;
  Marked = AlwaysShow = false;
  Barcode.clear();
  FamilyName.clear();
  GivenName.clear();
  Status = Gender = ' ';
  // The same spelling that NormaliseGroupName gives an empty name, so a patron without a record
  // and one without a group look alike.
  Group = "$None";
  // -1 marks a value not set, since 0 could be a real level or limit.
  Level = MaxResource = MaxDays = -1;
  for (std::string* s :
       {&Password, &Email, &Campus, &House, &User1, &Guardian1, &Guardian2, &Address1, &Address2,
        &Address3, &Town, &Postcode, &Phone, &GuardianEmail, &AdminID, &Comment, &TrapMsg, &OldRef})
    s->clear();
  TrapLevel = 0;
}

void TPatronQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kPatronColumns, "FamilyName", fileName)) ReadRecord();
}

void TPatronQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 1);
  Modified = Days(*this, "Modified", 1);
  Marked = Bool(*this, "Marked");
  Barcode = Text(*this, "Barcode");
  FamilyName = Text(*this, "FamilyName");
  GivenName = Text(*this, "GivenName");
  Status = FirstChar(*this, "Status", ' ');
  Group = NormaliseGroupName(Text(*this, "Group"));
  // A missing level stays -1, as after Reset.
  Level = Int(*this, "Level", -1);
  // A record without limits gets 14 resources here and the largest 32-bit number of days below,
  // instead of the -1 that Reset leaves. Code that adds MaxDays to another number must allow for
  // overflow.
  MaxResource = Int(*this, "MaxResource", 14);
  MaxDays = Int(*this, "MaxDays", 2147483647);
  // A record without a gender gets '?', which tells it apart from the blank left by Reset.
  Gender = FirstChar(*this, "Gender", '?');
  DateBirth = Days(*this, "DateBirth", 1);
  Password = Text(*this, "Password");
  Email = Text(*this, "Email");
  Campus = Text(*this, "Campus");
  House = Text(*this, "House");
  User1 = Text(*this, "User1");
  Guardian1 = Text(*this, "Guardian1");
  Guardian2 = Text(*this, "Guardian2");
  Address1 = Text(*this, "Address1");
  Address2 = Text(*this, "Address2");
  Address3 = Text(*this, "Address3");
  Town = Text(*this, "Town");
  Postcode = Text(*this, "Postcode");
  Phone = Text(*this, "Phone");
  GuardianEmail = Text(*this, "GuardianEmail");
  AdminID = Text(*this, "AdminID");
  // The trimmed text serves only for the test. An AdminID of blanks falls back to the "localid"
  // column, while one with content is kept with its blanks.
  if (rtl::Trim(AdminID).empty()) AdminID = Text(*this, "localid");
  Comment = Text(*this, "Comment");
  TrapLevel = Int(*this, "TrapLevel", 0);
  TrapMsg = Text(*this, "TrapMsg");
  OldRef = Text(*this, "Old_Ref");
  AlwaysShow = Bool(*this, "AlwaysShow");
}

// ---- TResourceQX6 ------------------------------------------------------------------------

TResourceQX6::TResourceQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kResourceColumns, "Old_Ref");
  Reset();
}

void TResourceQX6::Reset() {
  // Lists the text fields that start out empty. HeldFor, Lib, HomeLib and Location are left out
  // because they get texts of their own below.
  for (std::string* s :
       {&Id,        &BIBref,   &GMD,     &Title,    &Series,    &Authors,  &Subjects, &Tags,
        &Genre,     &Language, &Barcode, &SubTitle, &RespIllus, &SeriesNo, &ISBN,     &Edition,
        &Publisher, &PubPlace, &PubDate, &Extent,   &Condition, &AcqDept,  &AcqSupp,  &AcqDelNum,
        &User[0],   &User[1],  &User[2], &URL,      &Notes,     &CopyRef,  &Dewey,    &TmpDewey,
        &PhysDesc,  &Master,   &TrapMsg, &OldRef,   &SCISid,    &Status})
    s->clear();
  Created = Modified = AcqDate = 1.0;
  // Loan dates use 0 for no date, while Created, Modified and AcqDate use 1, so a test for a
  // missing date must look for the right number.
  LoanDate = DueDate = LastSeen = 0;
  Marked = AcqDel = Container = false;
  AcqOrder = Collection = LoanMode = TrapLevel = CopyCodeID = 0;
  MaxDays = -1;
  AcqPrice = rtl::Currency();
  HeldFor = "0";
  // "Main" stands only until a record is read: ReadRecord takes the three texts as they come, even
  // when they are empty.
  Lib = HomeLib = Location = "Main";
}

void TResourceQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kResourceColumns, "Old_Ref", fileName)) ReadRecord();
}

void TResourceQX6::ReadRecord() {
  if (Eof()) return;
  Id = Text(*this, "Id");
  Created = Days(*this, "Created", 1);
  Modified = Days(*this, "Modified", 1);
  BIBref = Text(*this, "_BIBref");
  Marked = Bool(*this, "Marked");
  GMD = Text(*this, "GMD");
  Title = Text(*this, "Title");
  Series = Text(*this, "Series");
  Authors = Text(*this, "Authors");
  Subjects = Text(*this, "Subjects");
  Tags = Text(*this, "Tags");
  Genre = Text(*this, "Genre");
  Language = Text(*this, "Language");
  Barcode = Text(*this, "Barcode");
  SubTitle = Text(*this, "SubTitle");
  RespIllus = Text(*this, "RespIllus");
  SeriesNo = Text(*this, "Series_No");
  ISBN = Text(*this, "ISBN");
  Edition = Text(*this, "Edition");
  Publisher = Text(*this, "Publisher");
  PubPlace = Text(*this, "Pub_Place");
  PubDate = Text(*this, "Pub_Date");
  Extent = Text(*this, "Extent");
  Condition = Text(*this, "Condition");
  AcqOrder = Int(*this, "AcqOrder", 0);
  AcqDept = Text(*this, "AcqDept");
  // A supplier in AcqSupp wins; PURCH_PLACE is asked only when the first is empty after trimming.
  AcqSupp = TextOr(*this, "AcqSupp", "PURCH_PLACE");
  // The column is chosen by its text before the price is parsed. An AcqPrice of "0" is not empty,
  // so it is used even when PURCH_PRICE holds an amount.
  AcqPrice = ParseCurrency(TextOr(*this, "AcqPrice", "PURCH_PRICE"), rtl::Currency());
  // Unlike the columns read by Days, this one is parsed as a written date, with day 1 as the
  // default.
  AcqDate = ParseDateLoose(Text(*this, "AcqDate"), 1.0);
  AcqDel = Bool(*this, "AcqDel");
  AcqDelNum = Text(*this, "AcqDelNum");
  for (int n = 1; n <= 3; ++n) {
    const std::string suffix = rtl::IntToStr(n);
    // Each user field may come under either of two names, such as User1 or User_Field1 for
    // User[0]. The texts are joined, so a file with one of the names gives just that value, and a
    // file with both gives the two run together without a separator.
    User[n - 1] = Text(*this, "User" + suffix) + Text(*this, "User_Field" + suffix);
  }
  URL = Text(*this, "URL");
  Notes = Text(*this, "Notes");
  CopyRef = Text(*this, "CopyRef");
  Collection = Int(*this, "Collection", 0);
  Dewey = Text(*this, "Dewey");
  TmpDewey = Text(*this, "Tmp_Dewey");
  PhysDesc = Text(*this, "PHYS_DESC");
  // -1 tells a missing limit apart from a limit of 0 days.
  MaxDays = Int(*this, "MaxDays", -1);
  Container = Bool(*this, "Container");
  // Container has to be read first, because a container never takes a master of its own, whatever
  // its column says.
  Master = Container ? std::string() : Text(*this, "Master");
  // "0" in the column means no master, so code that uses the field needs to test just for an empty
  // text.
  if (Master == "0") Master.clear();
  Lib = Text(*this, "Lib");
  HomeLib = Text(*this, "HomeLib");
  Location = Text(*this, "Location");
  HeldFor = Text(*this, "HeldFor");
  LoanMode = Int(*this, "LoanMode", 0);
  LoanDate = Days(*this, "LoanDate", 0);
  // A value below MinDate is not accepted as a loan date, and the other spelling of the column is
  // tried. With LoanDate missing and Loan_Date at 41000 the result is 41000; with neither present
  // it is 0. DueDate follows the same steps.
  if (LoanDate < MinDate) LoanDate = Days(*this, "Loan_Date", 0);
  DueDate = Days(*this, "DueDate", 0);
  if (DueDate < MinDate) DueDate = Days(*this, "Due_Date", 0);
  TrapLevel = Int(*this, "Trap_Level", 0);
  TrapMsg = Text(*this, "Trap_Msg");
  LastSeen = Days(*this, "LastSeen", 0);
  OldRef = Text(*this, "Old_Ref");
  CopyCodeID = Int(*this, "CopyCodeID", 0);
  SCISid = Text(*this, "SCISid");
  Status = Text(*this, "Status");
}

// ---- TCircQX6 ----------------------------------------------------------------------------

TCircQX6::TCircQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kCircColumns, "");
  Reset();
}

void TCircQX6::Reset() {
  ResID.clear();
  PatID.clear();
  // 0 stands for no date, the same value ReadRecord gives when a column is missing.
  LoanDate = DueDate = 0;
}

void TCircQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kCircColumns, "", fileName)) ReadRecord();
}

void TCircQX6::ReadRecord() {
  if (Eof()) return;
  // The two references stay text here, whereas a reservation converts its own to numbers; matching
  // one against the other needs a conversion.
  ResID = Text(*this, "ResID");
  PatID = Text(*this, "PatID");
  LoanDate = Days(*this, "LoanDate", 0);
  DueDate = Days(*this, "DueDate", 0);
}

// ---- TReserveQX6 -------------------------------------------------------------------------

TReserveQX6::TReserveQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kReserveColumns, "");
  Reset();
}

void TReserveQX6::Reset() {
  ID.clear();
  // Here 0 is the default for both dates in Reset and in ReadRecord, not the 1 used for groups,
  // patrons and resources.
  Created = Modified = 0;
  PatID = CCID = ResID = Priority = 0;
  GMD.clear();
  Title.clear();
  Dewey.clear();
  Author.clear();
}

void TReserveQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kReserveColumns, "", fileName)) ReadRecord();
}

void TReserveQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 0);
  Modified = Days(*this, "Modified", 0);
  // Text that can't be read as a number gives 0, so a reference of 0 has to be treated as no
  // reference.
  PatID = Int(*this, "PatID", 0);
  CCID = Int(*this, "CCID", 0);
  ResID = Int(*this, "ResID", 0);
  Priority = Int(*this, "Priority", 0);
  GMD = Text(*this, "GMD");
  Title = Text(*this, "Title");
  Dewey = Text(*this, "Dewey");
  Author = Text(*this, "Author");
}

// ---- TSupplierQX6 ------------------------------------------------------------------------

TSupplierQX6::TSupplierQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kSupplierColumns, "NAME");
  Reset();
}

void TSupplierQX6::Reset() {
  // As with the patron, a text field missing from this list would keep its value from an earlier
  // load.
  for (std::string* s : {&ID, &Name, &ABN, &Addr1, &Addr2, &Addr3, &Town, &Country, &Postcode,
                         &Contact, &Phone, &Fax, &URL, &Email, &OldRef})
    s->clear();
  Created = Modified = 1.0;
  DelDays = 0;
}

void TSupplierQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kSupplierColumns, "NAME", fileName)) ReadRecord();
}

void TSupplierQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  // Suppliers carry written dates in these columns, so they pass through ParseDateLoose; reading
  // them with Days would expect a day number.
  Created = ParseDateLoose(Text(*this, "Created"), 1.0);
  Modified = ParseDateLoose(Text(*this, "Modified"), 1.0);
  Name = Text(*this, "NAME");
  ABN = Text(*this, "ABN");
  Addr1 = Text(*this, "ADDR1");
  Addr2 = Text(*this, "ADDR2");
  Addr3 = Text(*this, "ADDR3");
  Town = Text(*this, "TOWN");
  Country = Text(*this, "COUNTRY");
  Postcode = Text(*this, "POSTCODE");
  Contact = Text(*this, "CONTACT");
  Phone = Text(*this, "PHONE");
  Fax = Text(*this, "FAX");
  URL = Text(*this, "URL");
  Email = Text(*this, "EMAIL");
  OldRef = Text(*this, "OLD_REF");
  DelDays = Int(*this, "DELDAYS", 0);
}

// ---- THistoryQX6 -------------------------------------------------------------------------

THistoryQX6::THistoryQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kHistoryColumns, "");
  Reset();
}

void THistoryQX6::Reset() {
  ID.clear();
  Created = Modified = 0;
  PatID.clear();
  ResID.clear();
  // The same letter that ReadRecord uses for an empty Action, so the field always holds a
  // character.
  Action = 'L';
  // These placeholders stay only while no record has been read. A record with an empty name or
  // title replaces them with an empty text.
  FamilyName = Title = "[unknown]";
  GivenName.clear();
  Group.clear();
  ISBN.clear();
  Barcode.clear();
  Client.clear();
  Lib = "0";
}

void THistoryQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kHistoryColumns, "", fileName)) ReadRecord();
}

void THistoryQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 0);
  Modified = Days(*this, "Modified", 0);
  PatID = Text(*this, "PatID");
  ResID = Text(*this, "ResID");
  // Just the first character counts, so an action written as "Loan" would be stored as 'L'.
  Action = FirstChar(*this, "Action", 'L');
  FamilyName = Text(*this, "FamilyName");
  GivenName = Text(*this, "GivenName");
  // The group is kept as the file has it, without NormaliseGroupName. Comparing it with a patron's
  // or a group's name needs that call first, or "staff" would not equal "Staff".
  Group = Text(*this, "Group");
  Title = Text(*this, "Title");
  ISBN = Text(*this, "ISBN");
  Barcode = Text(*this, "Barcode");
  Client = Text(*this, "Client");
  Lib = Text(*this, "Lib");
}

// ---- TDepartmentQX6 ----------------------------------------------------------------------

TDepartmentQX6::TDepartmentQX6() : TlxDelimitedFile(true, kImportDelimiter, false) {
  Define(*this, kDepartmentColumns, "Name");
  Reset();
}

void TDepartmentQX6::Reset() {
  ID.clear();
  Created = Modified = 1.0;
  Name.clear();
  Manager.clear();
  // A default Currency, the same value ReadRecord passes to ParseCurrency as the fallback.
  Budget = rtl::Currency();
  OldRef.clear();
}

void TDepartmentQX6::LoadFromFile(const std::string& fileName) {
  if (Load(*this, kDepartmentColumns, "Name", fileName)) ReadRecord();
}

void TDepartmentQX6::ReadRecord() {
  if (Eof()) return;
  ID = Text(*this, "ID");
  Created = Days(*this, "Created", 1);
  Modified = Days(*this, "Modified", 1);
  Name = Text(*this, "Name");
  Manager = Text(*this, "Manager");
  // The budget goes through the same currency parser as the resource prices, so both accept the
  // same forms of an amount.
  Budget = ParseCurrency(Text(*this, "Budget"), rtl::Currency());
  OldRef = Text(*this, "OLD_REF");
}

// ---- Globals -----------------------------------------------------------------------------

namespace {

// Holds the import objects by value, so they are made together and destroyed together, and no
// accessor has to create anything.
struct TImports {
  TPermQX6 perm;
  TGroupQX6 group;
  TLevelQX6 level;
  TPatronQX6 patron;
  TResourceQX6 resource;
  TCircQX6 circ;
  TReserveQX6 reserve;
  TSupplierQX6 supplier;
  TDepartmentQX6 department;
  // Several history files can be held at the same time, one in each element, with its own position
  // and its own fields.
  std::array<THistoryQX6, kHistoryImportCount> history;
};

// Null before initialization and after finalization; the accessors below test this instead of
// failing.
std::unique_ptr<TImports> imports;

}  // namespace

// The pointer is borrowed: the caller must not delete it, nor keep it beyond QX6classes_Finalize.
// Callers share one object, so loading a file through one pointer changes the fields that the
// others see. The same holds for the accessors that follow.
TPermQX6* PermImport() {
  return imports ? &imports->perm : nullptr;
}
TGroupQX6* GroupImport() {
  return imports ? &imports->group : nullptr;
}
TLevelQX6* LevelImport() {
  return imports ? &imports->level : nullptr;
}
TPatronQX6* PatronImport() {
  return imports ? &imports->patron : nullptr;
}
TResourceQX6* ResourceImport() {
  return imports ? &imports->resource : nullptr;
}
TCircQX6* CircImport() {
  return imports ? &imports->circ : nullptr;
}
TReserveQX6* ReserveImport() {
  return imports ? &imports->reserve : nullptr;
}
TSupplierQX6* SupplierImport() {
  return imports ? &imports->supplier : nullptr;
}
TDepartmentQX6* DepartmentImport() {
  return imports ? &imports->department : nullptr;
}

THistoryQX6* HistoryImport(int index) {
  // The range is checked while index is still signed; after the cast a negative index would turn
  // into a huge one.
  if (!imports || index < 0 || index >= kHistoryImportCount) return nullptr;
  return &imports->history[static_cast<size_t>(index)];
}

void QX6classes_Initialize() {
  // A second call would replace the whole set and leave pointers handed out earlier dangling, so
  // this belongs once at start-up, before the first accessor is used.
  imports = std::make_unique<TImports>();
}

void QX6classes_Finalize() {
  // Destroys the whole set at once; from here on the accessors answer null, and calling this again
  // does nothing.
  imports.reset();
}

}  // namespace qx
