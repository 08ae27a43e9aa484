// The keys bbshost.conf may hold: [host], [telnet] and one [module.NAME]
// section per module. Used once at start-up, on the calling thread, so
// that a misspelt key is an error instead of a silently ignored line.
#pragma once

#include "bbshost/config/config_file.h"
#include "bbshost/util/status.h"

namespace bbs {

// Ok when every section and key of config is one the host reads; else
// "FILE:LINE: unknown key \"K\" in [S]" or "FILE:LINE: unknown section
// [S]" for the first one that is not.
Status checkKnownKeys(const ConfigFile& config);

}  // namespace bbs
