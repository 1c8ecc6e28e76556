// An event log that keeps the text of every entry, for tests of what the engine logs.
#pragma once

#include <string>
#include <vector>

#include "engine/foundation/krllComponents.h"
#include "platform/rtl/SysUtils.h"

namespace krtest {

using namespace kr;

// Keeps every entry it receives.
class TRecordingLog : public TkrBaseLog {
  KR_COMPONENT_CLASS(TRecordingLog, TkrBaseLog)
 public:
  explicit TRecordingLog(rtl::TComponent* owner) : TkrBaseLog(owner) {}
  // Entries in the order they were logged, open for tests to read and clear.
  std::vector<std::string> lines;

  // Only the text is kept; code, priority, category, time and tag are dropped, so a test cannot
  // check them here.
  void LogEntry(const std::string& text, int32_t, TkrLogPriority, const std::string&,
                rtl::TDateTime, uint32_t) override {
    lines.push_back(text);
  }
  // Formats first and then goes through LogEntry, so both kinds of entry end up in lines in their
  // final wording.
  void LogEntryFmt(std::string_view fmt, rtl::ArrayOfConst args, int32_t code,
                   TkrLogPriority priority, const std::string& category, rtl::TDateTime ts,
                   uint32_t tag) override {
    LogEntry(rtl::Format(fmt, args), code, priority, category, ts, tag);
  }
  // Buffers, line lists and data blocks leave no trace in lines.
  void LogBuffer(const void*, int32_t, int32_t, TkrLogPriority, const std::string&, rtl::TDateTime,
                 uint32_t) override {}
  void LogLines(const rtl::TStringList&, int32_t, TkrLogPriority, const std::string&,
                rtl::TDateTime, uint32_t) override {}
  void LogData(const std::string&, const void*, int32_t, int32_t, TkrLogPriority,
               const std::string&, rtl::TDateTime, uint32_t) override {}
};

}  // namespace krtest
