// ProgramHost: what the programs a module starts on a channel (its form,
// its text editor, an upload) and their starts need of the host: the
// channel they run on, the running routine's context, calls of the
// module's routines, the loop, the channel's output, the end of the host's
// turn after an input (its writes commit, its output goes), whether writes
// were stopped, the scratch the module writes into, and the root's paths and configuration. The host
// implements it; a program holds it for its life, which the host outlives.
// Host thread only.
#pragma once

#include <asio.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "bbshost/config/config_file.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/call_context.h"
#include "bbshost/runtime/call_scratch.h"
#include "bbshost/runtime/channel.h"

namespace bbs {

struct ChannelState;

class ProgramHost {
 public:
  // nullptr: closed (or never open).
  virtual ChannelState* channel(ChannelId id) = 0;
  // The context of the routine running now.
  virtual const Context& routine() const = 0;
  // Runs fn with ctx current (ModuleCalls::call).
  virtual void call(const Context& ctx, const std::function<void()>& fn) = 0;
  // Queues fn as a ready event of the host's own.
  virtual void post(std::function<void()> fn) = 0;
  // Text for the channel's caller, behind what the channel holds.
  virtual void deliver(ChannelId target, std::string bytes) = 0;
  virtual void sendToChannel(ChannelState& ch, std::string_view bytes,
                             bool binary) = 0;
  virtual void endTurn() = 0;
  // Writes were stopped by a failed commit or sync (host.h): nothing the
  // program would store can be kept until a restart.
  virtual bool writesStopped() const = 0;
  virtual CallScratch& scratch() = 0;
  virtual const RootPaths& paths() const = 0;
  virtual const ConfigFile& config() const = 0;
  virtual asio::io_context& io() = 0;

 protected:
  ~ProgramHost() = default;
};

}  // namespace bbs
