// The user-mode helper: hands each command to the unit's command runner on the caller's thread.
#include "kernel/umh.h"

#include "kernel/errno.h"
#include "kernel/kernel.h"

int call_usermodehelper(const char* path, char** argv, char** envp, int wait) {
    if (!path)
        return -EINVAL;
    kernel::Kernel& k = kernel::current();
    kernel::CommandRunner* runner = k.command_runner();
    if (!runner)
        return -ENOENT;
    kernel::UmhCommand command;
    command.path = path;
    for (char** a = argv; a && *a; ++a)
        command.argv.emplace_back(*a);
    for (char** e = envp; e && *e; ++e)
        command.envp.emplace_back(*e);
    command.wait = wait;
    return runner->run(command);
}

namespace kernel {

int RecordingRunner::run(const UmhCommand& command) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_commands.push_back(command);
    return m_result;
}

} // namespace kernel
