// The modules' view of the host: HostServices by family (registration,
// data files, mail, message files, memory, terminal, form, editor and
// upload, ...), each family built with only the parts of the host it uses.
// The parts outlive the services. Host thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/caller_tables.h"
#include "bbshost/runtime/commit_pipeline.h"
#include "bbshost/runtime/host.h"
#include "bbshost/runtime/module_calls.h"
#include "bbshost/runtime/program_host.h"
#include "bbshost/store/accounts.h"
#include "interface/host_services.h"

namespace bbs {

struct ServiceParts {
  const RootPaths& paths;
  const HostSettings& settings;
  CommitPipeline& commits;
  MailStore& mail;
  AccountStore& accounts;
  AuditTrail& audit;
  CallerTables& callers;
  ModuleCalls& calls;
  // What the modules removed (counted for the nightly cleanup's report).
  size_t& recordsRemoved;
  size_t& filesRemoved;
  // The channel's programs: forms, the text editor, uploads.
  ProgramHost& programs;
  // The host cannot go on (a module broke the memory contract).
  std::function<void(const std::string&)> fatal;
  // Queues the module's status routine for the channel, unless the channel
  // was closed or reused meanwhile.
  std::function<void(ChannelId, uint64_t generation, int module,
                     int16_t status)>
      postStatus;
};

std::unique_ptr<host::HostServices> makeHostServices(const ServiceParts& parts);

}  // namespace bbs
