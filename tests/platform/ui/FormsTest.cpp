#include <gtest/gtest.h>

#include "platform/ui/Forms.h"
#include "platform/ui/StdCtrls.h"

namespace {
TEST(Forms, Smoke) {
  vcl::TForm* f = rtl::Create<vcl::TForm>(nullptr);
  f->SetCaption("x");
  f->Show();
  EXPECT_EQ(f->WindowText(), "x");
  f->Free();
}
}  // namespace
