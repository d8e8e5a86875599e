// The unit's simulated programs: the shell, the network script, host-name tools, date and the
// hardware clock, the link tool, the package lister, the service manager, and the small file tools.
// Each takes its arguments and standard input, acts on the unit root and the userland state, and
// answers with an exit status and the text a real program would print.
#include "sim/userland/programs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <sys/stat.h>

#include "sim/userland/files.h"
#include "sim/userland/shell.h"
#include "sim/userland/text.h"

namespace sim::programs {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Limit on ctx.depth, which program_sh raises around each script, so a script that keeps starting
// itself ends with status 2 instead of exhausting the real stack.
constexpr int kMaxShellDepth = 8;

// Gives the text after the last slash: "/usr/bin/bash" gives "bash", a name without a slash comes
// back whole, and "dir/" gives an empty string.
std::string base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The message of a failed file access; a path refused for leaving the root reads as a
// permission problem, as it would to a confined process.
std::string reason(int neg_errno) {
    return std::strerror(neg_errno == -EXDEV ? EACCES : -neg_errno);
}

// ---------------------------------------------------------------------------------------------
// The shell

int run_script(Context& ctx, const std::string& shell, std::string_view text, Io& io);

// Takes the script text from the -c argument, from a script file of the unit or from standard
// input, and hands it to run_script. Shells nest by real recursion: run_script calls run_command,
// which can call this program again with the same ctx.
int program_sh(Context& ctx, const Args& argv, Io& io) {
    const std::string shell = argv.empty() ? std::string("sh") : argv[0];
    if (ctx.depth >= kMaxShellDepth) {
        io.err += shell + ": shells nested too deeply\n";
        return 2;
    }
    std::size_t i = 1;
    bool command_mode = false;
    // Letters can be combined, as in -ec. The letters e, u and x are accepted but do not change
    // how the script runs. A lone "-" is not an option and ends the loop.
    for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; ++i) {
        if (argv[i] == "--") {
            ++i;
            break;
        }
        for (std::size_t k = 1; k < argv[i].size(); ++k) {
            char o = argv[i][k];
            if (o == 'c')
                command_mode = true;
            else if (o != 'e' && o != 'u' && o != 'x')
                return io.err += shell + ": 0: Illegal option -" + std::string(1, o) + "\n", 2;
        }
    }
    std::string text;
    if (command_mode) {
        // The comma expression in the return appends the message and then yields 2; the programs
        // below use the same form for their one-line failures.
        if (i >= argv.size())
            return io.err += shell + ": -c: option requires an argument\n", 2;
        text = argv[i];
    } else if (i < argv.size()) {
        // A script file of the unit.
        if (int err = ctx.state.root.read(argv[i], text); err < 0)
            return io.err += shell + ": 0: cannot open " + argv[i] + ": " + reason(err) + "\n", 2;
    } else {
        text = io.input;
    }
    // The depth is lowered again after the run, so only nesting counts towards the limit, not the
    // number of shells run one after the other.
    ++ctx.depth;
    int status = run_script(ctx, shell, text, io);
    --ctx.depth;
    return status;
}

// One redirection, kept from its opening until the output is delivered. `discard` marks
// "/dev/null", which is neither created nor written beneath the unit root.
struct OpenRedirect {
    int fd;
    bool discard;
    std::string target;
};

// Runs one stage of a pipeline: opens the redirections, finds and runs the program with an Io of
// its own, then delivers what it printed. Several programs lock ctx.state.mutex themselves, and
// one thread must not lock a std::mutex twice, so the caller must not hold it. io.input is moved
// into the program's Io.
int run_command(Context& ctx, const std::string& shell, const shell::SimpleCommand& command, Io& io) {
    // Redirections are opened (and truncated) before the program runs, as a shell does, so the
    // file exists, possibly empty, whatever the program then does.
    const int redirect_failure = base_name(shell) == "bash" ? 1 : 2;
    std::vector<OpenRedirect> targets;
    // Targets are opened from left to right and the first failure ends the command: the program
    // does not run and no ProgramRun is recorded, but the files opened before it have already been
    // created or truncated.
    for (const auto& r : command.redirects) {
        OpenRedirect target{r.fd, r.target == "/dev/null", r.target};
        if (!target.discard) {
            int err = ctx.state.root.write(r.target, "",
                                           r.append ? files::WriteMode::Append : files::WriteMode::Truncate);
            if (err < 0) {
                io.err += shell + ": line 1: " + r.target + ": " + reason(err) + "\n";
                return redirect_failure;
            }
        }
        targets.push_back(std::move(target));
    }
    int status = 0;
    // Separate buffers let the output be redirected after the program has ended. The "not found"
    // message goes there too, so `nosuch 2>log` puts it into log. A command made of redirections
    // alone runs nothing and keeps status 0.
    Io own;
    own.input = std::move(io.input);
    if (!command.words.empty()) {
        const std::string& name = command.words[0];
        Program program = find(name, ctx.path_env);
        if (!program) {
            bool has_slash = name.find('/') != std::string::npos;
            own.err += shell + ": line 1: " + name +
                       (has_slash ? ": No such file or directory\n" : ": command not found\n");
            ctx.runs.push_back(ProgramRun{command.words, 127, ctx.background});
            status = 127;
        } else {
            // The record is added before the program runs, so a shell stands ahead of the programs
            // it starts. It is reached by index afterwards, because a nested shell appends to
            // ctx.runs and may move the elements, which would leave a reference dangling.
            std::size_t index = ctx.runs.size();
            ctx.runs.push_back(ProgramRun{command.words, 0, ctx.background});
            // An exit status has eight bits, as in a real shell: 256 would become 0 and -1 would
            // become 255.
            status = program(ctx, command.words, own) & 0xff;
            ctx.runs[index].exit_code = status;
        }
    }
    // The last redirection of a descriptor receives its output.
    const OpenRedirect* out_target = nullptr;
    // Later entries overwrite earlier ones: `echo x >a >b` leaves a empty and puts the text into
    // b. Descriptors other than 1 count as standard error. The pointers are taken after `targets`
    // has stopped growing, so they stay valid.
    const OpenRedirect* err_target = nullptr;
    for (const auto& t : targets)
        (t.fd == 1 ? out_target : err_target) = &t;
    // Appending is right even for `>`, since the file was already truncated when it was opened. If
    // both descriptors name the same file, the error text then lands after the normal output
    // instead of replacing it.
    auto deliver = [&](const OpenRedirect* target, std::string& text, std::string& sink) {
        if (!target)
            sink += text;
        else if (!target->discard)
            ctx.state.root.write(target->target, text, files::WriteMode::Append);
    };
    deliver(out_target, own.out, io.out);
    deliver(err_target, own.err, io.err);
    return status;
}

