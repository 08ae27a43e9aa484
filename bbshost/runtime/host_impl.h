// Host::Impl: the host's state, in the types that own its parts. The Host
// (host.cpp) is its only user; the modules' services get the parts each
// family uses (host_services_impl.h), the programs a module starts get the
// ProgramHost view. Internal to bbshost/runtime; the services use host.h
// only. Single thread, like the Host.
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
#include "bbshost/runtime/caller_tables.h"
#include "bbshost/runtime/commit_pipeline.h"
#include "bbshost/runtime/delivery_scheduler.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/host_services_impl.h"
#include "bbshost/runtime/loop.h"
#include "bbshost/runtime/module_calls.h"
#include "bbshost/runtime/nightly_child.h"
#include "bbshost/runtime/password_helpers.h"
#include "bbshost/runtime/program_host.h"
#include "bbshost/runtime/worker_pool.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"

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

// What the host was opened with and read from the root at open.
struct HostSetup {
  HostOptions options;
  RootPaths paths;
  std::optional<ConfigFile> config;
  HostSettings settings;
};

// The Host that owns this state (set once it exists) and the one-way steps
// of its life.
struct HostLifecycle {
  Host* owner = nullptr;
  bool started = false;   // startModules ran
  bool shutDown = false;  // shutdown ran
};

class Host::Impl final : public ProgramHost {
 public:
  Impl(std::filesystem::path root, HostOptions options);
  ~Impl();

  // --- ProgramHost ---
  ChannelState* channel(ChannelId id) override;
  const Context& routine() const override { return calls_.context.current(); }
  void call(const Context& ctx, const std::function<void()>& fn) override {
    calls_.call(ctx, fn);
  }
  void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void deliver(ChannelId target, std::string bytes) override;
  void sendToChannel(ChannelState& ch, std::string_view bytes,
                     bool binary) override;
  void endTurn() override { commits_.afterTurn(); }
  bool writesStopped() const override { return commits_.writesStopped(); }
  CallScratch& scratch() override { return calls_.scratch; }
  const RootPaths& paths() const override { return setup_.paths; }
  const ConfigFile& config() const override { return *setup_.config; }
  asio::io_context& io() override { return loop_.io(); }

 private:
  friend class Host;

  SessionState* session(SessionId id);
  void dispatchStatus(ChannelId id, uint64_t generation, int module,
                      int16_t status);
  void checkLogonDone(ChannelState& ch);
  // Calls every module's logon routine for the channel.
  void runLogon(ChannelId id);
  void sessionStep(SessionId id);
  void closeNow(ChannelId id);
  void endSession(SessionId id);
  void armNightly();
  void fatal(const std::string& message);
  std::vector<Host::NightlyCount> nightly();
  void startNightly(std::function<void(Status)> done);
  // The services' parts, once the stores are open.
  ServiceParts serviceParts();

  // Declared first: destroyed last, after everything that posts to it.
  Loop loop_;
  HostSetup setup_;
  // Before the Databases: its batcher and checkpointer outlive them.
  CommitPipeline commits_{loop_};
  HostStores stores_;
  HostWorkers workers_;
  CallerTables callers_;
  ModuleCalls calls_{callers_.channels};
  // One user's delivery work at a time (delivery_scheduler.h).
  DeliveryScheduler delivery_{loop_, callers_.channels, callers_.sessions};
  NightlyState nightlyState_{loop_.io()};
  std::unique_ptr<host::HostServices> services_;
  HostLifecycle lifecycle_;
};

}  // namespace bbs
