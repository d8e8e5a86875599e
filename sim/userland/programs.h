// The simulated programs of the unit's userland and the shell that runs them (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/userland/state.h"

namespace sim::programs {

struct Io {
    std::string input; // standard input
    std::string out;   // standard output
    std::string err;   // standard error
};

struct Context {
    Userland::State& state;
    std::vector<ProgramRun>& runs; // every program run, in order
    std::string path_env;          // PATH the shell searches
    int depth = 0;                 // nesting of shells
    bool background = false;       // inside a list started with "&"
};

using Program = int (*)(Context& ctx, const std::vector<std::string>& argv, Io& io);

// Finds a program by its path ("/usr/bin/echo"; "/bin" and "/sbin" are the same directories as
// "/usr/bin" and "/usr/sbin") or by a bare name searched in `path_env`. Null when there is none.
Program find(std::string_view name, std::string_view path_env);

// The PATH of a shell started without one.
inline constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

} // namespace sim::programs
