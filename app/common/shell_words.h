// POSIX shell words: splitting a command text (no comments, no expansion)
// and quoting an argument list for display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Words are separated by runs of space, TAB, CR or LF. Single quotes keep
// their content literally; inside double quotes a backslash escapes only '"'
// and '\' and stays before any other character; outside quotes a backslash
// makes the next character literal. '#' is ordinary. Raises ValueError with
// "No closing quotation" or "No escaped character".
std::vector<std::string> split_shell_words(std::string_view text);

// One word as a shell would need it: unchanged when made only of ASCII
// letters, digits and _@%+=:,./-, "''" when empty, else in single quotes with
// each inner single quote written as '"'"'.
std::string shell_quote(std::string_view word);
// The words quoted and joined by single spaces.
std::string shell_join(const std::vector<std::string>& words);

}  // namespace tessary
