// ModuleCalls: the loaded modules and what runs their routines: loading
// and starting them and shutting them down, the module table, the files the
// modules opened and the running routine's selection of them, the routine's
// context, the scratch the host lends it, and the failures a module's start-up
// reported.
//
// call() runs a routine with a context current: fresh file selections, and
// for a channel the module's channel record carries the channel's flags and
// module number in and back out (unless the channel was closed or reused
// meanwhile). The caller's context and selections are restored after it,
// so calls nest like the routines. Owned by Host::Impl; single thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bbshost/config/config_file.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/call_context.h"
#include "bbshost/runtime/call_scratch.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/module_table.h"
#include "bbshost/runtime/open_files.h"
#include "bbshost/util/status.h"

namespace bbs {

class ModuleCalls {
 public:
  explicit ModuleCalls(ChannelTable& channels) : channels_(channels) {}
  ModuleCalls(const ModuleCalls&) = delete;
  ModuleCalls& operator=(const ModuleCalls&) = delete;

  void call(const Context& next, const std::function<void()>& fn);

  // Loads the module of every [module.NAME] section of config, in order
  // (a relative path is under the root); the first that cannot be loaded
  // fails it.
  Status loadModules(const ConfigFile& config, const RootPaths& paths);
  // Calls each loaded module's start-up routine in load order; the first
  // that reports a failure, or registers no descriptor, fails it.
  Status startModules();
  // Calls every registered module's shut-down routine, in reverse order.
  void shutDownModules();
  // A new channel's state for every module (no module entered).
  void prepareChannel(ChannelState& ch);

  // The channel's state for the module, its area grown to what the module
  // declared; nullptr when there is no such module.
  ChannelModule* channelModule(ChannelState& ch, int module);

  // A failure of the running module's start-up (the module is then not
  // started); outside a start-up it is only logged.
  void startupFailure(const std::string& message);
  // The failures reported since the last call.
  std::vector<std::string> takeStartupErrors();

  ModuleTable modules;
  OpenFiles openFiles;
  CallContext context;
  CallScratch scratch;

 private:
  ChannelTable& channels_;
  std::vector<std::string> startupErrors_;
};

}  // namespace bbs
