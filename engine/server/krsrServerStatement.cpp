/*
 * Wraps the four public statement operations in one frame: Run arms the deadline, enters the
 * activity lock if there is one and calls the matching Do operation through a lambda, whose code
 * it returns unchanged.
 */
#include "engine/server/krsrServerStatement.h"

namespace kr {

template <class F>
int32_t TkrServerStatement::Run(F&& work) {
  StartTimeout();
  TkrSimpleLock* lock = ActivityLock();
  if (!lock) return work();
  // The guard leaves the lock on an exception too, so a Do operation may raise.
  TkrSimpleLockGuard inside(*lock);
  return work();
}

int32_t TkrServerStatement::Prepare(uint8_t mode, const std::u16string& sqlText,
                                    rtl::TStream* errorStream) {
  return Run([&] { return DoPrepare(mode, sqlText, errorStream); });
}

int32_t TkrServerStatement::Execute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                                    rtl::TStream* resultStream) {
  return Run([&] { return DoExecute(cursor, cursorMode, resultStream); });
}

int32_t TkrServerStatement::SetParams(TkrSqlParamList& params, rtl::TStream* replyStream) {
  return Run([&] { return DoSetParams(params, replyStream); });
}

int32_t TkrServerStatement::GetParams(TkrSqlParamList& params, rtl::TStream* stream) {
  return Run([&] { return DoGetParams(params, stream); });
}

}  // namespace kr