// Runs the lists in order and returns the status of the last one, or 0 if there are none. The
// whole text is parsed first, so a syntax error gives status 2 before any command has run.
int run_script(Context& ctx, const std::string& shell, std::string_view text, Io& io) {
    shell::Script script;
    std::string error;
    if (!shell::parse(text, script, error)) {
        io.err += shell + ": line 1: " + error + "\n";
        return 2;
    }
    int status = 0;
    const bool outer_background = ctx.background;
    for (const auto& list : script.lists) {
        // A list inside a background shell keeps the mark of the outer one. The flag ends up in
        // the ProgramRun records; the list itself still runs to its end before the next one
        // starts.
        ctx.background = outer_background || list.background;
        int list_status = 0;
        for (const auto& [connector, pipeline] : list.pipelines) {
            // A skipped pipeline leaves list_status alone, so the next connector tests the last
            // pipeline that ran: in `false && a || b`, a is skipped, the status stays 1 and b
            // runs.
            if ((connector == shell::Connector::And && list_status != 0) ||
                (connector == shell::Connector::Or && list_status == 0))
                continue;
            // The stages run one after the other, each reading what the previous one printed.
            std::string carried;
            for (std::size_t k = 0; k < pipeline.size(); ++k) {
                Io stage;
                // NOLINTNEXTLINE(bugprone-use-after-move): set again below for every stage but the last
                stage.input = std::move(carried);
                // Each stage overwrites the status, so a pipeline has that of its last stage:
                // `false | true` gives 0. Error text is collected from all stages, normal output
                // only from the last.
                list_status = run_command(ctx, shell, pipeline[k], stage);
                io.err += stage.err;
                if (k + 1 == pipeline.size())
                    io.out += stage.out;
                else
                    carried = std::move(stage.out);
            }
        }
        // A background list is not waited for: the shell goes on with status 0.
        status = list.background ? 0 : list_status;
    }
    // Put back because the list that started this shell may have more commands to run, and those
    // must carry the outer mark.
    ctx.background = outer_background;
    return status;
}

// ---------------------------------------------------------------------------------------------
// File tools

int program_echo(Context&, const Args& argv, Io& io) {
    std::size_t i = 1;
    bool newline = true;
    bool escapes = false;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // An argument is an option only if all its letters are n, e or E. The first one that is
        // not starts the text, so `echo -n -x` prints "-x", and a lone "-" is text too.
        if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos)
            break;
        // The last of e and E wins, so -eE leaves escapes off.
        for (std::size_t k = 1; k < a.size(); ++k) {
            if (a[k] == 'n')
                newline = false;
            else
                escapes = a[k] == 'e';
        }
    }
    std::string text;
    for (std::size_t k = i; k < argv.size(); ++k) {
        if (k > i)
            text += ' ';
        text += argv[k];
    }
    if (escapes) {
        std::string decoded;
        for (std::size_t k = 0; k < text.size(); ++k) {
            // A backslash at the very end has nothing to escape and is kept as it is.
            if (text[k] != '\\' || k + 1 == text.size()) {
                decoded += text[k];
                continue;
            }
            char c = text[++k];
            switch (c) {
            case 'n':
                decoded += '\n';
                break;
            case 't':
                decoded += '\t';
                break;
            case '\\':
                decoded += '\\';
                break;
            // Prints what has been decoded so far and leaves out the final newline: the text
            // ab\cde prints just "ab".
            case 'c':
                io.out += decoded;
                return 0; // no further output
            // An unknown escape is not an error; the backslash and the letter are both printed.
            default:
                decoded += '\\';
                decoded += c;
                break;
            }
        }
        text = std::move(decoded);
    }
    io.out += text;
    if (newline)
        io.out += '\n';
    return 0;
}

// Prints the operands in order, with "-" or no operand at all meaning standard input. A file that
// cannot be read is reported and sets status 1, and the remaining operands are still printed.
int program_cat(Context& ctx, const Args& argv, Io& io) {
    Args operands(argv.begin() + 1, argv.end());
    if (operands.empty())
        operands.push_back("-");
    int status = 0;
    for (const auto& operand : operands) {
        if (operand == "-") {
            io.out += io.input;
            // Standard input can be read to its end once: in `cat - -` the second operand adds
            // nothing.
            io.input.clear();
            continue;
        }
        if (operand.size() > 1 && operand[0] == '-')
            return io.err += "cat: invalid option -- '" + operand.substr(1, 1) + "'\n", 1;
        std::string text;
        if (int err = ctx.state.root.read(operand, text); err < 0) {
            io.err += "cat: " + operand + ": " + reason(err) + "\n";
            status = 1;
            continue;
        }
        io.out += text;
    }
    return status;
}

