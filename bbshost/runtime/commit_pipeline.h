// CommitPipeline: the host's one way to durable writes. It owns the write
// batcher (one transaction per database per batch), the checkpointer, the
// WAL syncer (the fdatasyncs, off the loop), the batch timer and the
// tickets output waits for; Host (host.h, "Writes", "Output after commits"
// and "A failed commit or sync stops writes") describes what it does for
// the modules and services.
//
// Batches. A batch is committed when the batch timer runs out, when it
// holds maxWrites writes, when output holds a ticket for it (at the end of
// that turn, or once the sync in flight is done), and on commitWrites().
// Syncs are numbered; a ticket is the number of the sync its output waits
// for, 0 for none.
//
// Failure. The first failed commit or sync stops writes for good: every
// sync from the failed one on counts as failed, the open batch is rolled
// back, nothing committed since is synced, the stop is logged and (unless
// the file in doubt is host.db, whose audit trail it would be) audited,
// and the batcher refuses every later write with kWritesRefused.
//
// Threads: every method on the loop's thread; the syncer's thread only
// posts its news to the loop. Declared before the Databases in its owner
// (the batcher and the checkpointer outlive them) and after the Loop.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bbshost/runtime/host.h"
#include "bbshost/runtime/loop.h"
#include "bbshost/store/checkpointer.h"
#include "bbshost/store/wal_syncer.h"
#include "bbshost/store/write_batcher.h"
#include "bbshost/util/status.h"

namespace bbs {

class AuditTrail;
class Database;

class CommitPipeline {
 public:
  explicit CommitPipeline(Loop& loop);
  CommitPipeline(const CommitPipeline&) = delete;
  CommitPipeline& operator=(const CommitPipeline&) = delete;
  ~CommitPipeline();

  // Before any database is attached: commits leave their sync to the
  // syncer, and every transaction begun arms the batch timer.
  void start(int batchDelayMs, size_t maxWrites);
  // Where the stop is audited (see the top); both outlive the pipeline's
  // last commit.
  void setAudit(Database* hostDb, AuditTrail* audit);
  // No timer from here on (the host is shutting down); commits still run.
  void close();

  WriteBatcher& batcher() { return batcher_; }
  Checkpointer& checkpointer() { return checkpointer_; }

  // After every event the loop ran: commits when the batch is large or
  // output waits for it, hands out a sync the batch timer left owed.
  void afterTurn();
  // Commits the open batch (and any batch output holds a ticket for) and
  // hands its sync to the syncer. With syncAll, also what was committed
  // before without a sync: at once when no sync is in flight, else once it
  // is done.
  Status commitNow(bool syncAll = false);
  // Commits and waits for every sync handed out (Host::commitWrites). It
  // blocks: the loop calls it only where a file is closed and nothing of it
  // may stay pending (a module closing its data file).
  Status commitWrites();
  // Nothing pending, no output waiting, no sync in flight.
  bool idle() const;

  uint64_t outputTicket();
  Host::Settled settled(uint64_t ticket) const;
  void whenSettled(uint64_t ticket, std::function<void()> fn);

  bool writesStopped() const { return !stopCause_.isOk(); }
  // What stopped writes; ok while they are taken.
  const Status& stopCause() const { return stopCause_; }
  uint64_t syncCount() const;
  size_t commitCount() const { return commits_; }
  // Fills the commit, sync and failure parts of the operator's status.
  void fillActivity(Host::Activity& activity) const;
  // run() begins: counts failures afresh.
  void resetFailures();
  // run() ended: logs that writes were stopped, if they were.
  void logFailuresAtStop() const;

 private:
  void armTimer();
  void timerDue();
  void submitSync();
  void writeFailed(const Status& status);
  void stopWrites(const Status& cause, const std::string& syncedFile,
                  uint64_t from);
  Status collectSyncs();
  void runSettledWaiters();
  // Writes pending or committed that no sync has been handed out for.
  bool syncDue() const { return batcher_.hasPending() || !unsynced_.empty(); }
  bool syncing() const { return syncer_ != nullptr && syncer_->inFlight() > 0; }

  Loop& loop_;
  int delayMs_ = 20;
  size_t maxWrites_ = 1000;
  Database* hostDb_ = nullptr;
  AuditTrail* audit_ = nullptr;
  // Before the Databases, so that each one closing leaves it first.
  Checkpointer checkpointer_;
  WriteBatcher batcher_;
  std::unique_ptr<WalSyncer> syncer_;
  uint64_t lastSync_ = 0;     // the last sync handed to the syncer
  uint64_t settledSync_ = 0;  // every sync up to it is done or failed
  uint64_t failedFrom_ = 0;   // every sync from it on failed; 0: none did
  Status stopCause_;          // what stopped writes; ok while taken
  std::chrono::system_clock::time_point stoppedAt_{};
  // Files committed since the last sync was handed out.
  std::vector<std::string> unsynced_;
  std::multimap<uint64_t, std::function<void()>> settleWaiters_;
  bool outputWaiting_ = false;  // output holds a ticket for the open batch
  bool commitPosted_ = false;   // a turn to commit for it is posted
  bool syncOwed_ = false;       // the timer found a sync in flight
  bool closed_ = false;
  size_t commits_ = 0;
  std::chrono::system_clock::time_point lastCommitAt_{};
  std::chrono::system_clock::time_point lastSyncAt_{};
  size_t writeFailures_ = 0;  // batches not stored since run() began
  asio::steady_timer timer_;
  bool timerArmed_ = false;
};

}  // namespace bbs
