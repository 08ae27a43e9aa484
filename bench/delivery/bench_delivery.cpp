// bench_delivery: what mail delivery costs through the real host and the
// real TORVSH module, loaded in-process from the build's modules directory.
//
//   FirstLogon/mailings:N/fit:all|none  One user without a mark logs on over
//       N stored mailings (all of which fit the user, or none). Time runs
//       from Host::logon() to the end of the logon work (the module's
//       status 3) plus Host::commitWrites(), so every mail, audit entry and
//       the mark are committed and synced to disk when the clock stops.
//       Counters per logon: host_ms; floor_ms, a plain SQLite program
//       inserting the same mail rows (with their per-source counts), audit
//       entries and mark in one transaction with one commit (each file's
//       WAL synced once; DirectDelivery::firstLogonFloor), the mailings
//       read and judged before its clock; ratio = host_ms / floor_ms (goal
//       for fit:all: at most 1.5); raw_ms, one plain cursor walking the
//       same file (rawCursorWalk), the floor under any walk, with
//       raw_ratio = host_ms / raw_ms (the goal for fit:none, where the
//       walk is all there is to do) and walk_floor_ratio = host_ms /
//       (floor_ms + raw_ms); host_commits and the mails stored;
//       rss_before_mb, the process's resident set before the logon
//       (what earlier runs freed given back first), rss_peak_mb its peak
//       during the logon and rss_after_mb once the host has idled after
//       it (what the host keeps after a large walk).
//   LogonStorm/channels:256/mailings:100  256 virtual channels log on at
//       once, each user fitting all 100 mailings (25,600 mails). Counters:
//       mails_per_s over the whole storm (the final commit and sync
//       included; goal: at least 70,000), max_turn_us the longest loop
//       turn, one Host::runTurn() as serve runs them (goal: no turn over
//       2 ms), split into max_commit_turn_us (turns that committed a batch)
//       and max_step_turn_us (the others); p99_turn_us; per storm the
//       turns, commit_turns and turns_over_2ms, with p50_commit_turn_us;
//       and max_logon_us, the longest Host::logon() call.
//   NightlySweep/mailings:100000/due:50000/in_process|child  The nightly
//       routine over 100,000 mailings of which half are held or expired,
//       started as the nightly timer starts it (Host::startNightly): in the
//       host's own process, where the sweep is one loop turn, or as
//       `bbshost cleanup ROOT` in a child process while the loop serves on.
//       Time and sweep_s run until the routine has ended and its writes
//       are committed. max_turn_ms is the longest loop turn meanwhile
//       (goal: at most 2 ms with the child) and turns_over_2ms how many
//       were longer; a timer due every millisecond stands for the callers:
//       max_tick_late_ms is how late the latest one ran. direct_s and
//       ratio compare with the same reads and deletes done by a plain
//       SQLite program in one transaction.
//
// Time columns are the host-driven times (manual timing); read medians of
// the repetitions. Every benchmark builds its stores in temporary
// directories (under $TMPDIR) once, outside the measured part, and removes
// them afterwards; nothing listens on the network.
//
// Run (release build):
//   build/release/bench/delivery/bench_delivery
//   build/release/bench/delivery/bench_delivery --benchmark_filter=FirstLogon
//   build/release/bench/delivery/bench_delivery --benchmark_filter=LogonStorm
//   build/release/bench/delivery/bench_delivery --benchmark_filter=Nightly
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/host.h"
#include "bbshost/text/dates.h"
#include "bench/delivery/delivery_roots.h"
#include "bench/delivery/direct_delivery.h"

#ifndef BBSHOST_PROGRAM
#define BBSHOST_PROGRAM ""  // no bbshost in this build: no child runs
#endif

namespace delivery_bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's resident set now and at its peak (VmRSS, VmHWM), in KiB.
long statusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n);
  }
  std::fclose(f);
  return kb;
}
long currentRssKb() { return statusKb("VmRSS:"); }
long peakRssKb() { return statusKb("VmHWM:"); }
// Starts VmHWM afresh at the current resident set.
void resetPeakRss() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::unique_ptr<bbs::Host> openHost(const fs::path& root) {
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::minimum;
  auto host = bbs::Host::open(root, options);
  check(host.isOk() ? bbs::Status::ok() : host.status(),
        "cannot open the host on " + root.string());
  check(host.value()->startModules(), "cannot start the modules");
  return std::move(host.value());
}

void addAccount(bbs::Host& host, const bbs::Account& account) {
  check(host.accounts().add(account, "bench-password"),
        "cannot add " + account.userId);
}

// Lets the batch timer a previous run armed expire and run, so that a
// measured run starts on a quiet loop with nothing pending.
void settle(bbs::Host& host) {
  check(host.commitWrites(), "cannot commit");
  std::this_thread::sleep_for(
      std::chrono::milliseconds(host.settings().batchDelayMs + 5));
  host.runUntilIdle();
}

