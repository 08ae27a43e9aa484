/*
 * Turns the TAB-separated replies of the insight commands into structs, checking the number of
 * fields before any of them is used. The audience preview is a loop over several replies:
 * AudienceWalk parses each one, adds it to a running total and keeps its last user-id, which the
 * next command then names. The explain and stats replies stand alone and are copied field by field
 * as text.
 */
#include "client/core/insight.h"

#include <charconv>

#include "client/core/reply_fields.h"

namespace core {
namespace {

// std::from_chars takes neither a leading blank nor a plus sign, and ptr == end refuses text after
// the digits: "12" passes, while " 12", "12x", "-1" and a number too large for long fail.
bool readCount(const std::string& text, long* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && *value >= 0;
}

}  // namespace

std::string audienceCommand(long id, const std::string& after) {
  std::string command = kAudienceCommand + std::to_string(id);
  if (!after.empty()) command += " " + after;
  return command;
}

Result<AudienceStep> parseAudienceStep(std::string_view reply) {
  const std::vector<std::string> f = tabFields(reply);
  AudienceStep step;
  long willListed = 0, pastListed = 0;
  // The size test stands first so that f[1] to f[7] exist. Both list lengths are held to f.size()
  // before they are added, so a huge count cannot wrap the sum. Lengths 2 and 1 need exactly 8 + 2
  // + 1 = 11 fields.
  if (f.size() < 8 || !readCount(f[1], &step.examined) ||
      !readCount(f[2], &step.fitting) || !readCount(f[3], &step.willGet) ||
      !readCount(f[4], &step.past) || (f[5] != "YES" && f[5] != "NO") ||
      !readCount(f[6], &willListed) || !readCount(f[7], &pastListed) ||
      static_cast<unsigned long>(willListed) > f.size() ||
      static_cast<unsigned long>(pastListed) > f.size() ||
      f.size() != 8 + static_cast<size_t>(willListed) +
                      static_cast<size_t>(pastListed)) {
    return Error{"the audience reply does not have the expected fields"};
  }
  step.next = f[0];
  step.live = f[5] == "YES";
  step.will.assign(f.begin() + 8, f.begin() + 8 + willListed);
  step.already.assign(f.begin() + 8 + willListed, f.end());
  return step;
}

// The counts cover every step while the id lists stop at kKept, so a long walk does not grow them.
// live is that of the latest step.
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

// The step is added before the checks on its next id, so total() includes it even when an Error
// follows.
Result<bool> AudienceWalk::take(std::string_view reply) {
  auto step = parseAudienceStep(reply);
  if (!step) return step.error();
  total_.add(*step);
  if (step->next.empty()) return false;
  // A host goes on after the last user-id of each step; one that does not
  // advance, or never ends, is a fault.
  if (step->next == after_) return Error{"the audience walk does not advance"};
  if (++steps_ >= kMaxSteps) return Error{"the audience walk does not end"};
  after_ = step->next;
  return true;
}

Result<Explanation> parseExplanation(std::string_view reply) {
  const std::vector<std::string> f = tabFields(reply);
  // One user field, four tests of three fields and seven closing fields make 20.
  if (f.size() != 20) {
    return Error{"the explain reply does not have the expected fields"};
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

Result<MailingStats> parseStats(std::string_view reply) {
  const std::vector<std::string> f = tabFields(reply);
  if (f.size() != 6 || (f[1] != "YES" && f[1] != "NO")) {
    return Error{"the stats reply does not have the expected fields"};
  }
  return MailingStats{f[0], f[1], f[2], f[3], f[4], f[5]};
}

}  // namespace core
