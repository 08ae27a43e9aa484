// bench_logon: callers logging on over real telnet sockets while the host's
// event loop, on a thread of its own as under `bbshost serve`, checks their
// passwords at the interactive cost on its password workers.
//
//   LogonBurst/callers:256/workers:W/in_process|helpers  256 callers connect to
//   the telnet
//       service on 127.0.0.1, give their user-id, and then send their
//       passwords together; a 257th caller, logged on before, types an
//       empty line at the main menu again and again during the burst and
//       waits for the menu each time. Counters: burst_s from the first
//       password sent to the last main menu received; expected_s =
//       256 x hash_ms / W, hash_ms being one password check timed alone on
//       this machine (goal: burst_s about expected_s); max_wait_ms, the
//       longest time a caller waited from its password to its menu, and
//       p50_wait_ms; the typing caller's round trips typing_p50_ms,
//       typing_p99_ms (goal: under 5 ms) and typing_max_ms over
//       typing_samples lines. in_process: the checks run on the password
//       workers' threads; helpers: each worker hands its checks to a
//       helper process (`bbshost --password-helper`), as serve does.
//
// The accounts are hashed at the interactive cost before the clock starts
// (on all cores). Nothing listens beyond 127.0.0.1; the root lives in a
// temporary directory removed at the end.
//
// Run (release build):
//   build/release/bench/delivery/bench_logon
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "bbshost/telnet/telnet_service.h"
#include "bench/delivery/delivery_roots.h"

#ifndef BBSHOST_PROGRAM
#define BBSHOST_PROGRAM ""  // no bbshost in this build: no helper runs
#endif

namespace delivery_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "burst-password";

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void setWorkers(const fs::path& root, int workers) {
  const fs::path conf = root / bbs::kConfigFileName;
  std::ifstream in(conf);
  std::stringstream text;
  text << in.rdbuf();
  std::string body = text.str();
  const std::string section = "[host]\n";
  const size_t at = body.find(section);
  if (at == std::string::npos) {
    check(bbs::Status::error("no [host] section"), conf.string());
  }
  body.insert(at + section.size(),
              "password_workers = " + std::to_string(workers) + "\n");
  std::ofstream(conf, std::ios::trunc) << body;
}

// The callers' accounts, hashed at the interactive cost on every core.
void addCallers(bbs::Host& host, const std::vector<std::string>& ids) {
  std::vector<std::string> hashes(ids.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < cores; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < ids.size(); i = next++) {
        auto made = bbs::AccountStore::makeHash(bbs::PasswordCost::interactive,
                                                kPassword);
        if (made) hashes[i] = made.value();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    bbs::Account account;
    account.userId = ids[i];
    account.age = 30;
    account.sex = 'F';
    account.userClass = "USER";
    check(hashes[i].empty() ? bbs::Status::error("no hash")
                            : host.accounts().addHashed(account, hashes[i]),
          "cannot add " + ids[i]);
  }
  check(host.commitWrites(), "cannot commit the accounts");
}

double oneHashMs() {
  auto made =
      bbs::AccountStore::makeHash(bbs::PasswordCost::interactive, kPassword);
  check(made ? bbs::Status::ok() : made.status(), "cannot hash");
  bbs::PasswordCheck check;
  check.hash = made.value();
  check.known = true;
  Clock::time_point start = Clock::now();
  bool ok = bbs::AccountStore::passwordMatches(check, kPassword);
  double ms = msBetween(start, Clock::now());
  if (!ok) delivery_bench::check(bbs::Status::error("no match"), "hash");
  return ms;
}

// A telnet caller on a non-blocking socket; the bytes it got, negotiation
// included (the texts looked for never contain IAC bytes).
struct Caller {
  int fd = -1;
  std::string seen;
  size_t from = 0;
  int stage = 0;  // 0 user-id prompt, 1 password prompt, 2 menu, 3 done
  Clock::time_point passwordAt{};
  double waitMs = 0;

  void open(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == 0
              ? bbs::Status::ok()
              : bbs::Status::error(bbs::errnoText(errno)),
          "cannot connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Caller() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n =
          ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        check(bbs::Status::error(bbs::errnoText(errno)), "cannot send");
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }
  // Reads what is there; true once text has arrived since the last find.
  bool arrived(const std::string& text) {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        seen.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) check(bbs::Status::error("closed"), "the host hung up");
      break;
    }
    size_t at = seen.find(text, from);
    if (at == std::string::npos) return false;
    from = at + text.size();
    return true;
  }
  // Blocks (polling this socket alone) until text arrives.
  void waitFor(const std::string& text) {
    while (!arrived(text)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        check(bbs::Status::error("nothing for 30 s"), "waiting for " + text);
      }
    }
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size()));
  return values[std::min(index, values.size() - 1)];
}

