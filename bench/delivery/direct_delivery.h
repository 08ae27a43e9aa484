// DirectDelivery: the floors the host-driven figures are read against,
// plain SQLite programs on the same files of a root, with nothing of the
// host or the module in between: prepared statements kept for the
// object's life, records decoded in place.
//
// The first-logon floor inserts what a first logon stores (see
// firstLogonFloor) and nothing else. The sweep reads every mailing with
// one read-next-greater each on TORVSH.DAT's keyed_records (the keyed
// file's own query and key encoding) and deletes the due ones by row,
// removing their (absent) attachment files as the module does, in one
// transaction.
//
// Its connections, like the host's, take no lock of their own
// (SQLITE_OPEN_NOMUTEX); each is in WAL mode with synchronous=FULL.
//
// One thread; the object owns its connections. Failures stop the program
// with a message (see check()).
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
    double seconds = 0;   // the floor's timed part
  };

  explicit DirectDelivery(const std::filesystem::path& root);
  ~DirectDelivery();
  DirectDelivery(const DirectDelivery&) = delete;
  DirectDelivery& operator=(const DirectDelivery&) = delete;

  // The floor under a first logon: the mail rows (each with its count per
  // source), audit entries and mark a user without a mark gets, inserted
  // by a plain program in one transaction on host.db with USERS.DAT
  // attached, committed once (each file's WAL synced once). The mailings
  // are read and judged before the clock starts; seconds is the
  // transaction alone.
  Outcome firstLogonFloor(const bbs::Account& user);
  // The nightly sweep over the whole data file, committed at its end.
  Outcome nightlySweep();

 private:
  struct Connection;
  struct Statements;

  void willWrite(Connection& c);
  void commitAll();
  void checkRc(int rc, const Connection& c, const char* what) const;

  std::filesystem::path root_;
  std::unique_ptr<Connection> data_, users_, host_;
  std::unique_ptr<Statements> sql_;
  size_t pending_ = 0;
  size_t commits_ = 0;
};

}  // namespace delivery_bench
