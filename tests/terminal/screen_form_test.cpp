// The full-screen form, driven key by key, its output read back through a
// terminal emulator (libvterm): what is on the screen, where the cursor
// stands, what the module's check and completion routines get.
#include "bbshost/form/screen_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbshost/form/form_template.h"
#include "support/vt_screen.h"

namespace bbs {
namespace {

using testing::VtScreen;

constexpr const char* kTemplate =
    "NAME AGE1 AGE2 SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) "
    "DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";

constexpr const char* kScreen =
    "\x1b[1;32mWho gets it\x1b[0m\r\n"
    "  Name: [NAME          ]\r\n"
    "  Ages: [AGE1 ] to [AGE2_]\r\n"
    "  Sex:  [SEX   ]\r\n"
    "  Done: [DONE]\r\n";

class Hooks final : public FormHooks {
 public:
  Hooks(FormData& data, VtScreen& vt) : data_(data), vt_(vt) {}
  void write(std::string_view text) override { vt_.feed(text); }
  int16_t check(size_t field, const std::string& answer,
                std::string& refusal) override {
    checked.push_back(data_.fields[field].name + "=" + answer);
    if (consults && (field == 1 || field == 2)) {
      data_.consulted.push_back(field == 1 ? 2 : 1);
    }
    auto number = [](const std::string& s) { return std::atoi(s.c_str()); };
    if ((field == 1 && number(answer) > number(data_.answers[2])) ||
        (field == 2 && number(data_.answers[1]) > number(answer))) {
      refusal = "The minimum age must not exceed the maximum age!";
      return kFormRefused;
    }
    return 0;
  }
  void finished(bool saved) override { results.push_back(saved); }
  std::vector<std::string> checked;
  std::vector<bool> results;
  bool consults = false;  // reads the other age, as formAnswer would

 private:
  FormData& data_;
  VtScreen& vt_;
};

class ScreenFormTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(kScreen); }
  void prepare(const char* screen) {
    auto fields = parseFormTemplate(kTemplate);
    ASSERT_TRUE(fields.isOk());
    data_.fields = *fields;
    data_.title = "Send / Edit a Message Header";
    data_.screen = screen;
    std::string answers("NAME=bob\0AGE1=0\0AGE2=99\0SEX=MALE\0\0", 35);
    data_.answers =
        parseFormAnswers(data_.fields, answers.data(), answers.size());
  }
  void press(std::initializer_list<Key> keys) {
    for (const Key& k : keys) form_.key(k);
  }
  void typeText(std::string_view text) {
    for (char c : text)
      form_.key(Key::character(static_cast<unsigned char>(c)));
  }
  static Key k(KeyCode code) { return Key::of(code); }

  FormData data_;
  VtScreen vt_{24, 80};
  Hooks hooks_{data_, vt_};
  ScreenForm form_{data_, hooks_, 80, 24};
};

TEST_F(ScreenFormTest, DrawsTitleLayoutFieldsAndStatus) {
  form_.start();
  EXPECT_EQ(vt_.row(1), "Send / Edit a Message Header");
  EXPECT_TRUE(vt_.reverse(1, 1));
  EXPECT_EQ(vt_.row(2), "Who gets it");
  EXPECT_EQ(vt_.row(3), "  Name: [bob           ]");
  EXPECT_EQ(vt_.row(4), "  Ages: [0    ] to [99   ]");
  EXPECT_EQ(vt_.row(5), "  Sex:  [MALE  ]");
  EXPECT_EQ(vt_.row(6), "  Done: [SAVE]");
  EXPECT_EQ(vt_.reverseRun(3, 10), "bob           ");
  EXPECT_EQ(vt_.reverseRun(4, 21), "99   ");
  EXPECT_NE(vt_.row(24).find("Tab/Enter next"), std::string::npos);
  // The cursor after the name.
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 13));
  ASSERT_EQ(form_.places().size(), 5u);
  EXPECT_EQ(form_.places()[2].col, 21);
  EXPECT_EQ(form_.places()[2].width, 5);
}

