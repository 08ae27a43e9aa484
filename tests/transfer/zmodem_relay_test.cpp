/*
 * Runs ZmodemRelay against real programs on one event loop and checks the end it reports, the
 * bytes that arrive and what is left in the work folder. The relay is started first and the peer
 * second, and neither makes progress until the harness's run() turns the loop. For an upload the
 * peer is sz and the relay holds the received file in the work folder until commitReceived() moves
 * it. For a download the peer is rz and the relay sends a stored file under another name. The last
 * tests need no transfer: they check how file names are cleaned and how limits are read from the
 * configuration.
 */
#include "bbshost/transfer/zmodem_relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.h"
#include "tests/transfer/relay_fixture.h"

namespace bbs::testing {
namespace {

namespace fs = std::filesystem;
using transfer::TransferLimits;

// Three folders for one transfer: the files a caller sends (or the host's
// stored files), the relay's work folder, and what a receiving caller gets.
struct RelayRun {
  // Must stay the first member: the three paths below are built from it. It is also destroyed
  // last, so the folders outlive the harness and the programs it started.
  TempDir temp;
  fs::path source = temp.path() / "source";
  fs::path work = temp.path() / "work";
  fs::path caller = temp.path() / "caller";
  RelayHarness harness;

  RelayRun() {
    for (const fs::path& dir : {source, work, caller}) {
      fs::create_directories(dir);
    }
  }
  // Leaves the upload's third member, the program to run, at its default. Tests that need another
  // program call startUpload() themselves.
  Status start(TransferLimits limits) {
    return harness.relay().startUpload({work.string(), limits});
  }
  // A real sz as the caller, sending the named files of the source folder.
  void send(const std::vector<std::string>& names) {
    // Binary mode keeps sz from converting line ends. The names need no path because sz is started
    // in the source folder.
    std::vector<std::string> arguments = {"--binary"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    harness.startPeer("sz", arguments, source.string());
  }
  void put(const std::string& name, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a program can open it.
    std::ofstream(source / name, std::ios::binary) << content;
  }
};
using UploadRun = RelayRun;

TEST(ZmodemUpload, FileArrivesByteForByteUnderItsCleanedName) {
  // A usual umask, under which rz makes files readable by everyone.
  const mode_t umaskBefore = ::umask(022);
  UploadRun run;
  // The seed is fixed, so each run sends the same bytes. They begin with five CAN bytes, which
  // would read as a ZMODEM cancel if they reached the line unescaped.
  const std::string content = randomBytes(300000, 1);
  run.put("weekly report.txt", content);
  ASSERT_TRUE(run.start({}));
  run.send({"weekly report.txt"});
  // The reference points into the harness, so it is valid only as long as run is.
  const TransferReport& report = run.harness.run();

  ASSERT_EQ(report.end, TransferEnd::complete);
  // The space becomes an underscore, letters become capitals and the name is cut at 12 characters,
  // which here drops the extension: WEEKLY_ is 7 characters and REPOR the other 5.
  EXPECT_EQ(report.fileName, "WEEKLY_REPOR");
  EXPECT_EQ(report.size, content.size());
  // Held beside the work directory's other entries, nothing else left.
  ASSERT_FALSE(report.heldPath.empty());
  EXPECT_EQ(fs::path(report.heldPath).parent_path(), run.work);
  EXPECT_EQ(entries(run.work),
            std::vector<std::string>{fs::path(report.heldPath).filename()});
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not 300000 raw bytes.
  EXPECT_TRUE(readFile(report.heldPath) == content) << "the bytes differ";
  EXPECT_TRUE(run.harness.peerExit()->success()) << "the sender saw a failure";

  const std::string line = ZmodemRelay::summaryLine(report);
  // rfind() with position 0 matches only at the start of the line. The seconds and the rate differ
  // from run to run, so only the text around them is checked.
  EXPECT_EQ(line.rfind("Received WEEKLY_REPOR: 300000 bytes in ", 0), 0u)
      << line;
  EXPECT_NE(line.find(" bytes/s).\r\n"), std::string::npos) << line;

  const fs::path final = run.temp.path() / "105.ATT";
  // Takes the held file out of the work folder and puts it at its final path, so the path in the
  // report names nothing afterwards.
  ASSERT_TRUE(transfer::commitReceived(report.heldPath, final.string()));
  EXPECT_TRUE(readFile(final) == content) << "the bytes differ";
  EXPECT_TRUE(entries(run.work).empty());
  // Readable by the host alone, as a client/server upload is.
  EXPECT_EQ(fs::status(final).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ::umask(umaskBefore);
}

// The second file is 2 MiB, so the 1 MiB bound on relayed bytes lies well above the 70000 bytes of
// the first file plus protocol overhead, yet well below what sending the second would take. The
// sender must still exit with success: a skipped file is no error to sz.
TEST(ZmodemUpload, OnlyTheFirstFileOfABatchIsTaken) {
  UploadRun run;
  const std::string first = randomBytes(70000, 2);
  run.put("first.bin", first);
  run.put("second.bin", randomBytes(2 * 1024 * 1024, 3));
  run.put("third.bin", randomBytes(10, 4));
  ASSERT_TRUE(run.start({}));
  run.send({"first.bin", "second.bin", "third.bin"});
  const TransferReport& report = run.harness.run();

  ASSERT_EQ(report.end, TransferEnd::complete);
  EXPECT_EQ(report.fileName, "FIRST.BIN");
  EXPECT_TRUE(readFile(report.heldPath) == first) << "the bytes differ";
  // The second file was skipped, not sent: far fewer bytes came than it has.
  EXPECT_LT(run.harness.relayedFromPeer(), 1024u * 1024u);
  EXPECT_TRUE(run.harness.peerExit()->success());
  EXPECT_EQ(entries(run.work),
            std::vector<std::string>{fs::path(report.heldPath).filename()});
}

TEST(ZmodemUpload, SizeCapRefusesALargerFileAndTakesOneUpToThatSize) {
  struct Case {
    size_t size;
    uint64_t cap;
    TransferEnd end;
  };
  // The cap is inclusive: 100000 bytes pass under a cap of 100000 and 100001 do not. An empty file
  // is a complete transfer too, with a held file of zero bytes.
  for (const Case& c : {Case{100001, 100000, TransferEnd::tooLarge},
                        Case{300000, 100000, TransferEnd::tooLarge},
                        Case{100000, 100000, TransferEnd::complete},
                        Case{0, 100000, TransferEnd::complete}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " +
                 std::to_string(c.cap));
    // Each case needs a new run: the harness keeps its report and stops its io_context at the end,
    // and a stopped context runs nothing more until it is restarted.
    UploadRun run;
    const std::string content = randomBytes(c.size, 5);
    run.put("big.dat", content);
    TransferLimits limits;
    limits.maxFileSize = c.cap;
    ASSERT_TRUE(run.start(limits));
    run.send({"big.dat"});
    const TransferReport& report = run.harness.run();
    EXPECT_EQ(report.end, c.end);
    if (c.end == TransferEnd::complete) {
      EXPECT_TRUE(readFile(report.heldPath) == content) << "the bytes differ";
    } else {
      // A refused file leaves neither a path nor a partial file, and the summary names the cap
      // rather than the size of the file.
      EXPECT_TRUE(report.heldPath.empty());
      EXPECT_TRUE(entries(run.work).empty());
      EXPECT_EQ(ZmodemRelay::summaryLine(report),
                "Transfer refused: the file is larger than 100000 bytes.\r\n");
    }
  }
}

TEST(ZmodemUpload, BrokenOffTransfersLeaveNoFile) {
  enum class How { senderKilled, cancelSequence };
  for (How how : {How::senderKilled, How::cancelSequence}) {
    SCOPED_TRACE(how == How::senderKilled ? "sender killed" : "cancel sent");
    UploadRun run;
    run.put("part.bin", randomBytes(2 * 1024 * 1024, 6));
    ASSERT_TRUE(run.start({}));
    RelayHarness& harness = run.harness;
    harness.interrupt = [&](size_t relayed) {
      // The count is tested before each chunk of at most 8192 bytes, so the break comes with
      // between 100000 and 108191 bytes relayed, far from the end of the 2 MiB file. Once this
      // answers true the harness does not ask again, so the kill or the cancel happens once.
      if (relayed < 100000) return false;
      if (how == How::senderKilled) {
        // Killing sz ends its output. The harness's next failing read then calls hangUp(), which
        // is why this case ends as hungUp.
        harness.peer().kill();
      } else {
        // Five CAN bytes in a row already cancel a ZMODEM session. These eight go straight to the
        // relay, while sz keeps running until the harness kills it in finished().
        harness.relay().fromCaller(std::string(8, '\x18'));
      }
      return true;
    };
    run.send({"part.bin"});
    const TransferReport& report = harness.run();
    EXPECT_EQ(report.end, how == How::senderKilled ? TransferEnd::hungUp
                                                   : TransferEnd::cancelled);
    EXPECT_TRUE(report.heldPath.empty());
    EXPECT_TRUE(entries(run.work).empty());
  }
}

TEST(ZmodemUpload, ASilentCallerMeetsTheIdleAndTheOverallLimit) {
  struct Case {
    std::chrono::seconds idle;
    std::chrono::seconds overall;
    TransferEnd end;
    const char* line;
  };
  for (const Case& c :
       {Case{std::chrono::seconds(1), std::chrono::seconds(600),
             TransferEnd::idle,
             "Transfer ended: nothing came for too long.\r\n"},
        Case{std::chrono::seconds(600), std::chrono::seconds(1),
             TransferEnd::timedOut, "Transfer ended: it took too long.\r\n"}}) {
    SCOPED_TRACE(c.line);
    UploadRun run;
    TransferLimits limits;
    // One limit is a second and the other ten minutes in each case, so the reported end shows
    // which of the two ran out.
    limits.idle = c.idle;
    limits.overall = c.overall;
    ASSERT_TRUE(run.start(limits));
    // The caller is a program that never answers rz.
    run.harness.startPeer("cat", {"/dev/zero"}, run.source.string());
    // Drops the peer's output from the first chunk on, so the relay receives nothing. Setting it
    // after startPeer() is early enough, because no read handler runs before run() turns the loop.
    // cat would never end by itself; the kill in finished() ends it.
    run.harness.interrupt = [](size_t) { return true; };
    const TransferReport& report = run.harness.run();
    EXPECT_EQ(report.end, c.end);
    EXPECT_EQ(ZmodemRelay::summaryLine(report), c.line);
    EXPECT_TRUE(entries(run.work).empty());
  }
}

// The failure comes back from startUpload() itself, without a turn of the loop. The relay must
// then be inactive, since no finished() call follows to tell the owner.
TEST(ZmodemUpload, StartFailsCleanlyWithoutItsProgram) {
  UploadRun run;
  ZmodemRelay::Upload upload{run.work.string(), {}, "no-such-rz-program"};
  Status status = run.harness.relay().startUpload(upload);
  EXPECT_FALSE(status);
  EXPECT_FALSE(run.harness.relay().active());
  EXPECT_TRUE(entries(run.work).empty());
}

// What the caller's program sends after the child has ended (the sender's
// closing "OO", the rest of a cancelled file) never reaches the owner as
// input: the end is reported only once the caller is quiet, and the owner
// switches back to lines only then.
TEST(ZmodemUpload, TheEndWaitsUntilTheCallerIsQuiet) {
  struct Owner : ZmodemRelay::Caller {
    std::string sent;
    std::optional<TransferReport> report;
    // The harness returns the number of bytes still waiting to be written; 0 means that nothing is
    // held up here.
    size_t toCaller(std::string_view bytes) override {
      sent.append(bytes);
      return 0;
    }
    void finished(const TransferReport& r) override { report = r; }
  };
  struct Case {
    const char* what;
    bool hangUp;
  };
  for (const Case& c : {Case{"late bytes", false}, Case{"hang-up", true}}) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    asio::io_context io;
    Owner owner;
    ZmodemRelay relay(io, owner);
    // A receiver that ends at once, the way rz ends after its last answer.
    ASSERT_TRUE(relay.startUpload({temp.path().string(), {}, "true"}));
    while (!relay.settling() && !owner.report) io.run_one();
    // The child has ended by now, but the relay is only settling: finished() has not been called
    // yet.
    ASSERT_FALSE(owner.report) << "reported before the caller was quiet";
    // While the caller's program goes on sending, the end waits.
    for (int i = 0; i < 20; ++i) {
      relay.fromCaller("OO");
      // poll() runs the handlers that are ready and does not wait, so a report that was already
      // due would show up in the next check.
      io.poll();
      ASSERT_FALSE(owner.report) << "reported while the caller still sent";
    }
    // Even a hang-up does not report from inside the call. The owner hears of the end only from a
    // later turn of the loop.
    if (c.hangUp) relay.hangUp();
    relay.fromCaller("N\r");
    EXPECT_FALSE(owner.report);
    EXPECT_TRUE(relay.active());
    while (!owner.report) io.run_one();
    // The program exited without an error but delivered no file, so the transfer failed. A hang-up
    // while settling does not change that result to hungUp.
    EXPECT_EQ(owner.report->end, TransferEnd::failed);
    EXPECT_FALSE(relay.active());
    // Nothing of the caller's late bytes went anywhere.
    EXPECT_EQ(owner.sent.find('N'), std::string::npos);
    EXPECT_TRUE(entries(temp.path()).empty());
  }
}

// For a download the source folder holds the host's stored files.
struct DownloadRun : RelayRun {
  // Another name for the same folder, not a fourth one. The base class has already created it when
  // this reference is bound.
  fs::path& store = source;
};

TEST(ZmodemDownload, CallerGetsTheFileUnderTheOfferedName) {
  DownloadRun run;
  const std::string content = randomBytes(250000, 7);
  std::ofstream(run.store / "131.ATT", std::ios::binary) << content;
  ASSERT_TRUE(run.harness.relay().startDownload(
      {(run.store / "131.ATT").string(), "PLAN.PDF", run.work.string(), {}}));
  // Without the second option rz would turn an all-capitals name into lower case, and the check
  // for PLAN.PDF would fail.
  run.harness.startPeer("rz", {"--binary", "--keep-uppercase"},
                        run.caller.string());
  const TransferReport& report = run.harness.run();

  ASSERT_EQ(report.end, TransferEnd::complete);
  EXPECT_EQ(entries(run.caller), std::vector<std::string>{"PLAN.PDF"});
  EXPECT_TRUE(readFile(run.caller / "PLAN.PDF") == content)
      << "the bytes differ";
  EXPECT_TRUE(run.harness.peerExit()->success());
  EXPECT_EQ(ZmodemRelay::summaryLine(report).rfind(
                "Sent PLAN.PDF: 250000 bytes in ", 0),
            0u);
  // The stored file is untouched and nothing is left in the work folder.
  EXPECT_TRUE(readFile(run.store / "131.ATT") == content) << "the bytes differ";
  EXPECT_TRUE(entries(run.work).empty());
}

TEST(ZmodemDownload, ReceiverGoneEndsTheTransferAndCleansUp) {
  DownloadRun run;
  std::ofstream(run.store / "7.ATT", std::ios::binary)
      << randomBytes(4 * 1024 * 1024, 8);
  ASSERT_TRUE(run.harness.relay().startDownload(
      {(run.store / "7.ATT").string(), "BIG.BIN", run.work.string(), {}}));
  RelayHarness& harness = run.harness;
  // The first chunk from rz passes because nothing has been relayed yet; the next one triggers the
  // kill. The harness may notice through a failed read or a failed write, and the test accepts any
  // end but complete.
  harness.interrupt = [&](size_t relayed) {
    if (relayed == 0) return false;
    harness.peer().kill();
    return true;
  };
  harness.startPeer("rz", {"--binary"}, run.caller.string());
  const TransferReport& report = harness.run();
  EXPECT_NE(report.end, TransferEnd::complete);
  EXPECT_TRUE(entries(run.work).empty());
  EXPECT_TRUE(fs::exists(run.store / "7.ATT"));
}

TEST(ZmodemDownload, RefusesWhatItCannotOffer) {
  DownloadRun run;
  std::ofstream(run.store / "1.ATT") << "x";
  struct Case {
    std::string file;
    std::string name;
  };
  // The first three cases pair an existing file with a name that holds a path, is empty or is a
  // directory reference. The last two pair a good name with a missing file and with a folder.
  for (const Case& c : {Case{(run.store / "1.ATT").string(), "../X"},
                        Case{(run.store / "1.ATT").string(), ""},
                        Case{(run.store / "1.ATT").string(), ".."},
                        Case{(run.store / "2.ATT").string(), "A.TXT"},
                        Case{run.store.string(), "A.TXT"}}) {
    SCOPED_TRACE(c.file + " as '" + c.name + "'");
    // A new relay for each case, so no refusal can depend on the one before. The loop is never
    // turned: the answer has to come from startDownload() directly.
    ZmodemRelay relay(run.harness.io(), run.harness);
    EXPECT_FALSE(relay.startDownload({c.file, c.name, run.work.string(), {}}));
    EXPECT_FALSE(relay.active());
    EXPECT_TRUE(entries(run.work).empty());
  }
}

// Either kind of slash ends a path, leading dots go, and what is left is capitalised and cut at 12
// characters. Replacement works by byte, so the two-byte é gives two underscores. A name made only
// of dots comes out empty, which startDownload() would refuse as an offered name.
TEST(CleanFileName, MakesASafeAttachmentName) {
  struct Case {
    const char* sender;
    const char* cleaned;
  };
  for (const Case& c :
       {Case{"report.txt", "REPORT.TXT"},
        Case{"C:\\DOCS\\PLAN.DOC", "PLAN.DOC"},
        Case{"dir/sub/name.tar.gz", "NAME.TAR.GZ"},
        Case{"a very long file name.txt", "A_VERY_LONG_"},
        Case{"..hidden", "HIDDEN"}, Case{"...", ""},
        Case{"PROGRA~1.ZIP", "PROGRA~1.ZIP"},
        Case{"caf\xC3\xA9.txt", "CAF__.TXT"}, Case{"x;rm -rf*", "X_RM_-RF_"}}) {
    EXPECT_EQ(transfer::cleanFileName(c.sender), c.cleaned) << c.sender;
  }
}

// Unlike cleanFileName(), this keeps case, spaces and UTF-8 bytes. Only the path is removed,
// control bytes including DEL become underscores, and the length is capped at 255, so 300
// characters lose their last 45.
TEST(SenderFileName, KeepsTheWholeNameWithoutPathOrControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"goldcatalogue.txt", "goldcatalogue.txt"},
      {"C:\\DOCS\\a very long file name.txt", "a very long file name.txt"},
      {"dir/sub/name.tar.gz", "name.tar.gz"},
      {"bell\x07tab\tdel\x7f.txt", "bell_tab_del_.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {std::string(300, 'x'), std::string(255, 'x')},
  };
  for (const auto& [sender, given] : cases) {
    EXPECT_EQ(transfer::senderFileName(sender), given) << sender;
  }
}

}  // namespace
}  // namespace bbs::testing

