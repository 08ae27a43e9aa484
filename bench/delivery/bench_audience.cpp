// bench_audience: what an add costs as the board grows, through the real
// host, the real client/server service on 127.0.0.1 and the real TORVSH
// module, as torvs-ctl does it: the add, then the audience count of the
// stored mailing in steps until the walk ends.
//
//   AddAndCount/accounts:N  A root with N accounts (every other one holding
//       a mark of the module's in the user database) and the operator.
//       Counters, medians over the runs of one repetition:
//       add_ms       one add alone (the command's round trip; goal: the
//                    same at every N);
//       count_ms     one whole audience count (every step's round trip);
//       raw_scan_ms  the floor: one plain SQLite program on a connection of
//                    its own reading the same accounts with their keys in
//                    one read transaction with one statement, each row's
//                    texts copied out;
//       count_ratio  count_ms / raw_scan_ms (goal: at most 3);
//       per_account_us  count_ms per account;
//       accounts     the accounts counted (N + 1, the operator included).
//       The time column is add_ms + count_ms, what one torvs-ctl add costs.
//
// The accounts share one password hash made at the minimum cost; nothing
// listens beyond 127.0.0.1; the root lives in a temporary directory removed
// at the end.
//
// Run (release build):
//   build/release/bench/delivery/bench_audience
//   build/release/bench/delivery/bench_audience --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/cs/cs_service.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/store/write_batcher.h"
#include "bench/delivery/delivery_roots.h"
#include "client/kit/client_kit.h"
#include "records/user_mark.h"
#include "wire/frame.h"

namespace delivery_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOperator = "SYSOP";
constexpr const char* kPassword = "bench-password";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string memberId(int index) {
  char id[24];
  std::snprintf(id, sizeof id, "Member%06d", index);
  return id;
}

// Marks of the module for every other member, as if each had logged on
// once after mailing 100.
void writeMarks(const fs::path& root, int members) {
  bbs::WriteBatcher batcher;
  auto users =
      bbs::KeyedFile::open((root / bbs::kUserDatabaseName).string(), &batcher);
  check(users ? bbs::Status::ok() : users.status(),
        "cannot open the user database");
  for (int i = 0; i < members; i += 2) {
    torvsh::UserMark mark{};
    const std::string id = memberId(i);
    std::memcpy(mark.userId, id.data(), id.size());
    std::memcpy(mark.moduleTag, torvsh::kModuleTag,
                std::strlen(torvsh::kModuleTag));
    mark.lastId = 100;
    check(users.value()->insert(&mark, sizeof mark), "cannot store a mark");
  }
  check(batcher.commitAll(), "cannot commit the marks");
}

void addMembers(bbs::Host& host, int members) {
  auto hash =
      bbs::AccountStore::makeHash(bbs::PasswordCost::minimum, kPassword);
  check(hash ? bbs::Status::ok() : hash.status(), "cannot hash");
  bbs::Account op{kOperator, 40, 'M', "SYSOP", {"SYSOP"}};
  check(host.accounts().addHashed(op, hash.value()), "cannot add the operator");
  for (int i = 0; i < members; ++i) {
    bbs::Account account{memberId(i),
                         static_cast<uint8_t>(18 + i % 60),
                         i % 2 ? 'M' : 'F',
                         i % 3 ? "USER" : "GOLD",
                         {}};
    if (i % 5 == 0) account.keys = {"VIP"};
    check(host.accounts().addHashed(account, hash.value()),
          "cannot add " + account.userId);
  }
  check(host.commitWrites(), "cannot commit the accounts");
}

// The 13 add fields, each ended by a TAB: a live mailing for everyone.
std::string addFields(int n) {
  std::string out;
  for (const std::string& f :
       {std::string("SYSOP"), "Notice " + std::to_string(n), std::string("ALL"),
        std::string(), std::string(), std::string("0"), std::string("0"),
        std::string("2"), std::string("NO"), std::string("30"),
        std::string("NO"), std::string(), std::string("Hello\rWorld")}) {
    out += f;
    out += '\t';
  }
  return out;
}

int32_t addOne(kit::ClientKit& kit, int n) {
  kit::Reply reply = kit.request("sa:torvsh_add -1", addFields(n));
  if (reply.kind != kit::Reply::Kind::kStatus || reply.status != 1) {
    check(bbs::Status::error(kit.lastError()), "the add was refused");
  }
  auto id = wire::int32FromData(reply.data);
  if (!id) check(bbs::Status::error("no identifier"), "the add's reply");
  return *id;
}

