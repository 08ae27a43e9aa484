// The module's upload: one file received with ZMODEM for the current
// channel through the transfer relay (ZmodemRelay: rz in a fresh
// directory, within the [transfer] limits), in binary input mode. Success:
// event 5 (the sender's name, cleaned to an attachment name, in
// transferFileName; the module names the file's place in transferFilePath),
// the file fsynced and moved there, event 8. Any failure: event 7, nothing
// left under the module's name, and the caller told. The events run from
// the loop, never inside the relay's own call; the program (and the relay
// with its directory) goes off the stack after them, and what the caller
// types meanwhile is dropped. Host thread only.
#pragma once

#include <memory>
#include <string>

#include "bbshost/runtime/module_program.h"
#include "bbshost/transfer/zmodem_relay.h"
#include "interface/host_services.h"

namespace bbs {

struct ChannelState;

inline constexpr const char* kUploadNotAvailable =
    "file transfers are not available now";

std::unique_ptr<ModuleProgram> newUploadProgram(
    ProgramHost& m, int module, const ChannelState& ch,
    host::UploadEventRoutine event, std::string workDir,
    transfer::TransferLimits limits);

// The events after a transfer (reason non-empty: none could start, for
// that reason), with the channel still the one it was.
void finishUpload(ProgramHost& m, ChannelState& ch, int module,
                  host::UploadEventRoutine event,
                  const transfer::TransferReport& report, std::string reason);

}  // namespace bbs
