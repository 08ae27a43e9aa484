/*
 * Records each block under its address, so that blocks can be freed singly, by owner or all
 * together. Each of these ways goes through release(), which runs the hook while the memory is
 * still there.
 */
#include "bbshost/runtime/block_table.h"

#include <cstdlib>

namespace bbs {

void* BlockTable::allocate(size_t size, BlockOwner owner, uint64_t ownerId) {
  // A request for 0 bytes gets one, so nullptr can only mean out of memory; the recorded size
  // stays 0.
  void* p = std::calloc(size == 0 ? 1 : size, 1);
  if (p == nullptr) return nullptr;
  blocks_[p] = Block{size, owner, ownerId};
  return p;
}

void BlockTable::release(void* p) {
  if (beforeFree_) beforeFree_(p);
  std::free(p);
}

void BlockTable::free(void* p) {
  auto it = blocks_.find(p);
  if (it == blocks_.end()) return;
  blocks_.erase(it);
  release(p);
}

void BlockTable::freeOwned(BlockOwner owner, uint64_t ownerId) {
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->second.owner == owner && it->second.ownerId == ownerId) {
      // Unlike in free(), the entry is still in the table while the hook runs, so the hook must
      // not free this block itself.
      release(it->first);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BlockTable::freeAll() {
  for (auto& entry : blocks_) release(entry.first);
  blocks_.clear();
}

const Block* BlockTable::find(void* p) const {
  auto it = blocks_.find(p);
  return it == blocks_.end() ? nullptr : &it->second;
}

}  // namespace bbs
