// What the engine asks of its folders, until the folder unit joins the layer.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace kr {

class TkrServerFolder;

TkrServerFolder* krServerFolderOf(rtl::TObject* object);
bool krFolderCanClose(TkrServerFolder& folder, bool force, bool askCursors);
int32_t krFolderCloseInactiveTables(TkrServerFolder& folder);

}  // namespace kr
