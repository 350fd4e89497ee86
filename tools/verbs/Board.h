// Where the instance's board stands, and waiting for it to finish booting: what every
// verb that needs a running board shares.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvhwctl {

struct BoardState {
    enum Kind {
        None,      // nothing runs: no board holds the instance, no service manager answers
        Starting,  // a board holds the instance, its service manager does not answer yet
        Booting,   // the service manager answers, the daemon's services do not yet
        Ready,     // booted (sys.boot_completed is 1), or a service manager without a board
    };
    Kind kind = None;
    pid_t emulator = 0;   // qvhwemu's pid; 0 for none, -1 when its marker names none
    std::string awaited;  // Starting, Booting: what start-up waits for
};

// Where the board stands now; answers at once.
BoardState boardState();

// How long a verb waits for a booting board (--timeout S; -1: no limit).
constexpr int kDefaultWaitSeconds = 60;
void setWaitSeconds(int seconds);
int waitSeconds();

// Waits until the board is Ready, at most waitSeconds(), saying on stderr what start-up
// waits for when it starts waiting and whenever that changes. False at once when no
// board runs, or after the timeout, with *why saying so and what to do. With `services`
// false a Booting board is enough (its service manager answers; the daemon's services
// may still be held): for what asks the service manager alone.
bool waitForBoard(std::string* why, bool services = true);

// One request on qvhwemu's control socket (host/sim/emu/qvhwemu/Control.h's format):
// the answer text, or false with *error set (errno in *err).
bool askEmulator(const std::vector<std::string>& args, std::string* answer, int* err);

}  // namespace qvhwctl
