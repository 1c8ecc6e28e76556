// The product's access token with its right captions.
#pragma once

#include <string>

#include "app/Utility/lxSecurity.h"

namespace qx {

// Rights 1 to 25 carry the product's captions; the others stay empty.
class TAccessToken : public TSecurityToken {
  RTL_CLASS(TAccessToken, TSecurityToken)
 public:
  static constexpr int kCaptionCount = 25;

  TAccessToken();

  std::string UserID;
  std::string UserName;

  // The token's reset, then UserID and UserName cleared and the captions set.
  void Reset() override;
};

// The caption of right n (1..25); empty otherwise.
std::string AccessRightCaption(int n);

// The two process-wide tokens (null outside the unit's lifetime).
TAccessToken* UserAccess();
TAccessToken* DefaultAccess();

void QX6security_Initialize();
void QX6security_Finalize();

}  // namespace qx
