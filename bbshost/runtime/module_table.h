// The loaded modules, in the order bbshost.conf names them: each one's
// library, what it registered at start-up (descriptor, client application,
// session routine), the sizes of the areas it declared, its default
// message file and its description texts.
//
// The table owns the libraries; unloadAll() closes them in reverse order,
// and the host calls it only after the last call into any module. A module
// index is its position here (its module number less one). Lookups by
// index take any int and answer nullptr (or 0) when it names no module, so
// a routine running outside a module gets no slot. Owned by ModuleCalls;
// single thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_loader.h"
#include "interface/host_services.h"

namespace bbs {

struct ModuleSlot {
  ModuleInfo info;
  std::unique_ptr<ModuleLibrary> library;
  host::ModuleDescriptor descriptor{};
  bool registered = false;
  host::ClientAppDescriptor app{};
  bool hasApp = false;
  host::SessionRoutine sessionRoutine = nullptr;
  size_t channelAreaSize = 0;
  size_t callbackAreaSize = 0;
  host::MessageFileHandle defaultMessageFile = 0;
  std::string descriptionText;
  std::string formTemplate;
};

class ModuleTable {
 public:
  void add(ModuleSlot slot) { slots_.push_back(std::move(slot)); }
  size_t size() const { return slots_.size(); }
  // REQUIRES: index < size().
  ModuleSlot& operator[](size_t index) { return slots_[index]; }
  const ModuleSlot& operator[](size_t index) const { return slots_[index]; }
  // Throws std::out_of_range when index names no module.
  const ModuleSlot& at(size_t index) const { return slots_.at(index); }

  ModuleSlot* find(int index);
  // The message file current when a routine of the module starts; 0 for
  // none or no module.
  host::MessageFileHandle defaultMessageFile(int index) const;
  std::optional<size_t> indexOfTag(std::string_view tag) const;
  std::optional<size_t> indexOfClientApp(std::string_view name) const;
  // The largest channel or callback area any module declared, and at least
  // atLeast.
  size_t largestArea(size_t atLeast) const;

  void unloadAll();

 private:
  std::vector<ModuleSlot> slots_;
};

}  // namespace bbs