TEST_F(ScreenFormTest, EditingWithinTheField) {
  form_.start();
  press({k(KeyCode::home)});
  typeText("X");
  EXPECT_EQ(vt_.row(3), "  Name: [Xbob          ]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 11));
  press({k(KeyCode::end), k(KeyCode::backspace), k(KeyCode::left),
         k(KeyCode::del)});
  EXPECT_EQ(vt_.row(3), "  Name: [Xb            ]");
  // Ctrl-A home, Insert (Ctrl-V) to overwrite, Ctrl-D right.
  press({Key::control('A'), Key::control('V')});
  typeText("Mo");
  press({Key::control('V'), Key::control('S')});
  typeText("a");
  EXPECT_EQ(vt_.row(3), "  Name: [Mao           ]");
  // No more than the width can be typed.
  press({k(KeyCode::end)});
  typeText("abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(vt_.row(3), "  Name: [Maoabcdefghijk]");
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[0], "Maoabcdefghijk");
  EXPECT_EQ(hooks_.checked.back(), "NAME=Maoabcdefghijk");
  EXPECT_EQ(form_.field(), 1u);
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 11));
}

TEST_F(ScreenFormTest, AStoredAnswerLongerThanItsFieldScrolls) {
  data_.answers[0] = "abcdefghijklmnopqrst";
  form_.start();
  EXPECT_EQ(vt_.row(3), "  Name: [hijklmnopqrst ]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 23));
  press({k(KeyCode::home)});
  EXPECT_EQ(vt_.row(3), "  Name: [abcdefghijklmn]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 10));
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[0], "abcdefghijklmnopqrst");
}

TEST_F(ScreenFormTest, ARefusalShowsOnTheStatusLineAndKeepsTheCursor) {
  form_.start();
  press({k(KeyCode::tab)});
  press({k(KeyCode::backspace)});
  typeText("120");
  press({k(KeyCode::down)});
  EXPECT_EQ(vt_.row(24), "The minimum age must not exceed the maximum age!");
  EXPECT_EQ(form_.field(), 1u);
  EXPECT_EQ(vt_.cursor().first, 4);
  // Going back leaves the field too: refused as well.
  press({k(KeyCode::up)});
  EXPECT_EQ(form_.field(), 1u);
  EXPECT_EQ(data_.answers[1], "0");
  press({k(KeyCode::backspace), k(KeyCode::backspace)});
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[1], "1");
  EXPECT_NE(vt_.row(24).find("Tab/Enter next"), std::string::npos);
  // From the other side: AGE2 below AGE1.
  press({k(KeyCode::backspace), k(KeyCode::backspace)});
  typeText("0");
  press({k(KeyCode::enter)});
  EXPECT_EQ(form_.field(), 2u);
  EXPECT_EQ(vt_.row(24), "The minimum age must not exceed the maximum age!");
  // Equal bounds pass.
  press({k(KeyCode::backspace)});
  typeText("1");
  press({k(KeyCode::enter)});
  EXPECT_EQ(form_.field(), 3u);
  EXPECT_EQ(vt_.row(4), "  Ages: [1    ] to [1    ]");
}

// The first key in a field decides: a character replaces what the field
// holds, anything else (End, Backspace, an arrow) edits it.
TEST_F(ScreenFormTest, TypingOnEnteringAFieldReplacesIt) {
  form_.start();
  typeText("al");
  EXPECT_EQ(vt_.row(3), "  Name: [al            ]");
  press({k(KeyCode::tab)});
  typeText("40");
  EXPECT_EQ(vt_.row(4), "  Ages: [40   ] to [99   ]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 12));
  press({k(KeyCode::tab), k(KeyCode::end)});
  typeText("9");
  EXPECT_EQ(vt_.row(4), "  Ages: [40   ] to [999  ]");
  press({k(KeyCode::backTab), k(KeyCode::backspace)});
  typeText("5");
  EXPECT_EQ(vt_.row(4), "  Ages: [45   ] to [999  ]");
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[0], "al");
  EXPECT_EQ(data_.answers[1], "45");
  EXPECT_EQ(data_.answers[2], "999");
  // An empty field: typing simply fills it.
  data_.answers[0] = "";
  form_.start();
  typeText("x");
  EXPECT_EQ(vt_.row(3), "  Name: [x             ]");
}

