/*
 * Keeps the loaded modules in a vector whose positions are the module indexes. Lookups by index
 * are bounds-checked, and lookups by tag or client application name scan from the front, so the
 * first match wins.
 */
#include "bbshost/runtime/module_table.h"

#include <algorithm>

#include "bbshost/text/texts.h"

namespace bbs {

ModuleSlot* ModuleTable::find(int index) {
  if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
  return &slots_[static_cast<size_t>(index)];
}

host::MessageFileHandle ModuleTable::defaultMessageFile(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= slots_.size()) return 0;
  return slots_[static_cast<size_t>(index)].defaultMessageFile;
}

std::optional<size_t> ModuleTable::indexOfTag(std::string_view tag) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (sameTextView(slots_[i].info.tag, tag)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> ModuleTable::indexOfClientApp(
    std::string_view name) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    const ModuleSlot& slot = slots_[i];
    // hasApp is tested first, so a module that registered no client application never matches,
    // whatever its info names.
    if (slot.hasApp && sameTextView(slot.info.clientApp, name)) return i;
  }
  return std::nullopt;
}

// Takes the maximum over both areas of each slot: with atLeast 100 and one slot declaring 40 and
// 300, the result is 300.
size_t ModuleTable::largestArea(size_t atLeast) const {
  size_t size = atLeast;
  for (const ModuleSlot& slot : slots_) {
    size = std::max({size, slot.channelAreaSize, slot.callbackAreaSize});
  }
  return size;
}

void ModuleTable::unloadAll() {
  // Counts down with an unsigned index: three slots are visited as 2, 1, 0. The slots themselves
  // stay, so size() and the indexes do not change.
  for (size_t i = slots_.size(); i-- > 0;) slots_[i].library.reset();
}

}  // namespace bbs
