// User-mode helper: runs one of the unit's programs through the unit's command runner.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#define UMH_NO_WAIT 0
#define UMH_WAIT_EXEC 1
#define UMH_WAIT_PROC 2

// argv and envp end with a null pointer. With UMH_WAIT_PROC the result is the program's wait
// status as the kernel reports it (exit code << 8, 0 for success); with UMH_WAIT_EXEC it is 0 once
// the program started; a program that cannot be started gives -ENOENT.
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);

namespace kernel {

struct UmhCommand {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int wait = UMH_WAIT_PROC;
};

// The unit's userland behind call_usermodehelper. Runs on the caller's thread.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Returns what call_usermodehelper returns for this command.
    virtual int run(const UmhCommand& command) = 0;
};

// Records every command and answers each with a fixed result (tests of the kernel layer). Commands
// may run from several threads; read commands() while none is running.
class RecordingRunner final : public CommandRunner {
public:
    explicit RecordingRunner(int result = 0) : m_result(result) {}
    int run(const UmhCommand& command) override;
    const std::vector<UmhCommand>& commands() const { return m_commands; }
    void set_result(int result) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_result = result;
    }

private:
    std::mutex m_mutex; // serialises run() and set_result()
    int m_result;
    std::vector<UmhCommand> m_commands;
};

} // namespace kernel