// Sorts options, patterns and operands in one pass, so options may also follow the files, then
// tests each line of each source. The status is 0 for a match, 1 for none, and 2 for wrong use or
// a file that could not be read.
int program_grep(Context& ctx, const Args& argv, Io& io) {
    bool ignore_case = false, invert = false, count = false, quiet = false;
    std::vector<std::string> patterns;
    Args operands;
    bool options_done = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // A lone "-" is an operand that means standard input, and after "--" every argument is an
        // operand, even one that starts with a dash.
        if (options_done || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "--ignore-case") {
            ignore_case = true;
            continue;
        }
        for (std::size_t k = 1; k < a.size(); ++k) {
            switch (a[k]) {
            case 'i':
                ignore_case = true;
                break;
            case 'v':
                invert = true;
                break;
            case 'c':
                count = true;
                break;
            case 'q':
                quiet = true;
                break;
            case 'F':
            case 'G':
                break; // patterns are matched as fixed text
            case 'e':
                // The pattern is the rest of this argument or, if nothing is left, the next
                // argument: "-ieab" ignores case and looks for "ab". Each -e adds another pattern.
                if (k + 1 < a.size()) {
                    patterns.push_back(a.substr(k + 1));
                } else if (i + 1 < argv.size()) {
                    patterns.push_back(argv[++i]);
                } else {
                    return io.err += "grep: option requires an argument -- 'e'\n", 2;
                }
                // The rest of the argument was the pattern, so the loop must not go on and read it
                // as option letters.
                k = a.size();
                break;
            default:
                return io.err += "grep: invalid option -- '" + std::string(1, a[k]) + "'\n", 2;
            }
        }
    }
    // Without -e the first operand is the pattern and not a file: `grep a b` looks for "a" in the
    // file b.
    if (patterns.empty()) {
        if (operands.empty())
            return io.err += "Usage: grep [OPTION]... PATTERNS [FILE]...\n", 2;
        patterns.push_back(operands.front());
        operands.erase(operands.begin());
    }
    // Patterns are folded once here and each line when it is compared. The folded copy serves the
    // comparison alone; the line is printed in its original case.
    if (ignore_case)
        for (auto& p : patterns)
            p = lower(p);

    struct Source {
        std::string label;
        std::string text;
    };
    std::vector<Source> sources;
    int status = 1;
    bool failed = false;
    if (operands.empty()) {
        sources.push_back({"(standard input)", io.input});
    } else {
        for (const auto& operand : operands) {
            std::string text;
            if (operand == "-") {
                sources.push_back({"(standard input)", io.input});
            } else if (int err = ctx.state.root.read(operand, text); err < 0) {
                io.err += "grep: " + operand + ": " + reason(err) + "\n";
                failed = true;
            } else {
                sources.push_back({operand, std::move(text)});
            }
        }
    }
    // With more than one source each output line starts with its source, as in "a.txt:line"; with
    // a single source the line is printed bare.
    const bool label = sources.size() > 1;
    for (const auto& source : sources) {
        std::size_t matches = 0;
        for (std::string_view line : text::split(source.text, '\n')) {
            std::string hay = ignore_case ? lower(line) : std::string(line);
            bool hit = std::any_of(patterns.begin(), patterns.end(),
                                   [&](const std::string& p) { return hay.find(p) != std::string::npos; });
            // A line is selected when exactly one of `hit` and `invert` is true. The patterns are
            // alternatives, so -v drops a line that contains any one of them.
            if (hit == invert)
                continue;
            ++matches;
            if (!count && !quiet)
                io.out += (label ? source.label + ":" : std::string()) + std::string(line) + "\n";
        }
        if (count)
            io.out += (label ? source.label + ":" : std::string()) + std::to_string(matches) + "\n";
        if (matches > 0)
            status = 0;
    }
    // With -q a match settles the result even if another file could not be read; without -q an
    // unreadable file gives 2 although there were matches.
    if (quiet && status == 0)
        return 0;
    return failed ? 2 : status;
}

// Goes through all arguments before removing anything, so an invalid option leaves the files
// untouched. The operands are then handled one by one: a failure sets status 1 and the next one is
// still tried.
int program_rm(Context& ctx, const Args& argv, Io& io) {
    bool force = false, recursive = false, options_done = false;
    Args operands;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (a == "--force") {
            force = true;
        } else if (a == "--recursive") {
            recursive = true;
        } else {
            // Letters can be combined, as in -rf. The letter v is accepted without printing
            // anything.
            for (std::size_t k = 1; k < a.size(); ++k) {
                if (a[k] == 'f')
                    force = true;
                else if (a[k] == 'r' || a[k] == 'R')
                    recursive = true;
                else if (a[k] != 'v')
                    return io.err += "rm: invalid option -- '" + std::string(1, a[k]) + "'\n", 1;
            }
        }
    }
    // With -f an empty operand list is a success, so a script may pass on a list that turned out
    // to be empty.
    if (operands.empty()) {
        if (force)
            return 0;
        return io.err += "rm: missing operand\n", 1;
    }
    int status = 0;
    for (const auto& operand : operands) {
        // This tests just the text after the last slash. For "a/../" that is empty, and
        // UnitRoot::remove, which strips trailing slashes itself, refuses the path with -EINVAL.
        std::string last = base_name(operand);
        if (last == "." || last == "..") {
            io.err += "rm: refusing to remove '.' or '..' directory: skipping '" + operand + "'\n";
            status = 1;
            continue;
        }
        int err = ctx.state.root.remove(operand, recursive);
        // -f forgives a missing name and nothing else: a directory without -r still comes back as
        // -EISDIR and is reported.
        if (err == 0 || (err == -ENOENT && force))
            continue;
        status = 1;
        // UnitRoot::remove answers -EBUSY for a path that names the root itself, which gets a
        // message of its own.
        if (err == -EBUSY)
            io.err += "rm: it is dangerous to operate recursively on '/'\n";
        else
            io.err += "rm: cannot remove '" + operand + "': " + reason(err) + "\n";
    }
    return status;
}

int program_true(Context&, const Args&, Io&) {
    return 0;
}
int program_false(Context&, const Args&, Io&) {
    return 1;
}

// sleep NUMBER[smhd]...: waits on the unit's clock.
int program_sleep(Context& ctx, const Args& argv, Io& io) {
    if (argv.size() < 2)
        return io.err += "sleep: missing operand\n", 1;
    // The operands add up: `sleep 1m 30s` waits 90 seconds. All of them are checked before the
    // wait, so one invalid operand means no wait at all.
    double total_s = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // Splits at the first character that is neither a digit nor a dot: "1.5m" gives "1.5" and
        // "m", that is 1.5 * 60 = 90 seconds. A sign or an exponent lands in the suffix, which is
        // then unknown and gets scale -1.
        std::size_t digits = a.find_first_not_of("0123456789.");
        std::string number = a.substr(0, digits);
        std::string suffix = digits == std::string::npos ? std::string() : a.substr(digits);
        double scale = suffix.empty() || suffix == "s" ? 1
                       : suffix == "m"                 ? 60
                       : suffix == "h"                 ? 3600
                       : suffix == "d"                 ? 86400
                                                       : -1;
        char* end = nullptr;
        double value = number.empty() ? -1 : std::strtod(number.c_str(), &end);
        // strtod must use up the whole number: "." converts nothing and "1.2.3" stops after "1.2".
        // An empty number leaves `end` null, but its value of -1 has already failed the test
        // before `end` is compared.
        if (scale < 0 || value < 0 || end != number.c_str() + number.size() ||
            std::count(number.begin(), number.end(), '.') > 1)
            return io.err += "sleep: invalid time interval '" + a + "'\n", 1;
        total_s += value * scale;
    }
    // The longest wait the unit's clock can express; a real sleep of that length never ends.
    constexpr double kMaxSeconds = 1e9;
    // Capped before the conversion: at most 1e9 * 1e9 = 1e18 ns, which fits 64 bits, whereas
    // converting a double beyond the integer's range is undefined. This program does not take
    // ctx.state.mutex, so a long sleep does not hold up programs that need the state.
    double ns = std::min(total_s, kMaxSeconds) * 1e9;
    ctx.state.clock.sleep_ns(static_cast<std::uint64_t>(ns));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Host name