void logonBurst(benchmark::State& state, int callers, int workers,
                bool helpers) {
  TempDir dir("burst");
  const fs::path root = dir.path() / "host";
  initRoot(root);
  setWorkers(root, workers);
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::interactive;
  if (helpers) options.passwordHelper = BBSHOST_PROGRAM;
  auto opened = bbs::Host::open(root, options);
  check(opened ? bbs::Status::ok() : opened.status(), "cannot open the host");
  std::unique_ptr<bbs::Host> host = std::move(opened.value());
  check(host->startModules(), "cannot start the modules");
  std::vector<std::string> ids;
  for (int i = 0; i < callers; ++i) ids.push_back("Caller" + std::to_string(i));
  ids.push_back("Typist");
  addCallers(*host, ids);
  const double hashMs = oneHashMs();

  bbs::TelnetOptions telnet;
  telnet.listen = "127.0.0.1:0";
  telnet.maxSessions = static_cast<size_t>(callers) + 8;
  telnet.maxSessionsPerAddress = telnet.maxSessions;
  // The whole burst waits for its password checks at once, from one
  // address.
  telnet.maxWaiting = telnet.maxSessions;
  telnet.maxWaitingPerAddress = telnet.maxSessions;
  telnet.log = [](const std::string&) {};
  bbs::TelnetService service(telnet);
  check(service.start(*host), "cannot start the telnet service");
  const uint16_t port = service.port();
  std::thread loop([&host] { (void)host->run(); });

  std::vector<double> waits, typing;
  double burstMs = 0, maxWait = 0;
  int bursts = 0;
  for (auto _ : state) {
    Caller typist;
    typist.open(port);
    typist.waitFor("User-ID: ");
    typist.send("Typist");
    typist.waitFor("Password: ");
    typist.send(kPassword);
    typist.waitFor("Your choice: ");

    std::vector<std::unique_ptr<Caller>> all;
    for (int i = 0; i < callers; ++i) {
      auto caller = std::make_unique<Caller>();
      caller->open(port);
      caller->waitFor("User-ID: ");
      caller->send(ids[static_cast<size_t>(i)]);
      caller->waitFor("Password: ");
      all.push_back(std::move(caller));
    }

    std::atomic<bool> bursting{true};
    std::thread typing_thread([&] {
      while (bursting) {
        Clock::time_point sent = Clock::now();
        typist.send("");
        typist.waitFor("Your choice: ");
        typing.push_back(msBetween(sent, Clock::now()));
      }
    });
    Clock::time_point start = Clock::now();
    for (auto& caller : all) {
      caller->passwordAt = Clock::now();
      caller->send(kPassword);
      caller->stage = 2;
    }
    size_t done = 0;
    std::vector<pollfd> fds(all.size());
    while (done < all.size()) {
      for (size_t i = 0; i < all.size(); ++i) {
        fds[i] = pollfd{all[i]->fd,
                        all[i]->stage == 2 ? short(POLLIN) : short(0), 0};
      }
      if (::poll(fds.data(), fds.size(), 30000) <= 0) {
        check(bbs::Status::error("nothing for 30 s"), "the burst stalled");
      }
      for (size_t i = 0; i < all.size(); ++i) {
        Caller& caller = *all[i];
        if (caller.stage != 2 || (fds[i].revents & POLLIN) == 0) continue;
        if (!caller.arrived("Your choice: ")) continue;
        caller.waitMs = msBetween(caller.passwordAt, Clock::now());
        caller.stage = 3;
        ++done;
      }
    }
    Clock::time_point end = Clock::now();
    bursting = false;
    typing_thread.join();
    const double ms = msBetween(start, end);
    state.SetIterationTime(ms / 1e3);
    burstMs += ms;
    for (auto& caller : all) {
      waits.push_back(caller->waitMs);
      maxWait = std::max(maxWait, caller->waitMs);
    }
    ++bursts;
  }
  asio::post(host->io(), [&] {
    service.stop();
    host->stop();
  });
  loop.join();
  host->shutdown();
  if (bursts == 0) return;
  state.counters["burst_s"] = burstMs / bursts / 1e3;
  state.counters["hash_ms"] = hashMs;
  state.counters["expected_s"] = callers * hashMs / workers / 1e3;
  state.counters["max_wait_ms"] = maxWait;
  state.counters["p50_wait_ms"] = percentile(waits, 0.5);
  state.counters["typing_p50_ms"] = percentile(typing, 0.5);
  state.counters["typing_p99_ms"] = percentile(typing, 0.99);
  state.counters["typing_max_ms"] = percentile(typing, 1.0);
  state.counters["typing_samples"] = static_cast<double>(typing.size());
}

}  // namespace
}  // namespace delivery_bench

int main(int argc, char** argv) {
  for (bool helpers : {false, true}) {
    if (helpers && std::string(BBSHOST_PROGRAM).empty()) continue;
    for (int workers : {2, 4}) {
      const std::string name =
          "LogonBurst/callers:256/workers:" + std::to_string(workers) +
          (helpers ? "/helpers" : "/in_process");
      benchmark::RegisterBenchmark(name.c_str(), delivery_bench::logonBurst,
                                   256, workers, helpers)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
