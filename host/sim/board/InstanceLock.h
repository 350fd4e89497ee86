// The lock that a running board holds on its instance folder (DIR/.qvhw-instance).
#pragma once

#include <sys/types.h>

#include <string>

namespace qvhw {

// The marker file of an instance folder. A running board holds an exclusive flock on it
// for its whole life and keeps its pid in it, so a second board on the same folder, or a
// tool that would reset it, can tell the folder is in use and by whom. The kernel drops
// the lock when the holder ends, however it ends.
class InstanceLock {
  public:
    static constexpr const char* kMarker = ".qvhw-instance";

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock of `dir` (creating the marker) and records this process's pid in
    // it. False when another process holds it: *holder is then its pid (0 when the
    // marker names none), and *error says so; *error also names any other failure.
    bool acquire(const std::string& dir, pid_t* holder, std::string* error);
    void release();
    bool held() const { return mFd >= 0; }

    // The pid of the board that holds `dir`'s lock now: 0 when none does, -1 when one
    // does but its marker names no pid.
    static pid_t holder(const std::string& dir);

  private:
    int mFd = -1;
};

}  // namespace qvhw
