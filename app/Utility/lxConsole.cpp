/*
 * Sends text to the standard output and, when an echo file is named, to that file as well.
 * ConsoleWrite and ConsoleWriteLn share Write, which holds consoleLock throughout, so texts from
 * several threads do not mix. The same lock guards the two settings.
 */
#include "app/Utility/lxConsole.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "platform/os/CodePages.h"
#include "platform/os/Files.h"

namespace qx {

namespace {

// Not recursive: code that holds it must read the settings directly, since ConsoleOutput or
// ConsoleEchoFileName would lock it again.
std::mutex consoleLock;
std::string echoFileName;
bool consoleOutput = true;

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so it is repeated.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A cut text keeps its line end, so that the next line starts on a line of its own.
void Write(std::string_view text, bool lineEnd) noexcept {
  // The function is noexcept, so an exception that escaped would end the process.
  try {
    std::lock_guard<std::mutex> lock(consoleLock);
    if (consoleOutput) {
      // The limit counts bytes before the conversion, and the echo file gets the text uncut.
      std::string shown(text.substr(0, kConsoleMaxText));
      if (!shown.empty()) shown = os::FromWide(os::ToWide(shown, os::CP_ACP), os::CP_OEMCP);
      if (lineEnd) shown += "\r\n";
      WriteAll(STDOUT_FILENO, shown.data(), shown.size());
    }
    if (!echoFileName.empty()) {
      const os::HANDLE file =
          os::CreateFile(echoFileName, os::GENERIC_WRITE,
                         os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, os::OPEN_ALWAYS, 0);
      if (file != os::INVALID_HANDLE_VALUE) {
        std::string raw(text);
        if (lineEnd) raw += "\r\n";
        // OPEN_ALWAYS starts at the beginning of the file, so without this move old text would be
        // overwritten.
        if (os::SetFilePointerEx(file, 0, nullptr, os::FILE_END))
          os::WriteFile(file, raw.data(), static_cast<uint32_t>(raw.size()), nullptr);
        os::CloseHandle(file);
      }
    }
  } catch (...) {
  }
}

}  // namespace

void ConsoleWrite(std::string_view text) noexcept {
  Write(text, false);
}

void ConsoleWriteLn(std::string_view text) noexcept {
  Write(text, true);
}

std::string ConsoleEchoFileName() {
  std::lock_guard<std::mutex> lock(consoleLock);
  return echoFileName;
}

void SetConsoleEchoFileName(std::string_view fileName) {
  std::lock_guard<std::mutex> lock(consoleLock);
  echoFileName = fileName;
}

bool ConsoleOutput() {
  std::lock_guard<std::mutex> lock(consoleLock);
  return consoleOutput;
}

void SetConsoleOutput(bool on) {
  std::lock_guard<std::mutex> lock(consoleLock);
  consoleOutput = on;
}

void lxConsole_Initialize() {
  SetConsoleEchoFileName("");
}

void lxConsole_Finalize() {}

}  // namespace qx
