// The application log: a text file of a banner and one time-stamped line per entry,
// filtered by a level threshold, optionally limited to a number of lines. An entry is
// appended to the file; the file is written anew as a whole on its first entry after the
// log opens, and when the line limit dropped lines from its beginning. Nothing reaches the disk
// before the first entry, so a log that is opened and never given an entry leaves no file and
// changes no existing one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qx {

// Told every line an entry adds, framing lines included, without the time stamp.
struct TteskLogEvent {
  void* self = nullptr;
  void (*fn)(void* self, uint16_t level, const std::string& text) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(uint16_t level, const std::string& text) const {
    if (fn) fn(self, level, text);
  }
};

class TteskLog : public rtl::TObject {
  RTL_CLASS(TteskLog, rtl::TObject)
 public:
  TteskLog();
  // Closes the log first.
  ~TteskLog() override;

  // Deactivates without a closing banner, creates the name's folder when missing, and
  // takes the name with its extension replaced by ".log" (with Unique set, "_yyyymmdd" of
  // today is appended to the name first, so only a name without extension keeps it).
  void SetFileName(std::string_view name);
  std::string GetFileName() const;

  // Opening starts the held lines afresh (OverWrite) or from the existing file followed by
  // a RESUME line, then adds the open banner; closing adds the closing banner. Neither
  // writes the file; an error while doing so is swallowed and the state stays as it was.
  void SetActive(bool value);
  bool Active() const;

  // Adds one entry (level 0 between two lines of dashes) and writes it to the file; nothing
  // happens while inactive or when level is above the threshold. A failure to write the
  // file is raised after the entry was added to the held lines.
  void Log(uint16_t level, std::string_view text);

  // The threshold; 10 or more is stored as 9.
  void SetLevel(uint16_t value);
  uint16_t GetLevel() const;
  void SetOverWrite(bool value);
  bool GetOverWrite() const;
  void SetUnique(bool value);
  bool GetUnique() const;
  void TraceOn();
  void TraceOff();
  bool GetTrace() const;

  // Reads the section "Log" of an INI file when the file exists, writing the default of
  // every missing key into it: MaxLines (250), Unique (0), OverWrite (1), Level (9),
  // Verbose (0, the trace flag), ShowDate (0).
  void LoadSettings(std::string_view iniFile);

  // The current local time as "yyyy-mm-dd hh:nn:ss.zzz " (ShowDate) or "hh:nn:ss.zzz ".
  std::string TimeStampPrefix() const;

  // A copy of the held lines.
  std::string LinesText() const;
  int LineCount() const;

  // Plain settings, set directly by callers.
  std::atomic<int32_t> MaxLines{250};  // 0 or less: no limit
  std::atomic<bool> ShowDate{true};
  std::atomic<bool> EchoToConsole{false};
  TteskLogEvent OnLog;

 private:
  void AddLine(uint16_t level, std::string line, bool tell);
  void Open();
  void Close();
  void WriteFile();
  // Appends the held lines from index from; false when the file cannot be appended to.
  bool AppendFile(int from);

  rtl::TStringList lines_;
  mutable std::recursive_mutex lock_;  // the held lines and the entries
  mutable std::shared_mutex sync_;     // the settings and the open/close state
  bool unique_ = false;
  bool overWrite_ = true;
  std::string fileName_ = "c:\\Log.Log";
  uint16_t level_ = 99;
  bool active_ = false;
  bool trace_ = false;
  bool writtenSinceOpen_ = false;
  // How many of the held lines, from the first, the file holds as written; -1 when that
  // is not known (the next write writes the whole file).
  int savedLines_ = -1;
};

// The process-wide log, from the unit's initialization to its finalization.
extern TteskLog* AppLog;

void teskLog_Initialize();
void teskLog_Finalize();

}  // namespace qx
