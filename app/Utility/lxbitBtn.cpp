/*
 * Fixes the button's size and turns its hint on, keeping its position.
 */
#include "app/Utility/lxbitBtn.h"

namespace qx {

TlxbitBtn::TlxbitBtn(rtl::TComponent* owner) : vcl::TBitBtn(owner) {
  SetBounds(Left(), Top(), 40, 40);
  SetShowHint(true);
}

}  // namespace qx
