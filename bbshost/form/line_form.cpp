/*
 * Asks the fields one after another, driven by the caller's lines. start() fixes the order and
 * writes the first question; each call of line() then handles one reply and, unless the form ends
 * there, asks again: the same field, the one before or the next. step_ is an index into order_,
 * not a field number, and field() translates it.
 */
#include "bbshost/form/line_form.h"

#include <algorithm>

#include "bbshost/terminal/charset.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

std::string choiceList(const FormField& field, const char* separator) {
  std::string out;
  for (const std::string& choice : field.choices) {
    if (!out.empty()) out += separator;
    out += storedText(choice, kMaxFormAnswer);
  }
  return out;
}

}  // namespace

std::string lineFormQuestion(const FormField& field, std::string_view current) {
  std::string out = storedText(field.name, kMaxFieldName);
  if (field.multichoice) out += " (" + choiceList(field, "/") + ")";
  return out + " [" + storedText(current, kMaxFormAnswer) + "]: ";
}

void LineForm::start() {
  // DONE is asked last wherever the template puts it.
  order_.clear();
  for (size_t k = 0; k < data_.fields.size(); ++k) {
    if (!data_.fields[k].done) order_.push_back(k);
  }
  for (size_t k = 0; k < data_.fields.size(); ++k) {
    if (data_.fields[k].done) order_.push_back(k);
  }
  step_ = 0;
  finished_ = false;
  std::string title = storedText(data_.title, 79);
  hooks_.write("\n" + (title.empty() ? std::string() : title + "\n"));
  ask();
}

size_t LineForm::field() const { return order_.empty() ? 0 : order_[step_]; }

void LineForm::ask() {
  size_t k = field();
  hooks_.write(lineFormQuestion(data_.fields[k], data_.answers[k]));
}

// Names the first usable field in data_.consulted, so it must run before another check clears that
// list. If AGE1 (step 0) is refused after a look at AGE2 (step 1), AGE2 lies ahead and the text
// explains Enter and "^"; a field already passed needs only "^".
std::string LineForm::wayOn(size_t k) const {
  // A refusal that compared the answer with another field: that field is
  // to be set first, and the caller is told how to get there and back.
  for (size_t other : data_.consulted) {
    if (other == k || other >= data_.fields.size() ||
        data_.fields[other].done) {
      continue;
    }
    auto at = std::find(order_.begin(), order_.end(), other);
    if (at == order_.end()) continue;
    std::string out = "set " +
                      storedText(data_.fields[other].name, kMaxFieldName) +
                      " first: ";
    if (static_cast<size_t>(at - order_.begin()) > step_) {
      out += "Enter keeps " + storedText(data_.answers[k], kMaxFormAnswer) +
             ", ^ comes back here\n";
    } else {
      out += "^ goes back to it\n";
    }
    return out;
  }
  return {};
}

void LineForm::line(std::string_view text) {
  if (finished_ || order_.empty()) return;
  std::string typed = trimBlanks(text);
  if (typed == "^") {
    // On the first field "^" just repeats the question.
    if (step_ > 0) --step_;
    ask();
    return;
  }
  size_t k = field();
  const FormField& f = data_.fields[k];
  std::string value = typed.empty() ? data_.answers[k] : typed;
  if (f.multichoice) {
    const std::string* choice = matchChoice(f, value);
    if (choice == nullptr) {
      hooks_.write("Please answer " + choiceList(f, ", ") + ".\n");
      ask();
      return;
    }
    value = *choice;
  }
  // Cut before the check, so that the routine judges exactly what will be stored.
  if (value.size() > kMaxFormAnswer) value.resize(kMaxFormAnswer);
  std::string refusal;
  // The check fills this list while it runs; entries left from an earlier field would make wayOn()
  // point to the wrong one.
  data_.consulted.clear();
  int16_t verdict = hooks_.check(k, value, refusal);
  if (verdict < 0) {
    std::string shown = verdict == kFormRefused ? storedText(refusal, 200)
                                                : std::string(kFormNotAccepted);
    hooks_.write(shown + "\n" + wayOn(k));
    ask();
    return;
  }
  data_.answers[k] = std::move(value);
  if (f.done) {
    finished_ = true;
    hooks_.finished(isSaveAnswer(data_.answers[k]));
    return;
  }
  // Cannot run past the end of order_ as long as the fields include a DONE: those are last, and
  // accepting one returns above.
  ++step_;
  ask();
}

}  // namespace bbs
