#include "torvsh.h"

namespace torvsh {

// The sysop menu is not built yet. Until it is, a user who enters the
// module leaves it at once: 0 tells the host to take the user back.
int16_t inputRoutine() { return 0; }

}  // namespace torvsh
