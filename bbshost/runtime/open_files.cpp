/*
 * Hands out handles for opened files and resolves the current one of each kind. Files are only
 * ever appended, and a handle is the vector's size after the append, so the first file gets 1 and
 * handle h lives at position h - 1. The selections sit in one frame, which enterCall() replaces
 * and returns; the caller must pass it back to leaveCall() when the routine ends.
 */
#include "bbshost/runtime/open_files.h"

#include <utility>

namespace bbs {

OpenFiles::Frame OpenFiles::enterCall(host::MessageFileHandle defaultMessage) {
  Frame saved = std::move(frame_);
  // The moved-from frame is replaced by a new one, so the routine starts with empty selection
  // stacks and cannot restore() into its caller's selections.
  frame_ = Frame{};
  frame_.message.set(defaultMessage);
  return saved;
}

host::MessageFileHandle OpenFiles::addMessageFile(MessageFile file,
                                                  std::string name) {
  messageFiles_.push_back(std::move(file));
  messageFileNames_.push_back(std::move(name));
  return static_cast<host::MessageFileHandle>(messageFiles_.size());
}

host::DataFileHandle OpenFiles::addDataFile(DataFileSlot slot) {
  dataFiles_.push_back(std::move(slot));
  return static_cast<host::DataFileHandle>(dataFiles_.size());
}

void OpenFiles::closeDataFile(host::DataFileHandle file) {
  // Refuses 0 and negative handles, the user database (1) and handles not yet given out. Closing a
  // file twice does no harm, as the slot is then already empty.
  if (file <= 1 || static_cast<size_t>(file) > dataFiles_.size()) return;
  DataFileSlot& slot = dataFiles_[static_cast<size_t>(file) - 1];
  // The slot stays in the vector; erasing it would shift the later files to other handles.
  slot.file.reset();
  slot.record.clear();
  // Earlier selections may still name the closed file; after a restore() to one, currentDataFile()
  // finds no file in the slot and returns nullptr.
  if (frame_.data.current() == file) frame_.data.set(0);
}

const MessageFile* OpenFiles::currentMessageFile() const {
  host::MessageFileHandle h = frame_.message.current();
  if (h <= 0 || static_cast<size_t>(h) > messageFiles_.size()) return nullptr;
  return &messageFiles_[static_cast<size_t>(h) - 1];
}

// The pointer goes into the vector, so it holds only until the next addDataFile().
DataFileSlot* OpenFiles::currentDataFile() {
  host::DataFileHandle h = frame_.data.current();
  if (h <= 0 || static_cast<size_t>(h) > dataFiles_.size()) return nullptr;
  DataFileSlot& slot = dataFiles_[static_cast<size_t>(h) - 1];
  return slot.file == nullptr ? nullptr : &slot;
}

}  // namespace bbs
