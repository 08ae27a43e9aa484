#include "bbshost/util/status.h"

#include <cstring>

namespace bbs {

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace bbs
