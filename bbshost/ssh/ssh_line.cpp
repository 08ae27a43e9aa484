/*
 * Passes the caller's bytes singly into the line discipline and hands encoded text to the output
 * callback.
 */
#include "bbshost/ssh/ssh_line.h"

#include <utility>

namespace bbs {

// Members initialise in declaration order, so sink_ must stay declared before discipline_.
SshLine::SshLine(Output output, LineDone lineDone, size_t maxLine)
    : output_(std::move(output)),
      lineDone_(std::move(lineDone)),
      discipline_(sink_, maxLine, LineDiscipline::LineEnds::crlf) {}

// The cast keeps byte 0xE9 at 233; a signed char would give -23.
void SshLine::receive(std::string_view bytes) {
  for (char c : bytes) discipline_.feed(static_cast<unsigned char>(c));
  discipline_.endOfRead();
}

void SshLine::write(std::string_view text) {
  output_(discipline_.encode(text));
}

}  // namespace bbs
