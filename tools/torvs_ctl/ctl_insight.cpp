/*
 * Renders audience totals, the explanation for one user and mailing statistics, each either as
 * TAB-separated lines or as a layout for reading. Every formatter first takes a filtered copy
 * through shown and prints from that copy alone. As printable replaces TAB and line ends, a stored
 * text cannot add columns or lines to the TSV output either.
 */
#include "ctl_insight.h"

#include <sstream>

#include "ctl_format.h"

namespace ctl {
namespace {

// The replies' texts as the tables show them.
core::AudienceTotal shown(core::AudienceTotal t) {
  for (std::string& id : t.will) id = printable(id);
  for (std::string& id : t.already) id = printable(id);
  return t;
}

core::Explanation shown(core::Explanation e) {
  e.user = printable(e.user);
  for (auto& t : e.tests) {
    t.name = printable(t.name);
    t.wanted = printable(t.wanted);
    t.actual = printable(t.actual);
    t.verdict = printable(t.verdict);
  }
  // The list holds pointers so that the members themselves are replaced. A text field added to
  // Explanation must be added here as well, or it is printed unfiltered.
  for (std::string* text : {&e.live, &e.expires, &e.expired, &e.mark, &e.past,
                            &e.verdict, &e.reasons})
    *text = printable(*text);
  return e;
}

core::MailingStats shown(core::MailingStats s) {
  for (std::string* text :
       {&s.id, &s.stored, &s.produced, &s.read, &s.receipts, &s.lastSent})
    *text = printable(*text);
  return s;
}

// At least two blanks follow the text: key at width 6 gets 5, and a longer text shifts the rest of
// its line instead of being cut.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width
             ? text + "  "
             : text + std::string(width + 2 - text.size(), ' ');
}

}  // namespace

std::string formatAudience(const core::AudienceTotal& total, bool tsv) {
  const core::AudienceTotal t = shown(total);
  std::ostringstream out;
  if (tsv) {
    out << "live\t" << (t.live ? "YES" : "NO") << "\nexamined\t" << t.examined
        << "\nfitting\t" << t.fitting << "\nwill_get\t" << t.willGet
        << "\nalready_past\t" << t.past << '\n';
    for (const std::string& id : t.will) out << "will\t" << id << '\n';
    for (const std::string& id : t.already) out << "past\t" << id << '\n';
    return out.str();
  }
  // count may exceed the ids at hand: A and B with a count of 5 give "A, B, ...", and no ids at
  // all give just the dots.
  auto list = [](const std::vector<std::string>& ids, long count) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
    if (static_cast<long>(ids.size()) < count)
      text += text.empty() ? "..." : ", ...";
    return text;
  };
  out << "Live:                        " << (t.live ? "YES" : "NO") << '\n'
      << "Accounts examined:           " << t.examined << '\n'
      << "Fit the criteria:            " << t.fitting << '\n'
      << "Will get it at next logon:   " << t.willGet << '\n';
  if (t.willGet > 0) out << "  " << list(t.will, t.willGet) << '\n';
  out << "Already got it (mark past):  " << t.past << '\n';
  if (t.past > 0) out << "  " << list(t.already, t.past) << '\n';
  // If all who fit already have the mailing, being live would change nothing, so the note is left
  // out.
  if (!t.live && t.fitting > t.past) {
    out << "The mailing is not live: nobody gets it until it is.\n";
  }
  return out.str();
}

std::string formatExplanation(const core::Explanation& explanation, bool tsv) {
  const core::Explanation e = shown(explanation);
  std::ostringstream out;
  if (tsv) {
    out << "user\t" << e.user << '\n';
    for (const auto& t : e.tests)
      out << t.name << '\t' << t.wanted << '\t' << t.actual << '\t' << t.verdict
          << '\n';
    out << "live\t" << e.live << "\nexpires\t" << e.expires << "\nexpired\t"
        << e.expired << "\nmark\t" << e.mark << "\nmark_past\t" << e.past
        << "\nverdict\t" << e.verdict << "\nreasons\t" << e.reasons << '\n';
    return out.str();
  }
  out << "User " << e.user << '\n'
      << padded("TEST", 6) << padded("WANTED", 9) << padded("USER", 16)
      << "PASSES\n";
  for (const auto& t : e.tests) {
    // Only this layout rewords the values; the TSV lines keep an empty wanted field and YES as
    // they are. For the key test, no wanted key shows a dash, and anything but YES counts as
    // lacking it.
    std::string wanted = t.wanted.empty() ? "ANY" : t.wanted;
    std::string actual = t.actual;
    if (t.name == "key" && t.wanted.empty()) actual = "-";
    if (t.name == "key" && !t.wanted.empty())
      actual = t.actual == "YES" ? "holds it" : "lacks it";
    out << padded(t.name, 6) << padded(wanted, 9) << padded(actual, 16)
        << t.verdict << '\n';
  }
  out << "Live: " << e.live << "   Expires: " << e.expires
      << (e.expired == "YES" ? " (past)" : "") << "   Mark: " << e.mark
      << (e.past == "YES" ? " (past this mailing)" : "") << '\n'
      << e.verdict << ": " << e.reasons << '\n';
  return out.str();
}

std::string formatStats(const core::MailingStats& stats, bool tsv) {
  const core::MailingStats s = shown(stats);
  std::ostringstream out;
  if (tsv) {
    out << "id\t" << s.id << "\nstored\t" << s.stored << "\nproduced\t"
        << s.produced << "\nread\t" << s.read << "\nreceipts\t" << s.receipts
        << "\nlast_sent\t" << s.lastSent << '\n';
    return out.str();
  }
  // An empty lastSent reads never here but stays empty in the TSV lines. The counts are texts too
  // and are printed without being parsed.
  out << "Mailing:          " << s.id
      << (s.stored == "YES" ? "" : " (no longer stored)") << '\n'
      << "Mails produced:   " << s.produced << '\n'
      << "Read:             " << s.read << '\n'
      << "Receipts back:    " << s.receipts << '\n'
      << "Last sent:        " << (s.lastSent.empty() ? "never" : s.lastSent)
      << '\n';
  return out.str();
}

}  // namespace ctl
