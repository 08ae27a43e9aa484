// The nightly routine as the serving host runs it: in a child process on
// the same root, with the same results and audit entries as a run in the
// host's own process, and a child that fails or is killed logged while the
// host serves on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/paths/root_paths.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "cs/cs_host.h"
#include "records/mailing_record.h"

namespace cstest {
namespace {

const RootSpec kRoot{.counter = 101};

// Mailings 100 (live) and 101 (held, which the sweep removes).
void storeMailings(const fs::path& root) {
  bbs::WriteBatcher batcher;
  auto data = bbs::KeyedFile::open((root / "TORVSH.DAT").string(), &batcher);
  ASSERT_TRUE(data) << data.status().message();
  for (int32_t id : {100, 101}) {
    auto record = std::make_unique<torvsh::MailingRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->mailingId = id;
    record->active = id == 100 ? 1 : 0;
    std::strcpy(record->fromUser, "SYSOP");
    std::strcpy(record->topic, id == 100 ? "Live" : "Held");
    std::strcpy(record->text, "Text");
    record->sex = 2;
    ASSERT_TRUE(data.value()->insert(
        record.get(), static_cast<size_t>(torvsh::storedLength(*record))));
  }
  ASSERT_TRUE(batcher.commitAll());
}

struct Outcome {
  bbs::Status status;
  std::string log;
  std::vector<int32_t> mailings;
  std::vector<std::string> nightlyEntries;  // summary TAB detail
};

std::unique_ptr<bbs::Host> openWith(const fs::path& root,
                                    const fs::path& program) {
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::minimum;
  options.nightlyProgram = program;
  auto host = bbs::Host::open(root, options);
  EXPECT_TRUE(host) << host.status().message();
  if (!host) return nullptr;
  EXPECT_TRUE(host.value()->startModules());
  return std::move(host.value());
}

// One nightly run as the timer starts it, the loop run until it has ended.
Outcome nightlyRun(bbs::Host& host) {
  Outcome out;
  bool ended = false;
  EXPECT_TRUE(host.commitWrites());
  ::testing::internal::CaptureStderr();
  host.startNightly([&](bbs::Status status) {
    out.status = status;
    ended = true;
  });
  while (!ended) {
    if (host.io().stopped()) host.io().restart();
    if (host.io().run_one() == 0) break;  // nothing left that could end it
  }
  out.log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(host.commitWrites());
  auto data = bbs::KeyedFile::open(
      (host.paths().root() / "TORVSH.DAT").string(), nullptr);
  EXPECT_TRUE(data);
  if (data) {
    auto record = std::make_unique<torvsh::MailingRecord>();
    int32_t after = 0;
    while (true) {
      auto found =
          data.value()->read(0, &after, bbs::KeyedFile::KeyOp::greater);
      if (!found || !found.value()) break;
      std::memcpy(record.get(), data.value()->current().data(),
                  std::min(sizeof *record, data.value()->current().size()));
      after = record->mailingId;
      out.mailings.push_back(after);
    }
  }
  auto entries = host.audit().list();
  EXPECT_TRUE(entries);
  if (entries) {
    for (const bbs::AuditRecord& e : entries.value()) {
      if (e.summary == "Nightly cleanup")
        out.nightlyEntries.push_back(e.summary + "\t" + e.detail);
    }
  }
  return out;
}

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(NightlyChild, AChildRunEndsAsARunInTheHostsOwnProcess) {
  TempDir inProcessDir, childDir;
  for (const TempDir* dir : {&inProcessDir, &childDir}) {
    makeRoot(dir->path(), kRoot);
    storeMailings(dir->path());
  }
  // One host at a time: the module is loaded once per process.
  Outcome here, there;
  {
    auto inProcess = openWith(inProcessDir.path(), {});
    ASSERT_TRUE(inProcess);
    here = nightlyRun(*inProcess);
    inProcess->shutdown();
  }
  {
    auto child = openWith(childDir.path(), TORVS_BBSHOST);
    ASSERT_TRUE(child);
    there = nightlyRun(*child);
    child->shutdown();
  }
  EXPECT_TRUE(here.status) << here.status.message();
  EXPECT_TRUE(there.status) << there.status.message() << there.log;
  EXPECT_EQ(here.mailings, std::vector<int32_t>{100});
  EXPECT_EQ(there.mailings, here.mailings);
  EXPECT_EQ(here.nightlyEntries,
            std::vector<std::string>{
                "Nightly cleanup\tTORVSH: removed 1 record(s) and 0 file(s)"});
  EXPECT_EQ(there.nightlyEntries, here.nightlyEntries);
  const std::string line =
      "bbshost: nightly cleanup of TORVSH: removed 1 record(s) and 0 file(s)";
  EXPECT_NE(here.log.find(line), std::string::npos) << here.log;
  EXPECT_NE(there.log.find(line), std::string::npos) << there.log;
  EXPECT_NE(there.log.find("nightly cleanup started in process "),
            std::string::npos)
      << there.log;
  // The cleanup's own summary on standard output does not reach the host's.
  EXPECT_EQ(there.log.find("nightly cleanup done"), std::string::npos);
}

TEST(NightlyChild, AFailedOrKilledChildIsLoggedAndTheNextRunSweeps) {
  struct Case {
    std::string name, script, failure;
  };
  const std::string bbshost = TORVS_BBSHOST;
  for (const Case& c : std::vector<Case>{
           {"fails", "exit 3\n", "nightly cleanup failed: exit status 3"},
           {"killed", "kill -KILL $$\n",
            "nightly cleanup failed: killed by signal 9"},
           {"missing", "", "nightly cleanup not started: cannot start "},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeRoot(dir.path(), kRoot);
    storeMailings(dir.path());
    // The first run fails as the case says; the next one is the cleanup.
    const fs::path program = dir.path() / "nightly.sh";
    const fs::path once = dir.path() / "failed-once";
    if (!c.script.empty()) {
      writeScript(program, "if [ ! -e '" + once.string() + "' ]; then\n  : >'" +
                               once.string() + "'\n  " + c.script +
                               "fi\nexec '" + bbshost + "' \"$@\"\n");
    }
    auto host = openWith(dir.path(), program);
    ASSERT_TRUE(host);
    const Outcome failed = nightlyRun(*host);
    EXPECT_FALSE(failed.status);
    EXPECT_NE(failed.log.find(c.failure), std::string::npos) << failed.log;
    EXPECT_NE(failed.log.find("the next one runs at the nightly time"),
              std::string::npos)
        << failed.log;
    EXPECT_EQ(failed.mailings, (std::vector<int32_t>{100, 101}));
    EXPECT_TRUE(failed.nightlyEntries.empty());

    // The host serves on, and the next run sweeps.
    if (c.script.empty()) {
      writeScript(program, "exec '" + bbshost + "' \"$@\"\n");
    }
    const Outcome next = nightlyRun(*host);
    EXPECT_TRUE(next.status) << next.status.message() << next.log;
    EXPECT_EQ(next.mailings, std::vector<int32_t>{100});
    EXPECT_EQ(next.nightlyEntries,
              std::vector<std::string>{"Nightly cleanup\tTORVSH: removed 1 "
                                       "record(s) and 0 file(s)"});
    host->shutdown();
  }
}

}  // namespace
}  // namespace cstest
