/*
 * Opens a host on a root directory, runs its modules and shuts it down again. Host is the outer
 * face; Host::Impl holds the state and the steps that work on it. Callback sessions, status
 * routines and the nightly cleanup run as jobs on one io_context loop, while database writes are
 * gathered in batches and password work goes to worker threads. A module routine may close the
 * channel or session it runs for, so code that needs that state afterwards looks it up again. The
 * order is open, startModules, run or the polling calls, then shutdown, which the destructor also
 * calls.
 */
#include "bbshost/runtime/host.h"
#include "bbshost/util/log.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "bbshost/config/config_keys.h"
#include "bbshost/runtime/host_impl.h"
#include "bbshost/runtime/output_gate.h"
#include "bbshost/store/accounts.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

// The host opened last. open sets it, and the destructor clears it only if it still points to the
// host being destroyed, so an older host cannot wipe out a newer one.
Host* gCurrent = nullptr;

Result<std::pair<int, int>> parseClock(const std::string& text,
                                       const std::string& where) {
  int hours = -1, minutes = -1;
  // The extra %c catches trailing characters: "03:00" fills two fields and passes, "03:00x" fills
  // three and fails. "3:5" also passes and means 03:05. The range test then turns down values such
  // as 24:00.
  char extra = 0;
  if (std::sscanf(text.c_str(), "%d:%d%c", &hours, &minutes, &extra) != 2 ||
      hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    return Status::error(where + ": nightly_time must be HH:MM, not \"" + text +
                         "\"");
  }
  return std::make_pair(hours, minutes);
}

}  // namespace

// Stops at the first bad key and returns its error, so a caller gets either a complete set of
// settings or none. The numbers passed to getInt are the default, the minimum and the maximum, in
// that order.
Result<HostSettings> readHostSettings(const ConfigFile& config) {
  Status known = checkKnownKeys(config);
  if (!known) return known;
  HostSettings s;
  auto maxText = config.getInt("host", "max_mail_text", 32768, 256, 1 << 20);
  if (!maxText) return maxText.status();
  s.maxMailText = static_cast<size_t>(maxText.value());
  s.operatorKey = config.getString("host", "operator_key", "SYSOP");
  Status keyOk = checkClassOrKeyName(s.operatorKey, "operator key");
  if (!keyOk) return Status::error(config.source() + ": " + keyOk.message());
  auto clock = parseClock(config.getString("host", "nightly_time", "03:00"),
                          config.source());
  if (!clock) return clock.status();
  s.nightlyHour = clock->first;
  s.nightlyMinute = clock->second;
  s.telnetListen = config.getString("host", "telnet_listen", "");
  s.clientListen = config.getString("host", "cs_listen", "");
  auto delay = config.getInt("host", "batch_delay_ms", 20, 1, 1000);
  if (!delay) return delay.status();
  s.batchDelayMs = static_cast<int>(delay.value());
  auto maxWrites = config.getInt("host", "batch_max_writes", 1000, 1, 100000);
  if (!maxWrites) return maxWrites.status();
  s.batchMaxWrites = static_cast<size_t>(maxWrites.value());
  auto maxBlock =
      config.getInt("host", "max_block_bytes", 64 << 20, 4096, 1 << 30);
  if (!maxBlock) return maxBlock.status();
  s.maxBlockBytes = static_cast<size_t>(maxBlock.value());
  auto workers =
      config.getInt("host", "password_workers", 2, 1, WorkerPool::kMaxThreads);
  if (!workers) return workers.status();
  s.passwordWorkers = static_cast<size_t>(workers.value());
  auto minPassword =
      config.getInt("host", "min_password_length", kDefaultMinPasswordLength, 1,
                    kPasswordMaxLength);
  if (!minPassword) return minPassword.status();
  s.minPasswordLength = static_cast<size_t>(minPassword.value());
  // One ban table serves every service; files from before it had a pair
  // of keys per service, and the telnet pair still counts when [host] has
  // none.
  auto oldFailures = config.getInt("telnet", "ban_failures", 5, 1, 1000);
  if (!oldFailures) return oldFailures.status();
  // The telnet value serves as the default for the [host] key. With 8 under [telnet] and nothing
  // under [host] the result is 8; with 3 under [host] it is 3. An out-of-range telnet value is an
  // error even when [host] has its own.
  auto failures =
      config.getInt("host", "ban_failures", oldFailures.value(), 1, 1000);
  if (!failures) return failures.status();
  s.banFailures = static_cast<int>(failures.value());
  auto oldMinutes = config.getInt("telnet", "ban_minutes", 15, 1, 10080);
  if (!oldMinutes) return oldMinutes.status();
  auto banMinutes =
      config.getInt("host", "ban_minutes", oldMinutes.value(), 1, 10080);
  if (!banMinutes) return banMinutes.status();
  s.banMinutes = static_cast<int>(banMinutes.value());
  return s;
}

// --- Impl ---

Host::Impl::Impl(std::filesystem::path root, HostOptions opts)
    : setup_{std::move(opts), RootPaths(std::move(root)), std::nullopt, {}} {
  // Hooks the commit machinery to the loop, so batching gets its turn after each job without the
  // jobs having to ask for it.
  loop_.setAfterEach([this] { commits_.afterTurn(); });
  // Delivery calls these when a logon or session that had to wait may start. The logon runs at
  // once, while the session's first step is posted and so runs as a loop job of its own.
  delivery_.setStarters(
      [this](ChannelId id) { runLogon(id); },
      [this](SessionId id) { post([this, id] { sessionStep(id); }); });
  // The mail store may keep notes about a block, so it must hear of the address before the memory
  // is released. The test is needed because the store is made in open, after this constructor has
  // run.
  callers_.blocks.setBeforeFree([this](void* p) {
    if (stores_.mail) stores_.mail->forget(p);
  });
}

