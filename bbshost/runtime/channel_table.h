// The open channels: each one's state (transport, logged-on account, flags
// and module number, each module's record and work area, the output not yet
// sent, the input cursor, the logon's progress and the foreground program),
// under the channel number the modules see.
//
// open() gives a new channel the lowest free number and a generation that
// is never reused, so that work posted for a channel recognises a later
// channel under the same number; it answers nullptr once kMaxChannels
// numbers are in use. The table owns every channel's state and transport;
// erase() destroys both. Pointers into it stay valid until that channel is
// erased. Owned by CallerTables; single thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/runtime/input_cursor.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/runtime/prompt_queue.h"
#include "bbshost/store/accounts.h"
#include "interface/host_services.h"

namespace bbs {

// One module's part of a channel.
struct ChannelModule {
  host::ChannelRecord record{};
  std::vector<uint8_t> area;
  bool logonWorking = false;  // its logon routine started work
  bool sentDone = false;      // it injected status 3 since the last logon
};

struct ChannelState {
  ChannelId id = kNoChannel;
  uint64_t generation = 0;
  std::unique_ptr<ChannelTransport> transport;
  std::optional<Account> account;
  host::UserAccount user{};
  uint32_t flags = 0;
  int16_t moduleNumber = -1;
  std::vector<ChannelModule> modules;
  PromptQueue queued;         // formatted prompts not yet sent
  std::string virtualOutput;  // what a virtual channel received
  InputCursor input;
  bool logonActive = false;
  // Its logon waits for the delivery work of the same user elsewhere.
  bool logonWaiting = false;
  uint64_t waitTicket = 0;
  std::function<void()> onLogonDone;
  std::unique_ptr<Foreground> foreground;  // a form or editor, when any
  // Output held for a transport that does not hold it itself.
  std::unique_ptr<OutputGate> gate;
};

class ChannelTable {
 public:
  // A new channel carrying its output over transport (nullptr: a virtual
  // channel); nullptr when every number is in use.
  ChannelState* open(std::unique_ptr<ChannelTransport> transport);
  // nullptr when no such channel is open.
  ChannelState* find(ChannelId id);
  const ChannelState* find(ChannelId id) const;
  void erase(ChannelId id) { channels_.erase(id); }
  std::vector<ChannelId> ids() const;
  void forEach(const std::function<void(ChannelState&)>& fn);

  // Whether a logon of the user runs on a channel (started, not waiting).
  bool userLogonRunning(std::string_view userId) const;
  // The channel whose logon of the user has waited longest, or nullptr.
  ChannelState* firstWaitingLogon(std::string_view userId);

 private:
  std::map<ChannelId, ChannelState> channels_;
  uint64_t nextGeneration_ = 1;
};

}  // namespace bbs
