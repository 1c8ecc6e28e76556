// The three-button warning form: the caller sets the text and the buttons' captions, shows
// it modally and reads which button was pressed from Choice.
#pragma once

#include "app/Utility/lxbitBtn.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/Forms.h"
#include "platform/ui/StdCtrls.h"

namespace qx {

class TfrmWarning : public vcl::TForm {
  RTL_CLASS(TfrmWarning, vcl::TForm)
 public:
  explicit TfrmWarning(rtl::TComponent* owner);

  vcl::TMemo* Memo;
  vcl::TPanel* Panel1;
  TlxbitBtn* B_one;
  TlxbitBtn* B_Two;
  TlxbitBtn* B_Three;
  // 0 while shown; 1, 2 or 3 for the button pressed.
  int Choice = 0;

  void FormShow(rtl::TObject* sender);
  void B_oneClick(rtl::TObject* sender);
  void B_TwoClick(rtl::TObject* sender);
  void B_ThreeClick(rtl::TObject* sender);
};

}  // namespace qx