// The blocks are freed in the destructor's body, while the members are still alive, because the
// before-free callback above reaches into stores_.
Host::Impl::~Impl() { callers_.blocks.freeAll(); }

// With a handler in the options this returns to its caller if the handler does, so code after a
// call to fatal can still run. Without one the process exits with status 1.
void Host::Impl::fatal(const std::string& message) {
  if (setup_.options.fatal) {
    setup_.options.fatal(message);
    return;
  }
  logFormat(LogLevel::error, "%s\n", message.c_str());
  std::exit(1);
}

namespace {

void sendOn(ChannelTransport& transport, OutputGate::Kind kind,
            std::string_view bytes) {
  if (kind == OutputGate::Kind::binary) {
    transport.sendBinary(bytes);
  } else {
    transport.send(bytes);
  }
}

}  // namespace

// The channel must have a transport, which deliver tests before it calls this. A transport that
// holds its own output gets the bytes directly; for others they pass through the channel's gate,
// made at the first send.
void Host::Impl::sendToChannel(ChannelState& ch, std::string_view bytes,
                               bool binary) {
  const auto kind = binary ? OutputGate::Kind::binary : OutputGate::Kind::text;
  if (ch.transport->holdsOutput()) {
    sendOn(*ch.transport, kind, bytes);
    return;
  }
  if (ch.gate == nullptr) {
    // The gate may let bytes go after this call has returned, so its callback keeps the id and
    // generation and finds the channel again. Bytes for a channel that has closed or lost its
    // transport are dropped.
    const ChannelId id = ch.id;
    const uint64_t generation = ch.generation;
    ch.gate = std::make_unique<OutputGate>(
        *lifecycle_.owner,
        [this, id, generation](OutputGate::Kind kind, std::string_view out) {
          ChannelState* target = channel(id);
          if (target != nullptr && target->generation == generation &&
              target->transport != nullptr) {
            sendOn(*target->transport, kind, out);
          }
        },
        nullptr);
  }
  ch.gate->send(bytes, kind);
}

ChannelState* Host::Impl::channel(ChannelId id) {
  return callers_.channels.find(id);
}

SessionState* Host::Impl::session(SessionId id) {
  return callers_.sessions.find(id);
}

// Sets the timer to the next local occurrence of the nightly time. At 14:00 with a setting of
// 03:00, today's time has passed and the timer is set for 03:00 tomorrow. At exactly 03:00 it also
// picks tomorrow, which keeps a run from starting twice.
void Host::Impl::armNightly() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = setup_.settings.nightlyHour;
  local.tm_min = setup_.settings.nightlyMinute;
  local.tm_sec = 0;
  // A value of -1 lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  if (when <= now) {
    // mktime normalizes the date, so January 32 becomes February 1. Hour and minute are set again
    // because the first mktime call may have shifted them on a day when the clock changes.
    local.tm_mday += 1;
    local.tm_hour = setup_.settings.nightlyHour;
    local.tm_min = setup_.settings.nightlyMinute;
    local.tm_isdst = -1;
    when = std::mktime(&local);
  }
  nightlyState_.armed = true;
  nightlyState_.timer.expires_at(std::chrono::system_clock::from_time_t(when));
  nightlyState_.timer.async_wait([this](const std::error_code& error) {
    nightlyState_.armed = false;
    // A cancelled timer arrives here with an error; returning then ends the chain, since the next
    // night is armed only after a normal expiry.
    if (error) return;
    startNightly(nullptr);
    armNightly();
  });
}

// Output for a channel without a transport piles up in virtualOutput until takeOutput collects it.
// Empty output and unknown channels are ignored.
void Host::Impl::deliver(ChannelId target, std::string bytes) {
  if (bytes.empty()) return;
  ChannelState* ch = channel(target);
  if (ch == nullptr) return;
  if (ch->transport == nullptr) {
    ch->virtualOutput += bytes;
    return;
  }
  sendToChannel(*ch, bytes, false);
}

// Runs a module's status routine for a status posted earlier. The module index is used without a
// range test, so it must come from a loaded module.
void Host::Impl::dispatchStatus(ChannelId id, uint64_t generation, int module,
                                int16_t status) {
  ChannelState* ch = channel(id);
  if (ch == nullptr || ch->generation != generation) return;
  auto routine =
      calls_.modules[static_cast<size_t>(module)].descriptor.statusRoutine;
  if (routine != nullptr) {
    Context next{module, id};
    next.status = status;
    call(next, [&] { routine(); });
  }
  // The routine may have closed the channel, so it is looked up again. The check follows because
  // the status may have been the last piece of logon work the channel was waiting for.
  ch = channel(id);
  if (ch != nullptr && ch->generation == generation) checkLogonDone(*ch);
}

