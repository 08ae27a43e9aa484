// Memory blocks the modules hold: each block allocBlock handed out, its
// size, and whose it is (the module, a channel generation or a callback
// session), so that a hung-up channel's or ended session's blocks are
// reclaimed and the rest freed at shutdown.
//
// The table owns the memory: allocate() zeroes it, nullptr means out of
// memory. Pointers it did not hand out are ignored by free(). Before any
// block's memory goes, the beforeFree hook (when set) lets others drop what
// they keep about that pointer. Owned by CallerTables; single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace bbs {

enum class BlockOwner { host, module, channel, session };

struct Block {
  size_t size = 0;
  BlockOwner owner = BlockOwner::host;
  uint64_t ownerId = 0;  // module index, channel generation or session id
};

class BlockTable {
 public:
  BlockTable() = default;
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;
  ~BlockTable() { freeAll(); }

  void setBeforeFree(std::function<void(void*)> hook) {
    beforeFree_ = std::move(hook);
  }

  // A zeroed block of at least one byte; nullptr when memory ran out.
  void* allocate(size_t size, BlockOwner owner, uint64_t ownerId);
  void free(void* p);
  void freeOwned(BlockOwner owner, uint64_t ownerId);
  void freeAll();

  // The block p starts, or nullptr when p is none of ours.
  const Block* find(void* p) const;
  size_t size() const { return blocks_.size(); }

 private:
  void release(void* p);

  std::map<void*, Block> blocks_;
  std::function<void(void*)> beforeFree_;
};

}  // namespace bbs