// Runs loop turns until the channel's logon work is over. A loop with
// nothing ready for this long has lost the cycle.
void runUntilLogonDone(bbs::Host& host, bbs::ChannelId channel) {
  Clock::time_point idleSince = Clock::now();
  while (!host.logonWorkDone(channel)) {
    if (host.runTurn()) {
      idleSince = Clock::now();
    } else if (secondsSince(idleSince) > 30) {
      check(bbs::Status::error("no event for 30 s"), "logon never ended");
    }
  }
}

// --- First logon ---

void firstLogon(benchmark::State& state, int mailings, bool fitAll) {
  TempDir dir("logon");
  const fs::path hostRoot = dir.path() / "host";
  const fs::path floorRoot = dir.path() / "floor";
  initRoot(hostRoot);
  writeMailings(hostRoot, mailings, fitAll ? shapeMatching : shapeForNobody);
  copyRoot(hostRoot, floorRoot);
  const size_t expected = fitAll ? static_cast<size_t>(mailings) : 0;

  std::unique_ptr<bbs::Host> host = openHost(hostRoot);
  DirectDelivery floor(floorRoot);
  size_t stored = 0;
  host->mail().setObserver([&](const bbs::StoredMail&) { ++stored; });

  double hostSeconds = 0, floorSeconds = 0, rawSeconds = 0;
  size_t hostCommits = 0, logons = 0;
  long rssAfterKb = 0, rssPeakKb = 0, rssBeforeKb = 0;
  for (auto _ : state) {
    bbs::Account account = readerAccount("Reader" + std::to_string(logons));
    addAccount(*host, account);
    settle(*host);
    bbs::ChannelId channel = host->openChannel(nullptr);
    check(host->setChannelUser(channel, account), "cannot set the user");
    stored = 0;
    size_t commitsBefore = host->commitCount();
    // What the floor and earlier runs freed goes back first, so that the
    // figures below are the host's alone.
    malloc_trim(0);
    resetPeakRss();
    rssBeforeKb = currentRssKb();

    Clock::time_point start = Clock::now();
    check(host->logon(channel), "logon refused");
    runUntilLogonDone(*host, channel);
    check(host->commitWrites(), "cannot commit the logon's writes");
    double elapsed = secondsSince(start);

    state.SetIterationTime(elapsed);
    hostSeconds += elapsed;
    hostCommits += host->commitCount() - commitsBefore;
    host->closeChannel(channel);
    if (stored != expected) {
      state.SkipWithError("the host stored an unexpected number of mails");
      break;
    }
    rssPeakKb = peakRssKb();
    // The same quiet pause as before the host's run, so that neither run
    // finds the other's warm caches; the host's idle turns give memory
    // back meanwhile.
    settle(*host);
    rssAfterKb = currentRssKb();

    DirectDelivery::Outcome outcome = floor.firstLogonFloor(account);
    floorSeconds += outcome.seconds;
    if (outcome.mails != expected ||
        outcome.mailings != static_cast<size_t>(mailings)) {
      state.SkipWithError("the floor did other work than expected");
      break;
    }
    size_t walked = 0;
    rawSeconds += rawCursorWalk(floorRoot / "TORVSH.DAT", &walked);
    if (walked != static_cast<size_t>(mailings)) {
      state.SkipWithError("the raw walk read another number of records");
      break;
    }
    ++logons;
  }
  if (logons == 0) return;
  const double n = static_cast<double>(logons);
  state.counters["host_ms"] = hostSeconds / n * 1e3;
  state.counters["floor_ms"] = floorSeconds / n * 1e3;
  state.counters["ratio"] = hostSeconds / floorSeconds;
  state.counters["raw_ms"] = rawSeconds / n * 1e3;
  state.counters["raw_ratio"] = hostSeconds / rawSeconds;
  state.counters["walk_floor_ratio"] =
      hostSeconds / (floorSeconds + rawSeconds);
  state.counters["host_commits"] = static_cast<double>(hostCommits) / n;
  state.counters["mails"] = static_cast<double>(expected);
  state.counters["rss_peak_mb"] = static_cast<double>(rssPeakKb) / 1024;
  state.counters["rss_after_mb"] = static_cast<double>(rssAfterKb) / 1024;
  state.counters["rss_before_mb"] = static_cast<double>(rssBeforeKb) / 1024;
}

// --- Logon storm ---

