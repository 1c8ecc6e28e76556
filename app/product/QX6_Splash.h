// The splash form of the product's programs and the start-up check of the screen's
// resolution. The repair program makes the splash form but never shows it.
#pragma once

#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/Gauges.h"
#include "platform/ui/StdCtrls.h"

namespace qx {

class TfrmQX6splash : public vcl::TForm {
  RTL_CLASS(TfrmQX6splash, vcl::TForm)
 public:
  explicit TfrmQX6splash(rtl::TComponent* owner);

  vcl::TImage* Logo;
  vcl::TLabel* L_Copyright;
  vcl::TLabel* L_Msg;
  vcl::TLabel* TotalLabel;
  vcl::TLabel* L_Total;
  vcl::TLabel* CurrentLabel;
  vcl::TLabel* L_Current;
  vcl::TLabel* L_CurrentAction;
  vcl::TLabel* L_OpSysVersion;
  vcl::TGauge* Gauge;
  vcl::TButton* Button1;
  vcl::TMemo* Memo1;

  void FormShow(rtl::TObject* sender);
  // The button and a double click on the memo: the abort request.
  void Button1Click(rtl::TObject* sender);
};

inline constexpr const char* kSmallFontsCaption = "WARNING - Display is not set to \"small fonts\"";
inline constexpr const char* kSmallFontsText =
    "Quorvantis screens may not display properly   \rPlease set the screen display to \"small "
    "fonts\"\rUsing   Control Panel-->Display-->Settings    \r     set  \"Font Size\" = Small "
    "Fonts";

// The small-fonts warning when the screen is not at 96 pixels per inch, then the splash
// form, made without owner and kept until the unit's finalization.
void CreateSplash();
// The splash form (null outside the unit's lifetime).
TfrmQX6splash* Splash();
void QX6_Splash_Finalize();

}  // namespace qx
