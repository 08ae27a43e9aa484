// The form engine's templates and answer strings, and the line-mode form
// driven line by line with a check routine of the header form's kind.
#include "bbshost/form/line_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bbshost/form/form_template.h"

namespace bbs {
namespace {

constexpr const char* kTemplate =
    "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 DAYS "
    "FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";

std::string answerString(std::initializer_list<const char*> entries) {
  std::string out;
  for (const char* e : entries) {
    out += e;
    out += '\0';
  }
  out += '\0';
  return out;
}

TEST(FormTemplate, FieldsChoicesAndAnswers) {
  auto fields = parseFormTemplate(kTemplate);
  ASSERT_TRUE(fields.isOk()) << fields.status().message();
  ASSERT_EQ(fields->size(), 10u);
  EXPECT_EQ((*fields)[2].name, "SEX");
  EXPECT_TRUE((*fields)[2].multichoice);
  EXPECT_EQ((*fields)[2].choices,
            (std::vector<std::string>{"N/A", "FEMALE", "MALE"}));
  EXPECT_TRUE((*fields)[9].done);
  EXPECT_FALSE((*fields)[9].own);

  std::string text = answerString(
      {"CLASS=USER", "SEX=female", "AGE1=18", "NOPE=1", "DIST=ALL=EVERYONE"});
  auto answers = parseFormAnswers(*fields, text.data(), text.size());
  EXPECT_EQ(answers[0], "USER");
  EXPECT_EQ(answers[1], "");
  EXPECT_EQ(answers[2], "FEMALE");  // as the choice is written
  EXPECT_EQ(answers[3], "18");
  EXPECT_EQ(answers[8], "ALL=EVERYONE");
  EXPECT_EQ(answers[9], "SAVE");  // a choice without entry: its first

  // Written back as the same kind of string, cut to what fits.
  std::string back = formAnswersText(*fields, answers, 4096);
  EXPECT_EQ(back.substr(0, 18), std::string("CLASS=USER\0KEY=\0S", 17) + "E");
  EXPECT_EQ(back.substr(back.size() - 2), std::string("\0\0", 2));
  std::string small = formAnswersText(*fields, answers, 13);
  EXPECT_EQ(small, std::string("CLASS=USER\0\0", 12));
}

TEST(FormTemplate, AnswerStringsAreReadWithinTheirBound) {
  auto fields = parseFormTemplate("A B");
  ASSERT_TRUE(fields.isOk());
  // No closing NULs within the bound: reading stops at the bound.
  std::string text = "A=12345";
  auto answers = parseFormAnswers(*fields, text.data(), 4);
  EXPECT_EQ(answers[0], "12");
  // A template without DONE gets the engine's own, after the last field.
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_TRUE((*fields)[2].own);
  EXPECT_EQ(formAnswersText(*fields, {"x", "y", "SAVE"}, 100),
            std::string("A=x\0B=y\0\0", 9));
}

TEST(FormTemplate, BadTemplatesAreRefused) {
  for (const char* bad :
       {"A (ALT=X)", "A(ALT=X", "A(MULTICHOICE)", "A! B", "(ALT=1)"}) {
    EXPECT_FALSE(parseFormTemplate(bad).isOk()) << bad;
  }
  std::string many;
  for (int i = 0; i < 70; ++i) many += "F" + std::to_string(i) + " ";
  EXPECT_FALSE(parseFormTemplate(many).isOk());
  EXPECT_FALSE(parseFormTemplate(std::string(30, 'N')).isOk());
}

// A check routine like the header form's: AGE1 must not exceed AGE2, and a
// receipt needs FROM to be the user.
class Recorder final : public FormHooks {
 public:
  explicit Recorder(FormData& data) : data_(data) {}
  void write(std::string_view text) override { out.append(text); }
  int16_t check(size_t field, const std::string& answer,
                std::string& refusal) override {
    checked.push_back(data_.fields[field].name + "=" + answer);
    auto number = [](const std::string& s) { return std::atoi(s.c_str()); };
    if ((field == 3 && number(answer) > number(data_.answers[4])) ||
        (field == 4 && number(data_.answers[3]) > number(answer))) {
      refusal = "The minimum age must not exceed the maximum age!";
      return kFormRefused;
    }
    if (field == 7 && answer == "YES" && data_.answers[6] != "SYSOP") {
      refusal = "Only your own mailing may ask for a receipt.";
      return kFormRefused;
    }
    if (field == 8 && answer == "NONE") return -1;
    return 0;
  }
  void finished(bool saved) override { results.push_back(saved); }
  std::string take() { return std::exchange(out, std::string()); }

  std::string out;
  std::vector<std::string> checked;
  std::vector<bool> results;

 private:
  FormData& data_;
};

class LineFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fields = parseFormTemplate(kTemplate);
    ASSERT_TRUE(fields.isOk());
    data_.fields = *fields;
    data_.title = "Send / Edit a Message Header";
    std::string text =
        answerString({"CLASS=", "KEY=", "SEX=N/A", "AGE1=0", "AGE2=99",
                      "DAYS=30", "FROM=SYSOP", "RECEIPT=NO", "DIST=ALL"});
    data_.answers = parseFormAnswers(data_.fields, text.data(), text.size());
  }
  // Types the lines and returns what the form wrote.
  std::string type(std::initializer_list<const char*> lines) {
    for (const char* l : lines) form_.line(l);
    return hooks_.take();
  }

  FormData data_;
  Recorder hooks_{data_};
  LineForm form_{data_, hooks_};
};

