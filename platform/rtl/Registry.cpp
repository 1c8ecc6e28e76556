/*
 * Raises the duplicate-name error for all TNameRegistry instantiations from one place.
 */
#include "platform/rtl/Registry.h"

namespace rtl {

void RaiseDuplicateName() {
  throw EStringListError("String list does not allow duplicates");
}

}  // namespace rtl
