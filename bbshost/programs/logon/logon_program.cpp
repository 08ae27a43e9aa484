/*
 * Runs one caller's logon dialogue as a state machine: step_ says which question is open, line()
 * routes each typed line by it, and work that finishes later comes back through callbacks. The
 * password, sign-up and pre-checked paths meet in logOn(), which leads through the logon work to
 * logonWorkDone() and the main menu. Each callback tests a weak_ptr to alive_ before it touches
 * the object, then tests step_, so a late result changes nothing. For that reason step_ has to be
 * set before the asynchronous call is made.
 */
#include "bbshost/programs/logon/logon_program.h"

#include <charconv>
#include <utility>

#include "bbshost/access/logon_guard.h"
#include "bbshost/audit/audit_trail.h"
#include "bbshost/programs/caller_options.h"
#include "bbshost/programs/mailbox/mail_reader.h"
#include "bbshost/programs/menu/main_menu.h"
#include "bbshost/runtime/host.h"

namespace bbs {
namespace {

// Ends in a newline because it is said alone by checkPassword() and passwordChecked() but appended
// to another full line by failedLogon().
constexpr const char* kBanned =
    "Too many failed logons from your address; try again later.\n";

}  // namespace

// The caller is held by reference and has to outlive the program, its callbacks and the replay
// loop in logonWorkDone().
LogonProgram::LogonProgram(Caller& caller, std::optional<Account> account)
    : caller_(caller),
      preChecked_(std::move(account)),
      timer_(caller.host().io()) {}

LogonProgram::~LogonProgram() {
  // Cancelling does not recall a wait whose handler is already queued; that handler still runs
  // without an error, and its alive_ test is what keeps it off the destroyed object.
  timer_.cancel();
  wipeSecret(signupPassword_);
}

Next LogonProgram::start() {
  // A pre-checked account skips both prompts but still has to pass the admit test in logOn(),
  // which also fills in userId_.
  if (preChecked_) {
    logOn(*preChecked_);
  } else {
    askUserId();
  }
  return Next::stay();
}

void LogonProgram::askUserId() {
  step_ = Step::askUserId;
  // Echo may still be off from a failed password or a refused sign-up, so it is turned on again
  // before the prompt.
  caller_.line().setPasswordMode(false);
  caller_.say("User-ID: ");
}

void LogonProgram::askPassword() {
  step_ = Step::askPassword;
  caller_.line().setPasswordMode(true);
  caller_.say("Password: ");
}

Next LogonProgram::line(std::string text) {
  switch (step_) {
    case Step::checking:
    case Step::loggedOn:
      // A line dropped here may be a password typed again, so it is wiped and not just released.
      wipeSecret(text);
      break;
    case Step::verifying:
    case Step::logonWork:
      // Lines over the limit are dropped without a word: with maxTypeAhead 3 the first three are
      // kept and the fourth is lost. What is kept is read only by logonWorkDone(), so each failure
      // path that lets the caller go on has to clear it.
      if (typeAhead_.size() < caller_.options().maxTypeAhead) {
        typeAhead_.push_back(std::move(text));
      }
      break;
    case Step::askUserId: {
      std::string id = trimmedAnswer(text);
      if (id.empty()) {
        askUserId();
      } else if (upperAnswer(id) == "NEW") {
        if (!caller_.options().signupAllowed) {
          caller_.say(
              "Sign-up is closed here; ask the operator for an account.\n");
          askUserId();
          break;
        }
        // Tested before the first question, so that a caller over the limit is not led through the
        // whole sign-up. It is tested again after the last answer and after the hashing, because
        // the allowance can run out in between.
        if (std::string refusal = signupRefusal(); !refusal.empty()) {
          refuseSignup(std::move(refusal));
          break;
        }
        caller_.say("\nSign-up: a new account.\n");
        step_ = Step::signUserId;
        caller_.say(
            "Choose a user-id (letters, digits, blanks, - _ .; up to 29; "
            "empty to go back): ");
      } else {
        // No lookup is made here: an unknown user-id gets the password prompt just as a known one
        // does.
        userId_ = id;
        askPassword();
      }
      break;
    }
    case Step::askPassword:
      // Echo stays off until the verdict: lines typed meanwhile may be
      // dropped unseen, and may hold the password again.
      checkPassword(std::move(text));
      break;
    case Step::signUserId:
    case Step::signPassword:
    case Step::signPasswordAgain:
    case Step::signAge:
    case Step::signSex:
      signUpLine(std::move(text));
      break;
  }
  return Next::stay();
}

void LogonProgram::checkPassword(std::string password) {
  step_ = Step::checking;
  // The ban is tested before the host is asked, so a banned address costs no password check. As
  // step_ is already checking, lines that still arrive after hangUp() are wiped and ignored.
  if (caller_.guard().banned(caller_.address(), caller_.now())) {
    wipeSecret(password);
    caller_.say(kBanned);
    caller_.hangUp();
    return;
  }
  step_ = Step::verifying;
  std::weak_ptr<int> alive = alive_;
  caller_.host().checkPassword(userId_, std::move(password),
                               [this, alive](Result<bool> verified) {
                                 if (!alive.expired()) {
                                   passwordChecked(verified);
                                 }
                               });
  // A moved-from string is valid but its contents are unspecified, so it is wiped as well.
  wipeSecret(password);
}

void LogonProgram::passwordChecked(Result<bool> verified) {
  // Only the first verdict for an open check counts; the next line leaves verifying, so a second
  // one would stop here.
  if (step_ != Step::verifying || caller_.gone()) return;
  step_ = Step::checking;
  // Other guesses from the address may have got it banned while this one
  // was checked; it is then answered as if it had come after them.
  if (caller_.guard().banned(caller_.address(), caller_.now())) {
    typeAhead_.clear();
    caller_.say(kBanned);
    caller_.hangUp();
    return;
  }
  std::optional<Account> account;
  // Three results come out of this block. A right password with its account found sets account; a
  // wrong one leaves verified holding false and account empty; a store error, or an account
  // removed since the check, turns verified into an error. Only the wrong password goes on to
  // failedLogon() and counts against the address.
  if (verified && verified.value()) {
    auto found = caller_.host().accounts().find(userId_);
    if (found && found->has_value()) {
      account = found->value();
    } else {
      verified = found ? Status::error("account gone") : found.status();
    }
  }
  if (!verified) {
    caller_.log("cannot check a logon: " + verified.status().message());
    caller_.say("Logons cannot be checked now; please call again later.\n");
    caller_.hangUp();
    return;
  }
  // typeAhead_ is left alone on success, so lines typed during the check reach the main menu.
  if (account) {
    caller_.line().setPasswordMode(false);
    logOn(*account);
    return;
  }
  // These lines were meant for a logon that did not happen; left here, they would be replayed
  // after a later successful one.
  typeAhead_.clear();
  std::weak_ptr<int> alive = alive_;
  timer_.expires_after(caller_.options().failureDelay);
  timer_.async_wait([this, alive](const std::error_code& error) {
    if (error || alive.expired()) return;
    failedLogon();
  });
}

void LogonProgram::failedLogon() {
  if (step_ != Step::checking || caller_.gone()) return;
  ++failures_;
  const std::string& address = caller_.address();
  // The failure is recorded after the delay, not when the verdict arrives, so a caller who is gone
  // by then is not counted.
  bool nowBanned = caller_.guard().recordFailure(address, caller_.now());
  if (caller_.options().failedLogon) caller_.options().failedLogon();
  Status audited = caller_.host().audit().add("Logon failed", "from " + address,
                                              caller_.channel());
  if (!audited) caller_.log("audit: " + audited.message());
  caller_.log("failed logon from " + address);
  // The second test catches a ban that recordFailure() did not report as new. Only a new ban is
  // logged, but both end the call, and both come before the per-connection limit so that the
  // caller is told of the ban.
  if (nowBanned || caller_.guard().banned(address, caller_.now())) {
    if (nowBanned)
      caller_.log(address + " banned after repeated failed logons");
    caller_.say(std::string("Invalid user-id or password.\n") + kBanned);
    caller_.hangUp();
    return;
  }
  // failures_ already includes this attempt: with attemptsPerConnection 3, the third failure makes
  // it 3 and hangs up without a fourth prompt.
  if (failures_ >= caller_.options().attemptsPerConnection) {
    caller_.say("Invalid user-id or password.\nToo many attempts; goodbye.\n");
    caller_.hangUp();
    return;
  }
  caller_.say("Invalid user-id or password.\n");
  askUserId();
}

void LogonProgram::logOn(const Account& account) {
  const std::string& address = caller_.address();
  // The refusal comes before setAccount() and setChannelUser(), so a caller without a place is not
  // entered on the channel.
  if (caller_.options().admit) {
    std::string refusal = caller_.options().admit(account);
    if (!refusal.empty()) {
      caller_.log(address + " refused a place for " + account.userId);
      caller_.say(refusal);
      caller_.hangUp();
      return;
    }
  }
  caller_.setAccount(account);
  // Replaces what was typed with the account's own user-id, and sets it for the sign-up and
  // pre-checked paths, which do not fill it. logonWorkDone() counts the unread mail under it.
  userId_ = account.userId;
  Host& host = caller_.host();
  Status status = host.setChannelUser(caller_.channel(), account);
  if (!status) {
    caller_.log("cannot log on " + account.userId + ": " + status.message());
    caller_.say("Logons cannot be completed now; please call again later.\n");
    caller_.hangUp();
    return;
  }
  caller_.log(address + " logged on as " + account.userId + " on channel " +
              std::to_string(caller_.channel()));
  caller_.line().loggedOn();
  caller_.say("\nWelcome, " + account.userId + ".\n");
  // After the welcome, which does not report it: the entry then commits
  // (and syncs) with the delivery's first writes, not in a sync of its own.
  Status audited = host.audit().add("Logon", account.userId, caller_.channel());
  if (!audited) caller_.log("audit: " + audited.message());
  // Has to come before host.logon(), since logonWorkDone() returns at once in any other step.
  step_ = Step::logonWork;
  std::weak_ptr<int> alive = alive_;
  status = host.logon(caller_.channel(), [this, alive] {
    if (!alive.expired()) logonWorkDone();
  });
  // Failed logon work does not keep the caller out: the menu is opened all the same. Should the
  // callback run too, it finds step_ at loggedOn and does nothing.
  if (!status) {
    caller_.log("logon work for " + account.userId + ": " + status.message());
    logonWorkDone();
  }
}

void LogonProgram::logonWorkDone() {
  if (step_ != Step::logonWork || caller_.gone()) return;
  step_ = Step::loggedOn;
  auto unread = unreadMailCount(caller_.host().mail(), userId_);
  if (unread) {
    caller_.say("You have " + newMailsText(unread.value()) + ".\n");
  } else {
    caller_.log("mailbox of " + userId_ + ": " + unread.status().message());
  }
  // The lines typed ahead go to the menu (and whatever it opens) in turn.
  std::deque<std::string> typed = std::exchange(typeAhead_, {});
  // From the push on, only locals are used, so the loop does not depend on this object while the
  // typed lines run other programs. It stops when one of them ends the session, and the lines left
  // are discarded.
  Caller& caller = caller_;
  caller.programs().push(std::make_unique<MainMenu>(caller));
  while (!typed.empty() && !caller.gone()) {
    std::string next = std::move(typed.front());
    typed.pop_front();
    caller.programs().line(std::move(next));
  }
}

// Only asks and does not count: record() is called in signUpHashed() once the account is stored,
// so an abandoned sign-up uses up nothing. Without signupLimits there is no limit.
std::string LogonProgram::signupRefusal() {
  const auto& limits = caller_.options().signupLimits;
  if (!limits) return {};
  switch (limits->check(caller_.address(), std::chrono::system_clock::now())) {
    case SignupLimits::Verdict::allowed:
      return {};
    case SignupLimits::Verdict::addressLimit:
      return "Too many new accounts from your address lately; please try "
             "again later.\n";
    case SignupLimits::Verdict::overallLimit:
      return "Too many new accounts lately; please try again later.\n";
  }
  return {};
}

void LogonProgram::refuseSignup(std::string reason) {
  caller_.log("sign-up from " + caller_.address() +
              " refused: over the hourly limit");
  // What is typed during the delay is dropped: not echoed either.
  caller_.line().setPasswordMode(true);
  step_ = Step::checking;
  std::weak_ptr<int> alive = alive_;
  timer_.expires_after(caller_.options().failureDelay);
  timer_.async_wait([this, alive,
                     reason = std::move(reason)](const std::error_code& error) {
    // askUserId() turns the echo on again and reopens the dialogue, so it must not run after the
    // session has ended or moved on.
    if (error || alive.expired() || step_ != Step::checking || caller_.gone()) {
      return;
    }
    caller_.say(reason);
    askUserId();
  });
}

void LogonProgram::signUpLine(std::string text) {
  switch (step_) {
    case Step::signUserId: {
      std::string id = trimmedAnswer(text);
      if (id.empty()) {
        askUserId();
        return;
      }
      // Each test runs only if the one before passed, so the caller hears the first fault and the
      // store is not asked about a malformed user-id. NEW is refused because the User-ID prompt
      // would take it as a request to sign up.
      Status valid = checkNewUserId(id);
      if (valid && upperAnswer(id) == "NEW") {
        valid = Status::error("NEW is not a user-id");
      }
      if (valid) {
        auto taken = caller_.host().accounts().find(id);
        if (!taken) {
          caller_.log("sign-up: " + taken.status().message());
          valid = Status::error("user-ids cannot be checked now");
        } else if (taken->has_value()) {
          valid = Status::error("that user-id is taken; choose another");
        }
      }
      if (!valid) {
        caller_.say("Sorry: " + valid.message() + ".\nChoose a user-id: ");
        return;
      }
      // Starts from an empty account, so that no answer from an earlier attempt is carried over.
      signup_ = Account{};
      signup_.userId = id;
      step_ = Step::signPassword;
      caller_.line().setPasswordMode(true);
      caller_.say("Choose a password: ");
      return;
    }
    case Step::signPassword: {
      // Unlike the other answers, a password is not trimmed: blanks at its ends count here, in the
      // repetition and at logon.
      Status valid =
          checkNewPassword(text, caller_.options().minPasswordLength);
      if (!valid) {
        wipeSecret(text);
        caller_.say("Sorry: " + valid.message() + ".\nChoose a password: ");
        return;
      }
      signupPassword_ = std::move(text);
      step_ = Step::signPasswordAgain;
      caller_.say("Type the password again: ");
      return;
    }
    case Step::signPasswordAgain: {
      bool same = text == signupPassword_;
      wipeSecret(text);
      if (!same) {
        wipeSecret(signupPassword_);
        step_ = Step::signPassword;
        caller_.say("The two passwords differ.\nChoose a password: ");
        return;
      }
      caller_.line().setPasswordMode(false);
      step_ = Step::signAge;
      caller_.say("Your age: ");
      return;
    }
    case Step::signAge: {
      std::string answer = trimmedAnswer(text);
      int age = 0;
      auto [end, error] =
          std::from_chars(answer.data(), answer.data() + answer.size(), age);
      // The whole answer has to be a number: "42" passes, while "42x" stops at the x, "" has no
      // digits and "99999999999" overflows int. The upper bound of 120 also makes the cast to
      // uint8_t below lossless.
      if (error != std::errc() || end != answer.data() + answer.size() ||
          age < 1 || age > 120) {
        caller_.say(
            "Please give your age as a number from 1 to 120.\nYour age: ");
        return;
      }
      signup_.age = static_cast<uint8_t>(age);
      step_ = Step::signSex;
      caller_.say("Your sex (M or F): ");
      return;
    }
    case Step::signSex: {
      std::string answer = upperAnswer(trimmedAnswer(text));
      if (answer != "M" && answer != "F") {
        caller_.say("Please type M or F.\nYour sex (M or F): ");
        return;
      }
      signup_.sex = answer[0];
      signup_.userClass = caller_.options().signupClass;
      if (std::string refusal = signupRefusal(); !refusal.empty()) {
        wipeSecret(signupPassword_);
        refuseSignup(std::move(refusal));
        return;
      }
      // During the hashing, typed lines are kept as in a password check, and go to the menu if the
      // sign-up succeeds.
      step_ = Step::verifying;
      std::weak_ptr<int> alive = alive_;
      caller_.host().hashPassword(std::move(signupPassword_),
                                  [this, alive](Result<std::string> hash) {
                                    if (!alive.expired())
                                      signUpHashed(std::move(hash));
                                  });
      wipeSecret(signupPassword_);
      return;
    }
    default:
      return;
  }
}

void LogonProgram::signUpHashed(Result<std::string> hash) {
  if (step_ != Step::verifying || caller_.gone()) {
    // The hash is discarded unused here, so it is wiped as on the other ways out.
    if (hash) wipeSecret(hash.value());
    return;
  }
  step_ = Step::checking;
  // Other sign-ups from the address may have used up its allowance while
  // this password was hashed.
  if (std::string refusal = signupRefusal(); !refusal.empty()) {
    if (hash) wipeSecret(hash.value());
    typeAhead_.clear();
    refuseSignup(std::move(refusal));
    return;
  }
  // A failed hash and a failed store both end up in added and are handled alike. The user-id was
  // free when asked for but may have been taken since; the dialogue then goes back to that
  // question, and all answers are given anew.
  Status added =
      hash ? caller_.host().accounts().addHashed(signup_, hash.value())
           : hash.status();
  if (hash) wipeSecret(hash.value());
  if (!added) {
    typeAhead_.clear();
    caller_.log("sign-up of " + signup_.userId + ": " + added.message());
    caller_.say("Sorry: " + added.message() + ".\nChoose a user-id: ");
    step_ = Step::signUserId;
    return;
  }
  if (caller_.options().signupLimits) {
    caller_.options().signupLimits->record(caller_.address(),
                                           std::chrono::system_clock::now());
  }
  Status audited =
      caller_.host().audit().add("Sign-up", signup_.userId, caller_.channel());
  if (!audited) caller_.log("audit: " + audited.message());
  caller_.log(caller_.address() + " signed up as " + signup_.userId);
  caller_.say("Account " + signup_.userId + " created.\n");
  // Logs on with the record as the store returns it, not with signup_, which holds only the
  // answers and the class.
  auto account = caller_.host().accounts().find(signup_.userId);
  if (!account || !account->has_value()) {
    caller_.say("The new account cannot be used now; please call again.\n");
    caller_.hangUp();
    return;
  }
  logOn(account->value());
}

}  // namespace bbs
