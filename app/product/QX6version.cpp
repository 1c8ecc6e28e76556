/*
 * Describes the program's version as a table and installs it as the running module's version
 * block; finalization puts an empty one in its place. The file version appears both as packed
 * numbers and as text, so the two must change together.
 */
#include "app/product/QX6version.h"

namespace qx {

os::TVersionBlockSpec ProgramVersionSpec() {
  os::VS_FIXEDFILEINFO fixed;
  fixed.dwFileVersionMS = (8u << 16) | 0u;
  fixed.dwFileVersionLS = (1u << 16) | 1u;
  fixed.dwProductVersionMS = fixed.dwFileVersionMS;
  fixed.dwProductVersionLS = fixed.dwFileVersionLS;
  os::TVersionBlockSpec layout;
  layout.fixed = os::FixedFileInfoBytes(fixed);
  // The key joins the translation below in hexadecimal: language 0409, then code page 1252, which
  // is 04E4.
  layout.stringTables.push_back(
      {"040904E4",
       {{"CompanyName", "Quorvantis"},
        {"FileDescription", "QX6 Utility : Repair the tables on the QX6 Database"},
        {"FileVersion", "8.0.1.1"},
        {"InternalName", "QX6_RepairTable"},
        {"LegalCopyright", "Copyright (C) Quorvantis"},
        {"OriginalFilename", "QX6repair"},
        {"ProductName", "Quorvantis"},
        {"ProductVersion", "8.0"}}});
  layout.translation = os::TranslationBytes({{0x0409, 1252}});
  return layout;
}

void QX6version_Initialize() {
  os::SetModuleVersionBlock(os::BuildVersionBlock(ProgramVersionSpec()));
}

void QX6version_Finalize() {
  os::SetModuleVersionBlock({});
}

}  // namespace qx
