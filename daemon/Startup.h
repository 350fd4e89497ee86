// The daemon's start-up sequence: the module start functions, then the binder thread pool.
#pragma once

#include <cstddef>

namespace qvhwd {

using ModuleStart = int (*)();

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the
// process (commands the daemon starts still get the default SIGPIPE), takes the process's
// binder state, calls each module start function once, in order and on this thread,
// ignoring their results (a module that fails has logged why and leaves its service
// absent), then starts the binder thread pool and lends this thread to it. Returns 0 only
// if the pool ever lets the thread go, which it does not while the process serves.
int serve(const ModuleStart* modules, size_t count);

}  // namespace qvhwd
