// A folder that includes its neighbour, which includes it back.
#pragma once
#include "two/b.h"
