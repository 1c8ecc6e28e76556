#include "app/repair/RepairTable_main.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "app/Utility/lxAppInfo.h"
#include "app/Utility/lxAppTools.h"
#include "app/Utility/teskLog.h"
#include "app/product/qxBaseFolders.h"
#include "app/product/qxSvrInfo.h"
#include "engine/client/krdb.h"
#include "engine/server/krsrServerEngine.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/os/Shell.h"
#include "platform/rtl/DateUtils.h"

namespace qx {

namespace {

IRepairTableCopier* tableCopier = nullptr;

// Pending messages are processed at most this often while a table is copied.
constexpr uint64_t kPumpIntervalMs = 25;

const vcl::TFont kLabelFont{"Arial", 8, vcl::clMaroon, {vcl::fsBold}};

vcl::TPanel* MakePanel(TfrmMergeXML* form, vcl::TWinControl* parent, const char* name,
                       vcl::TAlign align) {
  vcl::TPanel* panel = rtl::Create<vcl::TPanel>(form);
  panel->SetName(name);
  panel->SetAlign(align);
  panel->SetBevelOuter(vcl::bvNone);
  panel->SetParent(parent);
  return panel;
}

// Labels aligned to the top stack in the order of their tops.
vcl::TLabel* MakeLabel(TfrmMergeXML* form, vcl::TWinControl* parent, const char* name,
                       const char* caption, int top) {
  vcl::TLabel* label = rtl::Create<vcl::TLabel>(form);
  label->SetName(name);
  label->SetTop(top);
  label->SetAlign(vcl::alTop);
  label->SetWordWrap(true);
  label->SetFont(kLabelFont);
  label->SetCaption(caption);
  label->SetParent(parent);
  return label;
}

TlxbitBtn* MakeButton(TfrmMergeXML* form, const char* name, const char* caption, const char* hint) {
  TlxbitBtn* button = rtl::Create<TlxbitBtn>(form);
  button->SetName(name);
  button->SetCaption(caption);
  button->SetHint(hint);
  button->SetBounds(12, 12, 40, 40);
  button->SetParent(form->Panel5);
  return button;
}

// The log goes beside the program; where that folder cannot be written, into the
// product's log folder.
std::string RepairLogFile() {
  const std::string beside = AppLogFile;
  const std::string folder = os::ExtractFileDir(beside);
  if (!beside.empty() && ::access(os::ToOsPath(folder).c_str(), W_OK) == 0) return beside;
  return os::PathJoin(LogFolder, os::ExtractFileName(beside.empty() ? "QX6repair.log" : beside));
}

}  // namespace

void TfrmMergeXML::SetTableCopier(IRepairTableCopier* copier) {
  tableCopier = copier;
}

IRepairTableCopier* TfrmMergeXML::TableCopier() {
  return tableCopier;
}

TfrmMergeXML::TfrmMergeXML(rtl::TComponent* owner) : vcl::TForm(owner) {
  SetName("frmMergeXML");
  SetBounds(0, 0, 802, 592);
  SetPosition(vcl::poDesktopCenter);
  SetColor(vcl::clInfoBk);
  SetFont(vcl::TFont{"Arial", 8, vcl::clWindowText, {}});

  Panel1 = MakePanel(this, this, "Panel1", vcl::alTop);
  Panel1->SetHeight(65);
  Panel5 = MakePanel(this, Panel1, "Panel5", vcl::alLeft);
  Panel5->SetWidth(64);
  Panel4 = MakePanel(this, Panel1, "Panel4", vcl::alClient);
  L_Msg = MakeLabel(this, Panel4, "L_Msg", "The utility will process each QX6 database table", 0);
  Label2 = MakeLabel(this, Panel4, "Label2",
                     "The original tables will be copied to a sub-folder "
                     "\"PreRepair_yyyymmddhhnn\"",
                     20);
  Label1 =
      MakeLabel(this, Panel4, "Label1",
                "If there are any failed records, check the LOG file (same folder as EXE)", 40);
  B_Start = MakeButton(this, "B_Start", "Start", "Begin the Import");
  B_Start->SetDefault(true);
  B_Abort = MakeButton(this, "B_Abort", "Abort", "Abort the Import");
  B_Close = MakeButton(this, "B_Close", "Close", "Exit the application");
  B_Close->SetVisible(false);

  Panel3 = MakePanel(this, this, "Panel3", vcl::alClient);
  StatusBar = rtl::Create<vcl::TStatusBar>(this);
  StatusBar->SetName("StatusBar");
  StatusBar->SetSimplePanel(true);
  StatusBar->SetParent(Panel3);
  Panel2 = MakePanel(this, Panel3, "Panel2", vcl::alClient);
  G = rtl::Create<vcl::TGauge>(this);
  G->SetName("G");
  G->SetAlign(vcl::alBottom);
  G->SetHeight(20);
  G->SetForeColor(vcl::clYellow);
  G->SetProgress(0);
  G->SetParent(Panel2);
  lvStatistics = rtl::Create<vcl::TListView>(this);
  lvStatistics->SetName("lvStatistics");
  lvStatistics->SetViewStyle(vcl::vsReport);
  lvStatistics->SetAlign(vcl::alClient);
  lvStatistics->SetReadOnly(true);
  lvStatistics->SetRowSelect(true);
  lvStatistics->SetColumnClick(false);
  lvStatistics->SetFlatScrollBars(true);
  lvStatistics->SetFont(vcl::TFont{"Tahoma", 8, vcl::clWindowText, {}});
  const struct {
    const char* caption;
    int width;  // 0: sized to its texts
  } columns[] = {{"Table", 0}, {"\"old\" Count", 0}, {"\"new\" Count", 100}, {"Failed", 100}};
  for (const auto& c : columns) {
    vcl::TListColumn* column = lvStatistics->Columns().Add();
    column->SetCaption(c.caption);
    if (c.width > 0)
      column->SetWidth(c.width);
    else
      column->SetAutoSize(true);
  }
  lvStatistics->SetParent(Panel2);

  ServerEngine = rtl::Create<kr::TkrServerEngine>(this);
  ServerEngine->SetName("ServerEngine");
  ServerEngine->SetEventLogEnabled(true);
  ServerEngine->SetTempStoreSize(0);
  ServerEngine->SetTableExtension("kr1");
  Session = rtl::Create<kr::TkrSession>(this);
  Session->SetName("Session");
  Session->SetEventLogEnabled(true);
  Database = rtl::Create<kr::TkrDatabase>(this);
  Database->SetName("Database");
  Timer1 = rtl::Create<vcl::TTimer>(this);
  Timer1->SetName("Timer1");
  Timer1->SetEnabled(false);

  B_Start->OnClick = vcl::Bind<&TfrmMergeXML::B_StartClick>(this);
  B_Abort->OnClick = vcl::Bind<&TfrmMergeXML::B_AbortClick>(this);
  B_Close->OnClick = vcl::Bind<&TfrmMergeXML::B_CloseClick>(this);
  Timer1->OnTimer = vcl::Bind<&TfrmMergeXML::Timer1Timer>(this);
  OnCreate = vcl::Bind<&TfrmMergeXML::FormCreate>(this);
  OnShow = vcl::Bind<&TfrmMergeXML::FormShow>(this);
  OnResize = vcl::Bind<&TfrmMergeXML::FormResize>(this);
  OnCloseQuery = vcl::Bind<&TfrmMergeXML::FormCloseQuery>(this);
}

void TfrmMergeXML::FormCreate(rtl::TObject*) {
  AppInfoState = 1;
  B_Start->SetVisible(true);
  B_Abort->SetVisible(false);
  B_Close->SetVisible(false);
  SetCaption("QX6 Utility : Repair the tables on the QX6 Database");
}

void TfrmMergeXML::FormShow(rtl::TObject*) {
  SetupBaseFolders(true);
  if (AppLog) {
    AppLog->SetFileName(RepairLogFile());
    AppLog->MaxLines = 2147483647;
    AppLog->SetActive(true);
  }
  if (TSvrInfo* info = SvrInfo()) info->ResetDefaults();
  // A data folder that cannot take the backup folder is reported when Start is pressed.
  try {
    PreRepairFolder = CreatePreRepairFolder(ServerDataFolder, rtl::Now());
  } catch (const rtl::Exception& e) {
    PreRepairFolder.clear();
    if (AppLog) AppLog->Log(2, e.Message());
  }
  Session->SetServerEngine(ServerEngine);
  Database->SetSession(Session);
  Database->SetAliasPath(ServerDataFolder);
  AppInfoState = 4;
}

void TfrmMergeXML::FormResize(rtl::TObject*) {
  B_Abort->SetBounds(B_Start->Left(), B_Start->Top(), B_Abort->Width(), B_Abort->Height());
  B_Close->SetBounds(B_Start->Left(), B_Start->Top(), B_Close->Width(), B_Close->Height());
}

void TfrmMergeXML::FormCloseQuery(rtl::TObject*, bool& canClose) {
  // Closing during a run stops it like Abort; the window closes once the run has ended.
  if (!Running()) return;
  closeRequested_ = true;
  RequestAbort();
  canClose = false;
}

void TfrmMergeXML::B_StartClick(rtl::TObject*) {
  Timer1->SetEnabled(true);
  B_Start->SetEnabled(false);
  B_Abort->SetVisible(true);
  auto closing = [this] {
    run_ = nullptr;
    B_Abort->SetVisible(false);
    B_Close->SetVisible(true);
    Timer1->SetEnabled(false);
  };
  try {
    if (!tableCopier) throw rtl::Exception("No table copy routine is installed");
    if (PreRepairFolder.empty())
      PreRepairFolder = CreatePreRepairFolder(ServerDataFolder, rtl::Now());
    TRepairRun run(*ServerEngine, *Session, *Database, *tableCopier, *this, AppLog);
    run.SetBackupFolder(PreRepairFolder);
    run_ = &run;
    lvStatistics->Items().BeginUpdate();
    lvStatistics->Items().Clear();
    lvStatistics->Items().EndUpdate();
    CurrentItem = nullptr;
    currentTable_.clear();
    const bool finished = run.Execute();
    if (!finished)
      StatusBar->SetSimpleText("Aborted");
    else if (run.TablesFound() == 0)
      StatusBar->SetSimpleText("Done - no table was found in " + ServerDataFolder);
    else if (!run.TablesNotRepaired().empty())
      StatusBar->SetSimpleText("Done - " +
                               rtl::IntToStr(static_cast<int64_t>(run.TablesNotRepaired().size())) +
                               " table(s) not repaired, see the log");
    else
      StatusBar->SetSimpleText("Done");
  } catch (...) {
    closing();
    throw;
  }
  closing();
  if (AppLog) ShowLogFile(AppLog->GetFileName());
  if (closeRequested_) Close();
}

void TfrmMergeXML::B_AbortClick(rtl::TObject*) {
  RequestAbort();
}

void TfrmMergeXML::RequestAbort() {
  AppInfoState = 8;
  B_Abort->SetEnabled(false);
  if (run_) run_->RequestAbort();
}

void TfrmMergeXML::B_CloseClick(rtl::TObject*) {
  Close();
}

void TfrmMergeXML::Timer1Timer(rtl::TObject*) {
  if (vcl::Application()) vcl::Application()->ProcessMessages();
}

void TfrmMergeXML::TableStarted(const std::string& tableName) {
  CurrentItem = lvStatistics->Items().Add();
  currentTable_ = tableName;
  TableStartTime = rtl::Now();
  lastPump_ = 0;
  ProcessMessages();
}

void TfrmMergeXML::TableNotRepaired(const std::string& tableName, const std::string&) {
  // The row of the table when its copy had begun, else a row of its own.
  if (!CurrentItem || currentTable_ != tableName) {
    CurrentItem = lvStatistics->Items().Add();
    currentTable_ = tableName;
  }
  lvStatistics->Items().BeginUpdate();
  CurrentItem->SetCaption(tableName);
  CurrentItem->SubItems().Clear();
  CurrentItem->SubItems().Add("");
  CurrentItem->SubItems().Add("not repaired");
  CurrentItem->SubItems().Add("");
  lvStatistics->Items().EndUpdate();
  // The next table gets a row of its own.
  CurrentItem = nullptr;
  currentTable_.clear();
}

void TfrmMergeXML::ProcessMessages() {
  const uint64_t now = rtl::Clock().TickCount64();
  if (lastPump_ != 0 && now - lastPump_ < kPumpIntervalMs) return;
  lastPump_ = now;
  if (vcl::Application()) vcl::Application()->ProcessMessages();
}

void TfrmMergeXML::CopyProgress(const std::string&, const std::string& targetName, int64_t total,
                                int64_t copied, int64_t failed) {
  // The gauge counts in 32 bits; a larger count stops at its top rather than wrapping to a
  // negative bound the gauge refuses.
  auto gaugeValue = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
  };
  G->SetMaxValue(gaugeValue(total));
  G->SetProgress(gaugeValue(copied));
  if (CurrentItem) {
    lvStatistics->Items().BeginUpdate();
    CurrentItem->SetCaption(targetName);
    CurrentItem->SubItems().Clear();
    CurrentItem->SubItems().Add(rtl::IntToStr(total));
    CurrentItem->SubItems().Add(rtl::IntToStr(copied));
    CurrentItem->SubItems().Add(rtl::IntToStr(failed));
    lvStatistics->Items().EndUpdate();
  }
  const float elapsed = static_cast<float>((rtl::Now() - TableStartTime) * 86400.0);
  if (elapsed > 0.5f)
    StatusBar->SetSimpleText(
        rtl::IntToStr(rtl::Round(static_cast<double>(copied + failed) / elapsed)) +
        " records per second");
}

void TfrmMergeXML::ShowLogFile(const std::string& fileName) {
  if (!os::FileExists(fileName)) return;
  os::ShellExecute(vcl::Application() ? vcl::Application()->Handle() : nullptr, "notepad", fileName,
                   "", "", os::SW_SHOWNORMAL);
}

}  // namespace qx
