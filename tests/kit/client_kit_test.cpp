/*
 * Drives a kit::ClientKit against a scripted WireHost on the loopback address and compares both
 * ends: what the client's calls return and which messages the host recorded. A host is given a
 * callback that turns a received message into its answer, either a list of messages or a Step that
 * can also close the connection or send raw bytes. Where the record is checked, the client's
 * session ends first, then the host is joined, and the record is read last. The tests at the end
 * cover refused logins and connections that cannot be made.
 */
#include "client/kit/client_kit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "wire_host.h"

namespace {

using namespace std::string_literals;
using kittest::WireHost;
using Step = WireHost::Step;

// Wraps a single answer in the list that a host callback gives back.
std::vector<wire::Message> reply(wire::Message m) { return {std::move(m)}; }

class KitTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a function returning void, and a failure leaves this helper, not the test
  // that called it.
  void connect(WireHost& host) {
    ASSERT_TRUE(kit_.connectTo("127.0.0.1", host.port(), "SYSOP", "pw"))
        << kit_.lastError();
  }
  // GoogleTest builds a new fixture for each test, so no connection or error text carries over
  // from one to the next.
  kit::ClientKit kit_;
};

TEST_F(KitTest, SendCommandReturnsTheReplyText) {
  WireHost host([](const wire::Message&) {
    return reply(wire::ReplyText{"1/2/25\tNEVER\t\t\tHi\tYES\t100\t"});
  });
  connect(host);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"),
            "1/2/25\tNEVER\t\t\tHi\tYES\t100\t");
  // The client lets go before the host is joined, and the record is read after that, when the host
  // has finished.
  kit_.release();
  host.join();
  const auto got = host.received();
  // The login made by connect is not in the record: the command is its single entry.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            wire::Message(wire::Command{"sa:torvsh_list", std::nullopt}));
}

TEST_F(KitTest, RefusedCommandGivesEmptyTextAndTheSessionGoesOn) {
  WireHost host([](const wire::Message& m) {
    // std::get throws if the message is of another kind, so this callback serves tests that send
    // nothing but commands.
    const auto& c = std::get<wire::Command>(m);
    if (c.text == "sa:torvsh_get 7") return reply(wire::ReplyRefused{});
    return reply(wire::ReplyText{"OK"});
  });
  connect(host);
  // An empty text alone does not tell a refusal from an empty reply; lastError and the kind
  // returned by request do.
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_get 7"), "");
  EXPECT_EQ(kit_.lastError(), "the host refused the request");
  EXPECT_TRUE(kit_.connected());
  EXPECT_EQ(kit_.request("sa:torvsh_get 7").kind, kit::Reply::Kind::kRefused);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_truedel 7"), "OK");
}

TEST_F(KitTest, SendWithDataCarriesTheBlockAndReturnsFourBytes) {
  WireHost host([](const wire::Message&) {
    return reply(wire::ReplyStatus{1, wire::int32Data(131)});
  });
  connect(host);
  const std::string fields =
      "SYSOP\tHi\tALL\t\t\t 18\t 99\t 2\tNO\t 30\tNO\t \tText\t";
  // Both start at values the reply does not hold, so 131 and 1 can only have come from the call.
  std::int32_t id = 0;
  std::int16_t status = -5;
  EXPECT_EQ(kit_.sendWithData("sa:torvsh_add -1", fields, &id, 4, &status), 4);
  EXPECT_EQ(id, 131);
  EXPECT_EQ(status, 1);
  kit_.release();
  host.join();
  const auto got = host.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], wire::Message(wire::Command{"sa:torvsh_add -1", fields}));
}

TEST_F(KitTest, SendWithDataCopiesNoMoreThanTheCapacity) {
  WireHost host([](const wire::Message&) {
    // The s suffix keeps the NUL, which makes the data three bytes long; a capacity of 2 lets 'O'
    // and 'K' through.
    return reply(wire::ReplyStatus{1, "OK\0"s});
  });
  connect(host);
  // Filled with 'x' so that a write beyond the two bytes allowed would show in the last two.
  char buf[4] = {'x', 'x', 'x', 'x'};
  std::int16_t status = 0;
  EXPECT_EQ(kit_.sendWithData("c", "d", buf, 2, &status), 2);
  EXPECT_EQ(std::string(buf, 4), "OKxx");
}

TEST_F(KitTest, SendWithDataRefusedGivesNoBytesAndStatusZero) {
  WireHost host(
      [](const wire::Message&) { return reply(wire::ReplyRefused{}); });
  connect(host);
  // Starts at 9 so that the 0 expected below must have been written by the refused call.
  std::int16_t status = 9;
  char buf[4];
  EXPECT_EQ(kit_.sendWithData("c", "d", buf, 4, &status), 0);
  EXPECT_EQ(status, 0);
}

