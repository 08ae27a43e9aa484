// Host::Impl: the host's state, shared by host.cpp (the services' API) and
// host_services_impl.cpp (the modules' API). Internal to bbshost/runtime;
// the services use host.h only. Single thread, like the Host.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/config/config_file.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/block_table.h"
#include "bbshost/runtime/call_context.h"
#include "bbshost/runtime/call_scratch.h"
#include "bbshost/runtime/callback_sessions.h"
#include "bbshost/runtime/channel_table.h"
#include "bbshost/runtime/commit_pipeline.h"
#include "bbshost/runtime/delivery_scheduler.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/loop.h"
#include "bbshost/runtime/module_loader.h"
#include "bbshost/runtime/module_table.h"
#include "bbshost/runtime/nightly_child.h"
#include "bbshost/runtime/open_files.h"
#include "bbshost/runtime/password_helpers.h"
#include "bbshost/runtime/worker_pool.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/text/format.h"
#include "bbshost/text/message_file.h"

namespace bbs {

// The host's own database and the stores on it, destroyed in the reverse
// order: the stores before the database they use.
struct HostStores {
  std::unique_ptr<Database> hostDb;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<AuditTrail> audit;
  std::unique_ptr<MailStore> mail;
};

// Work off the loop. Stopped first in shutdown(); null from then on.
struct HostWorkers {
  std::unique_ptr<WorkerPool> passwords;
  std::shared_ptr<PasswordHelpers> passwordHelpers;  // null: in-process
  std::unique_ptr<WorkerPool> files;
};

// The nightly cleanup: its timer, the child that runs it on its own, and
// the records (outside the user database) and files the modules removed,
// whose difference over each module's routine the cleanup reports.
struct NightlyState {
  explicit NightlyState(asio::io_context& io) : timer(io) {}

  size_t recordsRemoved = 0;
  size_t filesRemoved = 0;
  std::unique_ptr<NightlyChild> child;
  asio::system_timer timer;
  bool armed = false;
};

struct Host::Impl {
  Impl(std::filesystem::path root, HostOptions options);
  ~Impl();

  // --- Routine calls ---
  // Runs fn with ctx current (fresh file selections, channel record synced),
  // then restores the previous context and selections.
  void call(const Context& ctx, const std::function<void()>& fn);
  // After every event the loop ran (commit_pipeline.h).
  void afterTurn() { commits.afterTurn(); }
  // Queues fn as a ready event of the host's own (loop.h).
  void post(std::function<void()> fn) { loop.post(std::move(fn)); }

  ChannelState* channel(ChannelId id);
  const ChannelState* channel(ChannelId id) const;
  SessionState* session(SessionId id);
  ChannelModule* channelModule(ChannelState& ch, int module);
  void dispatchStatus(ChannelId id, uint64_t generation, int module,
                      int16_t status);
  void checkLogonDone(ChannelState& ch);
  // Calls every module's logon routine for the channel.
  void runLogon(ChannelId id);
  void sessionStep(SessionId id);
  void postCompletion(std::function<void()> fn);
  void deliver(ChannelId target, std::string bytes);
  void closeNow(ChannelId id);
  void armNightly();
  void fatal(const std::string& message);
  // Output for the channel's transport, behind what the channel holds.
  void sendToChannel(ChannelState& ch, std::string_view bytes, bool binary);
  void startupFailure(const std::string& message);
  host::UserAccount userRecord(const Account& account) const;

  // Declared first: destroyed last, after everything that posts to it.
  Loop loop;
  HostOptions options;
  RootPaths paths;
  std::optional<ConfigFile> config;
  HostSettings settings;
  // Before the Databases: its batcher and checkpointer outlive them.
  CommitPipeline commits{loop};
  Host* owner = nullptr;
  HostStores stores;
  HostWorkers workers;
  OpenFiles openFiles;
  ModuleTable modules;
  ChannelTable channels;
  CallbackSessions sessions;
  // One user's delivery work at a time (delivery_scheduler.h).
  DeliveryScheduler delivery{loop, channels, sessions};
  BlockTable blocks;
  std::unique_ptr<host::HostServices> services;

  CallContext context;
  std::vector<std::string> startupErrors;
  std::vector<Host::NightlyCount> nightly();
  void startNightly(std::function<void(Status)> done);
  NightlyState nightlyState{loop.io()};
  CallScratch scratch;
  bool started = false;
  bool shutDown = false;
};

// The modules' view of the host (host_services_impl.cpp).
std::unique_ptr<host::HostServices> makeHostServices(Host::Impl& impl);

}  // namespace bbs
