#include "bbshost/runtime/module_calls.h"

#include <utility>

#include "bbshost/util/log.h"

namespace bbs {

void ModuleCalls::call(const Context& next, const std::function<void()>& fn) {
  Context saved = context.enter(next);
  OpenFiles::Frame savedFiles =
      openFiles.enterCall(modules.defaultMessageFile(next.module));
  ChannelState* ch =
      next.channel != kNoChannel ? channels_.find(next.channel) : nullptr;
  ChannelModule* cm = ch != nullptr ? channelModule(*ch, next.module) : nullptr;
  uint64_t generation = ch != nullptr ? ch->generation : 0;
  if (cm != nullptr) {
    cm->record.flags = ch->flags;
    cm->record.moduleNumber = ch->moduleNumber;
  }
  fn();
  ch = next.channel != kNoChannel ? channels_.find(next.channel) : nullptr;
  if (ch != nullptr && ch->generation == generation && cm != nullptr) {
    ch->flags = cm->record.flags;
    ch->moduleNumber = cm->record.moduleNumber;
  }
  context.leave(saved);
  openFiles.leaveCall(std::move(savedFiles));
}

ChannelModule* ModuleCalls::channelModule(ChannelState& ch, int module) {
  const ModuleSlot* slot = modules.find(module);
  if (slot == nullptr) return nullptr;
  if (ch.modules.size() < modules.size()) ch.modules.resize(modules.size());
  ChannelModule& cm = ch.modules[static_cast<size_t>(module)];
  size_t declared = slot->channelAreaSize;
  if (cm.area.size() < declared) cm.area.resize(declared, 0);
  return &cm;
}

void ModuleCalls::startupFailure(const std::string& message) {
  if (context.current().startup) {
    startupErrors_.push_back(message);
  } else {
    logFormat(LogLevel::warning, "%s\n", message.c_str());
  }
}

std::vector<std::string> ModuleCalls::takeStartupErrors() {
  return std::exchange(startupErrors_, {});
}

}  // namespace bbs