bool valid_hostname(std::string_view name, bool allow_dots) {
    // A name that may contain dots can have 64 characters, a single label 63. The empty name must
    // be refused first, because front() and back() below need at least one character.
    if (name.empty() || name.size() > (allow_dots ? 64u : 63u))
        return false;
    if (name.front() == '-' || name.back() == '-' || name.front() == '.' || name.back() == '.')
        return false;
    char previous = 0;
    for (char c : name) {
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (allow_dots && c == '.');
        // Two dots in a row would enclose an empty label, so "a..b" is refused although each of
        // its characters is allowed.
        if (!ok || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return true;
}

// Shared by both host-name tools. It reports a failure itself and returns an exit status, 0 or 1,
// not the -errno of the write.
int set_kernel_hostname(Context& ctx, const std::string& name, Io& io) {
    int err = ctx.state.root.write("/proc/sys/kernel/hostname", name + "\n", files::WriteMode::Truncate);
    if (err < 0)
        io.err += "Failed to set host name: " + reason(err) + "\n";
    return err < 0 ? 1 : 0;
}

// The words --static, --transient and --pretty are dropped wherever they stand, so they make no
// difference to what is shown or set. With nothing left the command acts like `status`.
int program_hostnamectl(Context& ctx, const Args& argv, Io& io) {
    Args words;
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] != "--static" && argv[i] != "--transient" && argv[i] != "--pretty")
            words.push_back(argv[i]);
    if (words.empty() || words[0] == "status") {
        std::string name;
        ctx.state.root.read("/proc/sys/kernel/hostname", name);
        // set_kernel_hostname writes the name with a newline, which must go because the output
        // line adds its own.
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        io.out += " Static hostname: " + name + "\n";
        return 0;
    }
    if (words[0] != "set-hostname" && words[0] != "hostname")
        return io.err += "Unknown command verb " + words[0] + ".\n", 1;
    if (words.size() != 2)
        return io.err += "hostnamectl: wrong number of arguments\n", 1;
    if (!valid_hostname(words[1], true))
        return io.err += "Invalid static hostname '" + words[1] + "'\n", 1;
    // The running name is set first: if that fails, /etc/hostname is left as it was and the name
    // is not stored for later.
    if (set_kernel_hostname(ctx, words[1], io) != 0)
        return 1;
    ctx.state.root.write("/etc/hostname", words[1] + "\n", files::WriteMode::Truncate);
    return 0;
}

// The mDNS responder follows the host name; on this unit setting its name sets the kernel's too.
int program_avahi_set_host_name(Context& ctx, const Args& argv, Io& io) {
    if (argv.size() != 2 || argv[1].empty() || argv[1][0] == '-')
        return io.err += "Invalid number of arguments, expecting exactly one.\n", 1;
    // Dots are refused because an mDNS host name is a single label, to which ".local" is added.
    // This tool changes the running name and leaves /etc/hostname alone.
    if (!valid_hostname(argv[1], false))
        return io.err += "Failed to create host name: Invalid host name\n", 1;
    return set_kernel_hostname(ctx, argv[1], io);
}

// ---------------------------------------------------------------------------------------------
// Clock

std::string format_time(std::int64_t wall_ns, const std::string& format) {
    // Rounds down for times before 1970 as well: -1 ns gives -((1 + 999999999) / 1000000000) = -1
    // second, where plain division would give 0 and so a later second.
    std::time_t seconds = static_cast<std::time_t>(wall_ns >= 0 ? wall_ns / 1000000000
                                                                : -((-wall_ns + 999999999) / 1000000000));
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    tm.tm_zone = "UTC"; // the unit keeps its clock in UTC
    if (format.empty())
        return {};
    // strftime returns 0 both when the buffer is too small and when the result is empty. The empty
    // format is therefore handled above, and the buffer here grows fourfold from 256 bytes to 1
    // MiB before the function gives up and returns an empty string.
    for (std::size_t size = 256; size <= (1u << 20); size *= 4) {
        std::string out(size, '\0');
        std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
        if (n > 0) {
            out.resize(n);
            return out;
        }
    }
    return {};
}

// The unit clock counts nanoseconds in 64 bits: settings stay before 2200, well inside its range.
constexpr std::int64_t kLatestSettable = 7258118400; // 2200-01-01 00:00:00 UTC

