#pragma once

#include <cstdint>

namespace kr {

// Moved on by every option set or removed on any server object and by every change of the
// object a database inherits its options from: a value looked up while the stamp holds is
// still what the same lookup would find.
uint64_t krOptionsStamp();
void krOptionsMoved();

}  // namespace kr
