// Includes one/ back: the cycle the check must report.
#pragma once
#include "one/a.h"