// Ends the logon once no module still has work open. A module holds it up while logonWorking is
// set and sentDone is not, so calling this too early does no harm: it returns and a later status
// tries again.
void Host::Impl::checkLogonDone(ChannelState& ch) {
  if (!ch.logonActive || ch.logonWaiting) return;
  for (auto& cm : ch.modules) {
    if (cm.logonWorking && !cm.sentDone) return;
  }
  ch.logonActive = false;
  if (ch.account) delivery_.release(ch.account->userId);
  if (ch.onLogonDone) {
    // Moved out and cleared first, so the callback runs once even if the channel logs on again. It
    // is posted so that it does not run inside the module call that finished the logon.
    auto done = std::move(ch.onLogonDone);
    ch.onLogonDone = nullptr;
    post(std::move(done));
  }
}

// Calls the modules' logon routines in index order. A result of 0 means that the module has
// nothing left to do; another result keeps logonWorking set until the module reports done. If
// module 0 returns 0 and module 1 returns 1, the logon stays active until module 1 is done.
void Host::Impl::runLogon(ChannelId id) {
  ChannelState* ch = channel(id);
  if (ch == nullptr) return;
  uint64_t generation = ch->generation;
  // The flags of all modules are cleared before the first routine runs, so checkLogonDone does not
  // see values left by an earlier logon.
  for (size_t i = 0; i < calls_.modules.size(); ++i) {
    ChannelModule* cm = calls_.channelModule(*ch, static_cast<int>(i));
    cm->record.substate = 0;
    cm->sentDone = false;
    cm->logonWorking = false;
  }
  for (size_t i = 0; i < calls_.modules.size(); ++i) {
    auto routine = calls_.modules[i].descriptor.logonRoutine;
    if (routine == nullptr) continue;
    ch = channel(id);
    if (ch == nullptr || ch->generation != generation) return;
    int16_t result = 0;
    // Set before the call, so the module counts as working while its routine runs.
    ch->modules[i].logonWorking = true;
    call(Context{static_cast<int>(i), id}, [&] { result = routine(); });
    ch = channel(id);
    // A routine that closes the channel ends the whole logon here; the remaining modules are not
    // called for whoever has the number next.
    if (ch == nullptr || ch->generation != generation) return;
    if (result == 0) ch->modules[i].logonWorking = false;
  }
  checkLogonDone(*ch);
}

// Runs one step of a callback session and posts the next, so long sessions take turns with other
// work on the loop. A step that finds its session gone, done or not yet started does nothing.
void Host::Impl::sessionStep(SessionId id) {
  SessionState* s = session(id);
  if (s == nullptr || s->done || !s->started) return;
  auto routine = calls_.modules[s->module].sessionRoutine;
  if (routine == nullptr) {
    s->done = true;
    return;
  }
  Context next{static_cast<int>(s->module)};
  next.session = id;
  call(next, [&] { routine(); });
  // The routine may have ended its own session, which would leave the old pointer dangling.
  s = session(id);
  if (s == nullptr) return;
  if (s->done) {
    endSession(id);
    return;
  }
  post([this, id] { sessionStep(id); });
}

void Host::Impl::endSession(SessionId id) {
  SessionState* s = callers_.sessions.find(id);
  if (s == nullptr) return;
  // The user id is copied because erasing the session destroys the account it belongs to. The
  // release comes last, so whatever it starts no longer finds this session in the table.
  const std::string userId = s->account.userId;
  callers_.blocks.freeOwned(BlockOwner::session, static_cast<uint64_t>(id));
  callers_.sessions.erase(id);
  delivery_.release(userId);
}

// Gathers what the module services work with. The three stores are dereferenced here, so open must
// have created them before it calls this.
ServiceParts Host::Impl::serviceParts() {
  return ServiceParts{
      setup_.paths,
      setup_.settings,
      commits_,
      *stores_.mail,
      *stores_.accounts,
      *stores_.audit,
      callers_,
      calls_,
      nightlyState_.recordsRemoved,
      nightlyState_.filesRemoved,
      *this,
      [this](const std::string& why) { fatal(why); },
      [this](ChannelId id, uint64_t generation, int module, int16_t status) {
        // Posted, so a status routine does not run inside the module call that raised the status.
        // The generation goes along so that dispatchStatus can drop a status meant for an earlier
        // caller.
        post([this, id, generation, module, status] {
          dispatchStatus(id, generation, module, status);
        });
      }};
}

void Host::Impl::closeNow(ChannelId id) {
  ChannelState* ch = callers_.channels.find(id);
  if (ch == nullptr) return;
  // Channel blocks are filed under the generation, not the channel number, so they cannot be
  // confused with those of a later caller on the same number.
  callers_.blocks.freeOwned(BlockOwner::channel, ch->generation);
  // The transport is taken out before the state is erased and closed last. By then the channel can
  // no longer be found, so anything close sets off meets a finished removal.
  std::unique_ptr<ChannelTransport> transport = std::move(ch->transport);
  std::optional<std::string> userId;
  if (ch->account) userId = ch->account->userId;
  callers_.channels.erase(id);
  if (userId) delivery_.release(*userId);
  if (transport != nullptr) transport->close();
}

