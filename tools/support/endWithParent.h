#pragma once
// For a server that a test or a benchmark starts: called in the forked child before exec, it
// makes the server end with the thread that started it, so a run that is killed (a timeout,
// say) never leaves a server behind holding its port.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

inline void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(122);  // the parent was gone before the call
}
