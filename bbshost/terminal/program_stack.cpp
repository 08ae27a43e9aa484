/*
 * Keeps a channel's programs in a vector whose last element is the top, and turns each answer into
 * a change of that vector. Input goes through run(), which makes the call, and apply(), which
 * carries out the answer and enters run() again for a program it starts or resumes. Programs taken
 * off move to ended_, and settle() destroys them once depth_ shows that no call is running. A call
 * may destroy the stack itself; run() then returns false and its callers leave the members alone.
 */
#include "bbshost/terminal/program_stack.h"

#include <algorithm>
#include <utility>

namespace bbs {

ProgramStack::ProgramStack(ModeChanged modeChanged)
    : modeChanged_(std::move(modeChanged)) {}

ProgramStack::~ProgramStack() {
  *alive_ = false;
  // The top first, as the programs came.
  while (!programs_.empty()) programs_.pop_back();
  // Programs taken off inside a call that is still running are waiting here when that call
  // destroys the stack.
  ended_.clear();
}

bool ProgramStack::holds(const Program* program) const {
  return std::any_of(programs_.begin(), programs_.end(),
                     [&](const auto& p) { return p.get() == program; });
}

InputMode ProgramStack::inputMode() const {
  return programs_.empty() ? InputMode::lines : programs_.back()->inputMode();
}

void ProgramStack::reportMode() {
  if (modeChanged_) modeChanged_(inputMode());
}

template <typename Call>
bool ProgramStack::run(Program& program, Call call) {
  // This local weak_ptr outlives the members: it expires when the call destroys the stack, and
  // from then on not even depth_ may be touched.
  std::weak_ptr<bool> alive = alive_;
  ++depth_;
  Next next = call(program);
  if (alive.expired()) return false;
  // Counted down before apply(), so that the settle() of a nested start() or resumed() can already
  // destroy a popped program; program must not be used after apply().
  --depth_;
  if (!apply(program, std::move(next))) return false;
  settle();
  return true;
}

bool ProgramStack::apply(Program& program, Next next) {
  const auto at =
      std::find_if(programs_.begin(), programs_.end(),
                   [&](const auto& p) { return p.get() == &program; });
  // Ended during its own call (a hang-up): what it asked for is void.
  if (at == programs_.end()) return true;
  switch (next.kind) {
    case Next::Kind::stay:
      // The program may want another mode since its call, so a stay reports too, and the hook can
      // get the same mode several times.
      reportMode();
      return true;
    case Next::Kind::pop: {
      const bool wasTop = at + 1 == programs_.end();
      removeFrom(static_cast<size_t>(at - programs_.begin()));
      reportMode();
      if (!wasTop || programs_.empty()) return true;
      return run(*programs_.back(), [](Program& p) { return p.resumed(); });
    }
    case Next::Kind::push: {
      if (next.program == nullptr) return true;
      programs_.push_back(std::move(next.program));
      reportMode();
      return run(*programs_.back(), [](Program& p) { return p.start(); });
    }
  }
  return true;
}

// Moves programs to ended_ from the top down to index: of three with index 1, program 2 goes
// first, then 1, and 0 stays.
void ProgramStack::removeFrom(size_t index) {
  while (programs_.size() > index) {
    ended_.push_back(std::move(programs_.back()));
    programs_.pop_back();
  }
}

void ProgramStack::settle() {
  if (depth_ > 0) return;
  // One by one, the top first: a destructor may look at the stack.
  while (!ended_.empty()) {
    // Out of the list before it is destroyed, so a destructor that calls back into the stack finds
    // ended_ consistent.
    std::unique_ptr<Program> gone = std::move(ended_.front());
    ended_.erase(ended_.begin());
    gone.reset();
  }
}

void ProgramStack::push(std::unique_ptr<Program> program) {
  if (program == nullptr) return;
  programs_.push_back(std::move(program));
  reportMode();
  run(*programs_.back(), [](Program& p) { return p.start(); });
}

bool ProgramStack::line(std::string text) {
  if (programs_.empty()) return false;
  run(*programs_.back(), [&](Program& p) { return p.line(std::move(text)); });
  return true;
}

bool ProgramStack::key(const Key& key) {
  if (programs_.empty()) return false;
  run(*programs_.back(), [&](Program& p) { return p.key(key); });
  return true;
}

bool ProgramStack::resize(int width, int height) {
  if (programs_.empty()) return false;
  run(*programs_.back(), [&](Program& p) { return p.resize(width, height); });
  return true;
}

bool ProgramStack::binary(std::string_view bytes) {
  if (programs_.empty()) return false;
  run(*programs_.back(), [&](Program& p) { return p.binary(bytes); });
  return true;
}

void ProgramStack::end(const Program* program) {
  const auto at =
      std::find_if(programs_.begin(), programs_.end(),
                   [&](const auto& p) { return p.get() == program; });
  if (at == programs_.end()) return;
  removeFrom(static_cast<size_t>(at - programs_.begin()));
  reportMode();
  if (!programs_.empty()) {
    // False means the stack was destroyed inside resumed(), and settle() would touch dead members.
    if (!run(*programs_.back(), [](Program& p) { return p.resumed(); })) {
      return;
    }
  }
  // Needed when the stack is now empty, as no run() has settled it then.
  settle();
}

void ProgramStack::clear() {
  removeFrom(0);
  reportMode();
  settle();
}

}  // namespace bbs