void logonStorm(benchmark::State& state, int channels, int mailings) {
  TempDir dir("storm");
  const fs::path root = dir.path() / "host";
  initRoot(root);
  writeMailings(root, mailings, shapeMatching);
  std::unique_ptr<bbs::Host> host = openHost(root);
  size_t stored = 0;
  host->mail().setObserver([&](const bbs::StoredMail&) { ++stored; });

  constexpr double kTurnGoalUs = 2000;
  std::vector<double> turnsUs, commitTurnsUs;
  double maxTurnUs = 0, maxCommitTurnUs = 0, maxStepTurnUs = 0;
  double maxLogonUs = 0, totalSeconds = 0;
  size_t totalMails = 0, overGoal = 0, round = 0;
  for (auto _ : state) {
    std::vector<bbs::ChannelId> open;
    for (int i = 0; i < channels; ++i) {
      bbs::Account account = readerAccount("Storm" + std::to_string(round) +
                                           "x" + std::to_string(i));
      addAccount(*host, account);
      bbs::ChannelId channel = host->openChannel(nullptr);
      check(host->setChannelUser(channel, account), "cannot set the user");
      open.push_back(channel);
    }
    settle(*host);
    ++round;
    stored = 0;
    int done = 0;

    Clock::time_point start = Clock::now();
    for (bbs::ChannelId channel : open) {
      Clock::time_point t = Clock::now();
      check(host->logon(channel, [&done] { ++done; }), "logon refused");
      maxLogonUs = std::max(maxLogonUs, secondsSince(t) * 1e6);
    }
    Clock::time_point idleSince = Clock::now();
    while (done < channels) {
      size_t commitsBefore = host->commitCount();
      Clock::time_point t = Clock::now();
      bool ran = host->runTurn();
      double us = secondsSince(t) * 1e6;
      if (!ran) {
        if (secondsSince(idleSince) > 30) {
          check(bbs::Status::error("no event for 30 s"), "storm never ended");
        }
        continue;
      }
      idleSince = Clock::now();
      turnsUs.push_back(us);
      maxTurnUs = std::max(maxTurnUs, us);
      if (host->commitCount() != commitsBefore) {
        commitTurnsUs.push_back(us);
        maxCommitTurnUs = std::max(maxCommitTurnUs, us);
      } else {
        maxStepTurnUs = std::max(maxStepTurnUs, us);
      }
      if (us > kTurnGoalUs) ++overGoal;
    }
    check(host->commitWrites(), "cannot commit the storm's writes");
    double elapsed = secondsSince(start);
    state.SetIterationTime(elapsed);
    totalSeconds += elapsed;
    totalMails += stored;
    for (bbs::ChannelId channel : open) host->closeChannel(channel);
    host->runUntilIdle();
    if (stored != static_cast<size_t>(channels) * mailings) {
      state.SkipWithError("the storm stored an unexpected number of mails");
      return;
    }
  }
  if (turnsUs.empty()) return;
  std::sort(turnsUs.begin(), turnsUs.end());
  std::sort(commitTurnsUs.begin(), commitTurnsUs.end());
  const double rounds = static_cast<double>(round);
  state.counters["mails_per_s"] =
      static_cast<double>(totalMails) / totalSeconds;
  state.counters["max_turn_us"] = maxTurnUs;
  state.counters["max_commit_turn_us"] = maxCommitTurnUs;
  state.counters["max_step_turn_us"] = maxStepTurnUs;
  state.counters["p99_turn_us"] = turnsUs[turnsUs.size() * 99 / 100];
  state.counters["turns_over_2ms"] = static_cast<double>(overGoal) / rounds;
  state.counters["turns"] = static_cast<double>(turnsUs.size()) / rounds;
  state.counters["commit_turns"] =
      static_cast<double>(commitTurnsUs.size()) / rounds;
  if (!commitTurnsUs.empty()) {
    state.counters["p50_commit_turn_us"] =
        commitTurnsUs[commitTurnsUs.size() / 2];
  }
  state.counters["max_logon_us"] = maxLogonUs;
}

// --- Nightly sweep ---

// Every other mailing is due: a quarter held, a quarter expired (five days
// active, created thirty days ago); the rest live, without expiry or well
// within it.
void shapeForSweep(torvsh::MailingRecord& record, int index) {
  shapeMatching(record, index);
  const int32_t today = bbs::dateToDayCount(bbs::packedToday());
  switch (index % 4) {
    case 0:
      record.active = 0;
      break;
    case 1:
      record.daysActive = 5;
      record.createdDate = bbs::dayCountToDate(today - 30);
      break;
    case 2:
      break;
    case 3:
      record.daysActive = 30;
      record.createdDate = bbs::dayCountToDate(today - 10);
      break;
  }
}

