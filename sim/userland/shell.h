// Parser of the command-line language the unit's shell understands: lists joined by ";", "&",
// "&&", "||" and newlines, pipelines with "|", words with single and double quotes and backslash
// escapes, and output redirections ">" / ">>" (optionally of descriptor 1 or 2). Expansions,
// sub-shells, input redirection and here-documents are syntax errors: nothing the unit's programs
// need, and nothing whose meaning could be changed by text spliced into a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::shell {

struct Redirect {
    int fd = 1;          // 1 standard output, 2 standard error
    bool append = false; // ">>"
    std::string target;
};

struct SimpleCommand {
    std::vector<std::string> words;
    std::vector<Redirect> redirects; // in the order written
};

using Pipeline = std::vector<SimpleCommand>;

enum class Connector { First, And, Or };

struct AndOrList {
    std::vector<std::pair<Connector, Pipeline>> pipelines;
    bool background = false; // ended by "&"
};

struct Script {
    std::vector<AndOrList> lists;
};

// Parses `text`. On a syntax error returns false and sets `error` to a shell-style message.
bool parse(std::string_view text, Script& script, std::string& error);

} // namespace sim::shell
