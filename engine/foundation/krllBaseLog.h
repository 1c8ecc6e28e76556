// The event-log interface the engine's error conversion writes to. The engine's event logs
// (TkrBaseLog in krllComponents) implement it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Types.h"

namespace kr {

enum TkrLogPriority : uint8_t { lpDebug, lpInfo, lpWarn, lpError, lpFatal };

// The tag every engine log entry carries.
constexpr uint32_t krLogEntryTag = 0x0FFFFFFF;

class TkrEventLogSink {
 public:
  virtual ~TkrEventLogSink() = default;
  // One entry: text, engine error code (0 for none), priority, category, time stamp
  // (0 = now) and tag.
  virtual void LogEntry(const std::string& text, int32_t code, TkrLogPriority priority,
                        const std::string& category, rtl::TDateTime timeStamp, uint32_t tag) = 0;
};

}  // namespace kr
