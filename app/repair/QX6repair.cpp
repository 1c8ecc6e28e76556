// Entry of the repair program: every unit's initialisation in dependency order, then one
// copy of the program at a time, the forms and the window's message loop; the units'
// finalisations in reverse at the end.
#include <cstdio>
#include <exception>

#include "app/Utility/frm_Warning.h"
#include "app/repair/QX6client_DM.h"
#include "app/repair/RepairTable_main.h"
#include "app/repair/lxKRutils.h"
#include "app/repair/repairUnits.h"
#include "platform/os/OsError.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"
#include "platform/ui/Forms.h"

namespace {

constexpr const char* kMutexName = "QX6_RepairTable_IsRunningMutex";

// Shows the failure in a window when the window system is up, else on the error output.
void Report(const std::exception& e) {
  if (auto* r = dynamic_cast<const rtl::Exception*>(&e); r && vcl::Application()) {
    vcl::Application()->ShowException(*r);
    return;
  }
  std::fprintf(stderr, "%s\n", e.what());
}

}  // namespace

int main() {
  try {
    rtl::InitializeUnits(qx::RepairUnits());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  int rc = 0;
  try {
    // The handle stays open for the life of the process: the name says a copy runs.
    os::HANDLE mutex = os::CreateMutex(false, kMutexName);
    if (!mutex) {
      const uint32_t code = os::GetLastError();
      throw rtl::EOSError("Could not create \"QX6_RepairTable\" mutex", code);
    }
    if (os::GetLastError() != os::ERROR_ALREADY_EXISTS) {
      static qx::TRepairTableCopy tableCopy;
      qx::TfrmMergeXML::SetTableCopier(&tableCopy);
      vcl::TApplication* application = vcl::Application();
      application->Initialize();
      application->SetTitle("QX6_RepairTable");
      qx::TfrmMergeXML* frmMergeXML = nullptr;
      application->CreateForm(frmMergeXML);
      // The client data module: owned by the application, its tables never opened here.
      rtl::Create<qx::TDM>(application);
      qx::TfrmWarning* frmWarning = nullptr;
      application->CreateForm(frmWarning);
      application->Run();
    }
  } catch (const std::exception& e) {
    Report(e);
    rc = 1;
  }
  rtl::FinalizeUnits();
  return rc;
}
