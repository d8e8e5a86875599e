// The unit's kernel log on its own disk: the records of a KernelLog appended to the unit root's
// /var/log/kern.log, where the unit's log daemon keeps what dmesg shows, moved aside when it grows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/log.h"

namespace kernel {

class Kernel;

// One record as a line of text, without its newline: "[SSSSS.UUUUUU] LEVEL: TEXT", the unit time
// in seconds and microseconds.
std::string format_log_line(const LogLine& line);

struct LogFileOptions {
    // A file that would pass this size with the next line is moved to kern.log.1 (replacing the
    // one before) and a new kern.log is begun.
    std::size_t rotate_bytes = 1u << 20;
    // Text waiting for the writer; beyond it new records are dropped, and counted in a line of
    // their own once there is room again.
    std::size_t queue_bytes = 1u << 20;
};

// Lines are written by a thread of the file's own: append() only queues them, so a driver thread
// that logs never waits for the disk. The thread starts with the first line of a burst and ends
// once no line has come for kWriterLinger, so the log of an idle unit keeps no thread. Every file
// access is confined to the unit root: a var/log or kern.log that leads out of it is refused.
class LogFile {
public:
    static constexpr const char* kDirectory = "var/log";
    static constexpr const char* kName = "kern.log";
    static constexpr const char* kOldName = "kern.log.1";
    // How long the writer waits for another line before it ends (host time).
    static constexpr std::chrono::milliseconds kWriterLinger{200};
    // Where the log of a unit root is on the host.
    static std::filesystem::path path_in(const std::filesystem::path& root) {
        return root / kDirectory / kName;
    }

    // Opens (creating var/log and the file when missing) the log of the unit root of `k`, for
    // appending. Null with *error = -errno when it cannot be opened.
    static std::unique_ptr<LogFile> open(Kernel& k, int* error, LogFileOptions options = {});
    // Writes what is queued, then closes the file.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void append(const LogLine& line);
    // Returns once every line queued before the call is written (or has failed to be).
    void flush();
    // Whether a writer thread runs now.
    bool writing() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_writing;
    }

private:
    LogFile(int dir_fd, int fd, std::size_t size, LogFileOptions options);
    void run();
    // Under m_mutex: a writer for the queue, started when none runs.
    void start_writer();
    // Under m_mutex: the queue written, `lock` (m_mutex's) released meanwhile; with no lock given,
    // m_mutex stays held throughout (when nothing else may write).
    void write_queue(std::unique_lock<std::mutex>* lock);
    void write_line(const std::string& text);
    void rotate();

    const LogFileOptions m_options;
    // The file and its directory belong to the writer thread once it runs.
    int m_dir_fd;
    int m_fd;
    std::size_t m_size;

    std::mutex m_mutex; // guards the queue and the counters below
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::vector<std::string> m_queue;
    std::size_t m_queued_bytes = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_appended = 0; // lines accepted or dropped so far
    std::uint64_t m_done = 0;     // of those, the ones the writer has finished with
    bool m_stopping = false;
    bool m_writing = false; // a writer runs (or is about to, once it has the lock)
    std::thread m_writer;   // the last writer started; joined before the next
};

} // namespace kernel
