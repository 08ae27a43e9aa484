/*
 * Loads the modules a configuration names, starts them, and runs their routines with the right
 * context, file selections and channel record in place. loadModules fills the table, startModules
 * then calls the start-up routines, and shutDownModules walks the table backwards. Both reach the
 * routines through call(), which copies the channel's flags and module number into the module's
 * record and back out. Failures reported during a start-up gather in startupErrors_, which
 * startModules empties before and after each routine.
 */
#include "bbshost/runtime/module_calls.h"

#include <utility>

#include "bbshost/runtime/module_loader.h"
#include "bbshost/text/texts.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

bool startsWithModule(const std::string& section) {
  // At least one character must follow the dot, since loadModules takes the name from position 7:
  // "module.mail" gives "mail", while a bare "module." is no module section.
  return section.size() > 7 && sameTextView(section.substr(0, 7), "module.");
}

}  // namespace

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
  // fn may have closed the channel, so it is looked up again rather than reached through the old
  // pointer. cm belongs to that channel's state and is read only once the generation shows it is
  // still the same one.
  ch = next.channel != kNoChannel ? channels_.find(next.channel) : nullptr;
  if (ch != nullptr && ch->generation == generation && cm != nullptr) {
    ch->flags = cm->record.flags;
    ch->moduleNumber = cm->record.moduleNumber;
  }
  context.leave(saved);
  openFiles.leaveCall(std::move(savedFiles));
}

Status ModuleCalls::loadModules(const ConfigFile& config,
                                const RootPaths& paths) {
  for (const std::string& section : config.sections()) {
    if (!startsWithModule(section)) continue;
    auto path = config.get(section, "path");
    if (!path || path->empty()) {
      return Status::error(config.source() + ": [" + section + "] has no path");
    }
    std::filesystem::path file(*path);
    if (file.is_relative()) file = paths.root() / file;
    std::string tag = config.getString(section, "tag", "");
    // The tag must be settled before load(), which builds the start-up symbol's name from it.
    if (tag.empty()) tag = defaultModuleTag(file);
    auto library = ModuleLibrary::load(file, tag);
    if (!library) return library.status();
    ModuleSlot slot;
    slot.info.tag = tag;
    slot.info.section = section.substr(7);
    slot.info.path = file;
    slot.info.requiredKey = config.getString(section, "key", "");
    slot.library = std::move(library.value());
    modules.add(std::move(slot));
  }
  return Status::ok();
}

Status ModuleCalls::startModules() {
  for (size_t i = 0; i < modules.size(); ++i) {
    // Drops failures left from before, so that those taken after the call belong to this module
    // alone.
    takeStartupErrors();
    Context next{static_cast<int>(i)};
    next.startup = true;
    StartupRoutine routine = modules[i].library->startup();
    call(next, [&] { routine(); });
    ModuleSlot& slot = modules[i];
    std::vector<std::string> errors = takeStartupErrors();
    if (!slot.registered) {
      errors.push_back("it registered no module descriptor");
    }
    if (!errors.empty()) {
      std::string message = "start-up of module " + slot.info.tag + " (" +
                            slot.info.path.string() + ") failed: ";
      for (size_t e = 0; e < errors.size(); ++e) {
        if (e > 0) message += "; ";
        message += errors[e];
      }
      return Status::error(message);
    }
  }
  return Status::ok();
}

void ModuleCalls::shutDownModules() {
  // Decrementing inside the test keeps the unsigned index from wrapping: three modules run as 2,
  // 1, 0, and an empty table runs none.
  for (size_t i = modules.size(); i-- > 0;) {
    auto routine = modules[i].descriptor.shutdownRoutine;
    if (modules[i].registered && routine != nullptr) {
      call(Context{static_cast<int>(i)}, [&] { routine(); });
    }
  }
}

void ModuleCalls::prepareChannel(ChannelState& ch) {
  ch.modules.resize(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    ch.modules[i].record.moduleNumber = -1;
    channelModule(ch, static_cast<int>(i));
  }
}

ChannelModule* ModuleCalls::channelModule(ChannelState& ch, int module) {
  const ModuleSlot* slot = modules.find(module);
  if (slot == nullptr) return nullptr;
  if (ch.modules.size() < modules.size()) ch.modules.resize(modules.size());
  ChannelModule& cm = ch.modules[static_cast<size_t>(module)];
  size_t declared = slot->channelAreaSize;
  // The area only grows: with 100 bytes held and 160 declared, the 100 stay and 60 zero bytes
  // follow.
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
