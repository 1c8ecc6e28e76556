// The makers' bitmap button: 40 by 40 pixels with its hint shown.
#pragma once

#include "platform/ui/Buttons.h"

namespace qx {

class TlxbitBtn : public vcl::TBitBtn {
  RTL_CLASS(TlxbitBtn, vcl::TBitBtn)
 public:
  explicit TlxbitBtn(rtl::TComponent* owner);
};

}  // namespace qx