// A check that compares with another field (and reads it as the module
// does, which the host notes): the cursor goes to that field; leaving it
// checks the refused answer again.
TEST_F(ScreenFormTest, ARefusalThatComparesFieldsGoesToTheOtherField) {
  hooks_.consults = true;
  data_.answers[2] = "0";
  form_.start();
  press({k(KeyCode::tab)});
  typeText("18");
  press({k(KeyCode::tab)});
  EXPECT_EQ(vt_.row(24), "The minimum age must not exceed the maximum age!");
  EXPECT_EQ(form_.field(), 2u);
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 22));
  // What was typed stays shown; it is not kept yet.
  EXPECT_EQ(vt_.row(4), "  Ages: [18   ] to [0    ]");
  EXPECT_EQ(data_.answers[1], "0");
  // Refused here too: the cursor stays, the waiting answer with it.
  typeText("-5");
  press({k(KeyCode::tab)});
  EXPECT_EQ(form_.field(), 2u);
  EXPECT_EQ(vt_.row(4), "  Ages: [18   ] to [-5   ]");
  press({k(KeyCode::backspace), k(KeyCode::backspace)});
  typeText("65");
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[2], "65");
  EXPECT_EQ(data_.answers[1], "18");
  EXPECT_EQ(form_.field(), 3u);
  EXPECT_NE(vt_.row(24).find("Tab/Enter next"), std::string::npos);
  // Still too high after the other field was set: back to it, refused.
  press({k(KeyCode::backTab), k(KeyCode::backTab)});
  ASSERT_EQ(form_.field(), 1u);
  typeText("70");
  press({k(KeyCode::tab)});
  EXPECT_EQ(form_.field(), 2u);
  typeText("50");
  press({k(KeyCode::tab)});
  EXPECT_EQ(form_.field(), 1u);
  EXPECT_EQ(vt_.row(24), "The minimum age must not exceed the maximum age!");
  EXPECT_EQ(vt_.row(4), "  Ages: [70   ] to [50   ]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(4, 12));
  EXPECT_EQ(data_.answers[1], "18");
  EXPECT_EQ(data_.answers[2], "50");
  press({k(KeyCode::backspace), k(KeyCode::backspace)});
  typeText("20");
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[1], "20");
  EXPECT_EQ(form_.field(), 2u);
}

TEST_F(ScreenFormTest, ChoicesSwitchAndDoneEndsTheForm) {
  form_.start();
  press({Key::control('N'), Key::control('N'), Key::control('N')});
  ASSERT_EQ(form_.field(), 3u);
  press({Key::character(' ')});
  EXPECT_EQ(vt_.row(5), "  Sex:  [N/A   ]");
  press({k(KeyCode::left), k(KeyCode::left)});
  EXPECT_EQ(vt_.row(5), "  Sex:  [FEMALE]");
  press({k(KeyCode::tab)});
  EXPECT_EQ(data_.answers[3], "FEMALE");
  // Ctrl-P back, Tab forward: the answer stays.
  press({Key::control('P'), k(KeyCode::tab)});
  EXPECT_EQ(vt_.row(5), "  Sex:  [FEMALE]");
  ASSERT_EQ(form_.field(), 4u);
  press({k(KeyCode::right)});
  EXPECT_EQ(vt_.row(6), "  Done: [QUIT]");
  press({k(KeyCode::right)});
  EXPECT_TRUE(hooks_.results.empty());
  press({k(KeyCode::enter)});
  EXPECT_EQ(hooks_.results, std::vector<bool>{true});
  EXPECT_TRUE(form_.finished());
  press({k(KeyCode::enter)});
  EXPECT_EQ(hooks_.results.size(), 1u);
}

TEST_F(ScreenFormTest, EscapeAsksBeforeQuitting) {
  form_.start();
  press({k(KeyCode::escape)});
  EXPECT_EQ(vt_.row(24), "Quit without saving? (Y/N)");
  press({Key::character('n')});
  EXPECT_NE(vt_.row(24).find("Tab/Enter next"), std::string::npos);
  EXPECT_FALSE(form_.finished());
  typeText("!");
  EXPECT_EQ(vt_.row(3), "  Name: [bob!          ]");
  press({k(KeyCode::escape), Key::character('Y')});
  EXPECT_EQ(hooks_.results, std::vector<bool>{false});
  // Nothing typed in the field was kept.
  EXPECT_EQ(data_.answers[0], "bob");
}

