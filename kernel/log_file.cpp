// The unit root's kern.log: a queue filled by the log's sink and a writer thread that appends,
// and moves the file aside when it has grown to its limit.
#include "kernel/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kernel/fs.h"
#include "kernel/kernel.h"
#include "kernel/state.h"

namespace kernel {

namespace {

constexpr int kFileFlags = O_WRONLY | O_CREAT | O_APPEND;
constexpr mode_t kFileMode = 0644;

// Makes `name` a directory beneath dir_fd when it is missing; the directory opened (O_PATH), or
// -errno. A name that leads out of the root (a link) is refused by the open.
int open_dir(int dir_fd, const char* name) {
    if (::mkdirat(dir_fd, name, 0755) < 0 && errno != EEXIST)
        return -errno;
    return open_beneath(dir_fd, name, O_PATH | O_DIRECTORY, 0);
}

std::string format_record(std::uint64_t time_ns, LogLevel level, const std::string& text) {
    char stamp[48];
    std::snprintf(stamp, sizeof(stamp),
                  "[%5llu.%06llu] %s: ", static_cast<unsigned long long>(time_ns / 1000000000),
                  static_cast<unsigned long long>(time_ns / 1000 % 1000000), log_level_name(level));
    return stamp + text;
}

} // namespace

std::string format_log_line(const LogLine& line) {
    return format_record(line.time_ns, line.level, line.text);
}

std::unique_ptr<LogFile> LogFile::open(Kernel& k, int* error, LogFileOptions options) {
    const int var_fd = open_dir(k.state().root_fd, "var");
    if (var_fd < 0) {
        *error = var_fd;
        return nullptr;
    }
    const int dir_fd = open_dir(var_fd, "log");
    ::close(var_fd);
    if (dir_fd < 0) {
        *error = dir_fd;
        return nullptr;
    }
    const int fd = open_beneath(dir_fd, kName, kFileFlags, kFileMode);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) < 0) {
        *error = fd < 0 ? fd : -errno;
        if (fd >= 0)
            ::close(fd);
        ::close(dir_fd);
        return nullptr;
    }
    return std::unique_ptr<LogFile>(new LogFile(dir_fd, fd, static_cast<std::size_t>(st.st_size), options));
}

LogFile::LogFile(int dir_fd, int fd, std::size_t size, LogFileOptions options)
    : m_options(options), m_dir_fd(dir_fd), m_fd(fd), m_size(size) {}

LogFile::~LogFile() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    std::thread writer = std::move(m_writer);
    lock.unlock();
    if (writer.joinable())
        writer.join();
    lock.lock();
    write_queue(nullptr); // what no writer took: none could be started
    lock.unlock();
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_dir_fd);
}

void LogFile::append(const LogLine& line) {
    std::string text = format_log_line(line);
    text += '\n';
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_appended;
        if (m_queued_bytes + text.size() > m_options.queue_bytes) {
            ++m_dropped;
            ++m_done;
            return;
        }
        if (m_dropped > 0) {
            std::string note = format_record(line.time_ns, LogLevel::Warning,
                                             "kern.log: " + std::to_string(m_dropped) +
                                                 " lines dropped while the disk was behind\n");
            ++m_appended;
            m_queued_bytes += note.size();
            m_queue.push_back(std::move(note));
            m_dropped = 0;
        }
        m_queued_bytes += text.size();
        m_queue.push_back(std::move(text));
        if (!m_writing) {
            start_writer();
            return;
        }
    }
    m_wake.notify_one();
}

void LogFile::flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t target = m_appended;
    if (!m_writing && !m_queue.empty())
        start_writer();
    m_written.wait(lock, [&] { return m_done >= target; });
}

void LogFile::start_writer() {
    if (m_stopping)
        return; // the close writes what is left
    // The last writer has returned or is about to: it gave up the lock for good when it ended.
    if (m_writer.joinable())
        m_writer.join();
    try {
        m_writer = std::thread([this] { run(); });
        m_writing = true;
        return;
    } catch (const std::system_error&) {
    }
    // No thread to be had: the caller writes, and waits for the disk this once.
    write_queue(nullptr);
}

void LogFile::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        write_queue(&lock);
        // A burst of lines is written by one thread; it ends once the burst is over.
        if (!m_wake.wait_for(lock, kWriterLinger, [this] { return m_stopping || !m_queue.empty(); }) ||
            m_queue.empty()) {
            m_writing = false;
            return;
        }
    }
}

void LogFile::write_queue(std::unique_lock<std::mutex>* lock) {
    while (!m_queue.empty()) {
        std::vector<std::string> batch;
        batch.swap(m_queue);
        if (lock)
            lock->unlock();
        std::size_t bytes = 0;
        for (const std::string& text : batch) {
            write_line(text);
            bytes += text.size();
        }
        if (lock)
            lock->lock();
        m_queued_bytes -= bytes;
        m_done += batch.size();
        m_written.notify_all();
    }
}

void LogFile::write_line(const std::string& text) {
    if (m_size > 0 && m_size + text.size() > m_options.rotate_bytes)
        rotate();
    if (m_fd < 0)
        m_fd = open_beneath(m_dir_fd, kName, kFileFlags, kFileMode);
    if (m_fd < 0)
        return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a full or failing disk loses the line, not the unit
        done += static_cast<std::size_t>(n);
    }
    m_size += done;
}

// kern.log becomes kern.log.1 and a new one is begun. The rename names entries of the log
// directory itself and follows no link.
void LogFile::rotate() {
    if (m_fd >= 0)
        ::close(m_fd);
    ::renameat(m_dir_fd, kName, m_dir_fd, kOldName);
    // Truncated even when the rename failed: the log stays bounded whatever the disk allows.
    m_fd = open_beneath(m_dir_fd, kName, kFileFlags | O_TRUNC, kFileMode);
    m_size = 0;
}

} // namespace kernel
