// The full-screen text editor, key by key, read back through libvterm.
#include "bbshost/editor/screen_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vt_screen.h"

namespace bbs {
namespace {

using testing::VtScreen;

class Hooks final : public EditorHooks {
 public:
  explicit Hooks(VtScreen& vt) : vt_(vt) {}
  void write(std::string_view text) override { vt_.feed(text); }
  void finished(int16_t code) override { codes.push_back(code); }
  std::vector<int16_t> codes;

 private:
  VtScreen& vt_;
};

class ScreenEditorTest : public ::testing::Test {
 protected:
  void press(std::initializer_list<Key> keys) {
    for (const Key& k : keys) editor_.key(k);
  }
  void typeText(std::string_view text) {
    forEachCharacter(text, [&](char32_t c) { editor_.key(Key::character(c)); });
  }
  static Key k(KeyCode code) { return Key::of(code); }

  EditorText text_;
  VtScreen vt_{12, 30};
  Hooks hooks_{vt_};
  ScreenEditor editor_{text_, hooks_, 30, 12};
};

TEST_F(ScreenEditorTest, TopicTextAndSave) {
  text_.requireTopic = true;
  editor_.start();
  EXPECT_NE(vt_.row(1).find("Text editor"), std::string::npos);
  EXPECT_EQ(vt_.row(2), "Topic:");
  EXPECT_EQ(vt_.cursor(), std::make_pair(2, 9));
  EXPECT_TRUE(editor_.inTopic());
  // Ctrl-Z without a topic: refused, said.
  press({Key::control('Z')});
  EXPECT_EQ(vt_.row(12), "A topic is needed.");
  EXPECT_TRUE(hooks_.codes.empty());
  typeText("Hello");
  press({k(KeyCode::enter)});
  typeText("First line");
  press({k(KeyCode::enter)});
  typeText(
      "Gr\xc3\xbc\xc3\x9f"
      "e");
  EXPECT_EQ(vt_.row(2), "Topic: Hello");
  EXPECT_EQ(vt_.row(3), "First line");
  EXPECT_EQ(vt_.row(4),
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 6));
  EXPECT_EQ(vt_.row(12), "Line 2 of 2");
  press({Key::control('Z')});
  EXPECT_EQ(hooks_.codes, std::vector<int16_t>{kEditorSaved});
  EXPECT_EQ(text_.topic, "Hello");
  EXPECT_EQ(text_.body,
            "First line\rGr\xc3\xbc\xc3\x9f"
            "e");
}

TEST_F(ScreenEditorTest, WordWrapAtTheScreenWidth) {
  text_.topic = "T";
  editor_.start();
  EXPECT_FALSE(editor_.inTopic());
  typeText("the quick brown fox jumps over the lazy dog");
  EXPECT_EQ(vt_.row(3), "the quick brown fox jumps");
  EXPECT_EQ(vt_.row(4), "over the lazy dog");
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 18));
  // A word longer than the width is cut at the width.
  press({k(KeyCode::enter)});
  typeText(std::string(35, 'x'));
  EXPECT_EQ(vt_.row(5), std::string(29, 'x'));
  EXPECT_EQ(vt_.row(6), std::string(6, 'x'));
  press({Key::control('Z')});
  // The wraps were the screen's own: the text has the two lines typed.
  EXPECT_EQ(text_.body, "the quick brown fox jumps over the lazy dog\r" +
                            std::string(35, 'x'));
}

