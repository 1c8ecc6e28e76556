// The repair window: one row per table rebuilt, a gauge of the current table, the Start,
// Abort and Close buttons sharing one spot, and the embedded engine the repair runs on.
// The run itself is a TRepairRun; the window is its view.
#pragma once

#include <cstdint>
#include <string>

#include "app/Utility/lxbitBtn.h"
#include "app/repair/RepairTable_run.h"
#include "platform/rtl/SysUtils.h"
#include "platform/ui/ComCtrls.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/Gauges.h"
#include "platform/ui/StdCtrls.h"

namespace qx {

class TfrmMergeXML : public vcl::TForm, private IRepairRunView {
  RTL_CLASS(TfrmMergeXML, vcl::TForm)
 public:
  explicit TfrmMergeXML(rtl::TComponent* owner);

  vcl::TPanel* Panel1;
  vcl::TPanel* Panel5;
  vcl::TPanel* Panel4;
  vcl::TLabel* L_Msg;
  vcl::TLabel* Label2;
  vcl::TLabel* Label1;
  TlxbitBtn* B_Start;
  TlxbitBtn* B_Abort;
  TlxbitBtn* B_Close;
  vcl::TPanel* Panel3;
  vcl::TPanel* Panel2;
  vcl::TListView* lvStatistics;
  vcl::TGauge* G;
  vcl::TStatusBar* StatusBar;
  kr::TkrServerEngine* ServerEngine;
  kr::TkrSession* Session;
  kr::TkrDatabase* Database;
  vcl::TTimer* Timer1;

  // The row of the table being copied; null until the first table starts.
  vcl::TListItem* CurrentItem = nullptr;
  // The backup folder of this run.
  std::string PreRepairFolder;
  // When the current table's copy started.
  rtl::TDateTime TableStartTime = 0;

  // The copier the run rebuilds each table with (not owned); Start raises without one.
  static void SetTableCopier(IRepairTableCopier* copier);
  static IRepairTableCopier* TableCopier();

  // Whether a run is going on.
  bool Running() const { return run_ != nullptr; }

  void FormCreate(rtl::TObject* sender);
  void FormShow(rtl::TObject* sender);
  void FormResize(rtl::TObject* sender);
  void FormCloseQuery(rtl::TObject* sender, bool& canClose);
  void B_StartClick(rtl::TObject* sender);
  void B_AbortClick(rtl::TObject* sender);
  void B_CloseClick(rtl::TObject* sender);
  void Timer1Timer(rtl::TObject* sender);

  void CopyProgress(const std::string& sourceName, const std::string& targetName, int64_t total,
                    int64_t copied, int64_t failed) override;
  // The run writes the failed record to the log; nothing more shows of it here.
  void CopyFailure(const std::string& /*targetName*/, int64_t /*lastId*/) override {}
  // Opens the log with the desktop's viewer, when the file exists.
  void ShowLogFile(const std::string& fileName);

 private:
  void TableStarted(const std::string& tableName) override;
  void TableNotRepaired(const std::string& tableName, const std::string& reason) override;
  void ProcessMessages() override;
  void RequestAbort();

  TRepairRun* run_ = nullptr;  // the run going on, null between runs
  std::string currentTable_;   // the table of CurrentItem
  bool closeRequested_ = false;
  uint64_t lastPump_ = 0;
};

}  // namespace qx