// The audience count in steps, as torvs-ctl adds it up; the accounts
// examined.
int64_t countAudience(kit::ClientKit& kit, int32_t id) {
  int64_t examined = 0;
  std::string after;
  for (;;) {
    std::string command = "sa:torvsh_audience " + std::to_string(id);
    if (!after.empty()) command += " " + after;
    kit::Reply reply = kit.request(command);
    if (reply.kind != kit::Reply::Kind::kText) {
      check(bbs::Status::error(kit.lastError()), "the count was refused");
    }
    const std::string& text = reply.text;
    const size_t tab1 = text.find('\t');
    const size_t tab2 = text.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      check(bbs::Status::error(text), "an unreadable audience step");
    }
    examined += std::stoll(text.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string next = text.substr(0, tab1);
    if (next.empty()) return examined;
    if (next <= after) {
      check(bbs::Status::error(next), "the audience walk does not advance");
    }
    after = next;
  }
}

// The floor: the same accounts and keys read by a plain SQLite program.
double rawScanMs(const fs::path& hostDb, int64_t* rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(hostDb.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    check(bbs::Status::error(sqlite3_errmsg(db)), "cannot open host.db");
  }
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT a.user_id, a.age, a.sex, a.user_class, k.key_name FROM "
            "accounts AS a LEFT JOIN account_keys AS k ON k.user_id = "
            "a.user_id ORDER BY a.user_id",
            -1, &stmt, nullptr) == SQLITE_OK
            ? bbs::Status::ok()
            : bbs::Status::error(sqlite3_errmsg(db)),
        "cannot prepare the scan");
  char userId[32], userClass[16], key[16];
  int64_t count = 0, ages = 0;
  const Clock::time_point start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto copy = [&](int column, char* to, size_t capacity) {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      const size_t n = std::min<size_t>(
          capacity - 1,
          static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      if (text != nullptr) std::memcpy(to, text, n);
      to[n] = '\0';
    };
    copy(0, userId, sizeof userId);
    ages += sqlite3_column_int(stmt, 1);
    copy(3, userClass, sizeof userClass);
    copy(4, key, sizeof key);
    ++count;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = msSince(start);
  benchmark::DoNotOptimize(ages);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  *rows = count;
  return ms;
}

void addAndCount(benchmark::State& state, int members) {
  TempDir dir("audience");
  const fs::path root = dir.path() / "host";
  initRoot(root);
  writeMarks(root, members);
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::minimum;
  auto opened = bbs::Host::open(root, options);
  check(opened ? bbs::Status::ok() : opened.status(), "cannot open the host");
  std::unique_ptr<bbs::Host> host = std::move(opened.value());
  check(host->startModules(), "cannot start the modules");
  addMembers(*host, members);

  bbs::ClientServerOptions cs;
  cs.listen = "127.0.0.1:0";
  cs.failureDelay = std::chrono::milliseconds(1);
  bbs::ClientServerService service(cs);
  check(service.start(*host), "cannot start the client/server service");
  std::thread loop([&host] { (void)host->run(); });

  kit::ClientKit kit;
  if (!kit.connectTo("127.0.0.1", service.port(), kOperator, kPassword)) {
    check(bbs::Status::error(kit.lastError()), "cannot log in");
  }
  const int64_t expected = members + 1;
  constexpr int kAdds = 10, kCounts = 3;
  std::vector<double> adds, counts, raws;
  int added = 0;
  for (auto _ : state) {
    int32_t id = 0;
    for (int i = 0; i < kAdds; ++i) {
      const Clock::time_point start = Clock::now();
      id = addOne(kit, added++);
      adds.push_back(msSince(start));
    }
    for (int i = 0; i < kCounts; ++i) {
      const Clock::time_point start = Clock::now();
      const int64_t examined = countAudience(kit, id);
      counts.push_back(msSince(start));
      if (examined != expected) {
        state.SkipWithError("the count examined another number of accounts");
        break;
      }
      int64_t rows = 0;
      raws.push_back(rawScanMs(root / bbs::kHostDatabaseName, &rows));
      if (rows < expected) {
        state.SkipWithError("the raw scan read too few rows");
        break;
      }
    }
    state.SetIterationTime((median(adds) + median(counts)) / 1e3);
  }
  kit.release();
  asio::post(host->io(), [&] {
    service.stop();
    host->stop();
  });
  loop.join();
  host->shutdown();
  if (counts.empty()) return;
  state.counters["add_ms"] = median(adds);
  state.counters["count_ms"] = median(counts);
  state.counters["raw_scan_ms"] = median(raws);
  state.counters["count_ratio"] = median(counts) / median(raws);
  state.counters["per_account_us"] =
      median(counts) * 1e3 / static_cast<double>(expected);
  state.counters["accounts"] = static_cast<double>(expected);
}

}  // namespace
}  // namespace delivery_bench

int main(int argc, char** argv) {
  for (int members : {1000, 10000, 100000}) {
    const std::string name = "AddAndCount/accounts:" + std::to_string(members);
    benchmark::RegisterBenchmark(name.c_str(), delivery_bench::addAndCount,
                                 members)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
