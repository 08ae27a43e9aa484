// Command texts of client/server requests: matching a command name and
// taking its blank-separated words.
//
// Used by the host's client/server services for modules (isCommand,
// commandParameter, commandWordCount). Pure functions; any thread.
//
// A command name is "PREFIX:NAME"; a prefix may carry options in
// parentheses ("sa(c=p):torvsh_defaults"), which matching ignores, so that
// text counts as "sa:torvsh_defaults". Names compare ignoring ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace bbs {

// The text with a prefix's parenthesised options removed.
std::string canonicalCommand(std::string_view text);

// alone: the text must be the command and nothing else; otherwise the
// command may be followed by a blank and parameters.
bool isClientCommand(std::string_view name, std::string_view text, bool alone);

// The word at position (0 = the command itself) between runs of separator
// characters; "" when absent. Empty separators count as " ".
std::string commandWord(std::string_view text, int position,
                        std::string_view separators);
int commandWordCount(std::string_view text, std::string_view separators);

}  // namespace bbs