// --- Host ---

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Brings the parts up in order of dependence: settings, host database, commits, stores, worker
// pools, user database and then the services. An early return drops Impl with whatever it holds so
// far; the Host object is made only when nothing more can return an error.
Result<std::unique_ptr<Host>> Host::open(const std::filesystem::path& root,
                                         HostOptions options) {
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    return Status::error(root.string() + ": no such directory");
  }
  // The canonical path is used from here on, so a relative root keeps its meaning if the working
  // directory changes later.
  std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) return Status::error(root.string() + ": " + error.message());
  auto impl = std::make_unique<Impl>(canonical, std::move(options));
  auto config = ConfigFile::load(canonical / kConfigFileName);
  if (!config) return config.status();
  impl->setup_.config.emplace(std::move(config.value()));
  auto settings = readHostSettings(*impl->setup_.config);
  if (!settings) return settings.status();
  impl->setup_.settings = settings.value();

  auto db = Database::open((canonical / kHostDatabaseName).string(),
                           OpenMode::openExisting);
  if (!db) return db.status();
  impl->stores_.hostDb = std::move(db.value());
  // Commits write the WAL only; the syncer makes them durable off the loop
  // and the output they report waits for it.
  impl->commits_.start(impl->setup_.settings.batchDelayMs,
                       impl->setup_.settings.batchMaxWrites);
  Status upgraded = MailStore::upgradeSchema(*impl->stores_.hostDb);
  if (!upgraded) return upgraded;
  // Attached before the user database: mails commit before the marks that
  // count them, and a failed mail commit takes the marks with it
  // (write_batcher.h).
  impl->stores_.hostDb->setBatcher(&impl->commits_.batcher());
  // The loop's commits then sync only their WAL frames; copying the WAL
  // back into the file runs on the checkpointer's thread.
  impl->stores_.hostDb->setCheckpointer(&impl->commits_.checkpointer());
  impl->stores_.accounts = std::make_unique<AccountStore>(
      *impl->stores_.hostDb, impl->setup_.options.passwordCost);
  impl->stores_.audit = std::make_unique<AuditTrail>(*impl->stores_.hostDb);
  // File jobs share a pool of one thread, while the password pool takes its size from the
  // settings. Both pools get the loop's io_context.
  impl->workers_.files = std::make_unique<WorkerPool>(impl->loop_.io(), 1);
  impl->workers_.passwords = std::make_unique<WorkerPool>(
      impl->loop_.io(), impl->setup_.settings.passwordWorkers);
  if (!impl->setup_.options.passwordHelper.empty()) {
    impl->workers_.passwordHelpers =
        std::make_shared<PasswordHelpers>(impl->setup_.options.passwordHelper);
  }
  impl->stores_.mail = std::make_unique<MailStore>(
      *impl->stores_.hostDb, impl->setup_.paths, *impl->stores_.accounts,
      *impl->stores_.audit, impl->setup_.settings.maxMailText);
  impl->commits_.setAudit(impl->stores_.hostDb.get(),
                          impl->stores_.audit.get());

  auto users = KeyedFile::open((canonical / kUserDatabaseName).string(),
                               &impl->commits_.batcher());
  if (!users) return users.status();
  DataFileSlot slot;
  slot.file = std::move(users.value());
  slot.file->database().setCheckpointer(&impl->commits_.checkpointer());
  slot.name = kUserDatabaseName;
  // The user database goes into the same table as the data files that modules open, under its own
  // file name.
  impl->calls_.openFiles.addDataFile(std::move(slot));

  std::unique_ptr<Host> host(new Host(std::move(impl)));
  // The owner pointer can be set only now that the Host exists; output gates made later use it.
  host->impl_->lifecycle_.owner = host.get();
  host->impl_->services_ = makeHostServices(host->impl_->serviceParts());
  gCurrent = host.get();
  return host;
}

// shutdown does nothing if it has already run, so the commit after it picks up writes made since.
// Errors can only be logged here, because a destructor has no result.
Host::~Host() {
  shutdown();
  Status status = commitWrites();
  if (!status) logFormat(LogLevel::warning, "%s\n", status.message().c_str());
  if (gCurrent == this) gCurrent = nullptr;
}

Host* Host::current() { return gCurrent; }

host::HostServices& Host::services() { return *impl_->services_; }

Status Host::startModules() {
  Impl& m = *impl_;
  if (m.lifecycle_.started) return Status::error("modules are already started");
  // Set before loading, so a failed start cannot be tried again on the same host.
  m.lifecycle_.started = true;
  Status started = m.calls_.loadModules(*m.setup_.config, m.setup_.paths);
  if (started) started = m.calls_.startModules();
  if (!started) return started;
  m.endTurn();
  return commitWrites();
}

// Takes the host down in the reverse sense of its use: callers first, then modules, then memory
// and module code. A second call returns ok without repeating the first call's error, so callers
// who need the outcome must keep it.
Status Host::shutdown() {
  Impl& m = *impl_;
  if (m.lifecycle_.shutDown) return Status::ok();
  m.lifecycle_.shutDown = true;
  // Remembered so that the end of this function can tell a failure during the shut-down from one
  // that was already known.
  const bool stoppedBefore = m.commits_.writesStopped();
  m.commits_.close();
  // Must come before the channels and sessions close, because closing them releases users in
  // delivery_.
  m.delivery_.stop();
  // No password verdict or file outcome reaches a session from here on.
  m.workers_.passwords.reset();
  m.workers_.files.reset();
  for (ChannelId id : m.callers_.channels.ids()) m.closeNow(id);
  for (SessionId id : m.callers_.sessions.ids()) endCallbackSession(id);
  // The modules shut down after their channels and sessions are gone but before the last commit,
  // so what they write on the way out is still stored.
  m.calls_.shutDownModules();
  Status status = commitWrites();
  if (!status) logFormat(LogLevel::warning, "%s\n", status.message().c_str());
  // A commit during the shut-down (a module closing its data file commits
  // the batch first) may have failed before the last one.
  if (status && !stoppedBefore && m.commits_.writesStopped()) {
    status = m.commits_.stopCause();
  }
  m.callers_.blocks.freeAll();
  m.nightlyState_.timer.cancel();
  m.nightlyState_.child.reset();
  // Module code is unloaded last, since the steps above may still call into it.
  m.calls_.modules.unloadAll();
  return status;
}

