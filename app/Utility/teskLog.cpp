/*
 * Keeps the log in memory as a list of lines and mirrors that list to a file. SetActive(true)
 * builds the starting lines and the banner, Log filters an entry, adds it and calls WriteFile, and
 * SetActive(false) adds the closing banner. savedLines_ links the two copies: it tells WriteFile
 * whether appending the new lines is enough or the whole file must be written. Unique must be set
 * before SetFileName, which builds the dated name, and naming the file deactivates the log, so
 * SetActive(true) comes last.
 */
#include "app/Utility/teskLog.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/Utility/lxConsole.h"
#include "app/Utility/lxINI.h"
#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

TteskLog* AppLog = nullptr;

namespace {

const std::string kEquals(43, '=');
const std::string kDashes(78, '-');

// The name as the file system has it.
std::string OsPath(std::string_view p) {
  return os::ToOsPath(os::ResolveFileNameCase(p));
}

// Drops the oldest lines in one step, down to the last count (a long log re-opened in
// append mode would otherwise move every remaining line once per dropped line).
void KeepLastLines(rtl::TStringList& lines, int count) {
  rtl::TStringList kept;
  for (int i = lines.Count() - count; i < lines.Count(); ++i) kept.Add(lines[i]);
  lines.Assign(kept);
}

}  // namespace

TteskLog::TteskLog() = default;

TteskLog::~TteskLog() {
  // An exception leaving a destructor would end the program, so whatever closing raises stops
  // here.
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TteskLog::SetFileName(std::string_view name) {
  // The order is sync_ first, then lock_, as in the other setters; taking them the other way round
  // could deadlock two threads. Because a change of the name holds both, a reader needs just one:
  // GetFileName takes sync_ and Log takes lock_.
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  active_ = false;
  std::string folder = os::ExtractFileDir(name);
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(OsPath(folder), ec))
    std::filesystem::create_directories(OsPath(folder), ec);  // a failure shows when writing
  std::string n(name);
  if (unique_) n += rtl::FormatDateTime("_yyyymmdd", rtl::Now());
  fileName_ = os::ChangeFileExt(n, ".log");
}

std::string TteskLog::GetFileName() const {
  std::shared_lock<std::shared_mutex> sync(sync_);
  return fileName_;
}

void TteskLog::SetActive(bool value) {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Asking for the present state does nothing, so a second activation adds no second banner and
  // does not discard the held lines.
  if (value == active_) return;
  try {
    if (value)
      Open();
    else
      Close();
    active_ = value;
  } catch (...) {
    // Opening or closing never fails the caller; the state stays as it was.
  }
}

bool TteskLog::Active() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return active_;
}

void TteskLog::Open() {
  // With OverWrite off the old file's text becomes part of the held lines. This is what preserves
  // it, since the first entry after opening writes the whole file from these lines.
  if (overWrite_) {
    lines_.Clear();
  } else {
    // An earlier file's lines never carry over into a file that does not exist.
    if (os::FileExists(fileName_))
      lines_.LoadFromFile(OsPath(fileName_));
    else
      lines_.Clear();
    lines_.Add("");
    lines_.Add("-------------------------------- RESUME");
    lines_.Add("");
  }
  rtl::TDateTime now = rtl::Now();
  lines_.Add(kEquals);
  lines_.Add("Log Started " + rtl::FormatDateTime("hh:nn:ss", now) + " on " +
             rtl::FormatDateTime("d MMM yyyy", now));
  lines_.Add(kEquals);
  std::string mode = unique_ ? "LOG : Unique file each day" : "LOG : Single file";
  mode += overWrite_ ? " Mode:OverWrite" : " Mode:Append";
  // MaxLines is atomic and set without a lock, so one copy serves both the test and the text.
  int32_t maxLines = MaxLines;
  mode += maxLines >= 1 ? " MaxLines:" + rtl::IntToStr(maxLines) : std::string(" No Line Limit");
  mode += " Level:" + rtl::IntToStr(level_);
  mode += trace_ ? " TRACE:on" : " TRACE:off";
  lines_.Add(mode);
  lines_.Add(kDashes);
  writtenSinceOpen_ = false;
  // -1 makes the first entry write the file as a whole, banner included, instead of appending to
  // whatever the file held before.
  savedLines_ = -1;
}

void TteskLog::Close() {
  lines_.Add(kEquals);
  lines_.Add("Log Closed " + rtl::FormatDateTime("hh:nn:ss dd MMM yyyy", rtl::Now()));
  lines_.Add(kEquals);
  // A log that was written to ends with its closing banner; one that never was stays off
  // the disk.
  if (writtenSinceOpen_) {
    try {
      WriteFile();
    } catch (...) {
      // The log closes all the same.
    }
  }
}

