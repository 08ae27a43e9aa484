// Host: the running BBS host. It owns the event loop, the root, the
// configuration, the databases, the loaded modules, the channels and the
// callback sessions, and it implements host::HostServices for the modules.
//
// Threads. Everything happens on one thread, the one that calls run() or
// runUntilIdle(): module routines, status events, callback-session steps,
// the nightly timer, the batch timer and every service's I/O (on io()). No
// method may be called from another thread. One Host per process at a time:
// Host::current() is the one most recently opened and not yet destroyed,
// and host::hostServices() (bbshost/accessor.cpp) answers its services.
//
// Life. open() reads ROOT/bbshost.conf and opens ROOT/host.db and
// ROOT/USERS.DAT; it fails for a missing or unreadable root, configuration
// or database. startModules() loads every configured module and runs its
// start-up routine; a module that cannot be loaded, lacks its start-up
// routine, or whose start-up asked for something the host could not give
// (a message file, a data file, a directory, an option) makes it fail with
// a message naming the module and the file, and the host must not be run.
// shutdown() (also done by the destructor) calls every started module's
// shut-down routine in reverse order, commits and syncs what they wrote,
// frees the blocks still allocated and unloads the modules; it returns the
// failure of a commit or sync made during it (ok when shut down already,
// and when writes were stopped before it began).
//
// Configuration. [host] holds the settings of HostSettings below. Each
// module is a section [module.NAME] with path = its file (relative to the
// root unless absolute), tag = the tag of its start-up routine (default:
// the file name's stem) and key = a key a user needs to enter it
// (optional). Modules load and start in the order of their sections.
//
// Context. The host calls each module routine with a context: the module,
// and the channel, callback session or client call being served. The
// HostServices operations act on that context; outside one they are
// harmless (an empty account, a dummy record, a refused operation).
//
// Status events. A module's injectStatus queues one later call of its
// status routine for that channel (never inline). Once a module injected 3
// on a channel, its further 240s to that channel are dropped until the
// next logon. The host's default status handling does nothing: a virtual
// channel has no menu to return to, and a terminal service watches the
// channel's state itself.
//
// Work off the loop. Hashing and verifying passwords run on a small pool
// of worker threads (WorkerPool, password_workers threads), the final sync
// and rename of uploaded files on a pool of one thread of their own (so a
// logon burst does not hold up an upload's answer); their outcomes come
// back to the loop as posted handlers. Besides these the syncs of
// committed batches (WalSyncer) and the WAL checkpoints run off the loop.
//
// Turns. The host's own events (status events, completions) are queued
// and run from one posted handler for up to a quarter of a millisecond
// per loop turn, then the sockets get their turn.
//
// Writes. Writes of consecutive loop turns are grouped into one transaction
// per database (WriteBatcher, inside the host's CommitPipeline, which also
// owns the syncer, the checkpointer and the batch timer). A batch is
// committed when the batch timer
// (batch_delay_ms, default 20) expires, when batch_max_writes (default
// 1000) writes are pending, when output waits for it (at the end of that
// turn, or as soon as the sync before it is done), at runUntilIdle()'s end
// and at shut-down. The timer is armed when a batch's first transaction
// begins, whoever writes (a module routine, a service's own handler such
// as a failed SSH logon, a timer), so no write waits for another to be
// committed. A commit only writes the WAL; the fdatasync that makes it
// durable runs on the syncer's thread (WalSyncer), so the loop never waits
// for the disk: at once when output waits for it or commitWrites() asks,
// else when the batch timer runs out (right after the sync in flight, if
// one is). One sync of a file covers every commit made on it before.
//
// Output after commits. Output that may report writes (every channel send,
// every client reply, a terminal service's own texts) must not leave
// before they are on disk. Whoever sends it takes outputTicket(): 0 when
// nothing is pending or unsynced (it may leave now), else the batch it
// waits for; it keeps the output (OutputGate does that, in order) until
// settled() says durable, or drops it when the batch failed. Output made
// while nothing was pending still queues behind held output of the same
// connection. Module routines go on meanwhile: their writes join the next
// batch, whose output waits for that batch's own sync.
//
// A failed commit or sync stops writes. Once a batch could not be
// committed, or a sync failed (after a failed fdatasync the kernel may
// have dropped the file's dirty pages, so nothing written after it can be
// trusted to reach the disk), the host refuses every further write: the
// open batch is rolled back, the output of every batch not yet durable is
// dropped (settled() says failed), and each later write of a store fails
// with kWritesRefused, as do a module's file removals and renames and an
// upload it accepts. The cause is logged, and recorded in the audit trail
// unless host.db is the file whose sync failed (the log then says so).
// Reads go on; only a restart takes writes again.
//
// Failures are Status values, except the two things a module may rely on
// never failing: allocBlock, which stops the process with a message when
// memory cannot be had, and the module routines themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/runtime/channel.h"
#include "bbshost/runtime/client_call.h"
#include "bbshost/store/accounts.h"
#include "bbshost/util/status.h"
#include "interface/host_services.h"
#include "interface/records.h"

