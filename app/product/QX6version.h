// The program's version block. On Windows the resource compiler put it into the program
// file; here the program carries this table and installs it at start-up as the running
// program's block, before anything reads the identity. Without it the program does not
// start.
#pragma once

#include "platform/os/VersionInfo.h"

namespace qx {

// File version 8.0.1.1 ("8.0a [1]"), product "Quorvantis", internal name
// "QX6_RepairTable", one translation: US English, code page 1252.
os::TVersionBlockSpec ProgramVersionSpec();

void QX6version_Initialize();
void QX6version_Finalize();

}  // namespace qx