// Puts the process id in the name so that test processes running at once do not share a file. The
// temporary stream is closed at the end of its statement, so the bytes are in the file when the
// path is returned. The caller removes the file.
std::string writeFile(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    (name + "." + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST_F(KitTest, UploadSendsTheFileInChunksOfItsExactBytes) {
  std::string content;
  // 7 and 256 have no common factor, so the pattern runs through all 256 byte values, NUL
  // included; content cut at a NUL or changed as text would differ.
  for (int i = 0; i < 150000; ++i) content += static_cast<char>(i * 7 % 256);
  const std::string path = writeFile("kit-upload", content);
  WireHost host([](const wire::Message& m) {
    // The answer comes after UploadEnd; for UploadBegin and the chunks the empty list sends
    // nothing back.
    if (std::holds_alternative<wire::UploadEnd>(m))
      return reply(wire::ReplyStatus{1, "OK\0"s});
    return std::vector<wire::Message>{};
  });
  connect(host);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The handler is set before the upload and receives running totals, not the size of the latest
  // chunk.
  kit_.setUploadProgress([&](std::uint64_t sent, std::uint64_t total) {
    progress.emplace_back(sent, total);
  });
  // The reply data "OK\0" comes back without its NUL.
  EXPECT_EQ(kit_.upload("saf:torvsh_addfile 131", path), "OK");
  // 150000 bytes are two full chunks of 65536 and a rest of 18928, so the totals are 65536, 131072
  // and 150000.
  EXPECT_EQ(progress,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {65536, 150000}, {131072, 150000}, {150000, 150000}}));
  kit_.release();
  host.join();
  std::filesystem::remove(path);

  const auto got = host.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(),
            wire::Message(wire::UploadBegin{"saf:torvsh_addfile 131", 150000}));
  EXPECT_TRUE(std::holds_alternative<wire::UploadEnd>(got.back()));
  std::string uploaded;
  std::vector<std::size_t> sizes;
  // Leaves out the first and last messages, the begin and the end. std::get throws if anything but
  // a chunk lies between them.
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    const auto& chunk = std::get<wire::UploadChunk>(got[i]).bytes;
    sizes.push_back(chunk.size());
    uploaded += chunk;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(uploaded, content);
}

TEST_F(KitTest, UploadOfAnEmptyFileIsBeginThenEnd) {
  const std::string path = writeFile("kit-empty", "");
  WireHost host([](const wire::Message& m) {
    if (std::holds_alternative<wire::UploadEnd>(m))
      return reply(wire::ReplyStatus{0, ""});
    return std::vector<wire::Message>{};
  });
  connect(host);
  // The reply carries no data, and its status 0 comes back as the text "0".
  EXPECT_EQ(kit_.upload("saf:torvsh_addfile 5", path), "0");
  kit_.release();
  host.join();
  std::filesystem::remove(path);
  const auto got = host.received();
  // An empty file gives no chunk at all, not a chunk of zero bytes.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            wire::Message(wire::UploadBegin{"saf:torvsh_addfile 5", 0}));
  EXPECT_TRUE(std::holds_alternative<wire::UploadEnd>(got[1]));
}

TEST_F(KitTest, UploadRefusedAtOnceStopsAndTheSessionGoesOn) {
  // 300000 bytes need five chunks of at most 65536, so there is still much to send when the
  // refusal of the begin is on its way.
  const std::string path = writeFile("kit-refused", std::string(300000, 'z'));
  WireHost host([](const wire::Message& m) {
    if (std::holds_alternative<wire::UploadBegin>(m))
      return reply(wire::ReplyRefused{});
    if (auto* c = std::get_if<wire::Command>(&m))
      return reply(wire::ReplyText{"after " + c->text});
    return std::vector<wire::Message>{};  // discards chunks after a refusal
  });
  connect(host);
  const kit::Reply r = kit_.uploadFile("saf:torvsh_addfile 1 2", path);
  std::filesystem::remove(path);
  EXPECT_EQ(r.kind, kit::Reply::Kind::kRefused);
  // The command gets its own reply, which shows that nothing left from the broken-off upload is
  // taken for it.
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "after sa:torvsh_list");
}

TEST_F(KitTest, UploadOfAMissingFileSendsNothing) {
  WireHost host(
      [](const wire::Message&) { return reply(wire::ReplyText{"x"}); });
  connect(host);
  // The failure is found on the client's side, before UploadBegin: the error names the path, and
  // the session stays usable for the next command.
  EXPECT_EQ(kit_.upload("saf:torvsh_addfile 1", "/nonexistent/file.zip"), "");
  EXPECT_NE(kit_.lastError().find("/nonexistent/file.zip"), std::string::npos);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "x");
  kit_.release();
  host.join();
  // The one message recorded is the list command sent after the failed upload.
  EXPECT_EQ(host.received().size(), 1u);
}

