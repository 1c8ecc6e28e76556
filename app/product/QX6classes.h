// The product's import records: one delimited-file class per kind of exchanged data, each
// knowing its columns and turning the current record into typed values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Utility/lxDelimitedFiles.h"
#include "platform/rtl/Types.h"

namespace qx {

// The import file format: a header line, fields separated by the control character 31 and
// records by the control character 30, no quoting.
inline constexpr char kImportDelimiter = 31;
inline constexpr char kImportLineEnd = 30;

// Group names as the product stores them: trimmed and upper-cased, with "$None" (also for
// an empty name), "$UnMatched", "Staff" and "Library" in their own spelling.
std::string NormaliseGroupName(std::string_view name);

// Loading (in the classes that read typed values) resets the typed values and the column
// definitions, loads the file (its header line replaces the column names and the key
// column is looked up again), moves to the first record and reads it. ReadRecord reads
// the current record; without one the typed values keep their reset values.

class TPermQX6 : public TlxDelimitedFile {
  RTL_CLASS(TPermQX6, TlxDelimitedFile)
 public:
  TPermQX6();
};

class TGroupQX6 : public TlxDelimitedFile {
  RTL_CLASS(TGroupQX6, TlxDelimitedFile)
 public:
  TGroupQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  std::string Name;
  int32_t MaxResource, MaxDays;
  rtl::TDateTime LastReturn;
  std::string Comment;
};

class TLevelQX6 : public TlxDelimitedFile {
  RTL_CLASS(TLevelQX6, TlxDelimitedFile)
 public:
  TLevelQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  std::string Level;
  int32_t MaxResource, MaxDays;
  rtl::TDateTime LastReturn;
  std::string Comment;
};

class TPatronQX6 : public TlxDelimitedFile {
  RTL_CLASS(TPatronQX6, TlxDelimitedFile)
 public:
  TPatronQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  bool Marked;
  std::string Barcode, FamilyName, GivenName;
  char Status;
  std::string Group;
  int32_t Level, MaxResource, MaxDays;
  char Gender;
  rtl::TDateTime DateBirth;
  std::string Password, Email, Campus, House, User1, Guardian1, Guardian2;
  std::string Address1, Address2, Address3, Town, Postcode, Phone, GuardianEmail;
  std::string AdminID, Comment;
  int32_t TrapLevel;
  std::string TrapMsg, OldRef;
  bool AlwaysShow;
};

class TResourceQX6 : public TlxDelimitedFile {
  RTL_CLASS(TResourceQX6, TlxDelimitedFile)
 public:
  TResourceQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string Id;
  rtl::TDateTime Created, Modified;
  std::string BIBref;
  bool Marked;
  std::string GMD, Title, Series, Authors, Subjects, Tags, Genre, Language, Barcode;
  std::string SubTitle, RespIllus, SeriesNo, ISBN, Edition, Publisher, PubPlace, PubDate;
  std::string Extent, Condition;
  int32_t AcqOrder;
  std::string AcqDept, AcqSupp;
  rtl::Currency AcqPrice;
  rtl::TDateTime AcqDate;
  bool AcqDel;
  std::string AcqDelNum;
  std::string User[3];
  std::string URL, Notes, CopyRef;
  int32_t Collection;
  std::string Dewey, TmpDewey, PhysDesc;
  int32_t MaxDays;
  bool Container;
  std::string Master, Lib, HomeLib, Location, HeldFor;
  int32_t LoanMode;
  rtl::TDateTime LoanDate, DueDate;
  int32_t TrapLevel;
  std::string TrapMsg;
  rtl::TDateTime LastSeen;
  std::string OldRef;
  int32_t CopyCodeID;
  std::string SCISid, Status;
};

class TCircQX6 : public TlxDelimitedFile {
  RTL_CLASS(TCircQX6, TlxDelimitedFile)
 public:
  TCircQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ResID, PatID;
  rtl::TDateTime LoanDate, DueDate;
};

class TReserveQX6 : public TlxDelimitedFile {
  RTL_CLASS(TReserveQX6, TlxDelimitedFile)
 public:
  TReserveQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  int32_t PatID, CCID, ResID, Priority;
  std::string GMD, Title, Dewey, Author;
};

class TSupplierQX6 : public TlxDelimitedFile {
  RTL_CLASS(TSupplierQX6, TlxDelimitedFile)
 public:
  TSupplierQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  std::string Name, ABN, Addr1, Addr2, Addr3, Town, Country, Postcode, Contact, Phone, Fax;
  std::string URL, Email, OldRef;
  int32_t DelDays;
};

class THistoryQX6 : public TlxDelimitedFile {
  RTL_CLASS(THistoryQX6, TlxDelimitedFile)
 public:
  THistoryQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  std::string PatID, ResID;
  char Action;
  std::string FamilyName, GivenName, Group, Title, ISBN, Barcode, Client, Lib;
};

class TDepartmentQX6 : public TlxDelimitedFile {
  RTL_CLASS(TDepartmentQX6, TlxDelimitedFile)
 public:
  TDepartmentQX6();
  virtual void LoadFromFile(const std::string& fileName);
  void Reset();
  void ReadRecord();

  std::string ID;
  rtl::TDateTime Created, Modified;
  std::string Name, Manager;
  rtl::Currency Budget;
  std::string OldRef;
};

// ---- The process-wide instances (null outside the unit's lifetime) ------------------------

inline constexpr int kHistoryImportCount = 31;

TPermQX6* PermImport();
TGroupQX6* GroupImport();
TLevelQX6* LevelImport();
TPatronQX6* PatronImport();
TResourceQX6* ResourceImport();
TCircQX6* CircImport();
TReserveQX6* ReserveImport();
TSupplierQX6* SupplierImport();
TDepartmentQX6* DepartmentImport();
// Null outside 0..kHistoryImportCount-1.
THistoryQX6* HistoryImport(int index);

void QX6classes_Initialize();
void QX6classes_Finalize();

}  // namespace qx