size_t Host::moduleCount() const { return impl_->calls_.modules.size(); }

const ModuleInfo& Host::module(size_t index) const {
  return impl_->calls_.modules.at(index).info;
}

std::optional<size_t> Host::findModule(std::string_view tag) const {
  return impl_->calls_.modules.indexOfTag(tag);
}

std::optional<size_t> Host::findClientApp(std::string_view name) const {
  return impl_->calls_.modules.indexOfClientApp(name);
}

// A null transport is allowed and makes a channel whose output is kept for takeOutput. The result
// is kNoChannel if the table has no channel to give.
ChannelId Host::openChannel(std::unique_ptr<ChannelTransport> transport) {
  Impl& m = *impl_;
  ChannelState* opened = m.callers_.channels.open(std::move(transport));
  if (opened == nullptr) return kNoChannel;
  m.calls_.prepareChannel(*opened);
  return opened->id;
}

bool Host::channelOpen(ChannelId channel) const {
  return impl_->channel(channel) != nullptr;
}

Status Host::setChannelUser(ChannelId channel, const Account& account) {
  ChannelState* ch = impl_->channel(channel);
  if (ch == nullptr) {
    return Status::error("no channel " + std::to_string(channel));
  }
  // The account is copied, and the record for modules is built from it at the same time, so the
  // two agree. A later change to the caller's account object does not reach the channel.
  ch->account = account;
  ch->user = userRecordOf(account);
  return Status::ok();
}

// The pointer leads into the channel's own state, so it must not be kept after the channel closes.
const Account* Host::channelAccount(ChannelId channel) const {
  const ChannelState* ch = impl_->channel(channel);
  if (ch == nullptr || !ch->account) return nullptr;
  return &*ch->account;
}

host::ChannelRecord Host::channelRecord(ChannelId channel) const {
  const ChannelState* ch = impl_->channel(channel);
  host::ChannelRecord record{};
  if (ch == nullptr) return record;
  record.moduleNumber = ch->moduleNumber;
  record.flags = ch->flags;
  // Module numbers start at 1 and indexes at 0, so number 3 is index 2. After a caller has left a
  // module the number is -1, the index -2, and the substate stays 0.
  int index = ch->moduleNumber - 1;
  if (index >= 0 && static_cast<size_t>(index) < ch->modules.size()) {
    record.substate = ch->modules[static_cast<size_t>(index)].record.substate;
  }
  return record;
}

void Host::setChannelFlags(ChannelId channel, uint32_t flags) {
  ChannelState* ch = impl_->channel(channel);
  if (ch != nullptr) ch->flags = flags;
}

Status Host::logon(ChannelId channel, std::function<void()> onDone) {
  Impl& m = *impl_;
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr) {
    return Status::error("no channel " + std::to_string(channel));
  }
  if (!ch->account) {
    return Status::error("channel " + std::to_string(channel) + " has no user");
  }
  if (ch->logonActive) {
    return Status::error("channel " + std::to_string(channel) +
                         " is in its logon already");
  }
  // Stored before admit, because a logon that has to wait is started later by delivery and
  // finishes without coming back through this function.
  ch->onLogonDone = std::move(onDone);
  // Not being admitted is no error: the logon waits its turn, and the caller learns of its end
  // through onDone.
  if (!m.delivery_.admit(*ch)) return Status::ok();
  m.runLogon(channel);
  m.endTurn();
  return Status::ok();
}

// A closed or unknown channel counts as done, so a caller who waits for this does not wait
// forever.
bool Host::logonWorkDone(ChannelId channel) const {
  const ChannelState* ch = impl_->channel(channel);
  return ch == nullptr || !ch->logonActive;
}

// Puts the caller into a module without running any of its code; the first input line does that.
// An unregistered module, or a required key that the account lacks, gives false and leaves the
// channel where it was.
bool Host::enterModule(ChannelId channel, size_t moduleIndex) {
  Impl& m = *impl_;
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr || moduleIndex >= m.calls_.modules.size()) return false;
  const ModuleSlot& slot = m.calls_.modules[moduleIndex];
  if (!slot.registered) return false;
  if (!slot.info.requiredKey.empty() &&
      (!ch->account ||
       !AccountStore::hasKey(*ch->account, slot.info.requiredKey))) {
    return false;
  }
  ChannelModule* cm =
      m.calls_.channelModule(*ch, static_cast<int>(moduleIndex));
  ch->moduleNumber = slot.info.number;
  cm->record.substate = 0;
  return true;
}

