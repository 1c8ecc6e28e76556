/*
 * Feeds the import record readers with small delimited files and checks the fields they fill.
 * Write turns rows into text through ImportText and returns the path for LoadFromFile; the first
 * row is the header, and the first record is already in the fields when the load returns. Later
 * records are reached with Next followed by ReadRecord. Much of the checking concerns fields that
 * are empty, unreadable or absent from the header, because the fallback differs from reader to
 * reader.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Utility/lxUtils.h"
#include "app/product/QX6classes.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace qx;

// Builds an import file: fields joined by 31, records ended by 30.
std::string ImportText(const std::vector<std::vector<std::string>>& rows) {
  std::string t;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      // The delimiter stands between fields only, so an empty field still keeps its place in the
      // row.
      if (i > 0) t += kImportDelimiter;
      t += row[i];
    }
    t += kImportLineEnd;
  }
  return t;
}

class ImportRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qximportXXXXXX";
    // mkdtemp replaces the X's in the array itself, so dir_ can be taken from it only after the
    // call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::vector<std::vector<std::string>>& rows) {
    // The running number gives each call a file of its own, so one test can load several.
    const std::string path = dir_ + "/f" + std::to_string(++files_) + ".txt";
    std::ofstream(path, std::ios::binary) << ImportText(rows);
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

TEST(ImportNamesTest, GroupNames) {
  // Blanks around a name and its case do not matter. Names the function knows get their fixed
  // spelling, while " year 7" comes back trimmed and in upper case.
  const std::pair<const char*, const char*> cases[] = {
      {"", "$None"},      {" $none ", "$None"},   {"$Unmatched", "$UnMatched"},
      {"staff", "Staff"}, {"Library", "Library"}, {" year 7", "YEAR 7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormaliseGroupName(in), out) << in;
}

TEST_F(ImportRecordTest, DefinitionsBeforeLoading) {
  TPatronQX6 p;
  EXPECT_EQ(p.Delimiter(), kImportDelimiter);
  EXPECT_EQ(p.LineEnd(), kImportLineEnd);
  EXPECT_TRUE(p.HasHeader());
  EXPECT_FALSE(p.Quoted());
  EXPECT_EQ(p.FieldNames().Count(), 34);
  EXPECT_EQ(p.FieldNames()[28], "ADMINID");
  EXPECT_EQ(p.KeyField(), 5);  // FamilyName
  EXPECT_EQ(p.Group, "$None");
  EXPECT_EQ(p.Level, -1);

  TPermQX6 perm;
  EXPECT_EQ(perm.KeyField(), 6);  // PASSWORD
  TResourceQX6 r;
  EXPECT_EQ(r.FieldNames().Count(), 60);
  EXPECT_EQ(r.KeyField(), r.FieldIndex("Old_Ref"));
  TCircQX6 c;
  EXPECT_EQ(c.KeyField(), -1);
  TGroupQX6 g;
  EXPECT_EQ(g.MaxResource, 5);
  EXPECT_EQ(g.MaxDays, 14);
}

TEST_F(ImportRecordTest, PatronRecords) {
  TPatronQX6 p;
  // The second record has 12 fields against 14 in the header, so a load must also accept rows that
  // end early.
  p.LoadFromFile(Write({
      {"Comment", "FamilyName", "Group", "Level", "MaxResource", "MaxDays", "Status", "Gender",
       "Marked", "AlwaysShow", "AdminID", "localid", "Created", "DateBirth"},
      {"first", "Smith", " staff ", "3", "x", "", "A", "", "True", "0", " ", "L7", "40000.5",
       "bad"},
      {"second", "Jones", "", "", "", "9", "", "F", "F", "1", "A1", "L8"},
  }));
  // The header replaced the defined columns; the key column was looked up in it.
  EXPECT_EQ(p.FieldNames().Count(), 14);
  EXPECT_EQ(p.KeyField(), 1);
  EXPECT_EQ(p.RecNo(), 0);
  EXPECT_EQ(p.Comment, "first");
  EXPECT_EQ(p.FamilyName, "Smith");
  EXPECT_EQ(p.Group, "Staff");
  EXPECT_EQ(p.Level, 3);
  EXPECT_EQ(p.MaxResource, 14);      // unreadable
  EXPECT_EQ(p.MaxDays, 2147483647);  // empty
  EXPECT_EQ(p.Status, 'A');
  EXPECT_EQ(p.Gender, '?');
  EXPECT_TRUE(p.Marked);
  EXPECT_FALSE(p.AlwaysShow);
  EXPECT_EQ(p.AdminID, "L7");  // blank AdminID: the local identifier
  EXPECT_DOUBLE_EQ(p.Created, 40000.5);
  // Text that is no date and a column that is not there both give 1, so the two cannot be told
  // apart afterwards.
  EXPECT_DOUBLE_EQ(p.DateBirth, 1);
  EXPECT_DOUBLE_EQ(p.Modified, 1);  // no such column

  p.Next();
  p.ReadRecord();
  // The empty Group and Level go back to their defaults; "Staff" and 3 from the record before must
  // not linger.
  EXPECT_EQ(p.Group, "$None");
  EXPECT_EQ(p.Level, -1);
  EXPECT_EQ(p.MaxDays, 9);
  EXPECT_EQ(p.Status, ' ');
  EXPECT_EQ(p.Gender, 'F');
  EXPECT_FALSE(p.Marked);
  EXPECT_TRUE(p.AlwaysShow);
  EXPECT_EQ(p.AdminID, "A1");
}

TEST_F(ImportRecordTest, ResourceAlternativeNames) {
  // Ten days after MinDate, written as a plain day number, is late enough to be accepted as a loan
  // date; the "5" in the first record is not.
  const std::string loan = std::to_string(static_cast<int>(MinDate) + 10);
  TResourceQX6 r;
  r.LoadFromFile(Write({
      {"Title", "AcqSupp", "PURCH_PLACE", "AcqPrice", "PURCH_PRICE", "User1", "User_Field1",
       "LoanDate", "Loan_Date", "DueDate", "Due_Date", "Container", "Master", "Trap_Level",
       "Tmp_Dewey", "PHYS_DESC", "CopyCodeID", "AcqDate", "MaxDays"},
      {"Book", " ", "Shop", "", "$12.50", "u", "v", "5", loan, loan, "1", "F", "0", "2", "500",
       "ill.", "7", "3 Feb 2004", "x"},
      {"Box", "Supp", "Shop", "3", "9", "", "", "", "", "", "", "T", "M9", "", "", "", "", "zzz",
       ""},
  }));
  EXPECT_EQ(r.Title, "Book");
  EXPECT_EQ(r.AcqSupp, "Shop");
  // Prices are held in ten-thousandths, so $12.50 is 125000. AcqPrice is empty here, which is why
  // PURCH_PRICE supplies it.
  EXPECT_EQ(r.AcqPrice.value, 125000);
  // The two user columns are joined, not chosen between: "u" and "v" give "uv".
  EXPECT_EQ(r.User[0], "uv");
  EXPECT_DOUBLE_EQ(r.LoanDate, MinDate + 10);  // before MinDate: the other column
  EXPECT_DOUBLE_EQ(r.DueDate, MinDate + 10);   // not before MinDate: kept
  EXPECT_FALSE(r.Container);
  EXPECT_EQ(r.Master, "");  // "0" means none
  EXPECT_EQ(r.TrapLevel, 2);
  EXPECT_EQ(r.TmpDewey, "500");
  EXPECT_EQ(r.PhysDesc, "ill.");
  EXPECT_EQ(r.CopyCodeID, 7);
  EXPECT_DOUBLE_EQ(r.AcqDate, rtl::EncodeDate(2004, 2, 3));
  // The fallback for an unreadable limit depends on the reader: -1 here, 14 for a patron's
  // MaxResource and 0 for a group's MaxDays.
  EXPECT_EQ(r.MaxDays, -1);

  r.Next();
  r.ReadRecord();
  EXPECT_EQ(r.AcqSupp, "Supp");
  // AcqPrice has a value of its own, 3, so the 9 in PURCH_PRICE is ignored.
  EXPECT_EQ(r.AcqPrice.value, 30000);
  EXPECT_TRUE(r.Container);
  EXPECT_EQ(r.Master, "");           // a container has no master
  EXPECT_DOUBLE_EQ(r.AcqDate, 1.0);  // unreadable: the default, not the last record's
  EXPECT_DOUBLE_EQ(r.LoanDate, 0);
}

TEST_F(ImportRecordTest, OtherReaders) {
  THistoryQX6 h;
  EXPECT_EQ(h.Action, 'L');
  EXPECT_EQ(h.Lib, "0");
  EXPECT_EQ(h.FamilyName, "[unknown]");
  h.LoadFromFile(Write({{"Action", "Lib", "Created"}, {"", "Main", "x"}}));
  EXPECT_EQ(h.Action, 'L');
  EXPECT_EQ(h.Lib, "Main");
  // An unreadable history date becomes 0, whereas the patron and resource readers give 1.
  EXPECT_DOUBLE_EQ(h.Created, 0);

  TSupplierQX6 s;
  s.LoadFromFile(Write({{"NAME", "Created", "DELDAYS"}, {"Acme", "1/1/2001", "x"}}));
  EXPECT_EQ(s.Name, "Acme");
  EXPECT_DOUBLE_EQ(s.Created, rtl::EncodeDate(2001, 1, 1));
  EXPECT_EQ(s.DelDays, 0);

  TDepartmentQX6 d;
  d.LoadFromFile(Write({{"Name", "Budget"}, {"Art", "$1,234.50"}}));
  // The currency sign and the thousands comma are both skipped: 1234.50 times 10000 is 12345000.
  EXPECT_EQ(d.Budget.value, 12345000);

  TReserveQX6 rv;
  rv.LoadFromFile(Write({{"PatID", "Priority"}, {"12", "high"}}));
  EXPECT_EQ(rv.PatID, 12);
  EXPECT_EQ(rv.Priority, 0);

  // A file without records leaves the reset values.
  TGroupQX6 g;
  g.LoadFromFile(Write({{"Name", "MaxDays"}}));
  EXPECT_EQ(g.RecordCount(), 0);
  EXPECT_EQ(g.MaxDays, 14);
  g.LoadFromFile(Write({{"Name", "MaxDays"}, {"library", "x"}}));
  EXPECT_EQ(g.Name, "Library");
  // The 14 from the reset lasts only while no record has been read; once one is, unreadable text
  // gives 0.
  EXPECT_EQ(g.MaxDays, 0);
}

TEST(ImportGlobalsTest, MadeAtStartUp) {
  EXPECT_NE(PermImport(), nullptr);
  EXPECT_NE(ResourceImport(), nullptr);
  EXPECT_NE(DepartmentImport(), nullptr);
  EXPECT_NE(HistoryImport(0), nullptr);
  EXPECT_NE(HistoryImport(kHistoryImportCount - 1), HistoryImport(0));
  // Valid indexes end at kHistoryImportCount - 1, and the one after that yields null.
  EXPECT_EQ(HistoryImport(kHistoryImportCount), nullptr);
}

}  // namespace
