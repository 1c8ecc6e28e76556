// What a stored trigger's statement tells about the trigger: the events it fires on, before
// or after them, its condition, its UPDATE OF column list and the aliases of the new and the
// old row. The listing of triggers reads a loaded trigger through these; the CREATE TRIGGER
// statement implements them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

// Event bits of a trigger.
enum TkrSqlTriggerEvent : uint8_t { teInsert = 1, teUpdate = 2, teDelete = 4 };
// When a trigger fires.
enum TkrSqlTriggerTiming : uint8_t { ttBefore = 0, ttAfter = 1 };

class TkrSqlTriggerDefinition : public TkrSqlCREATE {
  KR_SQL_NODE_CLASS(TkrSqlTriggerDefinition, TkrSqlCREATE)
 public:
  using TkrSqlCREATE::TkrSqlCREATE;

  // A set of TkrSqlTriggerEvent bits.
  virtual uint8_t Events() const = 0;
  virtual uint8_t Timing() const = 0;
  // The SQL text of the condition; false without one.
  virtual bool ConditionText(std::u16string& text) const = 0;
  // The SQL text of the UPDATE OF column list; false without one.
  virtual bool UpdateColumnsText(std::u16string& text) const = 0;
  virtual std::string NewRowAlias() const = 0;
  virtual std::string OldRowAlias() const = 0;
};

}  // namespace kr
