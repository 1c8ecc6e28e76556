// Helpers for driving windows in tests: actions run inside the modal loop of a form, and
// waits process messages with a bound.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "platform/ui/Forms.h"

namespace uitest {

// Runs action once a modal form is on the screen (within two seconds), then answers the
// form's ShowModal or the dialog call's result; the action gets the modal form.
template <class Show>
auto WithModal(std::function<void(vcl::TCustomForm&)> action, Show&& show) {
  auto tries = std::make_shared<int>(0);
  auto step = std::make_shared<std::function<void()>>();
  *step = [action, tries, step]() {
    vcl::TCustomForm* form = vcl::Screen()->ActiveForm();
    if (form && form->Modal()) {
      action(*form);
      return;
    }
    if (++*tries < 2000) vcl::Application()->Queue(*step);
  };
  vcl::Application()->Queue(*step);
  auto result = show();
  *step = nullptr;
  return result;
}

// Processes messages until done() or two seconds passed.
inline bool WaitFor(const std::function<bool()>& done) {
  return vcl::Application()->ProcessMessagesUntil(done, 2000);
}

}  // namespace uitest
