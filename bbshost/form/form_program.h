// What a running form needs of its host, and the form's data.
//
// The host's form engine (host_services_impl.cpp) holds one FormData per
// channel: what prepareForm, setFormAnswers, setFormTitle and setFormScreen
// gave, and the answers as they stand, which formAnswer reads while the
// form runs (a module's check routine compares fields) and after it ended
// (the module's completion routine copies them). A form program (LineForm,
// ScreenForm) works on that data and reaches the host only through
// FormHooks, on the host's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/form/form_template.h"

namespace bbs {

struct FormData {
  std::string title;
  std::string screen;  // the screen layout (ScreenForm)
  std::vector<FormField> fields;
  std::vector<std::string> answers;  // one per field
  // The fields whose answers the check routine read (formAnswer) while it
  // ran, cleared before each check: a refusal that compares a field with
  // another one points the caller to that other field.
  std::vector<size_t> consulted;
};

inline constexpr size_t kMaxConsulted = 16;

// Verdicts of a check: kFormRefused comes with a refusal text; any other
// negative verdict refuses with the engine's own words; zero and positive
// ones accept.
inline constexpr int16_t kFormRefused = -3;

class FormHooks {
 public:
  virtual ~FormHooks() = default;
  // Output for the caller's terminal (texts of the form and the stored
  // answers, already made safe by the program).
  virtual void write(std::string_view text) = 0;
  // The module's check of an answer for a field (before it is kept);
  // refusal gets the text shown for kFormRefused.
  virtual int16_t check(size_t field, const std::string& answer,
                        std::string& refusal) = 0;
  // The form ended; saved when DONE was answered SAVE. Called once; the
  // program does nothing after it.
  virtual void finished(bool saved) = 0;
};

// The refusal shown for a negative verdict other than kFormRefused.
inline constexpr const char* kFormNotAccepted = "That answer is not accepted.";

}  // namespace bbs