TEST_F(LineFormTest, AsksEveryFieldInOrderAndSaves) {
  form_.start();
  EXPECT_EQ(hooks_.take(), "\nSend / Edit a Message Header\nCLASS []: ");
  EXPECT_EQ(type({"USER"}), "KEY []: ");
  EXPECT_EQ(type({""}), "SEX (N/A/FEMALE/MALE) [N/A]: ");
  EXPECT_EQ(type({"female"}), "AGE1 [0]: ");
  EXPECT_EQ(type({"18", "65", "", "", "", ""}),
            "AGE2 [99]: DAYS [30]: FROM [SYSOP]: RECEIPT [NO]: DIST [ALL]: "
            "DONE (SAVE/QUIT) [SAVE]: ");
  EXPECT_TRUE(hooks_.results.empty());
  type({""});
  EXPECT_EQ(hooks_.results, std::vector<bool>{true});
  EXPECT_TRUE(form_.finished());
  EXPECT_EQ(data_.answers[0], "USER");
  EXPECT_EQ(data_.answers[2], "FEMALE");
  EXPECT_EQ(data_.answers[3], "18");
  EXPECT_EQ(data_.answers[4], "65");
  // Every answer, kept ones too, went to the check.
  EXPECT_EQ(hooks_.checked.size(), 10u);
  EXPECT_EQ(hooks_.checked[1], "KEY=");
  // Nothing after the end.
  form_.line("QUIT");
  EXPECT_EQ(hooks_.results.size(), 1u);
}

TEST_F(LineFormTest, RefusalsAreShownAndTheFieldAskedAgain) {
  form_.start();
  hooks_.take();
  type({"", "", ""});  // CLASS, KEY, SEX kept
  // AGE1 above the kept AGE2 is refused, on a line of its own.
  EXPECT_EQ(type({"120"}),
            "The minimum age must not exceed the maximum age!\nAGE1 [0]: ");
  EXPECT_EQ(data_.answers[3], "0");
  EXPECT_EQ(type({"50"}), "AGE2 [99]: ");
  // ... and from the other side; equal bounds pass.
  EXPECT_EQ(type({"40"}),
            "The minimum age must not exceed the maximum age!\nAGE2 [99]: ");
  EXPECT_EQ(type({"50"}), "DAYS [30]: ");
  type({"", "ALICE"});
  EXPECT_EQ(type({"YES"}),
            "Only your own mailing may ask for a receipt.\nRECEIPT [NO]: ");
  // Another negative verdict: the engine's own words.
  type({"NO"});
  EXPECT_EQ(type({"NONE"}), "That answer is not accepted.\nDIST [ALL]: ");
  // A choice must be one of the choices.
  type({""});
  EXPECT_EQ(type({"MAYBE"}),
            "Please answer SAVE, QUIT.\nDONE (SAVE/QUIT) [SAVE]: ");
  type({"quit"});
  EXPECT_EQ(hooks_.results, std::vector<bool>{false});
}

// A check that compares with another field reads it as the module does
// (the host's formAnswer notes it): the caller is told to set that field
// first, and how to get there and back.
TEST_F(LineFormTest, ARefusalThatComparesFieldsTellsHowToGoOn) {
  struct Consulting final : FormHooks {
    explicit Consulting(FormData& d) : data(d) {}
    void write(std::string_view text) override { out.append(text); }
    int16_t check(size_t field, const std::string& answer,
                  std::string& refusal) override {
      if (field != 3 && field != 4) return 0;
      data.consulted.push_back(field == 3 ? 4 : 3);
      int lowest = std::atoi((field == 3 ? answer : data.answers[3]).c_str());
      int highest = std::atoi((field == 4 ? answer : data.answers[4]).c_str());
      if (lowest <= highest) return 0;
      refusal = "The minum age must not be large then the maximum age!";
      return kFormRefused;
    }
    void finished(bool) override {}
    FormData& data;
    std::string out;
  };
  data_.answers[4] = "0";
  Consulting hooks(data_);
  LineForm form(data_, hooks);
  form.start();
  for (const char* kept : {"", "", ""}) form.line(kept);
  hooks.out.clear();
  form.line("18");
  EXPECT_EQ(hooks.out,
            "The minum age must not be large then the maximum age!\n"
            "set AGE2 first: Enter keeps 0, ^ comes back here\n"
            "AGE1 [0]: ");
  hooks.out.clear();
  form.line("");
  form.line("65");
  form.line("^");
  form.line("^");
  form.line("18");
  EXPECT_EQ(data_.answers[3], "18");
  EXPECT_EQ(data_.answers[4], "65");
  // From AGE2, AGE1 comes before it.
  hooks.out.clear();
  form.line("10");
  EXPECT_EQ(hooks.out,
            "The minum age must not be large then the maximum age!\n"
            "set AGE1 first: ^ goes back to it\n"
            "AGE2 [65]: ");
}

TEST_F(LineFormTest, CaretGoesBackOneField) {
  form_.start();
  hooks_.take();
  EXPECT_EQ(type({"^"}), "CLASS []: ");  // nothing before the first
  EXPECT_EQ(type({"A", "B", "^"}),
            "KEY []: SEX (N/A/FEMALE/MALE) [N/A]: KEY [B]: ");
  EXPECT_EQ(type({"^"}), "CLASS [A]: ");
  EXPECT_EQ(type({"  "}), "KEY [B]: ");
}

TEST_F(LineFormTest, StoredAnswersAreShownWithoutControls) {
  data_.answers[0] = "X\x1b[2J\x9bY";
  data_.title = "T\x07itle";
  form_.start();
  EXPECT_EQ(hooks_.take(), "\nT?itle\nCLASS [X?[2J?Y]: ");
  // An overlong answer is cut.
  form_.line(std::string(400, 'z'));
  EXPECT_EQ(data_.answers[0], std::string(kMaxFormAnswer, 'z'));
}

}  // namespace
}  // namespace bbs
