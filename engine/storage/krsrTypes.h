// The exception classes of the server side and the explanation of a lock conflict.
#pragma once

#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Classes.h"

namespace kr {

// Raised by the storage engine's own checks (deadline, unsupported capability); the error
// code says what failed.
KR_DECLARE_EXCEPTION(EkrServerException, EkrBaseException);
// A failure that carries an operating-system error code.
KR_DECLARE_EXCEPTION(EkrServerOSException, EkrServerException);

// The lines of a lock-conflict explanation, and whether the conflicting lock belongs to
// the session that asked.
class TkrLockFailureReason : public rtl::TStringList {
  RTL_CLASS(TkrLockFailureReason, rtl::TStringList)
 public:
  bool SameSession = false;

  // Empties the lines and resets SameSession.
  void Clear() {
    rtl::TStringList::Clear();
    SameSession = false;
  }
};

}  // namespace kr
