/*
 * Keeps the single ModuleState, built on the first state() call.
 */
#include "frame/module_state.h"

namespace torvsh {

ModuleState& state() {
  static ModuleState moduleState;
  return moduleState;
}

}  // namespace torvsh
