// Open files: the message files and keyed data files the modules opened,
// and which one of each is current for the routine running, with the stack
// of earlier selections a routine can go back to.
//
// Handles are an index + 1 and never reused; data file 1 is the user
// database, opened by the host and never closed by a module. A handle that
// names no open file (0, out of range, a closed data file) yields nullptr
// from the current-file lookups, never a crash. Each routine call starts
// with fresh selections (enterCall) and leaves the caller's as they were
// (leaveCall). Owned by ModuleCalls; single thread, like the Host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/store/keyed_file.h"
#include "bbshost/text/message_file.h"
#include "interface/host_services.h"

namespace bbs {

// The current handle of one kind and the earlier ones. Deeper than
// kMaxDepth, the oldest selection is forgotten.
template <typename Handle>
class Selection {
 public:
  static constexpr size_t kMaxDepth = 64;

  Handle current() const { return current_; }
  // Makes h current without keeping the previous one.
  void set(Handle h) { current_ = h; }
  void select(Handle h) {
    if (stack_.size() >= kMaxDepth) stack_.erase(stack_.begin());
    stack_.push_back(current_);
    current_ = h;
  }
  // Back to the previous selection; nothing when there is none.
  void restore() {
    if (stack_.empty()) return;
    current_ = stack_.back();
    stack_.pop_back();
  }

 private:
  Handle current_ = 0;
  std::vector<Handle> stack_;
};

struct DataFileSlot {
  std::unique_ptr<KeyedFile> file;
  std::vector<uint8_t> record;  // the file's own record buffer
  std::string name;
};

class OpenFiles {
 public:
  // A routine call's selections.
  struct Frame {
    Selection<host::MessageFileHandle> message;
    Selection<host::DataFileHandle> data;
  };

  // Starts a routine call: no data file current, defaultMessage the
  // current message file. Returns the caller's selections.
  Frame enterCall(host::MessageFileHandle defaultMessage);
  void leaveCall(Frame saved) { frame_ = std::move(saved); }

  host::MessageFileHandle addMessageFile(MessageFile file, std::string name);
  host::DataFileHandle addDataFile(DataFileSlot slot);
  // Closes a module's data file (never the user database); its handle then
  // names no file, and it is no longer current.
  void closeDataFile(host::DataFileHandle file);

  Selection<host::MessageFileHandle>& messageSelection() {
    return frame_.message;
  }
  Selection<host::DataFileHandle>& dataSelection() { return frame_.data; }

  const MessageFile* currentMessageFile() const;
  DataFileSlot* currentDataFile();

 private:
  std::vector<DataFileSlot> dataFiles_;
  std::vector<MessageFile> messageFiles_;
  std::vector<std::string> messageFileNames_;
  Frame frame_;
};

}  // namespace bbs
