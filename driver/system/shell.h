// Shell commands of the unit and the read-back of what they leave in a temporary output file.
#pragma once

#include <cctype>

#include "kernel/types.h"
#include "kernel/umh.h"

struct adc_state;

// The temporary files system commands leave their output in, each with its lock in adc_state; the
// last lock keeps one host name's two tools together, so that the kernel's and the stored name agree.
enum command_output {
    OUTPUT_NETWORK,
    OUTPUT_SYSUPGRADE,
    OUTPUT_ETH0,
    OUTPUT_TIME,
    OUTPUT_MOUNTS,
    OUTPUT_HOSTNAME
};

// Runs "/bin/sh -c command" with no environment through the user-mode helper and returns what
// call_usermodehelper returns (with UMH_WAIT_PROC: the shell's wait status, 0 for success).
int execute_shell_command(const char* command, int wait);

// Reads the output file a command was redirected into ("/tmp/network", ...) into buf, which holds
// PAGE_SIZE bytes; the text is NUL-terminated. Returns its length, or -EPERM when the file cannot be
// opened, is empty, is longer than the page less its terminator, or reads short. With
// log_open_failure an open failure is logged as "filp_open: <path>".
ssize_t read_command_output(const char* path, char* buf, bool log_open_failure);

// Runs a command that redirects its output into the temporary file `path` and reads that file back
// into out (PAGE_SIZE bytes), holding the file's lock so that another client's command cannot
// rewrite it in between. The command's result is not examined: a failed command shows as missing
// output (-EPERM).
ssize_t run_for_output(struct adc_state* st, enum command_output which, const char* command, const char* path,
                       char* out, bool log_open_failure);

// The length of a written text less one trailing newline: the part of a write that a command or a
// stored setting takes.
inline size_t without_newline(const char* buf, size_t len) {
    return len > 0 && buf[len - 1] == '\n' ? len - 1 : len;
}

// Whether a text bound for the factory file holds a control character: one would end its line
// there and start a key or section of its own at the next start.
inline bool has_control(const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (iscntrl(static_cast<unsigned char>(text[i])))
            return true;
    return false;
}
