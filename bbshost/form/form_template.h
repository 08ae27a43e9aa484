// Form templates and answer strings, as modules hand them to the form
// engine (prepareForm, setFormAnswers).
//
// A template names the fields in order, separated by blanks; a field may
// carry a parenthesised list of options: ALT=TEXT gives an allowed answer,
// MULTICHOICE makes the field a choice among them:
//   "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 DONE(...)"
// Fields are numbered from 0 in template order. A field named DONE (in any
// case) ends the form: its answer SAVE saves, anything else quits; a
// template without one gets a DONE (SAVE/QUIT) field of the engine's own
// after its last field, which has no number for the module.
//
// An answer string is a series of NAME=value entries, each ended by a NUL,
// with one more NUL after the last; names not in the template are ignored.
//
// Everything is bounded: at most kMaxFields fields, names of kMaxName
// characters, kMaxChoices choices of kMaxAnswer characters; answers are cut
// to kMaxAnswer. A template beyond the bounds, or one that does not parse
// (an unclosed parenthesis, an empty name), is refused with a message.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/util/status.h"

namespace bbs {

struct FormField {
  std::string name;
  std::vector<std::string> choices;  // the ALT= answers, in order
  bool multichoice = false;
  bool done = false;  // the field that ends the form
  bool own = false;   // added by the engine, not in the template
};

inline constexpr size_t kMaxFormFields = 64;
inline constexpr size_t kMaxFieldName = 24;
inline constexpr size_t kMaxFieldChoices = 16;
inline constexpr size_t kMaxFormAnswer = 255;

Result<std::vector<FormField>> parseFormTemplate(std::string_view text);

// The answers for the fields from an answer string of at most maxBytes
// bytes (reading stops there, or at the closing double NUL). Fields without
// an entry answer "", a MULTICHOICE field its first choice.
std::vector<std::string> parseFormAnswers(const std::vector<FormField>& fields,
                                          const char* answers, size_t maxBytes);

// The answer string of the fields' answers (the engine's own DONE left
// out), at most maxBytes bytes with its closing NULs; entries that would
// not fit are left out.
std::string formAnswersText(const std::vector<FormField>& fields,
                            const std::vector<std::string>& answers,
                            size_t maxBytes);

// Whether a DONE answer saves ("SAVE" in any case).
bool isSaveAnswer(std::string_view answer);

// The choice an answer names (ignoring case), or nullptr.
const std::string* matchChoice(const FormField& field, std::string_view answer);

}  // namespace bbs
