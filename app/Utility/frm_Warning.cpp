/*
 * Builds the dialog in code, a read-only memo above three buttons. The constructor binds the
 * events to the form's own methods. Each click handler stores its number in Choice before it
 * closes the form.
 */
#include "app/Utility/frm_Warning.h"

namespace qx {

TfrmWarning::TfrmWarning(rtl::TComponent* owner) : vcl::TForm(owner) {
  SetCaption("W A R N I N G . . .");
  SetBorderStyle(vcl::bsDialog);
  SetBorderIcons({});
  SetPosition(vcl::poScreenCenter);
  SetBounds(0, 0, 420, 240);

  Panel1 = rtl::Create<vcl::TPanel>(this);
  Panel1->SetName("Panel1");
  Panel1->SetHeight(41);
  Panel1->SetAlign(vcl::alBottom);
  Panel1->SetBevelOuter(vcl::bvNone);
  Panel1->SetParent(this);

  Memo = rtl::Create<vcl::TMemo>(this);
  Memo->SetName("Memo");
  Memo->SetAlign(vcl::alClient);
  Memo->SetAlignment(vcl::taCenter);
  Memo->SetReadOnly(true);
  Memo->SetScrollBars(vcl::ssVertical);
  Memo->SetColor(vcl::clInfoBk);
  Memo->SetFont(vcl::TFont{"Tahoma", 8, vcl::clNavy, {vcl::fsBold}});
  Memo->SetParent(this);

  // Captured by reference and advanced by 48 per call: the 40-wide buttons stand at 8, 56 and 104,
  // in the order of the calls.
  int left = 8;
  auto make = [&](const char* name) {
    TlxbitBtn* b = rtl::Create<TlxbitBtn>(this);
    b->SetName(name);
    b->SetBounds(left, 0, 40, 40);
    b->SetParent(Panel1);
    left += 48;
    return b;
  };
  B_one = make("B_one");
  B_Two = make("B_Two");
  B_Three = make("B_Three");
  B_one->OnClick = vcl::Bind<&TfrmWarning::B_oneClick>(this);
  B_Two->OnClick = vcl::Bind<&TfrmWarning::B_TwoClick>(this);
  B_Three->OnClick = vcl::Bind<&TfrmWarning::B_ThreeClick>(this);
  OnShow = vcl::Bind<&TfrmWarning::FormShow>(this);
}

void TfrmWarning::FormShow(rtl::TObject*) {
  // Clears the answer of an earlier showing, so 0 after closing means that no button handler ran.
  Choice = 0;
  B_one->SetFocus();
}

void TfrmWarning::B_oneClick(rtl::TObject*) {
  Choice = 1;
  Close();
}

void TfrmWarning::B_TwoClick(rtl::TObject*) {
  Choice = 2;
  Close();
}

void TfrmWarning::B_ThreeClick(rtl::TObject*) {
  Choice = 3;
  Close();
}

}  // namespace qx