// Accepts "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD", "HH:MM[:SS]" (today) and
// "@SECONDS"; every field is range-checked (no 31st of April).
bool parse_time(const std::string& text, std::int64_t today_ns, std::int64_t& out_s) {
    if (!text.empty() && text[0] == '@') {
        // At most 11 digits pass, so stoll cannot overflow; a number that is still too large fails
        // the comparison with kLatestSettable.
        if (text.size() < 2 || text.size() > 12 ||
            text.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
        out_s = std::stoll(text.substr(1));
        return out_s < kLatestSettable;
    }
    // Reads exactly n digits at pos and returns false if the text ends before that, so callers may
    // ask for positions past the end. After a failure `value` may be half built, and the callers
    // give up at once.
    auto digits = [&](std::size_t pos, std::size_t n, int& value) {
        if (pos + n > text.size())
            return false;
        value = 0;
        for (std::size_t k = pos; k < pos + n; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(text[k])))
                return false;
            value = value * 10 + (text[k] - '0');
        }
        return true;
    };
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    // The length is tested first, so that the dashes at positions 4 and 7 can be looked up. Text
    // without them is taken as a time alone.
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day))
            return false;
        pos = 10;
        // A date alone means midnight: pos stands at the end of the text, so the time block below
        // is skipped and hour, minute and second stay 0.
        if (pos == text.size()) {
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            tm.tm_mday = day;
        } else if (text[pos] != ' ') {
            return false;
        } else {
            ++pos;
        }
    } else {
        // A time alone borrows its date from today_ns in UTC, so "08:30" moves the clock within
        // the current day.
        std::time_t now = static_cast<std::time_t>(today_ns / 1000000000);
        std::tm today{};
        gmtime_r(&now, &today);
        year = today.tm_year + 1900;
        month = today.tm_mon + 1;
        day = today.tm_mday;
    }
    if (pos < text.size()) {
        // The length test must come before text[pos + 2] is read. For "12:34:56" pos then moves to
        // 5, a colon and two digits follow, and 5 + 3 = 8 is the full length; anything after the
        // seconds is refused.
        if (!digits(pos, 2, hour) || pos + 5 > text.size() || text[pos + 2] != ':' ||
            !digits(pos + 3, 2, minute))
            return false;
        pos += 5;
        if (pos < text.size() && (text[pos] != ':' || !digits(pos + 1, 2, second) || pos + 3 != text.size()))
            return false;
    }
    // The day has no upper limit here, as the conversion below takes care of it. The year range
    // keeps the result small enough for program_date to multiply it by 1000000000 in 64 bits.
    if (year < 1970 || year >= 2200 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm carries an impossible day over into the next month: 2023-02-30 becomes 2023-03-02.
    // Converting back then gives another day and month, and the text is refused.
    std::time_t t = timegm(&tm);
    std::tm check{};
    gmtime_r(&t, &check);
    if (check.tm_mday != day || check.tm_mon != month - 1)
        return false;
    out_s = t;
    return true;
}

// Reads all arguments first, then sets the clock if asked and prints the time, both under one
// lock, so `date -s` shows the new setting. An invalid date returns before the offset is touched.
int program_date(Context& ctx, const Args& argv, Io& io) {
    std::string format = "%a %b %e %H:%M:%S %Z %Y";
    bool have_format = false;
    bool set = false;
    std::string set_text;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // Accepted without effect, since format_time works in UTC anyway.
        if (a == "-u" || a == "--utc" || a == "--universal") {
            continue;
        } else if (a == "-s" || a == "--set") {
            if (i + 1 == argv.size())
                return io.err += "date: option requires an argument -- 's'\n", 1;
            set = true;
            set_text = argv[++i];
        } else if (a.rfind("--set=", 0) == 0) {
            set = true;
            set_text = a.substr(6);
        } else if (a.size() > 2 && a.rfind("-s", 0) == 0) {
            set = true;
            set_text = a.substr(2);
        } else if (!a.empty() && a[0] == '+' && !have_format) {
            // Just one format is taken; a second argument with "+" falls through to the
            // extra-operand error. A bare "+" gives an empty format and so prints an empty line.
            format = a.substr(1);
            have_format = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return io.err += "date: invalid option -- '" + a.substr(1, 1) + "'\n", 1;
        } else {
            return io.err += "date: extra operand '" + a + "'\n", 1;
        }
    }
    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    if (set) {
        std::int64_t target_s = 0;
        // The text is read against the clock as it is set now, so a time without a date means
        // today by the unit's own clock. Setting changes clock_offset_ns and nothing else: it
        // becomes the target minus wall_ns(0).
        if (!parse_time(set_text, ctx.state.wall_ns(ctx.state.clock_offset_ns), target_s))
            return io.err += "date: invalid date '" + set_text + "'\n", 1;
        // The new setting starts a whole second: the sub-second part of the old clock is dropped.
        ctx.state.clock_offset_ns = target_s * 1000000000 - ctx.state.wall_ns(0);
    }
    io.out += format_time(ctx.state.wall_ns(ctx.state.clock_offset_ns), format) + "\n";
    return 0;
}

// The hardware clock is a second offset passed to the same wall_ns, so copying one offset to the
// other sets one clock from the other, and both run on at the same rate. If several actions are
// given, the last one wins.
int program_hwclock(Context& ctx, const Args& argv, Io& io) {
    enum class Action { Show, SysToHc, HcToSys } action = Action::Show;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "-w" || a == "--systohc")
            action = Action::SysToHc;
        else if (a == "-s" || a == "--hctosys")
            action = Action::HcToSys;
        else if (a == "-r" || a == "--show" || a == "-u" || a == "--utc")
            continue;
        else
            return io.err += "hwclock: unrecognized option '" + a + "'\n", 1;
    }
    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    switch (action) {
    case Action::SysToHc:
        ctx.state.rtc_offset_ns = ctx.state.clock_offset_ns;
        break;
    case Action::HcToSys:
        ctx.state.clock_offset_ns = ctx.state.rtc_offset_ns;
        break;
    // format_time works in whole seconds, so the fraction is fixed text; the zone is fixed as well
    // because the clock is kept in UTC.
    case Action::Show:
        io.out +=
            format_time(ctx.state.wall_ns(ctx.state.rtc_offset_ns), "%Y-%m-%d %H:%M:%S.000000+00:00") + "\n";
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Network

int program_mii_tool(Context& ctx, const Args& argv, Io& io) {
    Args interfaces;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-v" || argv[i] == "--verbose")
            continue;
        if (!argv[i].empty() && argv[i][0] == '-')
            return io.err += "usage: mii-tool [-v] [interface ...]\n", 2;
        interfaces.push_back(argv[i]);
    }
    // Without an operand eth0 is shown. It is the one interface known here: another name is
    // reported and sets status 1, and the loop goes on with the next.
    if (interfaces.empty())
        interfaces.push_back("eth0");
    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    int status = 0;
    for (const auto& name : interfaces) {
        if (name != "eth0") {
            io.err += "SIOCGMIIPHY on '" + name + "' failed: No such device\n";
            status = 1;
            continue;
        }
        // A link that is down is an answer and not a failure, so the status stays as it is.
        if (ctx.state.link == LinkState::Down) {
            io.out += "eth0: no link\n";
            continue;
        }
        // A speed other than 1000 or 100 is shown as 10 Mbit/s.
        const char* media = ctx.state.link_speed == 1000  ? "1000baseT-FD flow-control"
                            : ctx.state.link_speed == 100 ? "100baseTx-FD"
                                                          : "10baseT-FD";
        io.out += std::string("eth0: negotiated ") + media + ", link ok\n";
    }
    return status;
}

