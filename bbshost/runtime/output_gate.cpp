/*
 * Queues output and actions as runs, each with the ticket of the batch it waits for. send() and
 * then() bypass the queue only when it is empty and the ticket is already durable. Otherwise arm()
 * registers one wait for the front run, and settle() empties the queue from the front up to the
 * first run still pending, then arms again. Tickets never decrease along the queue, which is what
 * keeps the order.
 */
#include "bbshost/runtime/output_gate.h"

#include <algorithm>
#include <utility>

#include "bbshost/runtime/host.h"

namespace bbs {

OutputGate::OutputGate(Host& host, Release release,
                       std::function<void()> withheld)
    : host_(host),
      release_(std::move(release)),
      withheld_(std::move(withheld)),
      self_(std::make_shared<OutputGate*>(this)) {}

// Clearing the shared pointer's target tells a wait still registered with the host that the gate
// is gone.
OutputGate::~OutputGate() {
  *self_ = nullptr;
  // Held bytes have no one to go to any more; held actions still run, in
  // their order, when their batch settles.
  for (Run& run : held_) {
    if (!run.action) continue;
    // The callback captures the host and the ticket but not the gate, which no longer exists when
    // it runs.
    host_.whenSettled(run.ticket, [&host = host_, ticket = run.ticket,
                                   action = std::move(run.action)] {
      action(host.settled(ticket) == Host::Settled::durable);
    });
  }
}

uint64_t OutputGate::ticketAfterHeld() {
  const uint64_t ticket = host_.outputTicket();
  // Behind what is held, whatever it reports itself.
  return held_.empty() ? ticket : std::max(ticket, held_.back().ticket);
}

void OutputGate::send(std::string_view bytes, Kind kind) {
  if (bytes.empty()) return;
  const uint64_t ticket = ticketAfterHeld();
  if (held_.empty() && host_.settled(ticket) == Host::Settled::durable) {
    release_(kind, bytes);
    return;
  }
  // Bytes join the last run only if ticket and kind match and it is not an action; joining across
  // an action would move them ahead of it.
  if (!held_.empty() && held_.back().ticket == ticket &&
      held_.back().kind == kind && !held_.back().action) {
    held_.back().bytes.append(bytes);
  } else {
    held_.push_back(Run{ticket, kind, std::string(bytes), nullptr});
  }
  heldBytes_ += bytes.size();
  arm();
}

void OutputGate::then(std::function<void(bool durable)> fn) {
  const uint64_t ticket = ticketAfterHeld();
  if (held_.empty() && host_.settled(ticket) == Host::Settled::durable) {
    fn(true);
    return;
  }
  held_.push_back(Run{ticket, Kind::text, std::string(), std::move(fn)});
  arm();
}

void OutputGate::whenEmpty(std::function<void()> fn) {
  if (held_.empty()) {
    emptied_ = nullptr;
    if (fn) fn();
    return;
  }
  // Passing an empty function while output is held cancels the earlier request.
  emptied_ = std::move(fn);
}

void OutputGate::arm() {
  // One wait is enough, since settle() arms again for whatever is left.
  if (waiting_ || held_.empty()) return;
  waiting_ = true;
  host_.whenSettled(held_.front().ticket,
                    [weak = std::weak_ptr<OutputGate*>(self_)] {
                      auto self = weak.lock();
                      if (self && *self != nullptr) (*self)->settle();
                    });
}

void OutputGate::settle() {
  // Cleared first, so that arm() can register a new wait, from here or from a callback that sends
  // more.
  waiting_ = false;
  while (!held_.empty()) {
    const Host::Settled state = host_.settled(held_.front().ticket);
    if (state == Host::Settled::pending) break;
    // The run leaves the queue and the byte count before its callback runs, so a callback that
    // calls send() or then() finds the gate consistent.
    Run run = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= run.bytes.size();
    if (run.action) {
      run.action(state == Host::Settled::durable);
    } else if (state == Host::Settled::durable) {
      release_(run.kind, run.bytes);
    } else if (withheld_) {
      withheld_();
    }
  }
  arm();
  // Tested after the loop because callbacks may have queued more. The exchange empties emptied_
  // before the call, so the function can register a new one through whenEmpty().
  if (held_.empty() && emptied_) std::exchange(emptied_, nullptr)();
}

}  // namespace bbs
