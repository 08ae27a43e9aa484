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
            "e\r");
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
  EXPECT_EQ(text_.body, "the quick brown fox jumps\rover the lazy dog\r" +
                            std::string(29, 'x') + "\r" + std::string(6, 'x') +
                            "\r");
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
  EXPECT_EQ(text_.body, "abXZef\r");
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
  typeText("abcdefgh");  // 7 and the CR fill it
  EXPECT_EQ(vt_.row(3), "abcdefg");
  // The status line is cut to the screen's width, at a whole word.
  EXPECT_EQ(vt_.row(12), "The text is full: 8");
  press({k(KeyCode::enter)});
  EXPECT_EQ(vt_.row(4), "");
  press({Key::control('P')});  // Shift-Tab: to the topic
  typeText("xyz");
  EXPECT_EQ(vt_.row(2), "Topic: Txy");
  EXPECT_EQ(vt_.row(12), "The topic is full: 3");
  press({Key::control('Z')});
  EXPECT_EQ(text_.body, "abcdefg\r");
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