void TteskLog::AddLine(uint16_t level, std::string line, bool tell) {
  // The handler is told before the move, which leaves line without its text.
  if (tell && OnLog) OnLog(level, line);
  lines_.Add(std::move(line));
}

bool TteskLog::AppendFile(int from) {
  std::string text;
  for (int i = from; i < lines_.Count(); ++i) text += lines_[i] + "\r\n";
  // The file must be there still: one that went is written anew as a whole.
  const int fd = ::open(OsPath(fileName_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so done moves on until the text is through. An
  // interrupted call is repeated; a result of 0 counts as failure, as the loop might otherwise
  // never end.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

void TteskLog::WriteFile() {
  const int count = lines_.Count();
  if (savedLines_ >= 0 && savedLines_ <= count && AppendFile(savedLines_)) {
    savedLines_ = count;
    return;
  }
  // Cleared before saving: if SaveToFile raises, the state of the file is unknown and the next
  // entry writes it whole again.
  savedLines_ = -1;
  lines_.SaveToFile(OsPath(fileName_));
  savedLines_ = count;
}

void TteskLog::Log(uint16_t level, std::string_view text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Level 0 passes whatever the threshold is, since level_ is unsigned.
  if (!active_ || level > level_) return;
  std::string t(text);
  if (level == 0) AddLine(0, kDashes, true);
  // The handler runs while lock_ is held. The mutex is recursive, so the handler may read the held
  // lines on the same thread, but other threads wait until it returns.
  if (OnLog) OnLog(level, t);
  lines_.Add(TimeStampPrefix() + t);
  if (EchoToConsole) ConsoleWriteLn(t);
  if (level == 0) AddLine(0, kDashes, true);
  int32_t maxLines = MaxLines;
  // The limit counts banner and dash lines too, so a level 0 entry uses up three lines.
  if (maxLines >= 1 && lines_.Count() > maxLines) {
    KeepLastLines(lines_, maxLines);
    savedLines_ = -1;  // the file no longer begins with the held lines
  }
  // Set before the write, so that Close still tries to save the lines when this write fails.
  writtenSinceOpen_ = true;
  WriteFile();
}

void TteskLog::SetLevel(uint16_t value) {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  level_ = value >= 10 ? 9 : value;
}

uint16_t TteskLog::GetLevel() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return level_;
}

void TteskLog::SetOverWrite(bool value) {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  overWrite_ = value;
}

bool TteskLog::GetOverWrite() const {
  std::shared_lock<std::shared_mutex> sync(sync_);
  return overWrite_;
}

void TteskLog::SetUnique(bool value) {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  unique_ = value;
}

bool TteskLog::GetUnique() const {
  std::shared_lock<std::shared_mutex> sync(sync_);
  return unique_;
}

void TteskLog::TraceOn() {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  trace_ = true;
}

void TteskLog::TraceOff() {
  std::unique_lock<std::shared_mutex> sync(sync_);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  trace_ = false;
}

bool TteskLog::GetTrace() const {
  std::shared_lock<std::shared_mutex> sync(sync_);
  return trace_;
}

void TteskLog::LoadSettings(std::string_view iniFile) {
  // Without the file the current settings stay as they are, and no INI file is created by reading
  // defaults.
  if (!os::FileExists(iniFile)) return;
  MaxLines = IniReadInteger(iniFile, "Log", "MaxLines", 250);
  SetUnique(IniReadBool(iniFile, "Log", "Unique", false));
  SetOverWrite(IniReadBool(iniFile, "Log", "OverWrite", true));
  SetLevel(static_cast<uint16_t>(IniReadInteger(iniFile, "Log", "Level", 9)));
  if (IniReadBool(iniFile, "Log", "Verbose", false))
    TraceOn();
  else
    TraceOff();
  ShowDate = IniReadBool(iniFile, "Log", "ShowDate", false);
}

std::string TteskLog::TimeStampPrefix() const {
  return rtl::FormatDateTime(ShowDate ? "yyyy-mm-dd hh:nn:ss.zzz " : "hh:nn:ss.zzz ", rtl::Now());
}

std::string TteskLog::LinesText() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return lines_.Text();
}

int TteskLog::LineCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return lines_.Count();
}

void teskLog_Initialize() {
  if (!AppLog) AppLog = new TteskLog();
}

void teskLog_Finalize() {
  TteskLog* log = AppLog;
  // The global is cleared before the delete, so code that tests AppLog while the log closes finds
  // null.
  AppLog = nullptr;
  delete log;
}

}  // namespace qx
