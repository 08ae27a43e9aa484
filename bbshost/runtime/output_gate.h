// OutputGate: keeps one connection's output until the writes it may report
// are on disk, and lets it go in the order it was written.
//
// A sender (a terminal session, a client connection, the host for a
// channel transport that does not do this itself) puts everything it sends
// through one gate. send() takes the host's output ticket: with nothing
// pending or unsynced and nothing held, the bytes go to release at once;
// otherwise they are held, behind whatever is held already, and released
// when their batch is durable. A batch that failed has its held output
// dropped: withheld is called once for each such run, so the sender can
// say so (close the connection with an error, log it).
//
// Single thread (the host's loop). release and withheld may be called from
// inside send() (the immediate case) or from the loop turn that learns a
// batch settled; neither may destroy the gate. A gate destroyed with
// output held drops it, but hands its held then() actions to the host,
// which runs them when their batch settles; the host must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bbs {

class Host;

class OutputGate {
 public:
  enum class Kind : uint8_t { text, binary };
  using Release = std::function<void(Kind, std::string_view)>;

  OutputGate(Host& host, Release release, std::function<void()> withheld);
  OutputGate(const OutputGate&) = delete;
  OutputGate& operator=(const OutputGate&) = delete;
  ~OutputGate();

  void send(std::string_view bytes, Kind kind = Kind::text);
  // Runs fn in the place of output sent now: once what it may report is on
  // disk (true) or its batch failed (false), after what was sent before it
  // and before what is sent after. At once when nothing needs waiting for.
  void then(std::function<void(bool durable)> fn);
  bool holding() const { return !held_.empty(); }
  size_t heldBytes() const { return heldBytes_; }
  // Runs fn once nothing is held (at once when nothing is). One at a time:
  // a second call replaces the first.
  void whenEmpty(std::function<void()> fn);

 private:
  struct Run {
    uint64_t ticket;
    Kind kind;
    std::string bytes;
    std::function<void(bool)> action;  // set: a then(), no bytes
  };
  uint64_t ticketAfterHeld();
  void arm();
  void settle();

  Host& host_;
  Release release_;
  std::function<void()> withheld_;
  std::function<void()> emptied_;
  std::deque<Run> held_;
  size_t heldBytes_ = 0;
  bool waiting_ = false;  // a whenSettled is registered for held_.front()
  std::shared_ptr<OutputGate*> self_;
};

}  // namespace bbs