bool parse_quad(const std::string& text, std::uint32_t& value) {
    value = 0;
    int parts = 0;
    std::size_t pos = 0;
    while (parts < 4) {
        std::size_t end = pos;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        // Refuses an empty part, as in "1..2.3", and the limit of three digits keeps stoi within
        // its range; the test for 255 follows.
        if (end == pos || end - pos > 3)
            return false;
        int octet = std::stoi(text.substr(pos, end - pos));
        if (octet > 255)
            return false;
        value = (value << 8) | static_cast<std::uint32_t>(octet);
        ++parts;
        // Between parts a dot must follow; after the fourth the text must end, so "1.2.3.4.5" is
        // refused.
        if (parts < 4) {
            if (end >= text.size() || text[end] != '.')
                return false;
            pos = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    return true;
}

std::string format_quad(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
           std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

bool parse_mac(const std::string& text, std::string& normal) {
    if (text.size() != 17)
        return false;
    for (std::size_t k = 0; k < 17; ++k) {
        // In six pairs of digits joined by colons, the colons stand at positions 2, 5, 8, 11 and
        // 14, those with remainder 2 when divided by 3.
        bool colon = k % 3 == 2;
        if (colon ? text[k] != ':' : !std::isxdigit(static_cast<unsigned char>(text[k])))
            return false;
    }
    normal = lower(text);
    // The lowest bit of the first octet marks a group address: "01:..." is refused while "02:..."
    // passes. `normal` is filled in lower case even when the address is refused, so callers must
    // use it only after true.
    unsigned first = static_cast<unsigned>(std::stoul(normal.substr(0, 2), nullptr, 16));
    // A station address is unicast and not all zero.
    return (first & 1) == 0 && normal != "00:00:00:00:00:00";
}

// A file that cannot be read, such as one not written yet, gives the defaults of NetworkConfig.
// The caller here holds state.mutex, so the reading belongs to the same locked step as the later
// write.
NetworkConfig read_network(const Userland::State& state) {
    std::string text;
    return state.root.read("/etc/daq/network.conf", text) == 0 ? parse_network_conf(text) : NetworkConfig{};
}

constexpr const char* kNetworkUsage =
    "usage: network                                  show the configuration\n"
    "       network dhcp [MAC]\n"
    "       network static IP GATEWAY NETMASK [MAC]\n";

// Without arguments prints the stored configuration; otherwise reads it, changes the copy and
// writes it back as a whole. The lock covers the reading and the writing, so two commands cannot
// overwrite each other's change.
int program_network(Context& ctx, const Args& argv, Io& io) {
    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    NetworkConfig config = read_network(ctx.state);
    if (argv.size() == 1) {
        const bool dhcp = config.mode == AddressMode::Dhcp;
        io.out += std::string(dhcp ? "dhcp" : "static") + ",ip=" + config.ip + ",gateway=" + config.gateway +
                  ",netmask=" + config.netmask + ",mac=" + config.mac + "\n";
        return 0;
    }
    // Changes the local copy alone; the file stays as it was if the address is bad. Without a MAC
    // argument this is not called and the stored MAC is kept.
    auto take_mac = [&](const std::string& text) {
        std::string mac;
        if (!parse_mac(text, mac)) {
            io.err += "network: invalid MAC address '" + text + "'\n";
            return false;
        }
        config.mac = mac;
        return true;
    };
    if (argv[1] == "dhcp" && argv.size() <= 3) {
        if (argv.size() == 3 && !take_mac(argv[2]))
            return 1;
        // Just the mode changes: the stored address, gateway and netmask stay in the file.
        config.mode = AddressMode::Dhcp;
    } else if (argv[1] == "static" && (argv.size() == 5 || argv.size() == 6)) {
        std::uint32_t ip = 0, gateway = 0, mask = 0;
        // The conditions are tried in order and stop at the first bad text, so `bad` names the
        // first wrong argument.
        const char* bad = !parse_quad(argv[2], ip)        ? "address"
                          : !parse_quad(argv[3], gateway) ? "gateway"
                          : !parse_quad(argv[4], mask)    ? "netmask"
                                                          : nullptr;
        if (bad)
            return io.err += std::string("network: invalid ") + bad + "\n", 1;
        // A netmask is a run of leading ones; the address is a host of its subnet, and the gateway
        // another host of the same subnet.
        std::uint32_t host_bits = ~mask;
        if (mask == 0 || (host_bits & (host_bits + 1)) != 0)
            return io.err += "network: invalid netmask " + argv[4] + "\n", 1;
        auto is_host = [&](std::uint32_t a) {
            std::uint32_t first = a >> 24;
            bool special = first == 0 || first == 127 || first >= 224;
            bool edge = host_bits > 1 && ((a & host_bits) == 0 || (a & host_bits) == host_bits);
            return !special && !edge;
        };
        if (!is_host(ip))
            return io.err += "network: invalid address " + argv[2] + "\n", 1;
        if (!is_host(gateway) || (gateway & mask) != (ip & mask) || gateway == ip)
            return io.err += "network: gateway " + argv[3] + " is not reachable from " + argv[2] + "\n", 1;
        if (argv.size() == 6 && !take_mac(argv[5]))
            return 1;
        config.mode = AddressMode::Static;
        // The numbers are formatted again instead of storing the arguments, so the file holds one
        // spelling of each address.
        config.ip = format_quad(ip);
        config.gateway = format_quad(gateway);
        config.netmask = format_quad(mask);
    } else {
        io.err += kNetworkUsage;
        return 1;
    }
    int err = ctx.state.root.write("/etc/daq/network.conf", format_network_conf(config),
                                   files::WriteMode::Truncate);
    if (err < 0)
        return io.err += "network: cannot save configuration: " + reason(err) + "\n", 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Packages

int program_dpkg(Context& ctx, const Args& argv, Io& io) {
    // Handles the listing alone; the arguments after the action are package patterns, and each
    // must match at least one package for status 0.
    if (argv.size() < 2 || (argv[1] != "-l" && argv[1] != "--list"))
        return io.err += "dpkg: error: need an action option\n", 2;
    std::vector<std::string> lines = {
        "ii  base-files      12.4+deb12u8     armhf        Debian base system miscellaneous files",
        "ii  libc6:armhf     2.36-9+deb12u9   armhf        GNU C Library: Shared libraries",
        "ii  openssl         3.0.15-1~deb12u1 armhf        Secure Sockets Layer toolkit",
        "ii  systemd         252.33-1~deb12u1 armhf        system and service manager",
    };
    {
        // The lock is held just while the line is copied; matching and printing work on the local
        // list.
        std::lock_guard<std::mutex> guard(ctx.state.mutex);
        if (!ctx.state.dpkg_line.empty())
            lines.push_back(ctx.state.dpkg_line);
    }
    auto package_name = [](const std::string& line) {
        // Takes the second column of a line and cuts it at the colon, so "ii  libc6:armhf ..."
        // gives "libc6" and a pattern need not name the architecture. A line without a second
        // column gives an empty name.
        std::size_t start = line.find_first_not_of(' ', line.find(' '));
        std::string name = line.substr(start == std::string::npos ? line.size() : start);
        name = name.substr(0, name.find(' '));
        return name.substr(0, name.find(':'));
    };
    Args patterns(argv.begin() + 2, argv.end());
    std::vector<std::string> shown;
    int status = 0;
    for (const auto& pattern : patterns) {
        bool found = false;
        for (const auto& line : lines)
            if (fnmatch(pattern.c_str(), package_name(line).c_str(), 0) == 0) {
                found = true;
                // A package matched by two patterns is listed once, at the place where the first
                // of them put it.
                if (std::find(shown.begin(), shown.end(), line) == shown.end())
                    shown.push_back(line);
            }
        if (!found) {
            io.err += "dpkg-query: no packages found matching " + pattern + "\n";
            status = 1;
        }
    }
    if (patterns.empty())
        shown = lines;
    // With nothing to list the table heading is left out too, and the messages and status from
    // above stand alone.
    if (shown.empty())
        return status;
    io.out += "Desired=Unknown/Install/Remove/Purge/Hold\n"
              "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
              "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
              "||/ Name            Version          Architecture Description\n"
              "+++-===============-================-============-==================================\n";
    for (const auto& line : shown)
        io.out += line + "\n";
    return status;
}

// ---------------------------------------------------------------------------------------------
// Services

int program_systemctl(Context& ctx, const Args& argv, Io& io) {
    // Options are taken out wherever they stand, leaving the verb first and the units after it.
    // --now matters for enable and disable, and --quiet for is-active and is-enabled.
    Args words;
    bool now = false, quiet = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--now")
            now = true;
        else if (argv[i] == "-q" || argv[i] == "--quiet")
            quiet = true;
        else if (argv[i] == "--no-block" || argv[i] == "--system")
            continue;
        else if (!argv[i].empty() && argv[i][0] == '-')
            return io.err += "systemctl: unrecognized option '" + argv[i] + "'\n", 1;
        else
            words.push_back(argv[i]);
    }
    if (words.empty())
        return io.err += "systemctl: listing units is not supported on this unit\n", 1;
    // daemon-reload needs no unit, so it is answered before the verb list and the argument count
    // are checked.
    const std::string verb = words[0];
    if (verb == "daemon-reload")
        return 0;
    static const char* const kVerbs[] = {"start",   "stop",      "restart",    "enable",
                                         "disable", "is-active", "is-enabled", "status"};
    if (std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const char* v) { return verb == v; }) ==
        std::end(kVerbs))
        return io.err += "Unknown command verb " + verb + ".\n", 1;
    if (words.size() < 2)
        return io.err += "Too few arguments.\n", 1;

    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    // Each unit is handled on its own and the highest status is kept: an inactive unit (3) and an
    // unknown one (4) give 4 for `status`.
    int status = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string unit = service_unit_name(words[i]);
        // An unknown unit is judged by the verb: is-active calls it inactive with status 3, the
        // enablement verbs give 1, `status` gives 4 and the rest give 5. The loop then goes on
        // with the next unit.
        Service* service = ctx.state.find_service(unit);
        if (!service) {
            if (verb == "is-active") {
                io.out += quiet ? "" : "inactive\n";
                status = std::max(status, 3);
            } else if (verb == "is-enabled" || verb == "enable" || verb == "disable") {
                io.err += "Failed to " +
                          (verb == "is-enabled" ? std::string("get unit file state for")
                                                : verb + " unit: Unit file") +
                          " " + unit +
                          (verb == "is-enabled" ? ": No such file or directory\n" : " does not exist.\n");
                status = std::max(status, 1);
            } else {
                io.err += "Failed to " + verb + " " + unit + ": Unit " + unit + " not found.\n";
                status = std::max(status, verb == "status" ? 4 : 5);
            }
            continue;
        }
        const std::string link = "/etc/systemd/system/multi-user.target.wants/" + unit;
        // Shared by start, restart and enable --now. start_service reports whether the service
        // started; a failure adds the message and raises the status to at least 1.
        auto start = [&] {
            if (start_service(ctx.state, unit, *service))
                return;
            io.err += "Job for " + unit +
                      " failed because the control process exited with error code.\nSee \"systemctl status " +
                      unit + "\" and \"journalctl -xeu " + unit + "\" for details.\n";
            status = std::max(status, 1);
        };
        if (verb == "start" || verb == "restart") {
            start();
        } else if (verb == "stop") {
            service->state = ServiceState::Inactive;
        } else if (verb == "enable") {
            // The message stands for a real change, so enabling a service that is already enabled
            // prints nothing.
            if (service->enablement == ServiceEnablement::Disabled)
                io.err += "Created symlink " + link + " \u2192 /lib/systemd/system/" + unit + ".\n";
            service->enablement = ServiceEnablement::Enabled;
            // Unlike `start`, this leaves a service that is already active alone.
            if (now && service->state != ServiceState::Active)
                start();
        } else if (verb == "disable") {
            if (service->enablement == ServiceEnablement::Enabled)
                io.err += "Removed \"" + link + "\".\n";
            service->enablement = ServiceEnablement::Disabled;
            if (now)
                service->state = ServiceState::Inactive;
        } else if (verb == "is-active") {
            bool active = service->state == ServiceState::Active;
            // start_fails counts only for a service that is not active, and turns "inactive" into
            // "failed". With --quiet the answer is in the status alone.
            io.out += quiet ? "" : (active ? "active\n" : service->start_fails ? "failed\n" : "inactive\n");
            if (!active)
                status = std::max(status, 3);
        } else if (verb == "is-enabled") {
            bool enabled = service->enablement == ServiceEnablement::Enabled;
            io.out += quiet ? "" : (enabled ? "enabled\n" : "disabled\n");
            if (!enabled)
                status = std::max(status, 1);
        } else { // status
            bool active = service->state == ServiceState::Active;
            io.out += std::string(active ? "\u25cf " : "\u25cb ") + unit +
                      "\n     Loaded: loaded (/lib/systemd/system/" + unit + "; " +
                      (service->enablement == ServiceEnablement::Enabled ? "enabled" : "disabled") +
                      ")\n     Active: " +
                      (active                 ? "active (running)\n"
                       : service->start_fails ? "failed (Result: exit-code)\n"
                                              : "inactive (dead)\n");
            if (!active)
                status = std::max(status, 3);
        }
    }
    return status;
}

