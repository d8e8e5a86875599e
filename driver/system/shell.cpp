// Every shell command of the driver runs here: "/bin/sh -c TEXT" through the user-mode helper,
// never with an environment, so nothing of the caller's surroundings reaches the command.
#include "driver/system/shell.h"

#include <fcntl.h>

#include <cstring>

#include "driver/core/adc_state.h"
#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/slab.h"

static_assert(OUTPUT_HOSTNAME + 1 == ADC_COMMAND_OUTPUTS);

int execute_shell_command(const char* command, int wait) {
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {shell, dash_c, const_cast<char*>(command), nullptr};
    char* envp[] = {nullptr};
    return call_usermodehelper(shell, argv, envp, wait);
}

ssize_t read_command_output(const char* path, char* buf, bool log_open_failure) {
    struct file* f = filp_open(path, O_RDONLY | O_CREAT, 0);
    if (IS_ERR(f)) {
        if (log_open_failure)
            printk(KERN_ERR "filp_open: %s\n", path);
        return -EPERM;
    }
    const loff_t size = i_size_read(file_inode(f));
    // The text and its terminator must fit the page.
    if (size <= 0 || size >= static_cast<loff_t>(PAGE_SIZE)) {
        filp_close(f, nullptr);
        return -EPERM;
    }
    std::memset(buf, 0, PAGE_SIZE);
    loff_t pos = 0;
    const ssize_t n = kernel_read(f, buf, static_cast<size_t>(size), &pos);
    filp_close(f, nullptr);
    if (n != size) {
        buf[0] = '\0';
        return -EPERM;
    }
    return n;
}

ssize_t run_for_output(struct adc_state* st, enum command_output which, const char* command, const char* path,
                       char* out, bool log_open_failure) {
    mutex_guard guard(st->output_lock[which]);
    execute_shell_command(command, UMH_WAIT_PROC);
    return read_command_output(path, out, log_open_failure);
}