TEST_F(ScreenEditorTest, CursorKeysJoinSplitInsertAndDelete) {
  text_.topic = "T";
  text_.body = "abc\rdef\r";
  editor_.start();
  press({k(KeyCode::end), k(KeyCode::del)});  // join "def"
  EXPECT_EQ(vt_.row(3), "abcdef");
  EXPECT_EQ(vt_.row(4), "");
  press({k(KeyCode::enter)});  // split again
  EXPECT_EQ(vt_.row(4), "def");
  press({k(KeyCode::backspace)});  // join with Backspace
  EXPECT_EQ(vt_.row(3), "abcdef");
  press({k(KeyCode::home), k(KeyCode::right), Key::control('D')});
  typeText("X");
  EXPECT_EQ(vt_.row(3), "abXcdef");
  press({k(KeyCode::insert)});
  typeText("YZ");
  EXPECT_EQ(vt_.row(3), "abXYZef");
  press({Key::control('V'), k(KeyCode::left), k(KeyCode::backspace)});
  EXPECT_EQ(vt_.row(3), "abXZef");
  // Up from the first line goes to the topic, Down back.
  press({k(KeyCode::up)});
  EXPECT_TRUE(editor_.inTopic());
  typeText("!");
  press({k(KeyCode::down)});
  EXPECT_FALSE(editor_.inTopic());
  press({k(KeyCode::escape), Key::character('s')});
  EXPECT_EQ(text_.topic, "T!");
  EXPECT_EQ(text_.body, "abXZef");
}

TEST_F(ScreenEditorTest, EscapeAsksAndAbandonKeepsTheText) {
  text_.topic = "Kept";
  text_.body = "old\r";
  editor_.start();
  typeText("new ");
  press({k(KeyCode::escape)});
  EXPECT_NE(vt_.row(12).find("S saves, A abandons"), std::string::npos);
  press({Key::character('x')});  // goes on
  EXPECT_TRUE(hooks_.codes.empty());
  typeText("more");
  EXPECT_EQ(vt_.row(3), "new moreold");
  press({k(KeyCode::escape), Key::character('A')});
  EXPECT_EQ(hooks_.codes, std::vector<int16_t>{kEditorAbandoned});
  EXPECT_EQ(text_.body, "old\r");
  EXPECT_EQ(text_.topic, "Kept");
}

TEST_F(ScreenEditorTest, LimitsAreEnforcedAndSaid) {
  text_.topic = "T";
  text_.maxBody = 8;
  text_.maxTopic = 3;
  editor_.start();
  typeText("abcdefghi");  // eight fill it
  EXPECT_EQ(vt_.row(3), "abcdefgh");
  // The status line is cut to the screen's width, at a whole word.
  EXPECT_EQ(vt_.row(12), "The text is full: 8");
  press({k(KeyCode::enter)});
  EXPECT_EQ(vt_.row(4), "");
  press({Key::control('P')});  // Shift-Tab: to the topic
  typeText("xyz");
  EXPECT_EQ(vt_.row(2), "Topic: Txy");
  EXPECT_EQ(vt_.row(12), "The topic is full: 3");
  press({Key::control('Z')});
  EXPECT_EQ(text_.body, "abcdefgh");
  EXPECT_LE(text_.body.size(), 8u);
}

TEST_F(ScreenEditorTest, ScrollsRedrawsAndResizes) {
  text_.topic = "T";
  for (int i = 1; i <= 20; ++i)
    text_.body += "line " + std::to_string(i) + "\r";
  editor_.start();
  EXPECT_EQ(vt_.row(3), "line 1");
  EXPECT_EQ(vt_.row(11), "line 9");
  press({k(KeyCode::pageDown)});
  EXPECT_EQ(editor_.line(), 9u);
  EXPECT_EQ(vt_.row(11), "line 10");
  press({k(KeyCode::pageUp), k(KeyCode::pageUp)});
  EXPECT_EQ(vt_.row(3), "line 1");
  vt_.feed("\x1b[2Jnoise");
  press({Key::control('L')});
  EXPECT_EQ(vt_.row(3), "line 1");
  vt_.resize(20, 40);
  editor_.resize(40, 20);
  EXPECT_EQ(vt_.row(19), "line 17");
  EXPECT_NE(vt_.row(20).find("Line 1 of 20"), std::string::npos);
}

// The title row names as many keys as fit, each whole.
TEST_F(ScreenEditorTest, TheTitleIsCutAtWholeWords) {
  VtScreen vt(12, 50);
  Hooks hooks(vt);
  ScreenEditor editor(text_, hooks, 50, 12);
  editor.start();
  EXPECT_EQ(vt.row(1), " Text editor   Ctrl-Z save   Esc save/abandon");
  EXPECT_TRUE(vt.reverse(1, 50));
}

