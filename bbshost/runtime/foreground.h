// Foreground: the host's side of a channel whose terminal a module has
// handed to the host: the form it prepared (FormData, read by formAnswer
// while and after the form runs) and the program the module started (a
// form, the text editor, an upload).
//
// The form, editor and upload services (startForm, startEditor,
// startUpload, called from inside a module routine) push their program
// onto the channel's program stack: the transport's (the caller's screens,
// ChannelTransport::programs) or, for a transport without one, the
// foreground's own. The caller's lines, keys and window-size changes then
// go to the program instead of the module: through the caller's stack, or
// through Host::input, Host::key and Host::resize (feedLine, feedKey,
// feedResize) on the foreground's own. When the program ends it posts the
// module's completion routine, called later with the module and channel
// current (never inside the program's own call); a channel closed
// meanwhile gets none. What the caller types after the end and before the
// completion routine ran is dropped. The module's check routine runs
// inside the program's call, with the module and channel current. One
// module program at a time: a second start while one runs is refused.
// Host thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bbshost/form/form_program.h"
#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/program_host.h"
#include "interface/host_services.h"

namespace bbs {

struct ChannelState;

struct Foreground {
  explicit Foreground(ChannelState& ch);

  FormData form;
  std::string transferName;   // what transferFileName answers
  bool formPrepared = false;  // prepareForm parsed a template for it
  // The stack the channel's programs run on.
  ProgramStack& stack() const;
  // A program a module started is on the stack.
  bool busy() const;

 private:
  ChannelState& channel_;
  mutable ProgramStack own_;
};

// The channel's foreground, made when first needed.
Foreground& foregroundOf(ChannelState& ch);

// Starts the prepared form on the current channel: full-screen on an ANSI
// terminal, else line by line. Without a prepared form the completion
// routine gets 0 (QUIT) at once, posted.
void startForm(ProgramHost& m, host::FieldCheckRoutine check,
               host::FormDoneRoutine done);

using host::kEditorTopicRequired;

// Starts the text editor on the current channel with the module's topic
// (capacity maxTopic, NUL included) and text (at most maxText characters
// and a NUL). On saving both buffers get the caller's text before the
// completion routine gets 0; abandoning leaves them alone and gives 1.
void startEditor(ProgramHost& m, size_t maxText, char* text, size_t maxTopic,
                 char* topic, host::EditorDoneRoutine done, int16_t mode);

// Receives one file with ZMODEM for the current channel through the
// transfer relay (ZmodemRelay: rz in a fresh directory under ROOT/TEMP,
// within the [transfer] limits of TransferLimits::fromConfig); the
// terminal is switched to binary for it. Success: event 5 (the sender's
// file name, not shortened, in transferFileName; the module names
// the file's place in transferFilePath), the file fsynced and moved there,
// event 8. Any failure: event 7, nothing left under the module's name, and the
// caller told. The channel's lines go back to the module after the last event.
// A connection that carries no transfers (TerminalInfo::transfers: a virtual
// channel, say) gets event 7 at once, posted.
void startUpload(ProgramHost& m, host::UploadEventRoutine event);

// True when the channel has a program that took the input.
bool feedLine(ProgramHost& m, ChannelId channel, const std::string& line);
bool feedKey(ProgramHost& m, ChannelId channel, const Key& key);
void feedResize(ProgramHost& m, ChannelId channel);
void feedBinary(ProgramHost& m, ChannelId channel, std::string_view bytes);

}  // namespace bbs
