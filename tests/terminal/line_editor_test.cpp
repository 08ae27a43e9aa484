// The line-mode text editor: topic, body line by line, its commands and
// its limits.
#include "bbshost/editor/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

// Drives a line-based editor one typed line at a time and checks the text it writes, the finish
// codes it reports and the EditorText it leaves behind. The fixture builds the editor over a
// shared text and a Recorder that collects output and codes. A test fills in the text first, calls
// start(), and answers the topic prompt before any body line or command.
class Recorder final : public EditorHooks {
 public:
  void write(std::string_view text) override { out.append(text); }
  void finished(int16_t code) override { codes.push_back(code); }
  std::string take() { return std::exchange(out, std::string()); }
  std::string out;
  std::vector<int16_t> codes;
};

class LineEditorTest : public ::testing::Test {
 protected:
  // Returns everything written since the last take(), so the prompt from start() is included
  // unless a test took it first.
  std::string type(std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) editor_.line(l);
    return hooks_.take();
  }
  EditorText text_;
  Recorder hooks_;
  LineEditor editor_{text_, hooks_};
};

TEST_F(LineEditorTest, TopicThenBodySaved) {
  text_.topic = "Old";
  editor_.start();
  EXPECT_EQ(hooks_.take(), "Topic [Old]: ");
  std::string out = type({"New topic"});
  EXPECT_NE(out.find("/S  save"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 3), "1: ");
  // An empty line counts as a body line, so the prompt moves on to 3.
  EXPECT_EQ(type({"First line", ""}), "2: 3: ");
  EXPECT_EQ(type({"/l"}), "1: First line\n2: \n3: ");
  type({"Third"});
  EXPECT_TRUE(hooks_.codes.empty());
  type({"/S"});
  EXPECT_EQ(hooks_.codes, std::vector<int16_t>{kEditorSaved});
  EXPECT_EQ(text_.topic, "New topic");
  EXPECT_EQ(text_.body, "First line\r\rThird");
  EXPECT_TRUE(editor_.finished());
}

TEST_F(LineEditorTest, AbandonLeavesTheTextAsItWas) {
  text_.topic = "Kept";
  text_.body = "one\rtwo";
  editor_.start();
  std::string out = type({""});
  EXPECT_NE(out.find("The text has 2 lines"), std::string::npos) << out;
  type({"three", "/a"});
  EXPECT_EQ(hooks_.codes, std::vector<int16_t>{kEditorAbandoned});
  EXPECT_EQ(text_.topic, "Kept");
  EXPECT_EQ(text_.body, "one\rtwo");
}

// The stored form: lines joined by CR with no line end after the last;
// such a text reads back line by line and is saved unchanged, and empty
// lines typed at the end are not kept.
TEST_F(LineEditorTest, TheTextIsStoredWithCrBetweenLinesOnly) {
  text_.topic = "T";
  text_.body = "one\r\rthree";
  editor_.start();
  type({""});
  EXPECT_EQ(type({"/L"}), "1: one\n2: \n3: three\n4: ");
  type({"/S"});
  EXPECT_EQ(text_.body, "one\r\rthree");
  LineEditor more(text_, hooks_);
  more.start();
  for (std::string_view l : {"", "four", "", "", "/S"}) more.line(l);
  EXPECT_EQ(text_.body, "one\r\rthree\rfour");
}

TEST_F(LineEditorTest, EditingCommands) {
  // CR LF, LF and CR each end a line here: three lines, with no fourth after the last CR.
  text_.body = "a\r\nb\nc\r";
  editor_.start();
  type({""});
  EXPECT_EQ(type({"/D 2"}), "Line 2 deleted.\n3: ");
  EXPECT_EQ(type({"/D 9"}), "There is no line 9.\n3: ");
  EXPECT_EQ(type({"/L"}), "1: a\n2: c\n3: ");
  EXPECT_EQ(type({"/C", "/L"}),
            "The text is cleared.\n1: The text is empty.\n1: ");
  EXPECT_NE(type({"/?"}).find("/D N  delete line N"), std::string::npos);
  type({"x", "/S"});
  EXPECT_EQ(text_.body, "x");
}

TEST_F(LineEditorTest, LimitsAreEnforcedAndSaid) {
  text_.maxTopic = 5;
  text_.maxBody = 10;
  editor_.start();
  EXPECT_NE(type({"Toolong"}).find("The topic is cut to 5 characters."),
            std::string::npos);
  // The topic reaches text_ as soon as it is entered, before any /S.
  EXPECT_EQ(text_.topic, "Toolo");
  type({"12345"});  // the first line: no CR before it
  // Five characters are stored; a CR and five more would make 11 of 10, so 10 - 5 - 1 = 4 are
  // offered.
  EXPECT_EQ(type({"12345"}),
            "The text is full: room for 4 more characters. /S saves, /A "
            "abandons.\n2: ");
  // "123" brings the body to 9; "4" would need a CR too, making 11, and is refused.
  type({"123", "4"});  // a CR and 123 fit exactly; then nothing does
  type({"/S"});
  EXPECT_EQ(text_.body, "12345\r123");
  EXPECT_LE(text_.body.size(), 10u);
}

TEST_F(LineEditorTest, ATopicCutNeverSplitsACharacter) {
  text_.maxTopic = 4;
  editor_.start();
  type({"ab\xc3\xa9z"});
  // The limit counts bytes: the two-byte character ends exactly at 4, but a limit of 3 would halve
  // it, so it is dropped whole.
  EXPECT_EQ(text_.topic, "ab\xc3\xa9");
  text_.maxTopic = 3;
  editor_.start();
  type({"ab\xc3\xa9z"});
  EXPECT_EQ(text_.topic, "ab");
}

TEST_F(LineEditorTest, ARequiredTopicIsAskedForBeforeSaving) {
  text_.requireTopic = true;
  editor_.start();
  hooks_.take();
  EXPECT_EQ(type({""}), "A topic is needed.\nTopic []: ");
  type({"T"});
  text_.topic.clear();  // as if it had been empty all along
  EXPECT_EQ(type({"/S"}), "A topic is needed.\nTopic []: ");
  EXPECT_TRUE(hooks_.codes.empty());
  // The topic completes the save that /S began; no second /S is typed.
  type({"Now"});
  EXPECT_EQ(hooks_.codes, std::vector<int16_t>{kEditorSaved});
  EXPECT_EQ(text_.topic, "Now");
}

TEST_F(LineEditorTest, StoredTextsAreListedWithoutControls) {
  text_.topic = "T\x1b[2J";
  // The literal is split because the hex escape would otherwise take in the digit 1.
  text_.body =
      "x\x9b"
      "1m\x07";
  editor_.start();
  EXPECT_EQ(hooks_.take(), "Topic [T?[2J]: ");
  type({""});
  EXPECT_EQ(type({"/L"}), "1: x?1m?\n2: ");
}

}  // namespace
}  // namespace bbs