// Wraps are the screen's own: they follow the window when it changes size,
// the cursor moves along the rows as shown, and the text saved keeps only
// the line ends that were typed.
TEST_F(ScreenEditorTest, SoftWrapsStaySoftAcrossAResize) {
  text_.topic = "T";
  editor_.start();
  const std::string paragraph =
      "one two three four five six seven eight nine ten eleven";
  typeText(paragraph);
  press({k(KeyCode::enter)});
  typeText("end");
  EXPECT_EQ(vt_.row(3), "one two three four five six");
  EXPECT_EQ(vt_.row(4), "seven eight nine ten eleven");
  EXPECT_EQ(vt_.row(5), "end");
  // Up goes along the rows shown; typing there goes into the paragraph.
  press({k(KeyCode::up), k(KeyCode::up), k(KeyCode::home)});
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 1));
  typeText("zero ");
  EXPECT_EQ(vt_.row(3), "zero one two three four five");
  EXPECT_EQ(vt_.row(4), "six seven eight nine ten");
  EXPECT_EQ(vt_.row(5), "eleven");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 6));
  // A wider window: the paragraph flows into fewer rows.
  vt_.resize(12, 50);
  editor_.resize(50, 12);
  EXPECT_EQ(vt_.row(3), "zero one two three four five six seven eight nine");
  EXPECT_EQ(vt_.row(4), "ten eleven");
  EXPECT_EQ(vt_.row(5), "end");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 6));
  vt_.resize(12, 20);
  editor_.resize(20, 12);
  EXPECT_EQ(vt_.row(3), "zero one two three");
  EXPECT_EQ(vt_.row(6), "eleven");
  EXPECT_EQ(vt_.row(7), "end");
  press({Key::control('Z')});
  EXPECT_EQ(text_.body, "zero " + paragraph + "\rend");
}

// A stored text, its lines joined by CR with none after the last (as the
// client and the add command store it), reads back line by line and is
// saved unchanged as it came; a CR LF or trailing line end reads the same.
TEST_F(ScreenEditorTest, AStoredTextReadsBackLineByLine) {
  struct Case {
    const char* name;
    std::string stored;
    std::string saved;
  };
  const Case cases[] = {
      {"CR between lines", "one\rtwo\r\rfour", "one\rtwo\r\rfour"},
      {"CR LF and a line end at the end", "one\r\ntwo\r\r\nfour\r",
       "one\rtwo\r\rfour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorText text;
    text.topic = "T";
    text.body = c.stored;
    VtScreen vt(12, 30);
    Hooks hooks(vt);
    ScreenEditor editor(text, hooks, 30, 12);
    editor.start();
    EXPECT_EQ(vt.row(3), "one");
    EXPECT_EQ(vt.row(4), "two");
    EXPECT_EQ(vt.row(5), "");
    EXPECT_EQ(vt.row(6), "four");
    EXPECT_EQ(vt.row(12), "Line 1 of 4");
    editor.key(Key::control('Z'));
    EXPECT_EQ(text.body, c.saved);
  }
  // A long stored line is shown wrapped and saved as the one line it is.
  text_.topic = "T";
  text_.body = std::string(40, 'a') + " " + std::string(10, 'b') + "\rc";
  editor_.start();
  EXPECT_EQ(vt_.row(3), std::string(29, 'a'));
  EXPECT_EQ(vt_.row(4), std::string(11, 'a') + " " + std::string(10, 'b'));
  EXPECT_EQ(vt_.row(5), "c");
  press({Key::control('Z')});
  EXPECT_EQ(text_.body,
            std::string(40, 'a') + " " + std::string(10, 'b') + "\rc");
}

TEST_F(ScreenEditorTest, StoredControlsAreShownAsQuestionMarks) {
  text_.topic = "T\x1b[2J";
  text_.body =
      "a\x9b"
      "1mb\x07\r";
  editor_.start();
  EXPECT_EQ(vt_.row(2), "Topic: T?[2J");
  EXPECT_EQ(vt_.row(3), "a?1mb?");
}

}  // namespace
}  // namespace bbs