// Offers the line to a running foreground program first and only then to the current module. A
// result of 0 means that the caller is not in a module afterwards, or that there was none to take
// the line; a line taken by a program gives 1.
int16_t Host::input(ChannelId channel, std::string line) {
  Impl& m = *impl_;
  ChannelState* ch = m.channel(channel);
  if (ch == nullptr) return 0;
  if (feedLine(m, channel, line)) {
    m.endTurn();
    return 1;
  }
  int index = ch->moduleNumber - 1;
  if (index < 0 || static_cast<size_t>(index) >= m.calls_.modules.size())
    return 0;
  auto routine =
      m.calls_.modules[static_cast<size_t>(index)].descriptor.inputRoutine;
  if (routine == nullptr) return 0;
  uint64_t generation = ch->generation;
  ch->input.setLine(std::move(line));
  int16_t result = 0;
  m.call(Context{index, channel}, [&] { result = routine(); });
  ch = m.channel(channel);
  // The generation test matters because the routine may have closed the channel and the number may
  // be in use again. Without it a new caller could be thrown out of a module by an old caller's
  // result.
  if (ch != nullptr && ch->generation == generation && result == 0) {
    ch->moduleNumber = -1;
  }
  m.endTurn();
  return result;
}

bool Host::key(ChannelId channel, const Key& key) {
  bool taken = feedKey(*impl_, channel, key);
  if (taken) impl_->endTurn();
  return taken;
}

void Host::binary(ChannelId channel, std::string_view bytes) {
  feedBinary(*impl_, channel, bytes);
  impl_->endTurn();
}

void Host::resize(ChannelId channel) {
  feedResize(*impl_, channel);
  impl_->endTurn();
}

std::string Host::takeOutput(ChannelId channel) {
  ChannelState* ch = impl_->channel(channel);
  if (ch == nullptr) return {};
  // Hands over the collected output and leaves an empty string, so each byte is returned once.
  return std::exchange(ch->virtualOutput, std::string());
}

void Host::closeChannel(ChannelId channel) {
  Impl& m = *impl_;
  // A module routine may be using the channel at this moment, so the close is put off until the
  // routine has returned. The generation keeps the deferred close from hitting a new caller on the
  // same number.
  if (m.calls_.context.inRoutine()) {
    ChannelState* ch = m.channel(channel);
    if (ch == nullptr) return;
    uint64_t generation = ch->generation;
    m.loop_.defer([&m, channel, generation] {
      ChannelState* target = m.channel(channel);
      if (target != nullptr && target->generation == generation) {
        m.closeNow(channel);
      }
    });
    return;
  }
  m.closeNow(channel);
}

// Returns an id even when delivery makes the session wait; its first step is then posted later by
// the starter set in the constructor. kNoSession means that the module does not exist or has no
// session routine.
SessionId Host::startCallbackSession(const Account& account,
                                     size_t moduleIndex) {
  Impl& m = *impl_;
  if (moduleIndex >= m.calls_.modules.size()) return kNoSession;
  const ModuleSlot& slot = m.calls_.modules[moduleIndex];
  if (slot.sessionRoutine == nullptr) return kNoSession;
  SessionState& s = m.callers_.sessions.create(
      moduleIndex, account, userRecordOf(account), slot.callbackAreaSize);
  SessionId id = s.id;
  if (!m.delivery_.admit(s)) return id;
  m.post([&m, id] { m.sessionStep(id); });
  return id;
}

// Modules without a session routine are left out, so the list can be shorter than the number of
// modules.
std::vector<SessionId> Host::startCallbackSessions(const Account& account) {
  std::vector<SessionId> ids;
  for (size_t i = 0; i < impl_->calls_.modules.size(); ++i) {
    SessionId id = startCallbackSession(account, i);
    if (id != kNoSession) ids.push_back(id);
  }
  return ids;
}

bool Host::callbackSessionActive(SessionId session) const {
  return impl_->callers_.sessions.active(session);
}

void Host::endCallbackSession(SessionId session) { impl_->endSession(session); }

// Calls one of a client app's routines with call as its context. A missing module, app or routine
// gives 0, which a caller cannot tell from a routine that returned 0 itself.
int Host::runClientRoutine(ClientCall& call, size_t moduleIndex,
                           ClientRoutine routine) {
  Impl& m = *impl_;
  if (moduleIndex >= m.calls_.modules.size()) return 0;
  const ModuleSlot& slot = m.calls_.modules[moduleIndex];
  if (!slot.hasApp) return 0;
  const host::ClientAppDescriptor& app = slot.app;
  const host::ClientRequest* request = m.calls_.scratch.request();
  const host::FieldList* fields = m.calls_.scratch.fields();
  int result = 0;
  Context next{static_cast<int>(moduleIndex)};
  next.call = &call;
  m.call(next, [&] {
    switch (routine) {
      case ClientRoutine::command:
        if (app.commandRoutine) result = app.commandRoutine(0, request);
        break;
      case ClientRoutine::fieldCommand:
        if (app.fieldCommandRoutine) {
          result = app.fieldCommandRoutine(request, 0, fields);
        }
        break;
      case ClientRoutine::uploadDone:
        if (app.uploadDoneRoutine) result = app.uploadDoneRoutine();
        break;
      case ClientRoutine::uploadResult:
        if (app.uploadResultRoutine) result = app.uploadResultRoutine();
        break;
    }
  });
  // Runs even when the app had no routine for the request, so scratch state from one client call
  // is closed off before the next.
  m.calls_.scratch.endClientCall();
  m.endTurn();
  return result;
}

bool Host::clientAccessAllowed(const Account* account) const {
  return account != nullptr &&
         AccountStore::hasKey(*account, impl_->setup_.settings.operatorKey);
}

size_t Host::blocksHeld() const { return impl_->callers_.blocks.size(); }

std::vector<Host::NightlyCount> Host::runNightly() { return impl_->nightly(); }

