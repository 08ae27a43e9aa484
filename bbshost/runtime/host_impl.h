// Host::Impl: the host's state, shared by host.cpp (the services' API) and
// host_services_impl.cpp (the modules' API). Internal to bbshost/runtime;
// the services use host.h only. Single thread, like the Host.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/config/config_file.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/block_table.h"
#include "bbshost/runtime/call_context.h"
#include "bbshost/runtime/callback_sessions.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_loader.h"
#include "bbshost/runtime/module_table.h"
#include "bbshost/runtime/nightly_child.h"
#include "bbshost/runtime/open_files.h"
#include "bbshost/runtime/password_helpers.h"
#include "bbshost/runtime/worker_pool.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/checkpointer.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/wal_syncer.h"
#include "bbshost/store/write_batcher.h"
#include "bbshost/text/format.h"
#include "bbshost/text/message_file.h"

namespace bbs {

struct Host::Impl {
  Impl(std::filesystem::path root, HostOptions options);
  ~Impl();

  // --- Routine calls ---
  // Runs fn with ctx current (fresh file selections, channel record synced),
  // then restores the previous context and selections.
  void call(const Context& ctx, const std::function<void()>& fn);
  // After every event the loop ran: commits when the batch is large or
  // output waits for it, hands out a sync the batch timer left owed.
  void afterTurn();
  // Queues fn as a ready event of the host's own (status events,
  // completions): runReady() runs them in order, from one posted handler,
  // for at most kReadyBudget per loop turn, with afterTurn() after each.
  void post(std::function<void()> fn);
  void runReady();
  // Runs the first ready event and afterTurn(); false when none is queued.
  bool runNextReady();
  static constexpr std::chrono::microseconds kReadyBudget{250};

  ChannelState* channel(ChannelId id);
  const ChannelState* channel(ChannelId id) const;
  SessionState* session(SessionId id);
  ChannelModule* channelModule(ChannelState& ch, int module);
  void dispatchStatus(ChannelId id, uint64_t generation, int module,
                      int16_t status);
  void checkLogonDone(ChannelState& ch);
  // One user's delivery work (a channel's logon work, a callback session)
  // runs in one place at a time, so that two sessions of the same user
  // never run two delivery cycles over the same mailings: later ones wait
  // in arrival order.
  bool userBusy(std::string_view userId) const;
  // Posts the start of the user's next waiting work, if nothing of the
  // user's runs by then.
  void releaseUser(const std::string& userId);
  void startWaitingWork(const std::string& userId);
  // Calls every module's logon routine for the channel.
  void runLogon(ChannelId id);
  void sessionStep(SessionId id);
  void postCompletion(std::function<void()> fn);
  void deliver(ChannelId target, std::string bytes);
  void closeNow(ChannelId id);
  void armNightly();
  // Armed whenever a transaction of a new batch begins (whoever made the
  // write: a module routine, a service's handler, a timer) and by
  // afterTurn() while a commit or a sync is still owed.
  void armBatchTimer();
  // The batch timer ran out: commits and syncs what is pending.
  void batchDue();
  void fatal(const std::string& message);
  // Commits the open batch (and any batch output holds a ticket for) and
  // hands its sync to the syncer; the commit's failure is also logged.
  // With syncAll, also what was committed before without a sync: at once
  // when no sync is in flight, else once it is done (syncOwed).
  Status commitNow(bool syncAll = false);
  // Hands the files committed since the last sync to the syncer.
  void submitSync();
  // A write failed to be stored (its commit or sync): logged, kept for
  // the report at the stop.
  void writeFailed(const Status& status);
  // A commit or a sync failed (cause; syncedFile: the database whose sync
  // failed, empty for a commit): every batch from the sync numbered from
  // on fails, the open batch is rolled back, the stop is logged and, when
  // host.db is not the file in doubt, audited; every later write is
  // refused until a restart.
  void stopWrites(const Status& cause, const std::string& syncedFile,
                  uint64_t from);
  bool writesStopped() const { return !stopCause.isOk(); }
  // Takes the syncer's finished jobs: settles their batches and runs the
  // output waiting for them. The first failure, or ok.
  Status collectSyncs();
  Host::Settled settledState(uint64_t ticket) const;
  // Runs the waiters whose ticket has settled.
  void runSettledWaiters();
  // Output for the channel's transport, behind what the channel holds.
  void sendToChannel(ChannelState& ch, std::string_view bytes, bool binary);
  void startupFailure(const std::string& message);
  host::UserAccount userRecord(const Account& account) const;

