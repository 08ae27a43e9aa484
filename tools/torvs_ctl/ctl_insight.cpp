#include "ctl_insight.h"

#include <charconv>
#include <sstream>

#include "ctl_format.h"

namespace ctl {
namespace {

bool readCount(const std::string& text, long* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value >= 0;
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width
             ? text + "  "
             : text + std::string(width + 2 - text.size(), ' ');
}

}  // namespace

std::optional<AudienceStep> parseAudienceStep(std::string_view reply,
                                              std::string* error) {
  const std::vector<std::string> f = tabFields(reply);
  AudienceStep step;
  long willListed = 0, pastListed = 0;
  if (f.size() < 8 || !readCount(f[1], &step.examined) ||
      !readCount(f[2], &step.fitting) || !readCount(f[3], &step.willGet) ||
      !readCount(f[4], &step.past) || (f[5] != "YES" && f[5] != "NO") ||
      !readCount(f[6], &willListed) || !readCount(f[7], &pastListed) ||
      f.size() != 8 + static_cast<size_t>(willListed) +
                      static_cast<size_t>(pastListed)) {
    *error = "the audience reply does not have the expected fields";
    return std::nullopt;
  }
  step.next = f[0];
  step.live = f[5] == "YES";
  step.will.assign(f.begin() + 8, f.begin() + 8 + willListed);
  step.already.assign(f.begin() + 8 + willListed, f.end());
  return step;
}

void AudienceTotal::add(const AudienceStep& step) {
  examined += step.examined;
  fitting += step.fitting;
  willGet += step.willGet;
  past += step.past;
  live = step.live;
  for (const std::string& id : step.will)
    if (will.size() < kKept) will.push_back(id);
  for (const std::string& id : step.already)
    if (already.size() < kKept) already.push_back(id);
}

std::string formatAudience(const AudienceTotal& t, bool tsv) {
  std::ostringstream out;
  if (tsv) {
    out << "live\t" << (t.live ? "YES" : "NO") << "\nexamined\t" << t.examined
        << "\nfitting\t" << t.fitting << "\nwill_get\t" << t.willGet
        << "\nalready_past\t" << t.past << '\n';
    for (const std::string& id : t.will) out << "will\t" << id << '\n';
    for (const std::string& id : t.already) out << "past\t" << id << '\n';
    return out.str();
  }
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
  if (!t.live && t.fitting > t.past) {
    out << "The mailing is not live: nobody gets it until it is.\n";
  }
  return out.str();
}

std::optional<Explanation> parseExplanation(std::string_view reply,
                                            std::string* error) {
  const std::vector<std::string> f = tabFields(reply);
  if (f.size() != 20) {
    *error = "the explain reply does not have the expected fields";
    return std::nullopt;
  }
  Explanation e;
  e.user = f[0];
  e.tests = {{"sex", f[1], f[2], f[3]},
             {"class", f[4], f[5], f[6]},
             {"key", f[7], f[8], f[9]},
             {"age", f[10], f[11], f[12]}};
  e.live = f[13];
  e.expires = f[14];
  e.expired = f[15];
  e.mark = f[16];
  e.past = f[17];
  e.verdict = f[18];
  e.reasons = f[19];
  return e;
}

std::string formatExplanation(const Explanation& e, bool tsv) {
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

std::optional<MailingStats> parseStats(std::string_view reply,
                                       std::string* error) {
  const std::vector<std::string> f = tabFields(reply);
  if (f.size() != 6 || (f[1] != "YES" && f[1] != "NO")) {
    *error = "the stats reply does not have the expected fields";
    return std::nullopt;
  }
  return MailingStats{f[0], f[1], f[2], f[3], f[4], f[5]};
}

std::string formatStats(const MailingStats& s, bool tsv) {
  std::ostringstream out;
  if (tsv) {
    out << "id\t" << s.id << "\nstored\t" << s.stored << "\nproduced\t"
        << s.produced << "\nread\t" << s.read << "\nreceipts\t" << s.receipts
        << "\nlast_sent\t" << s.lastSent << '\n';
    return out.str();
  }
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