void Host::startNightly(std::function<void(Status)> done) {
  impl_->startNightly(std::move(done));
}

// Without a nightly program the cleanup runs right here and blocks the loop until it is finished.
// With one it runs in a child process, and done is called when that process ends.
void Host::Impl::startNightly(std::function<void(Status)> done) {
  if (setup_.options.nightlyProgram.empty()) {
    nightly();
    if (done) post([done = std::move(done)] { done(Status::ok()); });
    return;
  }
  if (!nightlyState_.child)
    nightlyState_.child = std::make_unique<NightlyChild>(loop_.io());
  // Copies done instead of moving it, because the branch for a failed start below still needs the
  // original.
  auto ended = [done](Status outcome) {
    if (!outcome) {
      logLine(LogLevel::warning,
              "nightly cleanup failed: " + outcome.message() +
                  "; the next one runs at the nightly time");
    }
    if (done) done(outcome);
  };
  Status started = nightlyState_.child->start(setup_.options.nightlyProgram,
                                              setup_.paths.root(), ended);
  if (!started) {
    logLine(LogLevel::warning,
            "nightly cleanup not started: " + started.message() +
                "; the next one runs at the nightly time");
    // Posted, so the caller gets the answer after startNightly has returned, even though the
    // failure is known at once.
    if (done) post([done = std::move(done), started] { done(started); });
    return;
  }
  logLine(LogLevel::info, "nightly cleanup started in process " +
                              std::to_string(nightlyState_.child->pid()));
}

std::vector<Host::NightlyCount> Host::Impl::nightly() {
  std::vector<Host::NightlyCount> counts;
  for (size_t i = 0; i < calls_.modules.size(); ++i) {
    auto routine = calls_.modules[i].descriptor.nightlyRoutine;
    if (!calls_.modules[i].registered || routine == nullptr) continue;
    // The counters are running totals that the services add to, so a module's share is the
    // difference. With 12 before its routine and 20 after it, the module removed 8 records.
    const size_t records = nightlyState_.recordsRemoved,
                 files = nightlyState_.filesRemoved;
    call(Context{static_cast<int>(i)}, [&] { routine(); });
    // The module's deletions commit before the audit entry is written, so
    // that this process never holds the module's file while it waits for
    // host.db. `bbshost cleanup` runs beside a serving host, whose batches
    // take host.db first: holding both here in the other order would leave
    // each process waiting for the other until one's busy timeout failed
    // its write.
    Status committed = commits_.commitNow();
    Host::NightlyCount count{calls_.modules[i].info.tag,
                             nightlyState_.recordsRemoved - records,
                             nightlyState_.filesRemoved - files, committed};
    // A batch may have failed while the routine was still running, in which case the commit after
    // it can report success. Asking whether writes have stopped keeps such a cleanup from being
    // counted as stored.
    if (count.stored && commits_.writesStopped()) {
      count.stored = Status::error(commits_.stopCause().code(),
                                   std::string(kWritesRefused) + " (" +
                                       commits_.stopCause().message() + ")");
    }
    if (!count.stored) {
      logLine(LogLevel::warning, "nightly cleanup of " + count.module +
                                     " not stored: " + count.stored.message());
      counts.push_back(std::move(count));
      // One module's failure is kept in its own count; the other modules still get their turn.
      continue;
    }
    const std::string text = count.module + ": removed " +
                             std::to_string(count.records) + " record(s) and " +
                             std::to_string(count.files) + " file(s)";
    logLine(LogLevel::info, "nightly cleanup of " + text);
    Status audited = stores_.audit->add("Nightly cleanup", text);
    if (!audited) logLine(LogLevel::warning, "audit: " + audited.message());
    counts.push_back(std::move(count));
  }
  endTurn();
  return counts;
}

namespace {

// A password handed to a worker: wiped when the last holder lets go, also
// when the job is dropped unstarted.
std::shared_ptr<std::string> sharedSecret(std::string& text) {
  // The text is copied and the source wiped, since moving a short string can leave its characters
  // behind in the source. The copy is made at its final size, so it does not reallocate and the
  // wipe covers all of it.
  auto secret = std::shared_ptr<std::string>(
      new std::string(text.size(), '\0'), [](std::string* p) {
        sodium_memzero(p->data(), p->size());
        delete p;
      });
  std::copy(text.begin(), text.end(), secret->begin());
  sodium_memzero(text.data(), text.size());
  return secret;
}

}  // namespace

// Looks up what the check needs on the loop and leaves the slow comparison to a worker. done gets
// an error for a failed lookup or a stopping host, otherwise true or false.
void Host::checkPassword(std::string_view userId, std::string password,
                         std::function<void(Result<bool>)> done) {
  Impl& m = *impl_;
  auto check = m.stores_.accounts->passwordCheck(userId);
  if (!check || m.workers_.passwords == nullptr) {
    sodium_memzero(password.data(), password.size());
    Status failure =
        check ? Status::error("the host is stopping") : check.status();
    // Deferred, so done is not called before checkPassword returns, just as when a worker does the
    // check.
    m.loop_.defer([done = std::move(done), failure] { done(failure); });
    return;
  }
  // Shared by both closures: the worker writes the verdict, and the completion reads it after the
  // work has ended.
  auto verdict = std::make_shared<bool>(false);
  auto work = [verdict, helpers = m.workers_.passwordHelpers,
               check =
                   std::make_shared<PasswordCheck>(std::move(check.value())),
               password = sharedSecret(password)]() {
    *verdict = helpers ? helpers->verify(*check, *password)
                       : AccountStore::passwordMatches(*check, *password);
  };
  m.workers_.passwords->submit(
      std::move(work), [verdict, done = std::move(done)] { done(*verdict); });
}