int program_killall(Context& ctx, const Args& argv, Io& io) {
    bool quiet = false;
    Args names;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // The signal is skipped in all its forms: -9, -KILL, or -s with the next argument. A
        // lower-case letter that is not handled here is refused as an unknown option.
        if (a == "-q" || a == "--quiet")
            quiet = true;
        else if (a == "-s" || a == "--signal")
            ++i; // the signal; every signal ends a service's process here
        else if (a.size() > 1 && a[0] == '-' &&
                 (std::isdigit(static_cast<unsigned char>(a[1])) ||
                  std::isupper(static_cast<unsigned char>(a[1]))))
            continue;
        else if (a.size() > 1 && a[0] == '-')
            return io.err += "killall: unknown option '" + a + "'\n", 1;
        else
            names.push_back(a);
    }
    if (names.empty())
        return io.err += "Usage: killall [OPTION]... [--] NAME...\n", 1;
    std::lock_guard<std::mutex> guard(ctx.state.mutex);
    int status = 0;
    for (const auto& name : names) {
        bool found = false;
        // Names are compared with the service's process, not with its unit, and the loop does not
        // stop at the first hit: all active services with that process become inactive.
        for (auto& [unit, service] : ctx.state.services)
            if (service.process == name && service.state == ServiceState::Active) {
                service.state = ServiceState::Inactive;
                found = true;
            }
        if (!found) {
            // -q silences the message but not the result; one name without an active process gives
            // status 1 even if others were found.
            if (!quiet)
                io.err += name + ": no process found\n";
            status = 1;
        }
    }
    return status;
}

