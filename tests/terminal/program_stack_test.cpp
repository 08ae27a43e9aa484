// The stack of programs on a channel: what each call answers, what runs
// next, the input mode reported, and that no program goes inside its own
// call.
#include "bbshost/terminal/program_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace bbs {
namespace {

// A program whose answers come from a script; it logs its calls.
class Scripted final : public Program {
 public:
  using Answer = std::function<Next(const std::string&)>;
  Scripted(std::string name, std::vector<std::string>& log, Answer answer,
           InputMode mode = InputMode::lines)
      : name_(std::move(name)),
        log_(log),
        answer_(std::move(answer)),
        mode_(mode) {}
  ~Scripted() override { log_.push_back(name_ + " gone"); }

  Next start() override { return call("start"); }
  Next line(std::string text) override { return call("line " + text); }
  Next key(const Key& key) override { return call("key " + keyName(key)); }
  Next resize(int w, int h) override {
    return call("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  Next binary(std::string_view b) override {
    return call("binary " + std::string(b));
  }
  Next resumed() override { return call("resumed"); }
  InputMode inputMode() const override { return mode_; }

 private:
  Next call(const std::string& what) {
    log_.push_back(name_ + " " + what);
    Next next = answer_(what);
    // Still alive after the answer was made: nothing destroyed us inside.
    log_.push_back(name_ + " returns");
    return next;
  }
  std::string name_;
  std::vector<std::string>& log_;
  Answer answer_;
  InputMode mode_;
};

const char* modeName(InputMode mode) {
  switch (mode) {
    case InputMode::lines:
      return "lines";
    case InputMode::singleKey:
      return "singleKey";
    case InputMode::keys:
      return "keys";
    case InputMode::binary:
      return "binary";
  }
  return "?";
}

struct StackTest : ::testing::Test {
  std::vector<std::string> log;
  std::vector<std::string> modes;
  ProgramStack stack{[this](InputMode m) { modes.push_back(modeName(m)); }};

  std::unique_ptr<Program> program(const std::string& name,
                                   Scripted::Answer answer,
                                   InputMode mode = InputMode::lines) {
    return std::make_unique<Scripted>(name, log, std::move(answer), mode);
  }
  static Next stay(const std::string&) { return Next::stay(); }
};

// A menu pushes an editor on "E"; the editor pops on "save"; the menu is
// resumed and pops on "G".
TEST_F(StackTest, PushPopAndResume) {
  stack.push(program(
      "menu",
      [&](const std::string& what) {
        if (what == "line E") {
          return Next::push(program(
              "editor",
              [](const std::string& w) {
                return w == "key 'q'" ? Next::pop() : Next::stay();
              },
              InputMode::keys));
        }
        return what == "line G" ? Next::pop() : Next::stay();
      },
      InputMode::singleKey));
  EXPECT_TRUE(stack.line("E"));
  EXPECT_TRUE(stack.key(Key::character('x')));
  EXPECT_TRUE(stack.key(Key::character('q')));
  EXPECT_TRUE(stack.line("G"));
  EXPECT_TRUE(stack.empty());
  EXPECT_FALSE(stack.line("after"));
  EXPECT_EQ(
      log,
      (std::vector<std::string>{
          "menu start", "menu returns", "menu line E", "menu returns",
          "editor start", "editor returns", "editor key 'x'", "editor returns",
          "editor key 'q'", "editor returns", "menu resumed", "menu returns",
          "editor gone", "menu line G", "menu returns", "menu gone"}));
  EXPECT_EQ(modes, (std::vector<std::string>{"singleKey", "singleKey", "keys",
                                             "keys", "keys", "singleKey",
                                             "singleKey", "lines"}));
}

// end() from inside a program's call (a hang-up while it runs) takes the
// programs off, but they go only once the call has returned; what the
// ended program answers is void.
TEST_F(StackTest, EndInsideACallWaitsForTheCallToReturn) {
  Program* bottom = nullptr;
  stack.push(program("logon", stay));
  bottom = stack.top();
  stack.push(program("reader", [&](const std::string& what) {
    if (what == "line hangup") {
      stack.end(bottom);
      return Next::push(program("never", stay));
    }
    return Next::stay();
  }));
  log.clear();
  stack.line("hangup");
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"reader line hangup",
                                           "reader returns", "never gone",
                                           "reader gone", "logon gone"}));
  EXPECT_EQ(modes.back(), "lines");
}

// A program ended from outside its calls (a transfer's last event) goes at
// once and the one below has the terminal again.
TEST_F(StackTest, EndFromOutsideResumesTheOneBelow) {
  stack.push(program("module", stay));
  stack.push(program("upload", stay, InputMode::binary));
  EXPECT_TRUE(stack.binary("\x18\x18"));
  EXPECT_EQ(modes.back(), "binary");
  Program* upload = stack.top();
  log.clear();
  stack.end(upload);
  stack.end(upload);  // no longer there: ignored
  EXPECT_EQ(log, (std::vector<std::string>{"module resumed", "module returns",
                                           "upload gone"}));
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(modes.back(), "lines");
  EXPECT_TRUE(stack.resize(40, 8));
  EXPECT_EQ(log.back(), "module returns");
  EXPECT_EQ(log[log.size() - 2], "module resize 40x8");
}

// A program popping from its start (nothing to show) never has the
// terminal; the one below is resumed.
TEST_F(StackTest, APopFromStartResumesTheOneBelow) {
  stack.push(program("menu", stay));
  log.clear();
  stack.push(program("empty", [](const std::string&) { return Next::pop(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"empty start", "empty returns",
                                           "menu resumed", "menu returns",
                                           "empty gone"}));
}

}  // namespace
}  // namespace bbs
