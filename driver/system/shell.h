// Shell commands of the unit and the read-back of what they leave in a temporary output file.
#pragma once

#include "kernel/types.h"
#include "kernel/umh.h"

// Runs "/bin/sh -c command" with no environment through the user-mode helper and returns what
// call_usermodehelper returns (with UMH_WAIT_PROC: the shell's wait status, 0 for success).
int execute_shell_command(const char* command, int wait);

// Reads the output file a command was redirected into ("/tmp/network", ...) into buf, which holds
// PAGE_SIZE bytes; the text is NUL-terminated. Returns its length, or -EPERM when the file cannot be
// opened, is empty, is longer than the page less its terminator, or reads short. With
// log_open_failure an open failure is logged as "filp_open: <path>".
ssize_t read_command_output(const char* path, char* buf, bool log_open_failure);
