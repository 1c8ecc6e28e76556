/*
 * Empties the three lists under the writer lock, so the calling thread must not already hold it
 * through BeginRead or BeginWrite.
 */
#include "app/Utility/lxSubjectList.h"

#include <mutex>

namespace qx {

void TSubjectList::Clear() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  list_.Clear();
  subjects_.Clear();
  references_.Clear();
}

}  // namespace qx