TEST_F(ScreenFormTest, CtrlLAndANewWindowSizeDrawEverythingAnew) {
  form_.start();
  typeText("by");
  vt_.feed("\x1b[2J\x1b[Hgarbage");
  press({Key::control('L')});
  EXPECT_EQ(vt_.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(vt_.row(3), "  Name: [by            ]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 12));
  press({k(KeyCode::home)});
  typeText("bob");
  press({k(KeyCode::end)});
  vt_.resize(30, 100);
  form_.resize(100, 30);
  EXPECT_NE(vt_.row(30).find("Tab/Enter next"), std::string::npos);
  EXPECT_EQ(vt_.row(24), "");
  EXPECT_EQ(vt_.row(3), "  Name: [bobby         ]");
}

TEST_F(ScreenFormTest, WithoutMarksTheEngineLaysTheFieldsOut) {
  prepare("\x1b[2JA layout without marks\r\n");
  ScreenForm form(data_, hooks_, 80, 24);
  form.start();
  EXPECT_EQ(vt_.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(vt_.row(2), "");
  EXPECT_EQ(vt_.row(3), " NAME ........... [bob                           ]");
  EXPECT_EQ(vt_.row(6), " SEX ............ [MALE  ]");
  EXPECT_EQ(vt_.row(7), " DONE ........... [SAVE]");
  EXPECT_EQ(vt_.cursor(), std::make_pair(3, 23));
}

// The help line and the title are cut at whole words; the status line
// never reaches the last column.
TEST_F(ScreenFormTest, HelpAndTitleAreCutAtWholeWords) {
  data_.title = "Send / Edit a Message Header, with a title that is long";
  VtScreen vt(24, 40);
  Hooks hooks(data_, vt);
  ScreenForm form(data_, hooks, 40, 24);
  form.start();
  EXPECT_EQ(vt.row(1), "Send / Edit a Message Header, with a");
  EXPECT_EQ(vt.row(24), "Tab/Enter next  Shift-Tab/Up back");
  form_.start();
  EXPECT_EQ(vt_.row(24),
            "Tab/Enter next  Shift-Tab/Up back  Space/Left/Right choose  Esc "
            "quit");
}

// A form taller than the window scrolls: the field the cursor is in is
// always on the screen, between the title and the status line.
TEST_F(ScreenFormTest, AFormTallerThanTheWindowScrolls) {
  auto fields = parseFormTemplate(
      "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 DAYS "
      "FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)");
  ASSERT_TRUE(fields.isOk());
  data_.fields = *fields;
  data_.screen = "\x1b[2J Send / Edit a Message Header\r\n";
  data_.answers.assign(data_.fields.size(), "");
  data_.answers[2] = "N/A";
  data_.answers[8] = "ALL";
  data_.answers[9] = "SAVE";
  VtScreen vt(8, 40);
  Hooks hooks(data_, vt);
  ScreenForm form(data_, hooks, 40, 8);
  form.start();
  EXPECT_EQ(vt.row(3), " CLASS .......... [                    ]");
  EXPECT_EQ(vt.row(7), " AGE2 ........... [                    ]");
  for (int i = 0; i < 8; ++i) form.key(Key::of(KeyCode::tab));
  ASSERT_EQ(form.field(), 8u);
  // DIST on the last row above the status line, the cursor in it.
  EXPECT_EQ(vt.row(7), " DIST ........... [ALL                 ]");
  EXPECT_EQ(vt.row(6), " RECEIPT ........ [                    ]");
  EXPECT_EQ(vt.row(1), "Send / Edit a Message Header");
  EXPECT_EQ(vt.row(8), "Tab/Enter next  Shift-Tab/Up back");
  EXPECT_EQ(vt.cursor(), std::make_pair(7, 23));
  form.key(Key::of(KeyCode::end));
  for (char c : std::string(" GOLD")) form.key(Key::character(c));
  EXPECT_EQ(vt.row(7), " DIST ........... [ALL GOLD            ]");
  EXPECT_EQ(vt.cursor(), std::make_pair(7, 28));
  form.key(Key::of(KeyCode::tab));
  EXPECT_EQ(data_.answers[8], "ALL GOLD");
  EXPECT_EQ(vt.row(7), " DONE ........... [SAVE]");
  // Back to the top: it scrolls back.
  for (int i = 0; i < 9; ++i) form.key(Key::of(KeyCode::backTab));
  ASSERT_EQ(form.field(), 0u);
  EXPECT_EQ(vt.row(3), " CLASS .......... [                    ]");
  EXPECT_EQ(vt.cursor(), std::make_pair(3, 20));
  // A new window size keeps the cursor's field in view.
  for (int i = 0; i < 7; ++i) form.key(Key::of(KeyCode::tab));
  vt.resize(6, 40);
  form.resize(40, 6);
  EXPECT_EQ(vt.row(5), " RECEIPT ........ [                    ]");
  EXPECT_EQ(vt.cursor().first, 5);
}

TEST_F(ScreenFormTest, StoredAnswersAreShownWithoutControls) {
  data_.answers[0] =
      "a\x1b[2Jb\x9b"
      "c";
  form_.start();
  EXPECT_EQ(vt_.row(3), "  Name: [a?[2Jb?c      ]");
  EXPECT_EQ(vt_.row(1), "Send / Edit a Message Header");
}

}  // namespace
}  // namespace bbs
