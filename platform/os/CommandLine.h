// The process's command line (ParamCount and ParamStr).
#pragma once

#include <string>
#include <vector>

namespace os {

// The parameters after the program's own name, as the process received them.
int ParamCount();
// 0: the full path of the program file; 1..ParamCount: the parameters; otherwise "".
std::string ParamStr(int index);

}  // namespace os
