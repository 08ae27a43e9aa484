// Fuzz target: a caller's keystrokes, as raw bytes, decoded into keys and
// fed to the full-screen form and editor and to their line-mode twins on a
// small screen. Whatever arrives, nothing may crash or overrun, the text
// must stay within its limit and every answer within its bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbshost/editor/line_editor.h"
#include "bbshost/editor/screen_editor.h"
#include "bbshost/form/line_form.h"
#include "bbshost/form/screen_form.h"
#include "bbshost/terminal/keys.h"

namespace {

// Decodes the whole input into a list of keys first, then replays that list into four engines side
// by side. The full-screen form and editor take each key as it comes; the line-mode pair takes
// whole lines, collected from character keys and handed over at enter. The sinks stand in for a
// terminal: they count output and endings, and the form's sink also judges answers. Broken rules
// end in abort(), some inside the sink during the run, the rest after the last key.
class FormSink final : public bbs::FormHooks {
 public:
  explicit FormSink(bbs::FormData& data) : data_(data) {}
  void write(std::string_view text) override { written += text.size(); }
  int16_t check(size_t field, const std::string& answer,
                std::string& refusal) override {
    if (field >= data_.fields.size()) std::abort();
    if (answer.size() > bbs::kMaxFormAnswer) std::abort();
    if (!answer.empty() && answer[0] == 'x') {
      refusal = "refused";
      return bbs::kFormRefused;
    }
    return answer == "n" ? -1 : 0;
  }
  void finished(bool) override { ++ends; }
  size_t written = 0;
  int ends = 0;

 private:
  bbs::FormData& data_;
};

class EditorSink final : public bbs::EditorHooks {
 public:
  void write(std::string_view text) override { written += text.size(); }
  void finished(int16_t) override { ++ends; }
  size_t written = 0;
  int ends = 0;
};

// Each form gets its own copy, because answers change as a form runs and the sink keeps a
// reference to the data it checks against.
bbs::FormData formData() {
  bbs::FormData data;
  auto fields = bbs::parseFormTemplate(
      "NAME AGE SEX(ALT=M ALT=F MULTICHOICE) DONE(ALT=SAVE ALT=QUIT "
      "MULTICHOICE)");
  if (!fields) std::abort();
  data.fields = *fields;
  data.screen = "[NAME    ]\r\n[AGE]\r\n\x1b[1m[SEX]\x1b[0m";
  data.answers = bbs::parseFormAnswers(data.fields, nullptr, 0);
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lowest bit of the first byte picks the charset, and that byte is still decoded as input:
  // 0x41 selects cp437 and is then fed as a keystroke. Empty input means utf8.
  bbs::KeyDecoder decoder(size > 0 && (data[0] & 1) ? bbs::Charset::cp437
                                                    : bbs::Charset::utf8);
  std::vector<bbs::Key> keys;
  for (size_t i = 0; i < size; ++i) {
    decoder.feed(data[i], keys);
    // The byte is fed first, then flushed, so an input can cut off a pending sequence at any
    // point, not just at its end.
    if (data[i] == 0xfe) decoder.flush(keys);
  }
  decoder.flush(keys);

  bbs::FormData screenData = formData();
  FormSink screenHooks(screenData);
  bbs::ScreenForm form(screenData, screenHooks, 30, 8);
  form.start();
  bbs::EditorText screenText;
  screenText.maxBody = 300;
  screenText.maxTopic = 10;
  EditorSink editorHooks;
  bbs::ScreenEditor editor(screenText, editorHooks, 24, 7);
  editor.start();
  std::string line;
  bbs::FormData lineData = formData();
  FormSink lineHooks(lineData);
  bbs::LineForm lineForm(lineData, lineHooks);
  lineForm.start();
  bbs::EditorText lineText;
  lineText.maxBody = 200;
  lineText.maxTopic = 8;
  EditorSink lineEditorHooks;
  bbs::LineEditor lineEditor(lineText, lineEditorHooks);
  lineEditor.start();
  for (const bbs::Key& key : keys) {
    form.key(key);
    editor.key(key);
    if (key.code == bbs::KeyCode::function) {
      // Sizes follow the key's number: 3 makes the form 41 by 8 and the editor 35 by 9.
      form.resize(20 + static_cast<int>(key.ch) * 7,
                  5 + static_cast<int>(key.ch));
      editor.resize(20 + static_cast<int>(key.ch) * 5,
                    6 + static_cast<int>(key.ch));
    }
    if (key.code == bbs::KeyCode::enter) {
      lineForm.line(line);
      lineEditor.line(line);
      line.clear();
    } else if (key.code == bbs::KeyCode::character && line.size() < 300) {
      // The length is tested before appending, so a multi-byte character can carry the line
      // slightly past 300 bytes.
      bbs::appendUtf8(line, key.ch);
    }
  }
  // Zero endings are fine, since the keys may run out first; a second one is not.
  if (screenHooks.ends > 1 || editorHooks.ends > 1 || lineHooks.ends > 1 ||
      lineEditorHooks.ends > 1) {
    std::abort();
  }
  if (screenText.body.size() > screenText.maxBody ||
      screenText.topic.size() > screenText.maxTopic ||
      lineText.body.size() > lineText.maxBody ||
      lineText.topic.size() > lineText.maxTopic) {
    std::abort();
  }
  for (const std::string& a : screenData.answers) {
    if (a.size() > bbs::kMaxFormAnswer) std::abort();
  }
  return 0;
}
