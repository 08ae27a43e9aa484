// ClientCall: one client/server request as the host hands it to a module.
//
// The client/server service implements this for every request it serves
// and passes it to Host::runClientRoutine, which makes it the current
// request and calls the module's routine; the module reaches it only
// through HostServices (requestText, requestField, replyText, ...). The
// call object must stay alive for the whole runClientRoutine call; the host
// keeps no pointer to it afterwards. For an upload that spans two routine
// calls (acceptUpload, then the upload-done routine) the service builds a
// call for each; both carry the same ClientSession record.
//
// Sinks (replyText, replyStatus, reject) are called at most once per
// request by a well-behaved module; the host forwards every call it gets
// at once. The writes a reply reports may not be durable yet: the
// implementation keeps the reply until they are (Host::outputTicket,
// OutputGate) and, should their batch fail, must not send it as if they
// had been made. Single thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "interface/records.h"

namespace bbs {

struct Account;

// The four routines of a client application, in descriptor order.
enum class ClientRoutine {
  command,       // (unused, request)
  fieldCommand,  // (request, unused, fields)
  uploadDone,    // an accepted upload has ended
  uploadResult,  // asks the outcome of the last transfer
};

class ClientCall {
 public:
  virtual ~ClientCall() = default;

  // The command text ("sa:torvsh_get 105"). Bounded by the service.
  virtual std::string_view requestText() const = 0;
  // The request's data block split on TAB; a trailing TAB ends the last
  // field and adds none. fieldCount() 0 when the request carries none.
  virtual size_t fieldCount() const = 0;
  virtual std::string_view field(size_t index) const = 0;
  // False when the data block's last field has no TAB after it.
  virtual bool lastFieldEnded() const { return true; }

  // The account logged in on the client session; nullptr when none.
  virtual const Account* account() const = 0;
  // The session's record a module may keep a value in between requests.
  virtual host::ClientSession& session() = 0;

  // Answers: a text, a status with a data block (bytes as given: 4 bytes of
  // a number, a text with its NUL, or empty), or a refusal.
  virtual void replyText(std::string_view text) = 0;
  virtual void replyStatus(int16_t status, std::string_view data) = 0;
  virtual void reject() = 0;

  // The module accepts the client's file into target (already mapped under
  // the host's root and checked). The service receives it and later runs
  // the upload-done routine with a call whose transferOutcome() tells.
  virtual void acceptUpload(const std::filesystem::path& target) = 0;
  // Nonzero when the last transfer of this session completed.
  virtual int transferOutcome() const = 0;
};

}  // namespace bbs
