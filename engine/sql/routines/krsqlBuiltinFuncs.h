// The built-in scalar functions: one shared instance per name in the server-wide resolver
// of built-in functions, grouped in families by argument count and result type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/routines/krsqlRoutineBase.h"

namespace kr {

// The user name of the server session that runs the caller's statement; installed by the
// statement layer, empty without it.
using TkrSqlSessionUserFn = std::string (*)(const TkrSqlNode& caller);
extern TkrSqlSessionUserFn gkrSqlSessionUserName;
// The last auto-increment value of the caller's database; installed by the statement layer,
// 0 without it.
using TkrSqlLastAutoIncFn = uint32_t (*)(const TkrSqlNode& caller);
extern TkrSqlLastAutoIncFn gkrSqlLastAutoInc;

// The names in registration order (44 names, 39 classes).
const std::vector<std::string_view>& krSqlBuiltinFunctionNames();

// One new instance per name, added to the server-wide resolver of built-in functions;
// the unregistration drops every one of these names again.
void krSqlRegisterBuiltinFunctions();
void krSqlUnregisterBuiltinFunctions();

// Text of a value as TOSTRING gives it, for the argument's declared type.
std::u16string krSqlValueText(const rtl::Variant& value, TkrFieldType declaredType);
// The ASCII letters mapped to lower or upper case; every other code unit kept.
std::u16string krSqlAsciiLowerCase(std::u16string_view text);
std::u16string krSqlAsciiUpperCase(std::u16string_view text);

void krsqlBuiltinFuncs_Initialize();
void krsqlBuiltinFuncs_Finalize();

}  // namespace kr
