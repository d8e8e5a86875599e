// Kernel log: printk levels, printk / dev_* formatting, and the bounded ring that keeps the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct device;

// printk level prefixes as in the kernel: SOH followed by the level digit.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

namespace kernel {

enum class LogLevel : int { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

// The default level of a printk without a level prefix.
inline constexpr LogLevel kDefaultMessageLevel = LogLevel::Warning;

const char* log_level_name(LogLevel level);

// One record: one printk / dev_* call. `text` is the formatted message without its level
// prefix and without one trailing newline; dev_* records carry "<driver> <device>: " in front.
struct LogLine {
    LogLevel level;
    std::string text;
    std::uint64_t time_ns; // unit clock at the time of the call
};

// Bounded ring of records; the oldest are dropped (and counted) when full (a capacity of 0 keeps
// none). A sink, when set, sees every record as it is appended (the daemon prints them); it is
// called without the ring's lock held, so it may read the log.
class KernelLog {
public:
    explicit KernelLog(std::size_t capacity = 4096);

    void append(LogLevel level, std::string text, std::uint64_t time_ns);

    std::vector<LogLine> lines() const;
    // True when some record has exactly this text (and, if given, this level).
    bool contains(const std::string& text) const;
    bool contains(LogLevel level, const std::string& text) const;
    std::size_t size() const;
    std::uint64_t dropped() const;
    void clear();

    using Sink = std::function<void(const LogLine&)>;
    void set_sink(Sink sink);

private:
    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    std::deque<LogLine> m_lines;
    std::uint64_t m_dropped = 0;
    Sink m_sink;
};

} // namespace kernel

// Formats like the kernel's printk: an optional KERN_<LEVEL> prefix selects the level.
// Returns the number of characters of the message.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void dev_emerg(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_err(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_warn(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_notice(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_info(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_dbg(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)
