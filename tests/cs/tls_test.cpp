// The client/server channel over TLS: the host's own certificate, checked
// by the kit against a pinned fingerprint, a CA file or the certificates it
// has recorded; plain clients on a TLS address; and the rule that keeps
// plain TCP on loopback addresses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "bbshost/net/listen_address.h"
#include "bbshost/net/tls_files.h"
#include "cs/cs_host.h"

namespace cstest {
namespace {

// Port 0 lets the system pick a free port, so a test has to ask its running HostRunner for the
// real one through port().
bbs::ClientServerOptions tlsOptions() {
  bbs::ClientServerOptions o = testOptions();
  o.listen = "tls:127.0.0.1:0";
  return o;
}

// TORVS_HOME points at a directory of the test's own while it runs.
class KitHome {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change to the environment.
  KitHome() {
    const char* old = std::getenv("TORVS_HOME");
    if (old != nullptr) saved_ = old;
    ::setenv("TORVS_HOME", dir_.path().c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so TORVS_HOME is put back before
  // dir_ goes away.
  ~KitHome() {
    saved_ ? ::setenv("TORVS_HOME", saved_->c_str(), 1)
           : ::unsetenv("TORVS_HOME");
  }
  fs::path knownCerts() const { return dir_.path() / kit::kKnownCertsFile; }

 private:
  TempDir dir_;
  // Empty when the variable was not set at all, which the destructor answers with unsetenv. A
  // variable set to an empty string is restored as such.
  std::optional<std::string> saved_;
};

// Each test gets a fresh host root in its own temporary directory, with a certificate and key
// already in it.
class Tls : public ::testing::Test {
 protected:
  Tls() { makeRoot(dir_.path()); }

  // Reads the certificate file on every call, so the result changes after replaceIdentity(). It
  // uses EXPECT and returns an empty string on failure, since ASSERT only works in functions
  // returning void.
  std::string fingerprint() {
    auto print = bbs::certificateFingerprint(dir_.path() / bbs::kTlsCertFile);
    EXPECT_TRUE(print) << print.status().message();
    return print ? print.value() : "";
  }

  // Gives the host a new identity in place of the one init made.
  void replaceIdentity() {
    // The pair is made in a separate directory because makeSelfSignedIdentity refuses to write
    // over existing files. Both files are then copied, as a certificate only works with its own
    // key.
    TempDir other;
    ASSERT_TRUE(bbs::makeSelfSignedIdentity(
        other.path() / "host.crt", other.path() / "host.key", "bbshost"));
    fs::copy_file(other.path() / "host.crt", dir_.path() / bbs::kTlsCertFile,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(other.path() / "host.key", dir_.path() / bbs::kTlsKeyFile,
                  fs::copy_options::overwrite_existing);
  }

  // The tests fill the TLS options in order: TLS on, pinned fingerprint, CA file. With both
  // strings empty, the kit falls back on its recorded certificates and the trust prompt.
  bool connect(kit::ClientKit& kit, uint16_t port, const kit::TlsOptions& tls) {
    return kit.connectTo("127.0.0.1", port, kOperator, kOperatorPassword, tls);
  }

  TempDir dir_;
};

TEST_F(Tls, InitMakesAnIdentityWithAKeyOnlyItsOwnerCanRead) {
  struct stat key {};
  ASSERT_EQ(::stat((dir_.path() / bbs::kTlsKeyFile).c_str(), &key), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  // A SHA-256 digest is 32 bytes, so 64 hex digits follow the 7 characters of the prefix, 71 in
  // all.
  EXPECT_EQ(fingerprint().size(), std::string("sha256:").size() + 64);
  EXPECT_NE(readFile(dir_.path() / bbs::kTlsCertFile).find("BEGIN CERTIFICATE"),
            std::string::npos);
  // Making one again never overwrites what is there.
  bbs::Status again = bbs::makeSelfSignedIdentity(
      dir_.path() / bbs::kTlsCertFile, dir_.path() / bbs::kTlsKeyFile, "x");
  EXPECT_FALSE(again);
  EXPECT_NE(again.message().find("exists"), std::string::npos);
}

TEST_F(Tls, APinnedFingerprintConnectsAndCommandsWork) {
  HostRunner runner(dir_.path(), tlsOptions());
  kit::ClientKit kit;
  ASSERT_TRUE(connect(kit, runner.port(), {true, fingerprint(), ""}))
      << kit.lastError();
  Mailing mailing;
  mailing.topic = "Over TLS";
  EXPECT_EQ(add(kit, mailing), 100);
  std::string list = kit.sendCommand("sa:torvsh_list");
  EXPECT_NE(list.find("Over TLS"), std::string::npos) << list;
  EXPECT_NE(runner.service().listeningOn().find("(TLS)"), std::string::npos);
}

TEST_F(Tls, AChangedCertificateIsRefusedWithAMessageThatSaysSo) {
  // The pin must be taken before the swap, since fingerprint() reads whatever certificate is on
  // disk.
  const std::string pinned = fingerprint();
  replaceIdentity();
  ASSERT_NE(fingerprint(), pinned);
  HostRunner runner(dir_.path(), tlsOptions());
  kit::ClientKit kit;
  EXPECT_FALSE(connect(kit, runner.port(), {true, pinned, ""}));
  EXPECT_NE(kit.lastError().find("certificate has changed"), std::string::npos)
      << kit.lastError();
  // By now fingerprint() gives the new certificate's value, so the message has to name what the
  // host presented, not just the pin.
  EXPECT_NE(kit.lastError().find(fingerprint()), std::string::npos);
  EXPECT_FALSE(kit.connected());
}

TEST_F(Tls, AFirstSeenCertificateIsAskedForRecordedAndCheckedAfterwards) {
  // Gives the kit an empty record of known certificates, apart from any the user running the tests
  // may have.
  KitHome home;
  const std::string first = fingerprint();
  {
    HostRunner runner(dir_.path(), tlsOptions());
    const std::string hostPort = "127.0.0.1:" + std::to_string(runner.port());

    kit::ClientKit refusing;
    std::vector<std::string> asked;
    refusing.setTrustPrompt(
        [&](const std::string& where, const std::string& print) {
          asked.push_back(where + " " + print);
          return false;
        });
    EXPECT_FALSE(connect(refusing, runner.port(), {true, "", ""}));
    // Comparing the whole vector checks the prompt's arguments and also that it was asked exactly
    // once.
    EXPECT_EQ(asked, std::vector<std::string>{hostPort + " " + first});
    EXPECT_NE(refusing.lastError().find("is not known"), std::string::npos);
    // A refused certificate leaves no trace, so the next kit starts from an unknown host again.
    EXPECT_FALSE(fs::exists(home.knownCerts()));

    kit::ClientKit trusting;
    trusting.setTrustPrompt(
        [](const std::string&, const std::string&) { return true; });
    ASSERT_TRUE(connect(trusting, runner.port(), {true, "", ""}))
        << trusting.lastError();
    EXPECT_EQ(readFile(home.knownCerts()), hostPort + " " + first + "\n");

    // Known now: no prompt is needed.
    kit::ClientKit later;
    EXPECT_TRUE(connect(later, runner.port(), {true, "", ""}))
        << later.lastError();
    // Stopping first frees the port, which the second runner has to take over.
    runner.stop();
    replaceIdentity();

    // The same port is needed because records are kept by address and port; on another port the
    // host would count as unknown and bring up the prompt.
    HostRunner again(dir_.path(), [&] {
      auto o = tlsOptions();
      o.listen = "tls:" + hostPort;
      return o;
    }());
    kit::ClientKit afterChange;
    bool askedAgain = false;
    // This prompt would accept, so the failure below can only come from the mismatch with the
    // record.
    afterChange.setTrustPrompt([&](const std::string&, const std::string&) {
      askedAgain = true;
      return true;
    });
    EXPECT_FALSE(connect(afterChange, again.port(), {true, "", ""}));
    EXPECT_FALSE(askedAgain);
    EXPECT_NE(afterChange.lastError().find("certificate has changed"),
              std::string::npos)
        << afterChange.lastError();
    EXPECT_EQ(readFile(home.knownCerts()), hostPort + " " + first + "\n");
  }
}

TEST_F(Tls, ACaFileVerifiesTheHost) {
  HostRunner runner(dir_.path(), tlsOptions());
  kit::ClientKit kit;
  // The certificate is self-signed, so it can serve as its own CA file.
  const std::string ca = (dir_.path() / bbs::kTlsCertFile).string();
  EXPECT_TRUE(connect(kit, runner.port(), {true, "", ca})) << kit.lastError();

  TempDir other;
  ASSERT_TRUE(bbs::makeSelfSignedIdentity(other.path() / "host.crt",
                                          other.path() / "host.key", "other"));
  kit::ClientKit wrongCa;
  EXPECT_FALSE(connect(wrongCa, runner.port(),
                       {true, "", (other.path() / "host.crt").string()}));
  EXPECT_NE(wrongCa.lastError().find("not trusted"), std::string::npos)
      << wrongCa.lastError();
}

TEST_F(Tls, APlainClientOnATlsAddressIsToldAndClosed) {
  HostRunner runner(dir_.path(), tlsOptions());
  RawClient plain(runner.port());
  // A wire message sent with no TLS handshake before it. The host's answer must also be
  // unencrypted for this client to read it.
  plain.send(wire::Hello{});
  auto reply = plain.next();
  ASSERT_TRUE(reply.has_value());
  auto* error = std::get_if<wire::Error>(&*reply);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->text.find("speaks TLS"), std::string::npos) << error->text;
  EXPECT_TRUE(plain.closedByHost());

  kit::ClientKit plainKit;
  // Leaving out the TLS options makes the kit connect in plain TCP.
  EXPECT_FALSE(plainKit.connectTo("127.0.0.1", runner.port(), kOperator,
                                  kOperatorPassword));
  EXPECT_NE(plainKit.lastError().find("speaks TLS"), std::string::npos)
      << plainKit.lastError();

  // The service goes on serving TLS clients.
  kit::ClientKit kit;
  EXPECT_TRUE(connect(kit, runner.port(), {true, fingerprint(), ""}))
      << kit.lastError();
}

TEST_F(Tls, ATlsClientOnAPlainAddressFailsCleanly) {
  HostRunner runner(dir_.path());
  kit::ClientKit kit;
  EXPECT_FALSE(connect(kit, runner.port(), {true, fingerprint(), ""}));
  EXPECT_NE(kit.lastError().find("TLS"), std::string::npos) << kit.lastError();
  // The failed handshake must not keep the host from serving the next plain client.
  kit::ClientKit plain;
  EXPECT_TRUE(
      plain.connectTo("127.0.0.1", runner.port(), kOperator, kOperatorPassword))
      << plain.lastError();
}

TEST_F(Tls, PlainTcpIsForLoopbackAddressesUnlessTheConfigurationSaysSo) {
  // The service is started by hand here, as the test needs the Status that start() returns.
  auto host = bbs::Host::open(dir_.path());
  ASSERT_TRUE(host) << host.status().message();
  struct Case {
    std::string listen;
    bool allowPlain;
    std::string refusal;  // empty: the service starts
  };
  const Case cases[] = {
      {"127.0.0.1:0", false, ""},
      {"127.9.8.7:0", false, ""},
      {"0.0.0.0:0", false, "not a loopback address"},
      {"[::]:0", false, "not a loopback address"},
      {"0.0.0.0:0", true, ""},
      {"tls:0.0.0.0:0", false, ""},
      {"TLS:127.0.0.1:0", false, ""},
      {"tls:127.0.0.1", false, "bad listen address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    bbs::ClientServerOptions o = testOptions();
    o.listen = c.listen;
    o.allowPlainRemote = c.allowPlain;
    bbs::ClientServerService service(o);
    bbs::Status started = service.start(*host.value());
    EXPECT_EQ(started.isOk(), c.refusal.empty()) << started.message();
    if (!c.refusal.empty()) {
      EXPECT_NE(started.message().find(c.refusal), std::string::npos)
          << started.message();
    }
    service.stop();
  }
  // An IPv4-mapped IPv6 address is judged by the IPv4 address inside it.
  EXPECT_TRUE(bbs::isLoopbackAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(bbs::isLoopbackAddress("::ffff:10.0.0.1"));

  auto defaults = bbs::ClientServerOptions::fromConfig(
      host.value()->config(), host.value()->settings());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->allowPlainRemote);
  // Closes the host before its configuration file is rewritten and the same root is opened again.
  host.value().reset();

  const fs::path conf = dir_.path() / bbs::kConfigFileName;
  std::string text = readFile(conf);
  // 7 is the length of the header with its newline, which is put back with the new key under it.
  // Without that header, find would give npos and replace would throw.
  text.replace(text.find("[host]\n"), 7,
               "[host]\ncs_allow_plain_remote = yes\n");
  writeFile(conf, text);
  auto reopened = bbs::Host::open(dir_.path());
  ASSERT_TRUE(reopened) << reopened.status().message();
  auto configured = bbs::ClientServerOptions::fromConfig(
      reopened.value()->config(), reopened.value()->settings());
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->allowPlainRemote);
}

TEST_F(Tls, AMissingIdentityStopsATlsStartWithItsName) {
  // Only the key is removed. Opening the host still succeeds, and the failure comes when the
  // service starts.
  fs::remove(dir_.path() / bbs::kTlsKeyFile);
  auto host = bbs::Host::open(dir_.path());
  ASSERT_TRUE(host) << host.status().message();
  bbs::ClientServerService service(tlsOptions());
  bbs::Status started = service.start(*host.value());
  EXPECT_FALSE(started);
  EXPECT_NE(started.message().find("host.key"), std::string::npos)
      << started.message();
}

}  // namespace
}  // namespace cstest
