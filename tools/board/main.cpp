// One of the board's platform commands (/system/bin/service, getprop, setprop, logcat,
// dumpsys, cmd): the verb of its name, the same code as qvhwctl's.
#include "Command.h"

int main(int argc, char** argv) {
    return qvhwctl::runBoardCommand(QVHW_BOARD_COMMAND, argc, argv);
}
