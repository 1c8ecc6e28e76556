// The server side of an SQL statement: the calling discipline of the four public
// operations; the SQL engine's statement class does the work.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dictionary/krsrAbstractCursor.h"

namespace kr {

class TkrServerStatement : public TkrAbstractStatement {
  RTL_CLASS(TkrServerStatement, TkrAbstractStatement)
 public:
  // Links the statement into the database's statement list.
  TkrServerStatement(TkrAbstractDatabase* database, uint32_t timeout)
      : TkrAbstractStatement(database, timeout) {}

  // Each arms the thread's deadline from the statement's timeout, enters the session's
  // activity lock, runs the matching Do operation and leaves the lock again. The lock's
  // refusals (8455, 9990) and whatever the Do operation raises pass to the caller.
  int32_t Prepare(uint8_t mode, const std::u16string& sqlText, rtl::TStream* errorStream) override;
  int32_t Execute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                  rtl::TStream* resultStream) override;
  int32_t SetParams(TkrSqlParamList& params, rtl::TStream* replyStream) override;
  int32_t GetParams(TkrSqlParamList& params, rtl::TStream* stream) override;

  // ---- New virtual operations, in slot order ----

  // mode 0 an SQL script, 1 a stored procedure called by name; errors go to errorStream.
  virtual int32_t DoPrepare(uint8_t mode, const std::u16string& sqlText,
                            rtl::TStream* errorStream) = 0;
  virtual int32_t DoExecute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                            rtl::TStream* resultStream) = 0;
  virtual int32_t DoSetParams(TkrSqlParamList& params, rtl::TStream* replyStream) = 0;
  virtual int32_t DoGetParams(TkrSqlParamList& params, rtl::TStream* stream) = 0;

 private:
  // The frame of the four operations.
  template <class F>
  int32_t Run(F&& work);
};

}  // namespace kr
