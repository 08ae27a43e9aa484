// LineForm: a form asked one field per line, for terminals without ANSI
// and for screen readers.
//
// start() shows the title, then asks each field in template order as
// "NAME [current]: " (a MULTICHOICE field as "NAME (CHOICE1/CHOICE2/...)
// [current]: "). Each line the caller types (line()) answers the field
// asked: an empty line keeps the current answer; a MULTICHOICE answer must
// name a choice (ignoring case) and is kept as the choice is written, else
// the choices are named and the field asked again; a line of "^" alone
// goes back one field. Every answer, a kept one too, goes to the check
// routine before it is kept; a refusal is shown on a line of its own and
// the same field is asked again. When the check compared the answer with
// another field (FormData::consulted), a line after the refusal says to
// set that one first and how to get there and back ("set AGE2 first:
// Enter keeps 0, ^ comes back here"). The DONE field comes last, as
// "DONE (SAVE/QUIT) [SAVE]: "; its answer ends the form (FormHooks::
// finished, saved for SAVE). Answers are cut to kMaxFormAnswer bytes;
// stored answers are shown without control characters.
//
// Single-threaded; the program borrows data and hooks, which outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/form/form_program.h"

namespace bbs {

class LineForm final {
 public:
  LineForm(FormData& data, FormHooks& hooks) : data_(data), hooks_(hooks) {}

  void start();
  void line(std::string_view text);
  bool finished() const { return finished_; }
  // The number of the field being asked.
  size_t field() const;

 private:
  void ask();
  std::string wayOn(size_t k) const;  // after a refusal of field k

  FormData& data_;
  FormHooks& hooks_;
  std::vector<size_t> order_;  // field numbers in the order they are asked
  size_t step_ = 0;
  bool finished_ = false;
};

// The question for a field in line mode.
std::string lineFormQuestion(const FormField& field, std::string_view current);

}  // namespace bbs
