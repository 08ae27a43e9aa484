/*
 * Runs the requests that store a mailing with its file, each one awaited before the next, and
 * undoes the add when the upload fails. Flow wraps the single requests and turns an unwanted Reply
 * into a cause and words; the public functions choose the next step and compose the final message.
 * storeWithAttachment does the local checks and hands over to storeThenUpload. That one must read
 * the stored mailing before its add, because the copy is what a failed upload is undone from.
 */
#include "client/kit/attach_flow.h"

#include <filesystem>
#include <fstream>
#include <tuple>
#include <variant>

namespace kit {
namespace {

using Cause = AttachOutcome::Cause;

// Only for messages: "docs/a.txt" is shown as "a.txt", and a path without a slash as it is.
std::string fileNameOf(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string describe(const core::AddFields& a) {
  const std::string name = core::trimBlanks(a.attachment);
  return std::string(a.hold ? "held" : "live") + ", " +
         (name.empty() ? std::string("no attachment") : "attachment " + name);
}

// The helpers of one attempt. It borrows the kit, which must outlive it, and an empty update_
// stands for a new mailing throughout.
class Flow {
 public:
  Flow(ClientKit& kit, std::optional<std::int32_t> update)
      : kit_(kit), update_(update) {}

  // What stays true when the attempt stops before the add.
  std::string untouched() const {
    return update_ ? "mailing " + std::to_string(*update_) + " is unchanged"
                   : std::string("nothing is stored");
  }

  // Builds the outcome of an attempt that ends early. The id is filled in only for an update
  // reported as unchanged; a new mailing has no number to give at that point.
  AttachOutcome stop(Cause cause, const std::string& why, bool unchanged) {
    AttachOutcome o;
    o.cause = cause;
    o.unchanged = unchanged;
    o.message = why;
    if (unchanged && update_) o.id = update_;
    return o;
  }

  // The cause and words for a reply that is not the one hoped for.
  std::pair<Cause, std::string> whyNot(const Reply& r) const {
    // The words for a lost connection come from the kit's last error, so whyNot has to be called
    // before another request can replace that text.
    if (r.kind == Reply::Kind::kFailed)
      return {Cause::kLost,
              "the connection to the host was lost" +
                  (kit_.lastError().empty() ? std::string()
                                            : ": " + kit_.lastError())};
    if (r.kind == Reply::Kind::kRefused) {
      if (r.reason == wire::kReasonNoOperatorKey)
        return {Cause::kNoOperatorKey, r.reason};
      // A prefix test, since the reason may go on after the fixed words; the whole reason is still
      // shown.
      if (r.reason.rfind(wire::kReasonUploadLimit, 0) == 0)
        return {Cause::kTooLarge, r.reason};
      return {Cause::kRefused,
              r.reason.empty() ? std::string("the host refused it") : r.reason};
    }
    if (r.kind == Reply::Kind::kStatus)
      return {Cause::kRefused,
              "the host answered status " + std::to_string(r.status)};
    return {Cause::kRefused, "the host answered with an unexpected text"};
  }

  // Reads a mailing's fields from the host. *reply is filled in on every path so that the caller
  // can tell a refusal from a lost connection. If the text came but could not be parsed, it is
  // still kText, which whyNot reports as an unexpected text.
  core::Result<core::AddFields> stored(std::int32_t id, Reply* reply) {
    *reply = kit_.request(core::kGetCommand + std::to_string(id));
    if (reply->kind != Reply::Kind::kText) return core::Error{"get failed"};
    return core::fieldsFromDetail(reply->text);
  }

  // Stores the fields under id (nothing: new); the identifier, or the reply.
  std::variant<std::int32_t, Reply> add(const core::AddFields& a,
                                        std::optional<std::int32_t> id) {
    // Fields that cannot be put into a list are reported as a refusal without asking the host, so
    // callers have one kind of failure to handle.
    auto list = core::addFieldList(a);
    if (!list) {
      Reply r;
      r.kind = Reply::Kind::kRefused;
      r.reason = list.error().text;
      return r;
    }
    Reply r = kit_.request(core::addCommand(id), *list);
    auto got = wire::int32FromData(r.data);
    // Success needs both status 1 and a readable identifier in the data; anything else goes back
    // whole for whyNot.
    if (r.kind == Reply::Kind::kStatus && r.status == 1 && got) return *got;
    return r;
  }

  // Puts an existing mailing back as `before` after a failed upload. The
  // add's hold flag is not enough on its own (a file already there makes it
  // live), so the state is read back and toggled when it differs.
  bool putBack(std::int32_t id, const core::AddFields& before) {
    auto again = add(before, id);
    if (!std::holds_alternative<std::int32_t>(again)) return false;
    Reply r;
    auto now = stored(id, &r);
    if (!now) return false;
    if (now->hold != before.hold) {
      Reply t = kit_.request(core::kDelCommand + std::to_string(id));
      if (t.kind != Reply::Kind::kText) return false;
      now = stored(id, &r);
      if (!now) return false;
    }
    // Names are compared without their blanks, so a difference in padding does not count. Only the
    // hold state and the name are compared here; the other fields rest on the host having accepted
    // the add.
    return now->hold == before.hold && core::trimBlanks(now->attachment) ==
                                           core::trimBlanks(before.attachment);
  }

 private:
  ClientKit& kit_;
  std::optional<std::int32_t> update_;
};

}  // namespace

// An Error means that going on is pointless: the connection failed or the operator key is missing.
// Any other refusal or odd reply gives an empty optional, so the caller can go on with a limit of
// its own.
core::Result<std::optional<std::uint64_t>> uploadLimit(ClientKit& kit) {
  Reply r = kit.request(wire::kLimitsCommand);
  if (r.kind == Reply::Kind::kFailed) return kit.error();
  if (r.kind == Reply::Kind::kRefused) {
    if (r.reason == wire::kReasonNoOperatorKey) return core::Error{r.reason};
    return std::optional<std::uint64_t>();
  }
  if (r.kind != Reply::Kind::kText) return std::optional<std::uint64_t>();
  return wire::uploadLimitFrom(r.text);
}

AttachOutcome storeWithAttachment(ClientKit& kit, core::AddFields fields,
                                  std::optional<std::int32_t> update,
                                  const std::string& localPath) {
  Flow flow(kit, update);
  const std::string shown = fileNameOf(localPath);
  std::error_code ec;
  const auto size = std::filesystem::file_size(localPath, ec);
  // The stream is opened only to learn whether the file may be read; it closes again at once.
  if (ec || !std::filesystem::is_regular_file(localPath) ||
      !std::ifstream(localPath, std::ios::binary))
    return flow.stop(Cause::kUnreadable,
                     "cannot read " + localPath + "; " + flow.untouched(),
                     true);

  auto limit = uploadLimit(kit);
  if (!limit) {
    // The Error carries nothing but text, so the cause is found by comparing it with the reason
    // constant; any other text counts as a lost connection.
    const Cause cause = limit.error().text == wire::kReasonNoOperatorKey
                            ? Cause::kNoOperatorKey
                            : Cause::kLost;
    const std::string why =
        cause == Cause::kLost
            ? "the connection to the host was lost: " + limit.error().text
            : limit.error().text;
    return flow.stop(cause, why + "; " + flow.untouched(), true);
  }
  // Without a limit from the host the protocol's own maximum applies. A file of exactly the limit
  // passes: with 1000, a size of 1000 goes on and 1001 stops.
  const std::uint64_t most = limit->value_or(wire::kMaxUploadSize);
  if (size > most)
    return flow.stop(Cause::kTooLarge,
                     shown + " is " + std::to_string(size) +
                         " bytes, over the host's upload limit of " +
                         std::to_string(most) + " bytes; " + flow.untouched(),
                     true);
  return storeThenUpload(kit, std::move(fields), update, localPath);
}

AttachOutcome storeThenUpload(ClientKit& kit, core::AddFields fields,
                              std::optional<std::int32_t> update,
                              const std::string& localPath) {
  Flow flow(kit, update);
  const std::string shown = fileNameOf(localPath);
  std::optional<core::AddFields> before;
  // For an update, the present fields are fetched while the host still has them; the add below
  // overwrites them.
  if (update) {
    Reply r;
    auto got = flow.stored(*update, &r);
    if (!got) {
      // A refusal without a reason is taken to mean that the identifier is not stored; one with a
      // reason goes through whyNot.
      if (r.kind == Reply::Kind::kRefused && r.reason.empty())
        return flow.stop(Cause::kNoMailing,
                         "no such mailing: " + std::to_string(*update), true);
      auto [cause, why] = flow.whyNot(r);
      return flow.stop(cause, why + "; " + flow.untouched(), true);
    }
    before = std::move(*got);
  }

  fields.hold = true;  // live once the file is in
  auto added = flow.add(fields, update);
  if (auto* r = std::get_if<Reply>(&added)) {
    auto [cause, why] = flow.whyNot(*r);
    // The host may have carried out the add before the connection broke, so this outcome claims
    // neither an unchanged mailing nor an identifier.
    if (cause == Cause::kLost) {
      const std::string what =
          update ? "whether mailing " + std::to_string(*update) +
                       " was changed is not known"
                 : std::string("whether a mailing was stored is not known");
      return flow.stop(cause, why + "; " + what, false);
    }
    return flow.stop(
        cause,
        "the host did not store the mailing: " + why + "; " + flow.untouched(),
        true);
  }
  const std::int32_t id = std::get<std::int32_t>(added);
  const std::string name = core::trimBlanks(fields.attachment);

  Reply up =
      kit.uploadFile(core::kAddFileCommand + std::to_string(id), localPath);
  const bool ok = up.kind == Reply::Kind::kStatus && up.status == 1;
  AttachOutcome o;
  o.id = id;
  if (ok) {
    o.cause = Cause::kAttached;
    o.message = "attached " + name + " to mailing " + std::to_string(id) +
                "; it is live";
    return o;
  }
  std::string why;
  // uploadFile fails on an unreadable or oversized local file before it sends anything. The
  // connection is then still up, and the kit's last error, not whyNot, has the right words.
  if (up.kind == Reply::Kind::kFailed && kit.connected()) {
    o.cause = Cause::kUnreadable;
    why = kit.lastError();
  } else {
    std::tie(o.cause, why) = flow.whyNot(up);
  }
  const std::string ids = std::to_string(id);
  // Putting the mailing back takes further requests, so without a connection the operator is told
  // how to check instead.
  if (!kit.connected()) {
    o.message = "the upload of " + shown + " failed: " + why + "; mailing " +
                ids +
                " is held and its file did not arrive (check it with "
                "get " +
                ids + ")";
    return o;
  }
  if (before) {
    if (flow.putBack(id, *before)) {
      o.unchanged = true;
      o.message = "the upload of " + shown + " failed: " + why + "; mailing " +
                  ids + " is unchanged (" + describe(*before) + ")";
    } else {
      o.message = "the upload of " + shown + " failed: " + why + "; mailing " +
                  ids + " could not be put back as it was (check it with get " +
                  ids + ")";
    }
    return o;
  }
  // A new mailing has no earlier state to return to. It is added again under its own id, which
  // replaces it instead of making a second one, with the name cleared so that it does not refer to
  // a file the host lacks. hold is still true from above.
  core::AddFields bare = fields;
  bare.attachment.clear();
  const bool kept = std::holds_alternative<std::int32_t>(flow.add(bare, id));
  o.message = "the upload of " + shown + " failed: " + why + "; mailing " +
              ids +
              (kept ? " is stored held, without an attachment"
                    : " is held and its file did not arrive (check it with "
                      "get " +
                          ids + ")");
  return o;
}

}  // namespace kit
