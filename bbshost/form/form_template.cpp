/*
 * Turns a template's text into a list of fields, and converts between NAME=value strings and one
 * answer per field. The template parser scans left to right and returns at the first error. Code
 * that works on its result leans on two guarantees: the list has at least one DONE field, and each
 * multichoice field has at least one choice. Answers belong to fields by index, so both vectors
 * must keep the same order.
 */
#include "bbshost/form/form_template.h"

#include <cctype>
#include <cstring>

#include "bbshost/text/texts.h"

namespace bbs {
namespace {

bool nameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-';
}

}  // namespace

Result<std::vector<FormField>> parseFormTemplate(std::string_view text) {
  std::vector<FormField> fields;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  for (skipBlanks(); i < text.size(); skipBlanks()) {
    FormField field;
    while (i < text.size() && nameChar(text[i])) field.name += text[i++];
    if (field.name.empty()) {
      return Status::error("form template: a field without a name at " +
                           std::to_string(i + 1));
    }
    if (field.name.size() > kMaxFieldName) {
      return Status::error("form template: field name " +
                           field.name.substr(0, kMaxFieldName) +
                           "... is too long");
    }
    if (i < text.size() && text[i] == '(') {
      // The list ends at the first ')' and is split at blanks, so a choice can contain neither.
      // SEX(ALT=N/A ALT=MALE MULTICHOICE) gives the choices "N/A" and "MALE".
      size_t close = text.find(')', i);
      if (close == std::string_view::npos) {
        return Status::error("form template: " + field.name +
                             "( is not closed");
      }
      std::string_view options = text.substr(i + 1, close - i - 1);
      i = close + 1;
      size_t at = 0;
      while (at < options.size()) {
        size_t end = options.find(' ', at);
        if (end == std::string_view::npos) end = options.size();
        std::string_view option = options.substr(at, end - at);
        at = end + 1;
        if (option.empty()) continue;
        if (sameTextView(option, "MULTICHOICE")) {
          field.multichoice = true;
        } else if (option.size() > 4 &&
                   sameTextView(option.substr(0, 4), "ALT=")) {
          // A bare "ALT=" never gets here, as the test asks for more than four characters; so no
          // choice is empty.
          std::string_view choice = option.substr(4);
          if (field.choices.size() >= kMaxFieldChoices ||
              choice.size() > kMaxFormAnswer) {
            return Status::error(
                "form template: too many or too long "
                "choices for " +
                field.name);
          }
          field.choices.emplace_back(choice);
        }
        // Other options are the engine's business; they are ignored.
      }
      // Users of a multichoice field take choices.front() or count modulo choices.size(), which an
      // empty list would break.
      if (field.multichoice && field.choices.empty()) {
        return Status::error("form template: " + field.name +
                             " is a choice without ALT= answers");
      }
    } else if (i < text.size() && text[i] != ' ') {
      return Status::error(std::string("form template: unexpected '") +
                           text[i] + "' after " + field.name);
    }
    field.done = sameTextView(field.name, "DONE");
    if (fields.size() >= kMaxFormFields) {
      return Status::error("form template: more than " +
                           std::to_string(kMaxFormFields) + " fields");
    }
    fields.push_back(std::move(field));
  }
  bool hasDone = false;
  for (const FormField& f : fields) hasDone = hasDone || f.done;
  // The limit above counts only the template's fields: 64 of them without a DONE make a list of 65
  // here.
  if (!hasDone) {
    FormField done;
    done.name = "DONE";
    done.choices = {"SAVE", "QUIT"};
    done.multichoice = true;
    done.done = true;
    done.own = true;
    fields.push_back(std::move(done));
  }
  return fields;
}

std::vector<std::string> parseFormAnswers(const std::vector<FormField>& fields,
                                          const char* answers,
                                          size_t maxBytes) {
  std::vector<std::string> out(fields.size());
  // Defaults go in first, so a field whose entry is missing, or names none of its choices, still
  // has a valid answer.
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].multichoice) out[k] = fields[k].choices.front();
  }
  if (answers == nullptr) return out;
  size_t i = 0;
  while (i < maxBytes && answers[i] != '\0') {
    // For "AGE1=30", NUL, "SEX=male", NUL, NUL the entries start at 0 and 8, and i then stands at
    // 17, on the closing NUL, which ends the loop. An entry cut off by maxBytes is read as far as
    // it goes.
    size_t length = strnlen(answers + i, maxBytes - i);
    std::string_view entry(answers + i, length);
    i += length + 1;
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, equals);
    std::string_view value = entry.substr(equals + 1);
    if (value.size() > kMaxFormAnswer) value = value.substr(0, kMaxFormAnswer);
    // The loop goes on after a match, so fields sharing a name all get the value. For a name given
    // twice, the later usable entry wins.
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].own || !sameTextView(fields[k].name, name)) continue;
      if (fields[k].multichoice) {
        if (const std::string* choice = matchChoice(fields[k], value)) {
          out[k] = *choice;
        }
      } else {
        out[k] = std::string(value);
      }
    }
  }
  return out;
}

std::string formAnswersText(const std::vector<FormField>& fields,
                            const std::vector<std::string>& answers,
                            size_t maxBytes) {
  std::string out;
  // An entry that does not fit is skipped, yet a shorter one after it may still go in. With
  // maxBytes 10, "AGE1=30" needs 7 + 2 = 9 and fits; a following "X=" would need 8 + 2 + 2 = 12
  // and is left out.
  for (size_t k = 0; k < fields.size() && k < answers.size(); ++k) {
    if (fields[k].own) continue;
    std::string entry = fields[k].name + "=" + answers[k];
    // Room for this entry's NUL and the closing one.
    if (out.size() + entry.size() + 2 > maxBytes) continue;
    out += entry;
    out += '\0';
  }
  // With no entry kept the result is a single NUL; with maxBytes 0 it is empty.
  if (out.size() + 1 <= maxBytes) out += '\0';
  return out;
}

bool isSaveAnswer(std::string_view answer) {
  return sameTextView(answer, "SAVE");
}

// The pointer leads into field.choices, so it holds only while that field exists and its choices
// are unchanged.
const std::string* matchChoice(const FormField& field,
                               std::string_view answer) {
  for (const std::string& choice : field.choices) {
    if (sameTextView(choice, answer)) return &choice;
  }
  return nullptr;
}

}  // namespace bbs
