/*
 * Supplies the captions of the access rights and holds the two process-wide tokens. Building or
 * resetting a token runs the base reset, clears the user and writes the captions through
 * SetRightName. The tokens exist from QX6security_Initialize until QX6security_Finalize.
 */
#include "app/product/QX6security.h"

#include <array>
#include <memory>

namespace qx {

namespace {

// Texts in the process code page (1252): "\xA9" is the copyright sign.
const std::array<const char*, TAccessToken::kCaptionCount> kCaptions = {
    "administer the Quorvantis system",
    "manage the Quorvantis system",
    "backup the Quorvantis system",
    "install Quorvantis modules",
    "import data into the system",
    "export data from the system",
    "print",
    "see full \"patron\" details",
    "view \"patron\" photographs",
    "edit the Resource catalogue",
    "edit the Patron information",
    "edit authority lists",
    "globally change information",
    "set a \"Last Return Date\"",
    "circulate",
    "manage Libraries",
    "turn \"sounds\" on",
    "access the Internet",
    "use a Bibliography",
    "change default Search Settings",
    "generate reports",
    "manage Circulation Security Settings",
    "use a Forced Due Date",
    "enable \"local\" viewing of \xA9-ClickView media",
    "mark resources as missing",
};

std::unique_ptr<TAccessToken> userAccess;
std::unique_ptr<TAccessToken> defaultAccess;

}  // namespace

std::string AccessRightCaption(int n) {
  if (n < 1 || n > TAccessToken::kCaptionCount) return std::string();
  // Rights count from 1 and the table from 0, so right 7 reads entry 6, "print". A caption's place
  // in the table decides its right.
  return kCaptions[static_cast<size_t>(n - 1)];
}

TAccessToken::TAccessToken() {
  TAccessToken::Reset();
}

void TAccessToken::Reset() {
  // The base reset runs first, so the captions written below stand whatever it does to the right
  // names.
  TSecurityToken::Reset();
  UserID.clear();
  UserName.clear();
  for (int n = 1; n <= kCaptionCount; ++n) SetRightName(n, AccessRightCaption(n));
}

TAccessToken* UserAccess() {
  return userAccess.get();
}

TAccessToken* DefaultAccess() {
  return defaultAccess.get();
}

void QX6security_Initialize() {
  userAccess = std::make_unique<TAccessToken>();
  defaultAccess = std::make_unique<TAccessToken>();
}

void QX6security_Finalize() {
  defaultAccess.reset();
  userAccess.reset();
}

}  // namespace qx