void nightlySweep(benchmark::State& state, int mailings, bool child) {
  TempDir dir("sweep");
  const fs::path model = dir.path() / "model";
  initRoot(model);
  writeMailings(model, mailings, shapeForSweep);
  const int64_t kept = mailings / 2;
  if (child && std::string(BBSHOST_PROGRAM).empty()) {
    state.SkipWithError("this build has no bbshost to run");
    return;
  }
  constexpr auto kTick = std::chrono::milliseconds(1);
  constexpr double kTurnGoalMs = 2;

  double hostSeconds = 0, directSeconds = 0, maxTurnMs = 0, maxLateMs = 0;
  size_t sweeps = 0, ticks = 0, overGoal = 0;
  for (auto _ : state) {
    const fs::path hostRoot = dir.path() / ("host" + std::to_string(sweeps));
    const fs::path directRoot =
        dir.path() / ("direct" + std::to_string(sweeps));
    copyRoot(model, hostRoot);
    copyRoot(model, directRoot);

    bbs::HostOptions options;
    options.passwordCost = bbs::PasswordCost::minimum;
    if (child) options.nightlyProgram = BBSHOST_PROGRAM;
    auto opened = bbs::Host::open(hostRoot, options);
    check(opened ? bbs::Status::ok() : opened.status(), "cannot open");
    std::unique_ptr<bbs::Host> host = std::move(opened.value());
    check(host->startModules(), "cannot start the modules");
    settle(*host);

    // A caller's view of the loop: a timer due every millisecond, and how
    // late each one runs.
    bool ended = false;
    bbs::Status outcome;
    asio::steady_timer tick(host->io());
    Clock::time_point due;
    std::function<void()> arm = [&] {
      due = Clock::now() + kTick;
      tick.expires_at(due);
      tick.async_wait([&](const std::error_code& error) {
        if (error) return;
        maxLateMs = std::max(maxLateMs, secondsSince(due) * 1e3);
        ++ticks;
        if (!ended) arm();
      });
    };
    arm();
    Clock::time_point start = Clock::now();
    asio::post(host->io(), [&] {
      host->startNightly([&](bbs::Status status) {
        outcome = status;
        ended = true;
      });
    });
    while (!ended) {
      Clock::time_point t = Clock::now();
      if (!host->runTurn()) continue;
      const double ms = secondsSince(t) * 1e3;
      maxTurnMs = std::max(maxTurnMs, ms);
      if (ms > kTurnGoalMs) ++overGoal;
    }
    tick.cancel();
    check(outcome, "the nightly run failed");
    check(host->commitWrites(), "cannot commit");
    double elapsed = secondsSince(start);
    state.SetIterationTime(elapsed);
    hostSeconds += elapsed;
    host->runUntilIdle();
    host->shutdown();
    host.reset();
    if (storedRecords(hostRoot / "TORVSH.DAT") != kept) {
      state.SkipWithError("the host's sweep kept an unexpected number");
      return;
    }

    {
      DirectDelivery direct(directRoot);
      start = Clock::now();
      DirectDelivery::Outcome swept = direct.nightlySweep();
      directSeconds += secondsSince(start);
      if (swept.mails != static_cast<size_t>(mailings - kept)) {
        state.SkipWithError("the direct sweep deleted an unexpected number");
        return;
      }
    }
    std::error_code ignored;
    fs::remove_all(hostRoot, ignored);
    fs::remove_all(directRoot, ignored);
    ++sweeps;
  }
  if (sweeps == 0) return;
  const double n = static_cast<double>(sweeps);
  state.counters["sweep_s"] = hostSeconds / n;
  state.counters["direct_s"] = directSeconds / n;
  state.counters["ratio"] = hostSeconds / directSeconds;
  state.counters["max_turn_ms"] = maxTurnMs;
  state.counters["max_tick_late_ms"] = maxLateMs;
  state.counters["turns_over_2ms"] = static_cast<double>(overGoal) / n;
  state.counters["ticks"] = static_cast<double>(ticks) / n;
}

}  // namespace
}  // namespace delivery_bench

int main(int argc, char** argv) {
  using delivery_bench::firstLogon;
  struct LogonCase {
    int mailings;
    bool fitAll;
    int iterations;
  };
  for (LogonCase c :
       {LogonCase{1000, true, 10}, LogonCase{1000, false, 10},
        LogonCase{10000, true, 3}, LogonCase{10000, false, 3},
        LogonCase{100000, true, 1}, LogonCase{100000, false, 1}}) {
    std::string name = "FirstLogon/mailings:" + std::to_string(c.mailings) +
                       "/fit:" + (c.fitAll ? "all" : "none");
    benchmark::RegisterBenchmark(name.c_str(), firstLogon, c.mailings, c.fitAll)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(c.iterations)
        ->Repetitions(3);
  }
  benchmark::RegisterBenchmark("LogonStorm/channels:256/mailings:100",
                               delivery_bench::logonStorm, 256, 100)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(5)
      ->DisplayAggregatesOnly(true);
  for (bool child : {false, true}) {
    const std::string name =
        std::string("NightlySweep/mailings:100000/due:50000/") +
        (child ? "child" : "in_process");
    benchmark::RegisterBenchmark(name.c_str(), delivery_bench::nightlySweep,
                                 100000, child)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
