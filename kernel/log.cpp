// The kernel log ring, printk's level prefixes and the dev_* message prefix.
#include "kernel/log.h"

#include <cstdarg>
#include <cstdio>

#include "kernel/device.h"
#include "kernel/kernel.h"

namespace kernel {

// The table is indexed by the enumerator's value, so its order must follow LogLevel; a value cast
// from outside 0..7 gives "unknown" instead of reading past the array.
const char* log_level_name(LogLevel level) {
    static const char* const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    const int i = static_cast<int>(level);
    return i >= 0 && i < 8 ? names[i] : "unknown";
}

KernelLog::KernelLog(std::size_t capacity) : m_capacity(capacity) {}

// Stores the record and copies the sink under one lock, then calls that copy. A sink replaced by
// set_sink at the same moment can therefore still receive one more record, and concurrent callers
// may reach the sink in a different order from the ring's.
void KernelLog::append(LogLevel level, std::string text, std::uint64_t time_ns) {
    Sink sink;
    LogLine line{level, std::move(text), time_ns};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = m_sink;
        // Handled apart because with a capacity of 0 the size test below would hold for an empty
        // deque, and pop_front on that is undefined.
        if (m_capacity == 0) {
            ++m_dropped;
        } else {
            if (m_lines.size() >= m_capacity) {
                m_lines.pop_front();
                ++m_dropped;
            }
            if (sink)
                m_lines.push_back(line);
            else
                m_lines.push_back(std::move(line));
        }
    }
    // Called without the ring's lock, so a sink may itself read the log.
    if (sink)
        sink(line); // NOLINT(bugprone-use-after-move): moved into the ring only when there is no sink
}

std::vector<LogLine> KernelLog::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, so the caller can walk the records while other threads go on appending.
    return {m_lines.begin(), m_lines.end()};
}

bool KernelLog::contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const LogLine& line : m_lines)
        if (line.text == text)
            return true;
    return false;
}

bool KernelLog::contains(LogLevel level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const LogLine& line : m_lines)
        if (line.level == level && line.text == text)
            return true;
    return false;
}

std::size_t KernelLog::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

std::uint64_t KernelLog::dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

void KernelLog::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    // The count restarts with the ring, so dropped() covers the time since the last clear;
    // capacity and sink stay as they were.
    m_dropped = 0;
}

void KernelLog::set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

} // namespace kernel

namespace {

using kernel::LogLevel;

// Formats into the stack buffer first and goes to the heap only for long messages. The first pass
// works on a copy because vsnprintf uses up its va_list and the second pass needs args intact.
std::string vformat(const char* fmt, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0)
        return {};
    // n leaves out the terminating NUL: 511 characters still fit, while 512 would have lost the
    // last one and take the second pass.
    if (static_cast<std::size_t>(n) < sizeof(small))
        return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Skips the KERN_<LEVEL> prefixes at the start of a printk format, as the kernel does (several
// may follow each other; the last level digit wins, "c" and "d" keep the default).
const char* skip_levels(const char* fmt, LogLevel* level) {
    // For "\0013\001chello" the first pair sets Err, the second keeps it, and "hello" is returned.
    // Testing fmt[1] keeps the two-character step from jumping over the terminator; an unknown
    // letter ends the loop and its pair stays in the message.
    while (fmt[0] == '\001' && fmt[1] != '\0') {
        const char c = fmt[1];
        if (c >= '0' && c <= '7')
            *level = static_cast<LogLevel>(c - '0');
        else if (c != 'c' && c != 'd')
            break;
        fmt += 2;
    }
    return fmt;
}

// Removes a single newline, so "a\n\n" is kept as "a\n". The time is read before append takes the
// ring's lock, so neighbouring records from different threads may be slightly out of time order.
void record(kernel::Kernel* k, LogLevel level, std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!k) {
        // No unit on this thread: the message still goes somewhere visible.
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
        return;
    }
    k->log().append(level, std::move(text), k->clock().now_ns());
}

void dev_vprintk(LogLevel level, const struct device* dev, const char* fmt, va_list args) {
    std::string text;
    kernel::Kernel* k = kernel::current_or_null();
    if (dev) {
        // The device's own instance wins over the thread's, so the message lands in the log of the
        // device's unit whichever thread reports it.
        if (dev->kernel)
            k = dev->kernel;
        const char* driver = dev_driver_string(dev);
        if (driver[0] != '\0') {
            text += driver;
            text += ' ';
        }
        text += dev_name(dev);
        text += ": ";
    } else {
        text += "(NULL device *): ";
    }
    // The format does not pass through skip_levels: the level comes from the dev_* function alone.
    text += vformat(fmt, args);
    record(k, level, std::move(text));
}

} // namespace

int printk(const char* fmt, ...) {
    LogLevel level = kernel::kDefaultMessageLevel;
    const char* body = skip_levels(fmt, &level);
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(body, args);
    va_end(args);
    // Taken before the text is moved away and before record strips the newline: KERN_ERR "abc\n"
    // returns 4, though three characters are logged.
    const int n = static_cast<int>(text.size());
    record(kernel::current_or_null(), level, std::move(text));
    return n;
}

// Each function needs its own body because va_start works only inside the variadic function
// itself; the shared work takes a va_list.
#define TM_DEFINE_DEV_LOG(fn, lvl)                                                                           \
    void fn(const struct device* dev, const char* fmt, ...) {                                                \
        va_list args;                                                                                        \
        va_start(args, fmt);                                                                                 \
        dev_vprintk(LogLevel::lvl, dev, fmt, args);                                                          \
        va_end(args);                                                                                        \
    }

TM_DEFINE_DEV_LOG(dev_emerg, Emerg)
TM_DEFINE_DEV_LOG(dev_err, Err)
TM_DEFINE_DEV_LOG(dev_warn, Warning)
TM_DEFINE_DEV_LOG(dev_notice, Notice)
TM_DEFINE_DEV_LOG(dev_info, Info)
TM_DEFINE_DEV_LOG(dev_dbg, Debug)