void Host::hashPassword(std::string password,
                        std::function<void(Result<std::string>)> done) {
  Impl& m = *impl_;
  if (m.workers_.passwords == nullptr) {
    sodium_memzero(password.data(), password.size());
    m.loop_.defer([done = std::move(done)] {
      done(Status::error("the host is stopping"));
    });
    return;
  }
  // Starts out as an error and is replaced by the worker's result before done reads it.
  auto made = std::make_shared<Result<std::string>>(Status::error(""));
  auto work = [made, cost = m.stores_.accounts->cost(),
               password = sharedSecret(password)]() {
    *made = AccountStore::makeHash(cost, *password);
  };
  m.workers_.passwords->submit(std::move(work), [made, done = std::move(done)] {
    done(std::move(*made));
  });
}

// False means that the pool is gone and neither work nor done will run, so the caller has to clean
// up itself.
bool Host::runFileWork(std::function<void()> work, std::function<void()> done) {
  Impl& m = *impl_;
  if (m.workers_.files == nullptr) return false;
  m.workers_.files->submit(std::move(work), std::move(done));
  return true;
}

Status Host::commitWrites() { return impl_->commits_.commitWrites(); }

uint64_t Host::outputTicket() { return impl_->commits_.outputTicket(); }

Host::Settled Host::settled(uint64_t ticket) const {
  return impl_->commits_.settled(ticket);
}

void Host::whenSettled(uint64_t ticket, std::function<void()> fn) {
  impl_->commits_.whenSettled(ticket, std::move(fn));
}

uint64_t Host::syncCount() const { return impl_->commits_.syncCount(); }

size_t Host::commitCount() const { return impl_->commits_.commitCount(); }

Host::Activity Host::activity() const {
  Activity a;
  impl_->commits_.fillActivity(a);
  a.passwordQueue = impl_->workers_.passwords != nullptr
                        ? impl_->workers_.passwords->inFlight()
                        : 0;
  return a;
}

// Runs the loop until stop is called, then commits what is still open. A failed last commit is
// returned at once, before the failures of the run are logged.
Status Host::run() {
  Impl& m = *impl_;
  m.commits_.resetFailures();
  asio::io_context& io = m.loop_.io();
  // A stopped io_context returns from run immediately, so it has to be restarted before it can be
  // used again.
  if (io.stopped()) io.restart();
  m.armNightly();
  // The guard keeps run from returning in quiet moments when no work is pending.
  auto guard = asio::make_work_guard(io);
  io.run();
  Status status = commitWrites();
  if (!status) return status;
  m.commits_.logFailuresAtStop();
  return Status::ok();
}

// Alternates between ready jobs, busy workers and open batches until none of them has anything
// left, because each can produce work for the others. Timers that have not expired do not count,
// so an armed nightly timer does not keep this going.
void Host::runUntilIdle() {
  Impl& m = *impl_;
  asio::io_context& io = m.loop_.io();
  for (;;) {
    if (io.stopped()) io.restart();
    while (io.poll() > 0) {
      if (io.stopped()) io.restart();
    }
    WorkerPool* busy = nullptr;
    for (WorkerPool* pool :
         {m.workers_.passwords.get(), m.workers_.files.get()}) {
      if (pool != nullptr && pool->inFlight() > 0) busy = pool;
    }
    if (busy != nullptr) {
      busy->waitForFinished();
      // Back to polling first, because the finished job's completion still has to run on the loop.
      continue;
    }
    // Output waiting for a batch is released by its commit and sync,
    // which may post more work.
    if (m.commits_.idle()) break;
    Status status = commitWrites();
    if (!status) {
      logFormat(LogLevel::warning, "%s\n", status.message().c_str());
    }
  }
  Status status = commitWrites();
  if (!status) logFormat(LogLevel::warning, "%s\n", status.message().c_str());
}

// Takes a job from the loop's own ready queue first and turns to the io_context only if there was
// none. runTurn goes straight to the io_context.
bool Host::runOne() {
  Impl& m = *impl_;
  if (m.loop_.runNextReady()) return true;
  asio::io_context& io = m.loop_.io();
  if (io.stopped()) io.restart();
  return io.poll_one() > 0;
}

bool Host::runTurn() {
  asio::io_context& io = impl_->loop_.io();
  if (io.stopped()) io.restart();
  return io.poll_one() > 0;
}

// Ends run without losing its last step: run still commits the open writes before it returns.
void Host::stop() { impl_->loop_.io().stop(); }

asio::io_context& Host::io() { return impl_->loop_.io(); }
const RootPaths& Host::paths() const { return impl_->setup_.paths; }
const ConfigFile& Host::config() const { return *impl_->setup_.config; }
const HostSettings& Host::settings() const { return impl_->setup_.settings; }
Database& Host::hostDatabase() { return *impl_->stores_.hostDb; }
WriteBatcher& Host::batcher() { return impl_->commits_.batcher(); }
AccountStore& Host::accounts() { return *impl_->stores_.accounts; }
MailStore& Host::mail() { return *impl_->stores_.mail; }
AuditTrail& Host::audit() { return *impl_->stores_.audit; }

}  // namespace bbs
