// CallerTables: whom the host serves, the channels (callers and virtual
// channels) and the callback sessions, with the memory blocks the modules
// allocated for them (a block owned by a channel or session is freed when
// it ends). Owned by Host::Impl; single thread.
#pragma once

#include "bbshost/runtime/block_table.h"
#include "bbshost/runtime/callback_sessions.h"
#include "bbshost/runtime/channel_table.h"

namespace bbs {

struct CallerTables {
  ChannelTable channels;
  CallbackSessions sessions;
  BlockTable blocks;
};

}  // namespace bbs
