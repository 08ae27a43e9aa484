// torvs-ctl's reading of the audience and explainer replies.
//
// Pure functions, no I/O, tested without a host. A preview comes in steps
// (each reply says where the next one starts); AudienceTotal adds them up
// and keeps the first user-ids of each kind. A reply of the wrong shape is
// an error value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// One step of "sa:torvsh_audience ID [AFTER]".
struct AudienceStep {
  std::string next;  // user-id to go on after; empty when the walk is done
  long examined = 0, fitting = 0, willGet = 0, past = 0;
  bool live = false;
  std::vector<std::string> will, already;
};
std::optional<AudienceStep> parseAudienceStep(std::string_view reply,
                                              std::string* error);

struct AudienceTotal {
  static constexpr size_t kKept = 20;  // user-ids kept of each kind
  long examined = 0, fitting = 0, willGet = 0, past = 0;
  bool live = false;
  std::vector<std::string> will, already;
  void add(const AudienceStep& step);
};
// A table of the counts and the first user-ids, or with tsv one line of
// "name TAB value" per count and "will TAB id" / "past TAB id" per user-id.
std::string formatAudience(const AudienceTotal& total, bool tsv);

// "sa:torvsh_explain ID USERID": 20 fields.
struct Explanation {
  std::string user;
  struct Test {
    std::string name, wanted, actual, verdict;
  };
  std::vector<Test> tests;  // sex, class, key, age
  std::string live, expires, expired, mark, past, verdict, reasons;
};
std::optional<Explanation> parseExplanation(std::string_view reply,
                                            std::string* error);
// A table of the four tests and the mailing's state, then the verdict and
// its reasons; with tsv one "name TAB wanted TAB actual TAB verdict" line
// per test and "name TAB value" lines for the rest.
std::string formatExplanation(const Explanation& e, bool tsv);

// "sa:torvsh_stats ID": id, stored, produced, read, receipts, last sent.
struct MailingStats {
  std::string id, stored, produced, read, receipts, lastSent;
};
std::optional<MailingStats> parseStats(std::string_view reply,
                                       std::string* error);
// Labelled lines, or with tsv "name TAB value" lines.
std::string formatStats(const MailingStats& s, bool tsv);

}  // namespace ctl