namespace asio {
class io_context;
}

namespace bbs {

class AuditTrail;
class ConfigFile;
class Database;
class MailStore;
class RootPaths;
class WriteBatcher;

using SessionId = int32_t;
inline constexpr SessionId kNoSession = 0;

// The [host] section of bbshost.conf, with its defaults.
struct HostSettings {
  size_t maxMailText = 32768;         // max_mail_text, 256..1048576
  std::string operatorKey = "SYSOP";  // operator_key
  int nightlyHour = 3;                // nightly_time "HH:MM", local time
  int nightlyMinute = 0;
  std::string telnetListen;          // telnet_listen "ADDR:PORT"; empty: none
  std::string clientListen;          // cs_listen "ADDR:PORT"; empty: none
  int batchDelayMs = 20;             // batch_delay_ms, 1..1000
  size_t batchMaxWrites = 1000;      // batch_max_writes, 1..100000
  size_t maxBlockBytes = 64u << 20;  // max_block_bytes: largest allocBlock
  size_t passwordWorkers = 2;        // password_workers, 1..64
  size_t minPasswordLength = 8;      // min_password_length, 1..128
  int banFailures = 5;               // ban_failures: failed logons ...
  int banMinutes = 15;               // ban_minutes: ... ban the address
};

struct HostOptions {
  PasswordCost passwordCost = PasswordCost::interactive;
  // Stops the process when allocBlock cannot deliver: the default prints
  // the message on stderr and exits with code 1. Tests may throw instead.
  std::function<void(const std::string& message)> fatal;
  // When set, the nightly timer runs the modules' nightly routines in a
  // child process, `nightlyProgram cleanup ROOT` (see NightlyChild), so
  // that a long sweep never stops the loop; empty: in this process.
  std::filesystem::path nightlyProgram;
  // When set, password checks run in helper processes,
  // `passwordHelper --password-helper` (see PasswordHelpers), which keeps
  // Argon2's memory out of the host's address space; empty: on the
  // password workers' own threads.
  std::filesystem::path passwordHelper;
};

// A loaded module as the services see it.
struct ModuleInfo {
  std::string tag;      // "TORVSH": start-up routine _INIT__TORVSH
  std::string section;  // NAME of its [module.NAME] section
  std::filesystem::path path;
  std::string description;  // as registered (at most 24 characters)
  int16_t number = -1;      // from registerModule; -1 before
  std::string clientApp;    // registered client application name, or ""
  std::string requiredKey;  // key = of its section: needed to enter it
  bool hasLogon = false, hasInput = false, hasSessionRoutine = false;
};

class Host {
 public:
  static Result<std::unique_ptr<Host>> open(const std::filesystem::path& root,
                                            HostOptions options = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The Host whose services modules currently reach; nullptr when none.
  static Host* current();
  host::HostServices& services();

  // --- Modules ---
  Status startModules();
  Status shutdown();
  size_t moduleCount() const;
  const ModuleInfo& module(size_t index) const;  // index < moduleCount()
  // Index of the module with that tag (case-insensitive), or nullopt.
  std::optional<size_t> findModule(std::string_view tag) const;
  // Index of the module that registered that client application name.
  std::optional<size_t> findClientApp(std::string_view name) const;

  // --- Channels ---
  // nullptr transport: a virtual channel. Returns kNoChannel when all
  // kMaxChannels numbers are in use.
  ChannelId openChannel(std::unique_ptr<ChannelTransport> transport);
  bool channelOpen(ChannelId channel) const;
  // Sets the channel's user (after the caller authenticated it). Refuses an
  // unknown channel.
  Status setChannelUser(ChannelId channel, const Account& account);
  // The channel's user, or nullptr before setChannelUser.
  const Account* channelAccount(ChannelId channel) const;
  // The channel's record (module number, substate of the module the user
  // is in, flags); a zero record for an unknown channel.
  host::ChannelRecord channelRecord(ChannelId channel) const;
  void setChannelFlags(ChannelId channel, uint32_t flags);
  // Runs every module's logon routine for the channel now (substates set
  // to 0 first), in load order; the status events they inject run later on
  // the loop. onDone runs (posted) once every module's logon work is over:
  // its routine returned 0, or it injected status 3. A channel without a
  // user, or one whose logon work is not over, is refused.
  // One user's delivery work runs in one place at a time: while the same
  // user's logon work runs on another channel, or a callback session of
  // the user runs, this logon waits (logonWorkDone stays false) and its
  // routines are called, from the loop, once that work is over (done, hung
  // up or ended), in the order the waiting logons and sessions came.
  Status logon(ChannelId channel, std::function<void()> onDone = {});
  bool logonWorkDone(ChannelId channel) const;
  // Puts the user into a module: module number set, its substate 0. False
  // for an unknown channel or module, or a user without the module's key.
  bool enterModule(ChannelId channel, size_t moduleIndex);
  // Hands a line (without its line ending) to the input routine of the
  // module the user is in; returns its result (0: the user left the
  // module, whose number is then cleared to -1). 0 when the user is in no
  // module or the channel is unknown.
  int16_t input(ChannelId channel, std::string line);
  // While a form or the editor has the channel (a module started one), its
  // lines (through input, which then answers 1), keys and window-size
  // changes go to it. key() is false when nothing took the key.
  bool key(ChannelId channel, const Key& key);
  void resize(ChannelId channel);
  // Bytes of a transfer (an upload a module started).
  void binary(ChannelId channel, std::string_view bytes);
  // Output a virtual channel received, taken out (a real transport got it).
  std::string takeOutput(ChannelId channel);
  // The user hung up, or the service ends the session. Pending status
  // events and form/editor/upload completions for the channel are
  // dropped, blocks the modules allocated in the channel's context and
  // still hold are freed, the transport is closed and destroyed. Unknown
  // channels are ignored. Safe to call from inside a transport's posted
  // handler, never from inside a module routine (the host defers it).
  void closeChannel(ChannelId channel);

  // --- Callback sessions ---
  // Starts serving the account through the session routine of one module
  // (or of every module that registered one): the routine is called once
  // per posted event with the session's own zero-filled area until it
  // calls callbackDone, never after. kNoSession when the module has none.
  // Like a logon, a session waits while other delivery work of the same
  // user runs (see logon).
  SessionId startCallbackSession(const Account& account, size_t moduleIndex);
  std::vector<SessionId> startCallbackSessions(const Account& account);
  // True until the routine called callbackDone or the session was ended.
  bool callbackSessionActive(SessionId session) const;
  // Stops serving the session: no further call; its blocks are freed.
  void endCallbackSession(SessionId session);

  // --- Client/server ---
  // Calls one of the four routines of the module's client application with
  // the call as the current request; returns the routine's result (0 when
  // the module has no such routine).
  int runClientRoutine(ClientCall& call, size_t moduleIndex,
                       ClientRoutine routine);
  // What clientAccessCheck answers: an account holding the operator key.
  bool clientAccessAllowed(const Account* account) const;

  // Memory blocks modules hold (allocBlock not yet freed), all owners.
  size_t blocksHeld() const;

  // --- Nightly ---
  // What one module's nightly routine removed: records of its data files
  // (not of the user database) and files.
  struct NightlyCount {
    std::string module;
    size_t records = 0;
    size_t files = 0;
    // Failed: the module's removals could not be stored (their commit
    // failed, or writes were stopped); nothing of them is counted as done.
    Status stored;
  };
  // Every module's nightly routine, in load order, now; each module's
  // count is logged and audited ("Nightly cleanup") and returned. A count
  // whose removals could not be stored is logged as failed, not audited.
  std::vector<NightlyCount> runNightly();
  // What the nightly timer does: a child process for the routines when
  // HostOptions::nightlyProgram is set, else runNightly() at once. done,
  // when given, runs on the loop once the run has ended, with its outcome.
  // A child that cannot start, fails or is killed is logged and the host
  // serves on; the timer tries again the next night whatever the outcome.
  void startNightly(std::function<void(Status)> done = nullptr);

  // --- Passwords ---
  // Checks userId's password on a password worker (password_workers
  // threads), so the loop goes on serving others meanwhile. done runs on
  // the loop, posted, never inline: true for a match; false for a wrong
  // password, an unknown or malformed user-id; an error when the account
  // store failed. done never runs once shutdown() has begun; a caller
  // whose session may end meanwhile checks that in done.
  void checkPassword(std::string_view userId, std::string password,
                     std::function<void(Result<bool>)> done);
  // The stored form of password (for AccountStore::addHashed), made on a
  // password worker; done as for checkPassword. A bad password is refused.
  void hashPassword(std::string password,
                    std::function<void(Result<std::string>)> done);

  // Runs work on the host's file worker and then done on the loop (posted,
  // never inline). work may touch only what it captured (descriptors,
  // paths), never the host. False (and nothing run) once shutdown() has
  // begun; done never runs after that either.
  bool runFileWork(std::function<void()> work, std::function<void()> done);

  // --- Writes ---
  // Commits the open batch and waits for every sync submitted so far (what
  // output was waiting for is released or dropped before it returns). For
  // the command line, tests and shut-down: the loop never calls it.
  Status commitWrites();
  // Transactions committed that carried writes, since open().
  size_t commitCount() const;

  // --- Output after commits (see the top) ---
  enum class Settled { pending, durable, failed };
  // The batch output made now must wait for; 0: none. Taking a ticket for
  // the open batch makes it commit at the end of this turn (or right after
  // the sync in flight).
  uint64_t outputTicket();
  Settled settled(uint64_t ticket) const;
  // Runs fn on the loop once ticket has settled (from the turn that learns
  // it, or posted when it has already); fn checks what it captured.
  void whenSettled(uint64_t ticket, std::function<void()> fn);
  // fdatasync calls the syncer made, for tests and reports.
  uint64_t syncCount() const;
  // For the operator's status: when the last batch was committed and the
  // last sync came back done (zero: none since open()), the password
  // checks and hashes not finished yet, the batches that could not be
  // stored since run() began.
  struct Activity {
    std::chrono::system_clock::time_point lastCommit{};
    std::chrono::system_clock::time_point lastSync{};
    size_t passwordQueue = 0;
    size_t writeFailures = 0;
    // Why writes were stopped (see Writes at the top) and when; ok while
    // they are taken.
    Status writesStopped;
    std::chrono::system_clock::time_point writesStoppedAt{};
  };
  Activity activity() const;

  // --- Loop ---
  // Arms the nightly timer and runs the loop until stop(), then commits
  // and syncs what is pending. Ok when that is stored and on disk: a batch
  // that could not be stored while running (a full disk) was logged and
  // its output withheld then; the stop logs how many and that every write
  // since is on disk. The failure of that last commit or sync otherwise.
  Status run();
  // Runs ready handlers until none is left and no work off the loop is in
  // flight (timers that are not yet due do not count), then commits. For
  // tests and the command line.
  void runUntilIdle();
  // Runs at most one ready event (one of the host's own, such as a status
  // event, else one handler of the loop); false when none was ready.
  bool runOne();
  // Runs at most one handler of the loop, as run() does: one turn, which
  // runs the host's ready events for up to a quarter of a millisecond.
  bool runTurn();
  void stop();

  // --- Parts ---
  asio::io_context& io();
  const RootPaths& paths() const;
  const ConfigFile& config() const;
  const HostSettings& settings() const;
  Database& hostDatabase();
  WriteBatcher& batcher();
  AccountStore& accounts();
  MailStore& mail();
  AuditTrail& audit();

  class Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The configuration file under a root, and the host database's name.
inline constexpr const char* kConfigFileName = "bbshost.conf";
inline constexpr const char* kHostDatabaseName = "host.db";
inline constexpr const char* kUserDatabaseName = "USERS.DAT";
inline constexpr const char* kMailDirectory = "MAIL";

// What a write is refused with once writes have stopped (see the top).
inline constexpr const char* kWritesRefused =
    "the host cannot store changes until it is restarted";

// Reads the [host] section; errors name file and line.
Result<HostSettings> readHostSettings(const ConfigFile& config);

}  // namespace bbs
