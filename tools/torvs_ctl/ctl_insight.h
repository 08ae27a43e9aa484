// torvs-ctl's tables of the insight replies: the audience preview, the
// criteria explainer and a mailing's statistics, read by the shared
// command set (client/core/insight.h).
//
// Pure functions, no I/O, tested without a host. Control characters in
// the replies' texts are shown as '?' (ctl::printable).
#pragma once

#include <string>

#include "client/core/insight.h"

namespace ctl {

// A table of the counts and the first user-ids, or with tsv one line of
// "name TAB value" per count and "will TAB id" / "past TAB id" per user-id.
std::string formatAudience(const core::AudienceTotal& total, bool tsv);

// A table of the four tests and the mailing's state, then the verdict and
// its reasons; with tsv one "name TAB wanted TAB actual TAB verdict" line
// per test and "name TAB value" lines for the rest.
std::string formatExplanation(const core::Explanation& e, bool tsv);

// Labelled lines, or with tsv "name TAB value" lines.
std::string formatStats(const core::MailingStats& s, bool tsv);

}  // namespace ctl