  // Declared first: destroyed last, after everything that posts to it.
  asio::io_context io;
  HostOptions options;
  RootPaths paths;
  std::optional<ConfigFile> config;
  HostSettings settings;
  // Before the Databases, so that each one closing leaves it first.
  Checkpointer checkpointer;
  WriteBatcher batcher;
  // Syncs committed batches off the loop; posts collectSyncs().
  std::unique_ptr<WalSyncer> syncer;
  // Syncs are numbered; output tickets name the sync they wait for.
  uint64_t lastSync = 0;     // the last sync handed to the syncer
  uint64_t settledSync = 0;  // every sync up to it is done or failed
  // Every sync from this one on failed (0: none did): writes stopped.
  uint64_t failedFrom = 0;
  Status stopCause;  // what stopped writes; ok while they are taken
  std::chrono::system_clock::time_point stoppedAt{};
  // Files committed since the last sync was handed out.
  std::vector<std::string> unsynced;
  // Writes pending or committed that no sync has been handed out for.
  bool syncDue() const { return batcher.hasPending() || !unsynced.empty(); }
  std::multimap<uint64_t, std::function<void()>> settleWaiters;
  bool outputWaiting = false;  // output holds a ticket for the open batch
  bool commitPosted = false;   // a turn to commit for it is posted
  bool syncOwed = false;       // the timer found a sync in flight
  std::deque<std::function<void()>> ready;  // see post()
  bool drainPosted = false;
  Host* owner = nullptr;
  std::unique_ptr<Database> hostDb;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<AuditTrail> audit;
  std::unique_ptr<MailStore> mail;
  // Stopped first in shutdown(); null from then on.
  std::unique_ptr<WorkerPool> passwords;
  std::shared_ptr<PasswordHelpers> passwordHelpers;  // null: in-process
  std::unique_ptr<WorkerPool> files;
  OpenFiles openFiles;
  ModuleTable modules;
  ChannelTable channels;
  CallbackSessions sessions;
  BlockTable blocks;
  std::unique_ptr<host::HostServices> services;

  CallContext context;
  std::vector<std::string> startupErrors;
  // Records (outside the user database) and files the modules removed;
  // the nightly cleanup reports the difference its routines made.
  size_t recordsRemoved = 0;
  size_t filesRemoved = 0;
  std::vector<Host::NightlyCount> nightly();
  void startNightly(std::function<void(Status)> done);
  std::unique_ptr<NightlyChild> nightlyChild;
  PromptQueue scratchQueue;  // prompts formatted outside any channel
  TextRing ring{32};
  std::deque<std::string> callTexts;
  // Option texts a module may keep for its life, per (file, number).
  std::map<std::pair<host::MessageFileHandle, int>, std::string>
      optionTexts;  // texts handed out during a client call
  uint64_t nextWaitTicket = 1;
  bool started = false;
  bool shutDown = false;
  size_t commits = 0;
  std::chrono::system_clock::time_point lastCommitAt{};
  std::chrono::system_clock::time_point lastSyncAt{};
  // Batches that could not be stored (commit or sync) since run() began,
  // the last such failure and when it was met.
  size_t writeFailures = 0;
  Status lastWriteFailure;
  std::chrono::system_clock::time_point lastWriteFailureAt{};

  asio::steady_timer batchTimer{io};
  bool batchArmed = false;
  asio::system_timer nightlyTimer{io};
  bool nightlyArmed = false;

  char workBuffer[host::kWorkBufferSize] = {};
  char formError[host::kFormErrorCapacity] = {};
  char transferPath[host::kTransferPathCapacity] = {};
  char requestToken = 0;
  char fieldsToken = 0;
};

// The modules' view of the host (host_services_impl.cpp).
std::unique_ptr<host::HostServices> makeHostServices(Host::Impl& impl);

}  // namespace bbs
