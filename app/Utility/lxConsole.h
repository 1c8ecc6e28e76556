// Console output with an optional echo file.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// The longest text written to the console at once; longer texts are cut.
inline constexpr size_t kConsoleMaxText = 2047;

// Writes the text, converted from the process ANSI code page to the OEM code page, to the
// standard output unless console output is switched off; when an echo file name is set,
// appends the raw text to that file (created when missing). Errors are swallowed.
void ConsoleWrite(std::string_view text) noexcept;
// ConsoleWrite of the text followed by a carriage return and a line feed.
void ConsoleWriteLn(std::string_view text) noexcept;

std::string ConsoleEchoFileName();
void SetConsoleEchoFileName(std::string_view fileName);
bool ConsoleOutput();
void SetConsoleOutput(bool on);

void lxConsole_Initialize();
void lxConsole_Finalize();

}  // namespace qx
