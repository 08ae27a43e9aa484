#include "bbshost/runtime/module_program.h"

#include "bbshost/runtime/host_impl.h"

namespace bbs {

Next ModuleProgram::afterInput(Next next) {
  m_.afterTurn();
  return next;
}

}  // namespace bbs
