// Host::Impl: the host's state, shared by host.cpp (the services' API) and
// host_services_impl.cpp (the modules' API). Internal to bbshost/runtime;
// the services use host.h only. Single thread, like the Host.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/config/config_file.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/foreground.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_loader.h"
#include "bbshost/runtime/worker_pool.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/checkpointer.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "bbshost/text/format.h"
#include "bbshost/text/message_file.h"

namespace bbs {

struct ModuleSlot {
  ModuleInfo info;
  std::unique_ptr<ModuleLibrary> library;
  host::ModuleDescriptor descriptor{};
  bool registered = false;
  host::ClientAppDescriptor app{};
  bool hasApp = false;
  host::SessionRoutine sessionRoutine = nullptr;
  size_t channelAreaSize = 0;
  size_t callbackAreaSize = 0;
  host::MessageFileHandle defaultMessageFile = 0;
  std::string descriptionText;
  std::string formTemplate;
};

// One module's part of a channel.
struct ChannelModule {
  host::ChannelRecord record{};
  std::vector<uint8_t> area;
  bool logonWorking = false;  // its logon routine started work
  bool sentDone = false;      // it injected status 3 since the last logon
};

struct ChannelState {
  ChannelId id = kNoChannel;
  uint64_t generation = 0;
  std::unique_ptr<ChannelTransport> transport;
  std::optional<Account> account;
  host::UserAccount user{};
  uint32_t flags = 0;
  int16_t moduleNumber = -1;
  std::vector<ChannelModule> modules;
  std::string queued;         // formatted prompts not yet sent
  std::string virtualOutput;  // what a virtual channel received
  std::string inputLine;
  size_t inputPos = 0;
  bool logonActive = false;
  // Its logon waits for the delivery work of the same user elsewhere.
  bool logonWaiting = false;
  uint64_t waitTicket = 0;
  std::function<void()> onLogonDone;
  std::unique_ptr<Foreground> foreground;  // a form or editor, when any
};

struct SessionState {
  SessionId id = kNoSession;
  size_t module = 0;
  Account account;
  host::UserAccount user{};
  std::vector<uint8_t> area;
  bool done = false;
  // False while it waits for the delivery work of the same user elsewhere.
  bool started = false;
  uint64_t waitTicket = 0;
};

enum class BlockOwner { host, module, channel, session };

struct Block {
  size_t size = 0;
  BlockOwner owner = BlockOwner::host;
  uint64_t ownerId = 0;  // module index, channel generation or session id
};

struct DataFileSlot {
  std::unique_ptr<KeyedFile> file;
  std::vector<uint8_t> record;  // the file's own record buffer
  std::string name;
};

struct Context {
  int module = -1;
  ChannelId channel = kNoChannel;
  SessionId session = kNoSession;
  ClientCall* call = nullptr;
  int16_t status = 0;
  bool startup = false;
};

struct Host::Impl {
  Impl(std::filesystem::path root, HostOptions options);
  ~Impl();

  // --- Routine calls ---
  // Runs fn with ctx current (stacks reset, channel record synced), then
  // restores the previous context.
  void call(const Context& ctx, const std::function<void()>& fn);
  // After every event the loop ran: commits when the batch is large, arms
  // the batch timer when writes are pending.
  void afterTurn();
  void post(std::function<void()> fn);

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
  void freeOwned(BlockOwner owner, uint64_t ownerId);
  void freeBlock(void* p);
  void closeNow(ChannelId id);
  void armNightly();
  void armBatchTimer();
  void fatal(const std::string& message);
  // Commits before output leaves; false (and logged) when that failed.
  bool beforeOutputOk();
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
  std::unique_ptr<Database> hostDb;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<AuditTrail> audit;
  std::unique_ptr<MailStore> mail;
  // Stopped first in shutdown(); null from then on.
  std::unique_ptr<WorkerPool> passwords;
  std::unique_ptr<WorkerPool> files;
  std::vector<DataFileSlot> dataFiles;    // handle = index + 1
  std::vector<MessageFile> messageFiles;  // handle = index + 1
  std::vector<std::string> messageFileNames;
  std::vector<ModuleSlot> modules;
  std::map<ChannelId, ChannelState> channels;
  std::map<SessionId, SessionState> sessions;
  std::map<void*, Block> blocks;
  std::unique_ptr<host::HostServices> services;

  Context ctx;
  int routineDepth = 0;
  std::vector<std::string> startupErrors;
  std::vector<host::MessageFileHandle> messageStack;
  host::MessageFileHandle currentMessage = 0;
  std::vector<host::DataFileHandle> dataStack;
  host::DataFileHandle currentData = 0;
  // Records (outside the user database) and files the modules removed;
  // the nightly cleanup reports the difference its routines made.
  size_t recordsRemoved = 0;
  size_t filesRemoved = 0;
  std::vector<Host::NightlyCount> nightly();
  std::string scratchQueue;  // prompts formatted outside any channel
  TextRing ring{32};
  std::deque<std::string> callTexts;
  // Option texts a module may keep for its life, per (file, number).
  std::map<std::pair<host::MessageFileHandle, int>, std::string>
      optionTexts;  // texts handed out during a client call
  uint64_t nextGeneration = 1;
  SessionId nextSession = 1;
  uint64_t nextWaitTicket = 1;
  bool started = false;
  bool shutDown = false;
  size_t commits = 0;
  Status runError;

  asio::steady_timer batchTimer{io};
  bool batchArmed = false;
  asio::system_timer nightlyTimer{io};
  bool nightlyArmed = false;

  // The account a module's walkAccounts visit is made current with; it
  // takes precedence over the channel's, session's and request's user.
  const Account* walkedAccount = nullptr;
  host::UserAccount walkedUser{};

  // Safe results for calls outside a valid context.
  host::ChannelRecord dummyRecord{};
  host::UserAccount emptyUser{};
  host::UserAccount callUser{};  // the account of the client request served
  host::ClientSession dummySession{};
  std::vector<uint8_t> dummyArea;
  char workBuffer[host::kWorkBufferSize] = {};
  char formError[host::kFormErrorCapacity] = {};
  char transferPath[host::kTransferPathCapacity] = {};
  char requestToken = 0;
  char fieldsToken = 0;
};

// The modules' view of the host (host_services_impl.cpp).
std::unique_ptr<host::HostServices> makeHostServices(Host::Impl& impl);

}  // namespace bbs
