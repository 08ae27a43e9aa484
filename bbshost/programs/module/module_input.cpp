#include "bbshost/programs/module/module_input.h"

#include "bbshost/runtime/host.h"

namespace bbs {

Next ModuleInput::line(std::string text) {
  const int16_t stays =
      caller_.host().input(caller_.channel(), std::move(text));
  // A hang-up inside the module leaves the caller where it is.
  return Next::popIf(stays == 0 && !caller_.gone());
}

}  // namespace bbs
