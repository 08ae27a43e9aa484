#include "bbshost/runtime/commit_pipeline.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/store/database.h"
#include "bbshost/util/log.h"

namespace bbs {
namespace {

std::string localTimeText(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return when;
}

}  // namespace

CommitPipeline::CommitPipeline(Loop& loop) : loop_(loop), timer_(loop.io()) {}

CommitPipeline::~CommitPipeline() {
  // Destroyed after the databases (declared before them): a write from
  // their teardown must not arm the timer, which goes with the pipeline.
  batcher_.setOnBegin(nullptr);
}

void CommitPipeline::start(int batchDelayMs, size_t maxWrites) {
  delayMs_ = batchDelayMs;
  maxWrites_ = maxWrites;
  batcher_.deferDurability();
  batcher_.setOnBegin([this] { armTimer(); });
  syncer_ = std::make_unique<WalSyncer>([this] {
    loop_.defer([this] {
      collectSyncs();
      afterTurn();
    });
  });
}

void CommitPipeline::setAudit(Database* hostDb, AuditTrail* audit) {
  hostDb_ = hostDb;
  audit_ = audit;
}

void CommitPipeline::close() {
  closed_ = true;
  timer_.cancel();
}

Status CommitPipeline::commitNow(bool syncAll) {
  const bool promised = std::exchange(outputWaiting_, false);
  Status status = Status::ok();
  if (batcher_.hasPending() || promised) {
    const bool writes = batcher_.hasPending();
    if (writes) ++commits_;
    status = batcher_.commitAll();
    if (status && writes) lastCommitAt_ = std::chrono::system_clock::now();
    for (std::string& path : batcher_.takeCommitted()) {
      if (std::find(unsynced_.begin(), unsynced_.end(), path) ==
          unsynced_.end()) {
        unsynced_.push_back(std::move(path));
      }
    }
    if (!status) {
      writeFailed(Status::error((promised ? "output withheld: " : "") +
                                status.message()));
      stopWrites(status, std::string(), lastSync_ + 1);
      return status;
    }
  } else {
    batcher_.endReads();
  }
  if (promised) {
    submitSync();
  } else if (syncAll && !unsynced_.empty()) {
    // One sync at a time for the timer's batches: the one in flight may
    // not cover these commits, so the next is handed out when it is done.
    if (syncing()) {
      syncOwed_ = true;
    } else {
      submitSync();
    }
  }
  return status;
}

Status CommitPipeline::commitWrites() {
  // Everything committed is synced too, whether output waits or not.
  if (syncDue()) outputWaiting_ = true;
  Status status = commitNow();
  if (syncer_ != nullptr) syncer_->drain();
  Status synced = collectSyncs();
  return status ? synced : status;
}

bool CommitPipeline::idle() const {
  return !syncing() && !batcher_.hasPending() && !outputWaiting_;
}

void CommitPipeline::submitSync() {
  syncOwed_ = false;
  const uint64_t sync = ++lastSync_;
  if (syncer_ != nullptr) {
    syncer_->submit(sync, std::exchange(unsynced_, {}));
  } else {
    unsynced_.clear();
    settledSync_ = sync;
  }
}

void CommitPipeline::writeFailed(const Status& status) {
  logFormat(LogLevel::warning, "%s\n", status.message().c_str());
  ++writeFailures_;
}

void CommitPipeline::stopWrites(const Status& cause,
                                const std::string& syncedFile, uint64_t from) {
  if (writesStopped()) {
    // A sync handed out before the failure that stopped writes failed too.
    failedFrom_ = std::min(failedFrom_, from);
    return;
  }
  failedFrom_ = from;
  stopCause_ = cause;
  stoppedAt_ = std::chrono::system_clock::now();
  // Nothing written after the failure is trusted to reach the disk in
  // order behind it: the open batch is dropped, what was committed since
  // the last sync is not synced, and no later write is taken.
  batcher_.rollbackAll();
  outputWaiting_ = false;
  syncOwed_ = false;
  unsynced_.clear();
  logFormat(LogLevel::error,
            "writes stopped: %s; the host refuses every further write until "
            "it is restarted\n",
            cause.message().c_str());
  // After a failed fdatasync the kernel may have dropped the file's dirty
  // pages: nothing more is written to it, not even the audit entry.
  const std::string hostDbPath = hostDb_ != nullptr ? hostDb_->path() : "";
  if (!syncedFile.empty() && syncedFile == hostDbPath) {
    logFormat(LogLevel::error,
              "the audit trail cannot record the stop: its own file %s is "
              "the one that could not be synced\n",
              hostDbPath.c_str());
  } else if (audit_ != nullptr) {
    Status audited = audit_->add("Writes stopped", cause.message());
    if (audited) audited = batcher_.commitAll();
    batcher_.takeCommitted();
    // Synced here, on the loop: this happens once in the host's life, and
    // no later sync would carry it.
    if (audited) audited = syncCommitted(hostDbPath);
    if (!audited) {
      batcher_.rollbackAll();
      logFormat(LogLevel::error, "the audit trail cannot record the stop: %s\n",
                audited.message().c_str());
    }
  }
  batcher_.refuseWrites(Status::error(kWritesRefused));
  runSettledWaiters();
}

Status CommitPipeline::collectSyncs() {
  Status first = Status::ok();
  if (syncer_ != nullptr) {
    for (WalSyncer::Outcome& outcome : syncer_->collect()) {
      if (!outcome.status) {
        writeFailed(
            Status::error("output withheld: " + outcome.status.message()));
        stopWrites(outcome.status, outcome.file, outcome.sequence);
        if (first) first = outcome.status;
      }
      if (outcome.status) lastSyncAt_ = std::chrono::system_clock::now();
      settledSync_ = std::max(settledSync_, outcome.sequence);
    }
  }
  runSettledWaiters();
  return first;
}

void CommitPipeline::runSettledWaiters() {
  while (!settleWaiters_.empty() &&
         settled(settleWaiters_.begin()->first) != Host::Settled::pending) {
    auto waiter = std::move(settleWaiters_.begin()->second);
    settleWaiters_.erase(settleWaiters_.begin());
    waiter();
  }
  if (failedFrom_ == 0) return;
  // Failed tickets settle at once, also behind a sync still in flight.
  std::vector<std::function<void()>> failed;
  for (auto it = settleWaiters_.lower_bound(failedFrom_);
       it != settleWaiters_.end();) {
    failed.push_back(std::move(it->second));
    it = settleWaiters_.erase(it);
  }
  for (auto& waiter : failed) waiter();
}

void CommitPipeline::afterTurn() {
  // Output waiting for the open batch commits it now, unless a sync is in
  // flight: then the batch grows until that sync is done (collectSyncs'
  // turn commits it), so that a busy host makes one sync at a time.
  if (batcher_.pendingWrites() >= maxWrites_ ||
      (outputWaiting_ && !syncing())) {
    commitNow();
  } else if (syncOwed_ && !syncing()) {
    if (unsynced_.empty()) {
      syncOwed_ = false;  // a sync for output took them meanwhile
    } else {
      submitSync();
    }
  }
  // What is committed without a sync, and a read transaction (whose
  // snapshot must not outlive the batch), get the timer too.
  if (syncDue() || batcher_.hasOpenReads()) armTimer();
}

void CommitPipeline::armTimer() {
  if (timerArmed_ || closed_) return;
  timerArmed_ = true;
  timer_.expires_after(std::chrono::milliseconds(delayMs_));
  timer_.async_wait([this](const std::error_code& error) {
    timerArmed_ = false;
    if (error) return;
    timerDue();
  });
}

void CommitPipeline::timerDue() {
  // Every write is committed and synced within the batch interval, also
  // those no output waits for: a failed logon, a ban, a callback
  // session's delivery, the nightly routine's deletions.
  commitNow(/*syncAll=*/true);
  if (syncDue() || batcher_.hasOpenReads()) armTimer();
}

uint64_t CommitPipeline::outputTicket() {
  if (writesStopped()) {
    // No write is taken any more; output waits only for a sync handed out
    // before the failure.
    const uint64_t last = std::min(lastSync_, failedFrom_ - 1);
    return last > settledSync_ ? last : 0;
  }
  if (syncDue() || outputWaiting_) {
    if (!outputWaiting_) {
      outputWaiting_ = true;
      // Output from a service's own handler (no afterTurn follows it) gets
      // its commit from a turn of its own.
      if (!commitPosted_) {
        commitPosted_ = true;
        loop_.defer([this] {
          commitPosted_ = false;
          afterTurn();
        });
      }
    }
    return lastSync_ + 1;
  }
  return lastSync_ > settledSync_ ? lastSync_ : 0;
}

Host::Settled CommitPipeline::settled(uint64_t ticket) const {
  if (ticket == 0) return Host::Settled::durable;
  if (failedFrom_ != 0 && ticket >= failedFrom_) return Host::Settled::failed;
  if (ticket > settledSync_) return Host::Settled::pending;
  return Host::Settled::durable;
}

void CommitPipeline::whenSettled(uint64_t ticket, std::function<void()> fn) {
  if (settled(ticket) != Host::Settled::pending) {
    loop_.defer(std::move(fn));
    return;
  }
  settleWaiters_.emplace(ticket, std::move(fn));
}

uint64_t CommitPipeline::syncCount() const {
  return syncer_ != nullptr ? syncer_->syncs() : 0;
}

void CommitPipeline::fillActivity(Host::Activity& activity) const {
  activity.lastCommit = lastCommitAt_;
  activity.lastSync = lastSyncAt_;
  activity.writeFailures = writeFailures_;
  activity.writesStopped = stopCause_;
  activity.writesStoppedAt = stoppedAt_;
}

void CommitPipeline::resetFailures() { writeFailures_ = 0; }

void CommitPipeline::logFailuresAtStop() const {
  if (!writesStopped()) return;
  // Every write acknowledged before the failure is on disk; none was taken
  // after it.
  logFormat(LogLevel::info,
            "writes were stopped at %s (%s); every write acknowledged "
            "before is on disk and none was taken since\n",
            localTimeText(stoppedAt_).c_str(), stopCause_.message().c_str());
}

}  // namespace bbs