namespace bbs::testing {
namespace {

TEST(TransferLimitsConfig, DefaultsAndConfiguredValuesAndRefusals) {
  auto defaults = ConfigFile::parse("[host]\n", "bbshost.ini");
  ASSERT_TRUE(defaults);
  auto limits = transfer::TransferLimits::fromConfig(defaults.value());
  ASSERT_TRUE(limits);
  // Without a [transfer] section the cap is 16 MiB, or 16777216 bytes.
  EXPECT_EQ(limits->maxFileSize, 16u * 1024u * 1024u);

  auto set = ConfigFile::parse(
      "[transfer]\nmax_upload_bytes = 1000\ntimeout_s = 60\n"
      "idle_s = 7\n",
      "bbshost.ini");
  ASSERT_TRUE(set);
  limits = transfer::TransferLimits::fromConfig(set.value());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->maxFileSize, 1000u);
  EXPECT_EQ(limits->overall, std::chrono::seconds(60));
  EXPECT_EQ(limits->idle, std::chrono::seconds(7));

  // Zero and a non-number are refused as a size. The times have bounds as well: timeout_s takes 60
  // but not 5, and idle_s takes 7 but not 99999.
  for (const char* bad :
       {"[transfer]\nmax_upload_bytes = 0\n",
        "[transfer]\nmax_upload_bytes = x\n", "[transfer]\ntimeout_s = 5\n",
        "[transfer]\nidle_s = 99999\n"}) {
    auto config = ConfigFile::parse(bad, "bbshost.ini");
    // Parsing accepts these texts, since the syntax is right. The refusal comes from fromConfig(),
    // and its message has to start with the name of the configuration file.
    ASSERT_TRUE(config);
    auto refused = transfer::TransferLimits::fromConfig(config.value());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.status().message().rfind("bbshost.ini:", 0), 0u)
        << refused.status().message();
  }
}

}  // namespace
}  // namespace bbs::testing
