// DirectDelivery: the baseline the host-driven figures are read against.
// It does the SQLite work of a delivery cycle and of the nightly sweep by
// hand, on the same files of a root, with nothing of the host or the module
// in between: prepared statements kept for the object's life, records
// decoded in place.
//
// The same work means: one read-next-greater per mailing on TORVSH.DAT's
// keyed_records (the keyed file's own query and key encoding); for each
// mailing the user fits, a mail row (numbered per recipient, with its
// source: module and mailing, under the store's one-mail-per-source index)
// and an audit row in host.db, and the user's mark updated in USERS.DAT
// (exactly-once delivery stores the mark with every mail); the mark read,
// inserted with lastId 1 before the walk, read and updated after it. The sweep reads every
// mailing the same way and deletes the due ones by row, removing their
// (absent) attachment files as the module does.
//
// Its connections, like the host's, take no lock of their own
// (SQLITE_OPEN_NOMUTEX). The same durability means: each connection in WAL mode with
// synchronous=FULL, and writes grouped as the host groups them: one open
// transaction per file, committed when 1000 writes are pending after a
// step, when 20 ms have passed since the first write left the commit timer
// armed, and at the end.
//
// One thread; the object owns its three connections. Failures stop the
// program with a message (see check()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bbshost/store/accounts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace delivery_bench {

class DirectDelivery {
 public:
  struct Outcome {
    size_t mailings = 0;  // records read
    size_t mails = 0;     // mails stored (logon) or records deleted (sweep)
    size_t commits = 0;   // transactions committed that carried writes
  };

  explicit DirectDelivery(const std::filesystem::path& root);
  ~DirectDelivery();
  DirectDelivery(const DirectDelivery&) = delete;
  DirectDelivery& operator=(const DirectDelivery&) = delete;

  // A user without a mark logs on: the whole cycle, committed at its end.
  Outcome firstLogon(const bbs::Account& user);
  // The nightly sweep over the whole data file, committed at its end.
  Outcome nightlySweep();

 private:
  struct Connection;
  struct Statements;

  void willWrite(Connection& c);
  void afterStep();
  void commitAll();
  void checkRc(int rc, const Connection& c, const char* what) const;

  std::filesystem::path root_;
  std::unique_ptr<Connection> data_, users_, host_;
  std::unique_ptr<Statements> sql_;
  size_t pending_ = 0;
  size_t commits_ = 0;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerDue_;
};

}  // namespace delivery_bench
