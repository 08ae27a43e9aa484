/*
 * Ends the host's turn after an input has been handled, then returns the program's Next unchanged.
 */
#include "bbshost/runtime/module_program.h"


namespace bbs {

Next ModuleProgram::afterInput(Next next) {
  m_.endTurn();
  return next;
}

}  // namespace bbs
