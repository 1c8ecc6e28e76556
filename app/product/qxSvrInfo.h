// The product's server-side settings as an XML document: the root element "root" holds
// one element per section and each section one named value per setting. The process-wide
// instance is made at start-up with its defaults; this program only resets and reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Utility/lxXml.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/ui/ExtCtrls.h"

namespace qx {

// Circulation rights, numbered as stored.
inline constexpr int kRightAllowLoans = 1;
inline constexpr int kRightAllowReturns = 2;
inline constexpr int kRightAllowReservations = 3;
inline constexpr int kRightAllowDueEdit = 4;
inline constexpr int kRightAllowRefLoans = 5;
inline constexpr int kRightAllowLRDoverride = 6;
inline constexpr int kRightAllowRefOverride = 7;
inline constexpr int kRightAllowMaxoverride = 8;
inline constexpr int kRightAllowEditing = 9;
inline constexpr int kRightAllowReservationOverride = 10;

// The key of a right ("AllowLoans" ...); "???" for any other number.
std::string RightKey(int right);

class TSvrInfo : public rtl::TObject {
  RTL_CLASS(TSvrInfo, rtl::TObject)
 public:
  // The document with its root, the timer (60 s, doing nothing; running only when the
  // program is a server program), the lists, then the defaults.
  TSvrInfo();
  ~TSvrInfo() override;
  TSvrInfo(const TSvrInfo&) = delete;
  TSvrInfo& operator=(const TSvrInfo&) = delete;

  TXmlDocument& Xml() { return xml_; }
  vcl::TTimer* Timer() const { return timer_; }

  std::string ServerAddress;
  // After a reset index 0 is empty and index k holds k in decimal.
  std::array<std::string, 33> LibraryNames;
  // Not case-sensitive, duplicates ignored; set by the reset from the texts of the
  // section "Lists" as comma text (CopyFieldsList is cleared instead).
  rtl::TStringList SearchableList;
  rtl::TStringList SearchDetailList;
  rtl::TStringList SearchMultiList;
  rtl::TStringList CopyFieldsList;
  rtl::TStringList BibFieldsList;
  rtl::TStringList StopWordsList;

  // Clears the root's children and writes every section with its defaults.
  void ResetDefaults();

  // The section's element under the root, made when missing.
  TXmlNode Section(std::string_view name);
  TXmlNode Proxy() { return Section("Proxy"); }
  TXmlNode Communications() { return Section("Communications"); }
  TXmlNode Server() { return Section("Server"); }
  TXmlNode System() { return Section("System"); }
  TXmlNode Client() { return Section("Client"); }
  TXmlNode Libraries() { return Section("Libraries"); }
  TXmlNode LDD() { return Section("LDD"); }
  TXmlNode SCIS() { return Section("SCIS"); }
  TXmlNode Defaults() { return Section("Defaults"); }
  TXmlNode Lists() { return Section("Lists"); }
  TXmlNode Resource() { return Section("Resource"); }
  TXmlNode Calendar() { return Section("Calendar"); }
  TXmlNode Circulation() { return Section("Circulation"); }
  TXmlNode ResourceImport() { return Section("ResourceImport"); }
  TXmlNode PatronImport() { return Section("PatronImport"); }
  TXmlNode DisplayName() { return Section("DisplayName"); }

  // Finds or makes "L" + level under "Circulation" and writes the right's key.
  void SetLevelRight(int level, int right, bool value);
  bool LevelRight(int level, int right);

  int32_t LibIDLost();
  int32_t LibIDOrdered();
  int32_t LibIDVirtual();
  int32_t LibIDWorkroom();
  // "StripPunctuation" of "Resource" (False when missing).
  bool StripPunctuation();
  // kind + "_MaxDays" of "Defaults" (0 when missing); for "group" (any case) a negative
  // value reads as 14.
  int32_t MaxDays(std::string_view kind);
  // kind + "_MaxRes" of "Defaults" (0 when missing); for "group" a negative value reads
  // as 5.
  int32_t MaxRes(std::string_view kind);

  // The timer's event: nothing to do.
  void TimerTimer(rtl::TObject* sender);

 private:
  TXmlDocument xml_;
  vcl::TTimer* timer_;
};

// The day mask of a year for the section "Calendar": 92 hexadecimal digits, 368 bits, one
// per day of the year from 1 January, the first day in the top bit of the first digit; a
// bit is set for a day from Monday to Friday.
std::string CalendarMask(int year);

// The global (null outside the unit's lifetime).
TSvrInfo* SvrInfo();

void qxSvrInfo_Initialize();
void qxSvrInfo_Finalize();

}  // namespace qx