// One row of the program table. `dir` is written in the merged form that merged_dir returns,
// because lookup compares it as plain text.
struct ProgramEntry {
    const char* dir;
    const char* name;
    Program program;
};

constexpr ProgramEntry kPrograms[] = {
    {"/usr/bin", "sh", program_sh},
    {"/usr/bin", "bash", program_sh},
    {"/usr/bin", "echo", program_echo},
    {"/usr/bin", "cat", program_cat},
    {"/usr/bin", "grep", program_grep},
    {"/usr/bin", "rm", program_rm},
    {"/usr/bin", "true", program_true},
    {"/usr/bin", "false", program_false},
    {"/usr/bin", "sleep", program_sleep},
    {"/usr/bin", "date", program_date},
    {"/usr/bin", "hostnamectl", program_hostnamectl},
    {"/usr/bin", "avahi-set-host-name", program_avahi_set_host_name},
    {"/usr/bin", "dpkg", program_dpkg},
    {"/usr/bin", "systemctl", program_systemctl},
    {"/usr/bin", "killall", program_killall},
    {"/usr/sbin", "network", program_network},
    {"/usr/sbin", "hwclock", program_hwclock},
    {"/usr/sbin", "mii-tool", program_mii_tool},
};

// The unit has merged /usr: "/bin" is "/usr/bin" and "/sbin" is "/usr/sbin".
std::string merged_dir(std::string dir) {
    // The tests with a slash after them keep "/binaries" from matching: "/bin" becomes "/usr/bin",
    // while "/binaries" stays as it is.
    if (dir == "/bin" || dir.rfind("/bin/", 0) == 0 || dir == "/sbin" || dir.rfind("/sbin/", 0) == 0)
        dir = "/usr" + dir;
    // Trailing slashes must go because the table has none: "/usr/bin/" would otherwise find
    // nothing.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// Exact search in the table. `dir` must already have gone through merged_dir, or "/bin" would not
// be found.
Program lookup(const std::string& dir, std::string_view name) {
    for (const auto& entry : kPrograms)
        if (dir == entry.dir && name == entry.name)
            return entry.program;
    return nullptr;
}

} // namespace

Program find(std::string_view name, std::string_view path_env) {
    if (name.empty())
        return nullptr;
    // A name with a slash bypasses the path list. It is taken from the unit's "/", so "bin/date"
    // becomes "/bin/date" and then "/usr/bin/date", and ".." is resolved in the text. The table
    // decides, not the files beneath the unit root.
    if (name.find('/') != std::string_view::npos) {
        fs::path path =
            fs::path(name[0] == '/' ? std::string(name) : "/" + std::string(name)).lexically_normal();
        return lookup(merged_dir(path.parent_path().string()), path.filename().string());
    }
    // The first directory that holds the program wins. Empty and relative entries are skipped, so
    // nothing is looked up relative to a current directory. If none matches, the null result makes
    // run_command report status 127.
    for (std::string_view dir : text::split(path_env, ':')) {
        if (dir.empty() || dir[0] != '/')
            continue;
        if (Program p = lookup(merged_dir(fs::path(dir).lexically_normal().string()), name))
            return p;
    }
    return nullptr;
}

} // namespace sim::programs