TEST_F(KitTest, NoticeBeforeTheReplyReachesTheHandler) {
  std::vector<std::string> notices;
  ::setenv("TORVS_HOME", std::filesystem::temp_directory_path().c_str(), 1);
  // The handler is registered before connecting, so it is in place when the first notice arrives.
  ASSERT_TRUE(kit_.registerApp(
      "TORVSH-test", [&](const std::string& t) { notices.push_back(t); }));
  WireHost host([](const wire::Message&) {
    // The notice goes out ahead of the reply, so the client meets it while waiting for "YES" and
    // must hand it on without taking it for the answer.
    return std::vector<wire::Message>{wire::Notice{"backup at noon"},
                                      wire::ReplyText{"YES"}};
  });
  connect(host);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_del 100"), "YES");
  EXPECT_EQ(notices, std::vector<std::string>{"backup at noon"});
  kit_.unregisterApp();
  std::filesystem::remove(std::filesystem::temp_directory_path() /
                          "TORVSH-test");
  ::unsetenv("TORVS_HOME");
}

TEST_F(KitTest, SessionShutdownWhileIdleIsFoundByPolling) {
  std::vector<std::string> notices;
  ::setenv("TORVS_HOME", std::filesystem::temp_directory_path().c_str(), 1);
  // The handler releases the kit from inside its own callback, so pollNotices must cope with the
  // connection being gone when the handler returns.
  ASSERT_TRUE(kit_.registerApp("TORVSH-test", [&](const std::string& t) {
    notices.push_back(t);
    kit_.release();  // what the desktop client does
  }));
  // The true in the Step closes the connection after the reply and the notice have been sent.
  WireHost host([](const wire::Message&) {
    return Step{{wire::ReplyText{"OK"}, wire::Notice{"Session shutdown"}},
                true};
  });
  connect(host);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_defaults"), "OK");
  // A lost connection ends the loop too, so a notice that is not delivered fails the check below
  // instead of spinning for ever.
  while (notices.empty() && kit_.connected()) {
    kit_.pollNotices();
    std::this_thread::yield();
  }
  EXPECT_EQ(notices, std::vector<std::string>{"Session shutdown"});
  EXPECT_FALSE(kit_.connected());
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "");
  kit_.unregisterApp();
  std::filesystem::remove(std::filesystem::temp_directory_path() /
                          "TORVSH-test");
  ::unsetenv("TORVS_HOME");
}

TEST_F(KitTest, HostClosingMidRequestFailsTheRequest) {
  // No messages and a close: the request is left without any answer.
  WireHost host([](const wire::Message&) { return Step{{}, true}; });
  connect(host);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "");
  EXPECT_EQ(kit_.lastError(), "the host closed the connection");
  EXPECT_FALSE(kit_.connected());
}

TEST_F(KitTest, MalformedFrameFromTheHostEndsTheSessionWithError) {
  WireHost host([](const wire::Message& m) {
    // The command is answered with raw bytes, the last of them the unknown type 0x7f; the s suffix
    // keeps the four NULs before it. The connection is closed once the client's Error message has
    // come.
    if (std::holds_alternative<wire::Error>(m)) return Step{{}, true};
    return Step{{}, false, "\0\0\0\0\x7f"s};
  });
  connect(host);
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "");
  EXPECT_EQ(kit_.lastError(),
            "malformed frame from the host: frame type 0x7f unknown");
  EXPECT_FALSE(kit_.connected());
  // No release is needed before this join, since the malformed frame has already ended the
  // session.
  host.join();
  const auto got = host.received();
  ASSERT_EQ(got.size(), 2u);
  // The client tells the host the same reason that it reports through lastError.
  EXPECT_EQ(got[1], wire::Message(wire::Error{"frame type 0x7f unknown"}));
}

TEST_F(KitTest, WrongPasswordIsRefused) {
  WireHost host(
      [](const wire::Message&) { return reply(wire::ReplyText{""}); });
  // The other tests log in with "pw". The refusal comes from the login itself, so the callback's
  // reply plays no part.
  EXPECT_FALSE(kit_.connectTo("127.0.0.1", host.port(), "SYSOP", "nope"));
  EXPECT_EQ(kit_.lastError(), "login refused: bad login");
  EXPECT_FALSE(kit_.connected());
}

TEST_F(KitTest, ConnectToAClosedPortFails) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The block then closes the acceptor, so nothing
    // listens there when the client tries.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  EXPECT_FALSE(kit_.connectTo("127.0.0.1", port, "SYSOP", "pw"));
  EXPECT_NE(kit_.lastError().find("cannot connect to 127.0.0.1:"),
            std::string::npos)
      << kit_.lastError();
  EXPECT_FALSE(kit_.connected());
  // A command without a connection returns at once and replaces the earlier connect error with its
  // own.
  EXPECT_EQ(kit_.sendCommand("sa:torvsh_list"), "");
  EXPECT_EQ(kit_.lastError(), "not connected");
}

TEST_F(KitTest, OverlongUserIdIsRefusedBeforeConnecting) {
  // 30 bytes are one more than allowed. The error speaks of the user-id and not of port 1, which
  // shows that the length is checked first.
  EXPECT_FALSE(kit_.connectTo("127.0.0.1", 1, std::string(30, 'U'), "pw"));
  EXPECT_EQ(kit_.lastError(), "cannot log in: user-id longer than 29 bytes");
}

}  // namespace
