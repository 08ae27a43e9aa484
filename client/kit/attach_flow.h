// Giving a mailing its attachment as one outcome for the operator: the
// file is checked against the host's upload limit before anything is
// stored, the mailing is stored naming the file and held until it is in,
// the file is uploaded, and when the upload fails or is refused the stored
// mailing is put back as it was (an existing one: name, hold state and file
// as before; a new one: held, without an attachment). torvs-ctl and
// TORVS101 both use it, so both tell the same truth.
//
// Runs on the thread that owns the ClientKit, blocking as the kit does.
// Every path ends in an AttachOutcome whose message says, in one line,
// what the host holds; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/core/command_set.h"
#include "client/core/reply_fields.h"
#include "client/kit/client_kit.h"

namespace kit {

struct AttachOutcome {
  enum class Cause {
    kAttached,       // stored, file in, the mailing is live
    kUnreadable,     // the local file cannot be read; nothing stored
    kTooLarge,       // over the host's upload limit
    kNoMailing,      // the mailing to change is not stored
    kNoOperatorKey,  // the account may not manage mailings
    kRefused,        // the host refused the add or the upload
    kLost,           // the connection failed
  };
  Cause cause = Cause::kLost;
  // The identifier under which a mailing is stored now, when one is.
  std::optional<std::int32_t> id;
  // True when the host holds nothing new or changed for this attempt.
  bool unchanged = false;
  std::string message;
};

// Stores `fields` (their attachment is the name to store) as mailing
// `update` (nothing: a new mailing) and uploads localPath as its file.
AttachOutcome storeWithAttachment(ClientKit& kit, core::AddFields fields,
                                  std::optional<std::int32_t> update,
                                  const std::string& localPath);

// The steps after those checks: the add, the upload and, when the upload
// fails, putting the mailing back; for callers that checked the file.
AttachOutcome storeThenUpload(ClientKit& kit, core::AddFields fields,
                              std::optional<std::int32_t> update,
                              const std::string& localPath);

// The host's upload limit; nothing when the host does not tell it (it
// predates wire::kLimitsCommand). An Error when the request failed.
core::Result<std::optional<std::uint64_t>> uploadLimit(ClientKit& kit);

}  // namespace kit
