/*
 * Runs a host with a single probe module and checks when the host calls into it for logons, status
 * events, callback sessions, nightly work, start-up and shutdown. The module's settings and
 * counters sit in one ProbeState, which the tests reach through their own handle on the library. A
 * test sets the knobs, starts the host, and reads the counters after turning the loop. Queued
 * events run only in runOne() or runUntilIdle(), so calls can be counted turn by turn.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host_runtime/modules/probe_state.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

const std::string kProbe =
    (fs::path(TORVS_TEST_MODULE_DIR) / "probe_module.so").string();

// A host running only the probe module; the test holds its own reference to
// the loaded file so it can read and set the probe's state.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(kProbe.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    // The dynamic loader keeps one copy of a library per process, so this pointer and the module
    // the host loads from the same path share one state.
    probe_ = static_cast<ProbeState*>(dlsym(handle_, "probeState"));
    ASSERT_NE(probe_, nullptr);
    *probe_ = ProbeState{};
    root_.setModules("[module.PROBE]\npath = " + kProbe + "\ntag = PROBE\n");
  }
  void TearDown() override {
    // The host must go first: its module's code and probe_ stay mapped as long as the test holds
    // its handle. TearDown also runs after a failed SetUp, hence the null check.
    host_.reset();
    if (handle_ != nullptr) dlclose(handle_);
  }

  // Call it after setting the knobs that start-up or logon reads. It uses EXPECT because ASSERT
  // needs a void function, so the host is returned even when start-up failed.
  Host& start() {
    host_ = root_.open();
    Status status = host_->startModules();
    EXPECT_TRUE(status.isOk()) << status.message();
    return *host_;
  }

  // Returns with the logon's status events still queued; the caller decides how many turns they
  // get.
  ChannelId loggedOnChannel(Host& host) {
    ChannelId channel = host.openChannel(nullptr);
    EXPECT_TRUE(
        host.setChannelUser(channel, TestRoot::account("ALICE")).isOk());
    EXPECT_TRUE(host.logon(channel).isOk());
    return channel;
  }

  TestRoot root_;
  void* handle_ = nullptr;
  ProbeState* probe_ = nullptr;
  std::unique_ptr<Host> host_;
};

TEST_F(ProbeTest, EachInjectedStepIsOneLaterStatusCall) {
  probe_->stepsBeforeDone = 3;
  Host& host = start();
  ChannelId channel = loggedOnChannel(host);
  EXPECT_EQ(probe_->logonCalls, 1);
  EXPECT_EQ(probe_->statusCalls, 0) << "status events run later, not inline";
  EXPECT_FALSE(host.logonWorkDone(channel));

  ASSERT_TRUE(host.runOne());
  EXPECT_EQ(probe_->statusCalls, 1);
  ASSERT_TRUE(host.runOne());
  EXPECT_EQ(probe_->statusCalls, 2);

  host.runUntilIdle();
  // Three 240s, then the 3 itself is delivered once.
  EXPECT_EQ(probe_->statusCalls, 4);
  EXPECT_EQ(probe_->lastStatus, 3);
  EXPECT_TRUE(host.logonWorkDone(channel));
}

TEST_F(ProbeTest, NoStepReachesTheModuleAfterItsStatus3UntilTheNextLogon) {
  probe_->stepsBeforeDone = 2;
  // The probe queues one more 240 behind its 3. Delivered, it would make four calls instead of 2 +
  // 1 = 3, and lastStatus would be 240.
  probe_->injectAfterDone = 1;
  Host& host = start();
  ChannelId channel = loggedOnChannel(host);
  host.runUntilIdle();
  EXPECT_EQ(probe_->statusCalls, 3)
      << "2 steps and the 3; the late 240 dropped";
  EXPECT_EQ(probe_->lastStatus, 3);

  // Only statusCalls starts over; logonCalls runs on, which is why it reads 2 after the second
  // logon.
  probe_->statusCalls = 0;
  ASSERT_TRUE(host.logon(channel).isOk());
  host.runUntilIdle();
  EXPECT_EQ(probe_->logonCalls, 2);
  EXPECT_EQ(probe_->statusCalls, 3) << "a new logon takes steps again";
}

TEST_F(ProbeTest, LogonDoneCallbackRunsOnceWhenTheWorkIsOver) {
  probe_->stepsBeforeDone = 5;
  Host& host = start();
  ChannelId channel = host.openChannel(nullptr);
  ASSERT_TRUE(host.setChannelUser(channel, TestRoot::account("ALICE")).isOk());
  int done = 0;
  ASSERT_TRUE(host.logon(channel, [&] { ++done; }).isOk());
  EXPECT_EQ(done, 0);
  host.runUntilIdle();
  EXPECT_EQ(done, 1);
  // Five steps and the closing 3 make six calls, yet the callback ran once.
  EXPECT_EQ(probe_->statusCalls, 6);
}

TEST_F(ProbeTest, LogonNeedsAUserAndAnOpenChannel) {
  Host& host = start();
  ChannelId channel = host.openChannel(nullptr);
  // The channel is open but has no user; in the next call the number 77 was never opened. Neither
  // logon reaches the module.
  EXPECT_FALSE(host.logon(channel).isOk());
  EXPECT_FALSE(host.logon(77).isOk());
  EXPECT_EQ(probe_->logonCalls, 0);
}

TEST_F(ProbeTest, HangingUpDropsThePendingStatusEvents) {
  probe_->stepsBeforeDone = 10;
  Host& host = start();
  ChannelId channel = loggedOnChannel(host);
  ASSERT_TRUE(host.runOne());
  host.closeChannel(channel);
  host.runUntilIdle();
  EXPECT_EQ(probe_->statusCalls, 1);
  EXPECT_FALSE(host.channelOpen(channel));

  // The number is free again and the new channel starts clean.
  ChannelId next = loggedOnChannel(host);
  EXPECT_EQ(next, channel);
  host.runUntilIdle();
  // The counter was not reset: one call came before the hang-up and ten on the new channel, 11 in
  // all.
  EXPECT_EQ(probe_->statusCalls, 1 + 10);
}

TEST_F(ProbeTest, CallbackSessionIsSteppedUntilDoneAndNeverAfter) {
  probe_->sessionDoneAt = 4;
  Host& host = start();
  SessionId session = host.startCallbackSession(TestRoot::account("BOB"), 0);
  ASSERT_NE(session, kNoSession);
  EXPECT_EQ(probe_->sessionCalls, 0) << "steps are posted events";
  ASSERT_TRUE(host.runOne());
  EXPECT_EQ(probe_->sessionCalls, 1);
  EXPECT_EQ(probe_->sessionAreaWasZero, 1);
  host.runUntilIdle();
  EXPECT_EQ(probe_->sessionCalls, 4);
  EXPECT_EQ(probe_->callsAfterSessionDone, 0);
  EXPECT_FALSE(host.callbackSessionActive(session));

  // A second session gets a fresh zero-filled area although the first
  // session filled its own with 0xAB.
  probe_->sessionCalls = 0;
  // The probe's state outlives a session, so its finished flag and zero-area result are cleared by
  // hand; otherwise the 1 expected below could be left over from the first session.
  probe_->sessionFinished = 0;
  probe_->sessionAreaWasZero = 0;
  probe_->sessionDoneAt = 2;
  std::vector<SessionId> more =
      host.startCallbackSessions(TestRoot::account("CAROL"));
  ASSERT_EQ(more.size(), 1u);
  host.runUntilIdle();
  EXPECT_EQ(probe_->sessionCalls, 2);
  EXPECT_EQ(probe_->sessionAreaWasZero, 1);
}

TEST_F(ProbeTest, AnEndedCallbackSessionIsNotCalledAgain) {
  // Far beyond the two turns given here, so only endCallbackSession() can stop the stepping.
  probe_->sessionDoneAt = 100;
  Host& host = start();
  SessionId session = host.startCallbackSession(TestRoot::account("BOB"), 0);
  ASSERT_TRUE(host.runOne());
  ASSERT_TRUE(host.runOne());
  host.endCallbackSession(session);
  host.runUntilIdle();
  EXPECT_EQ(probe_->sessionCalls, 2);
  EXPECT_FALSE(host.callbackSessionActive(session));
}

TEST_F(ProbeTest, NightlyAndShutdownRoutinesRunOnce) {
  Host& host = start();
  host.runNightly();
  EXPECT_EQ(probe_->nightlyCalls, 1);
  host.shutdown();
  host.shutdown();
  EXPECT_EQ(probe_->shutdownCalls, 1);
}

TEST_F(ProbeTest, AFailedStartupOperationStopsTheHostWithTheFileNamed) {
  // Must be set before startModules(), which runs the start-up routine. start() is not used
  // because it expects success.
  probe_->failStartupOpen = 1;
  host_ = root_.open();
  Status status = host_->startModules();
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("start-up of module PROBE"),
            std::string::npos)
      << status.message();
  EXPECT_NE(status.message().find("MISSING.MCV"), std::string::npos)
      << status.message();
  EXPECT_EQ(probe_->startupCalls, 1);
}

}  // namespace
}  // namespace bbs::testing
