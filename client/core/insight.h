// The replies of the insight commands as the clients read them: the
// audience preview (in steps, added up), the criteria explainer and a
// mailing's statistics. torvs-ctl and TORVS101 both build on it.
//
// Pure functions, no I/O and no widgets. A reply of the wrong shape is an
// Error naming the command; nothing here throws or crashes on any input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/error.h"

namespace core {

inline constexpr const char* kAudienceCommand = "sa:torvsh_audience ";
inline constexpr const char* kExplainCommand = "sa:torvsh_explain ";
inline constexpr const char* kStatsCommand = "sa:torvsh_stats ";

// One step of the preview: "sa:torvsh_audience ID [AFTER]" (ID -1 with the
// add fields as data for a draft).
std::string audienceCommand(long id, const std::string& after);

struct AudienceStep {
  std::string next;  // user-id to go on after; empty when the walk is done
  long examined = 0, fitting = 0, willGet = 0, past = 0;
  bool live = false;
  std::vector<std::string> will, already;
};
Result<AudienceStep> parseAudienceStep(std::string_view reply);

// The steps added up, with the first kKept user-ids of each kind.
struct AudienceTotal {
  static constexpr std::size_t kKept = 20;
  long examined = 0, fitting = 0, willGet = 0, past = 0;
  bool live = false;
  std::vector<std::string> will, already;
  void add(const AudienceStep& step);
};

// The whole preview, step by step: send command(), hand its reply text to
// take(), and go on while take() says so. An Error when a reply is not
// understood, a step does not go past the one before, or the walk does not
// end within kMaxSteps steps.
class AudienceWalk {
 public:
  static constexpr long kMaxSteps = 1'000'000;
  explicit AudienceWalk(long id) : id_(id) {}
  std::string command() const { return audienceCommand(id_, after_); }
  // True when another step follows.
  Result<bool> take(std::string_view reply);
  const AudienceTotal& total() const { return total_; }

 private:
  long id_;
  std::string after_;
  AudienceTotal total_;
  long steps_ = 0;
};

// "sa:torvsh_explain ID USERID": 20 fields.
struct Explanation {
  std::string user;
  struct Test {
    std::string name, wanted, actual, verdict;
  };
  std::vector<Test> tests;  // sex, class, key, age
  std::string live, expires, expired, mark, past, verdict, reasons;
};
Result<Explanation> parseExplanation(std::string_view reply);

// "sa:torvsh_stats ID": id, stored, produced, read, receipts, last sent.
struct MailingStats {
  std::string id, stored, produced, read, receipts, lastSent;
};
Result<MailingStats> parseStats(std::string_view reply);

}  // namespace core
