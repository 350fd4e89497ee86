// Fuzz target: qvhwemu's control socket and the driver models' control commands.
//
// A board with every model a control can reach is built once, behind a real control
// server on a socket in a temporary folder. Each input is one client's request as it
// sends it (arguments each followed by a NUL byte), served by the server's own code and
// answered by the board's control verbs, which hand a model's name and arguments to
// that model's control(). Every request must be answered, and nothing may end the
// process.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BoardConfig.h"
#include "Control.h"
#include "DriverModel.h"
#include "NodeFs.h"
#include "qvhw/UnixAddress.h"

namespace {

// Not the example model: its "hang" control holds the main thread by design (the stop
// watch's test), which no request from a peer can do to the other models.
const char kBoard[] =
        "[board]\nname = fuzz\n"
        "[leds]\ncount = 4\nmax_brightness = 255\n"
        "[gpio]\n65 = 1\n66 = 0\n"
        "[camera]\nsubdev0 = -ENODEV\nsubdev1 = gc5035\n"
        "[radiokey]\n"
        "[zigbee]\n";

struct Board {
    qvhw::BoardConfig config;
    qvhw::emu::NodeFs nodes;
    std::string runDir;
    qvhw::emu::ModelList models;
    qvhw::emu::ControlServer server;
    std::string socketPath;

    Board() {
        std::string error;
        if (!qvhw::BoardConfig::parse("hardware.conf", kBoard, &config, &error)) abort();
        const char* base = getenv("TMPDIR");
        runDir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                 "/qvhw-control-fuzz-XXXXXX";
        if (mkdtemp(&runDir[0]) == nullptr) abort();
        qvhw::emu::DriverContext context{config, runDir, runDir, nodes};
        // leds, gpio, camera, radiokey and zigbee.
        if (!qvhw::emu::createModels(context, &models, &error) || models.size() != 5) abort();
        socketPath = runDir + "/emu.sock";
        if (!server.listen(socketPath, &error)) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Board* board = new Board;  // kept for the process: models hold threads
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || qvhw::connectUnix(client, board->socketPath) != 0) abort();
    // The request fits the socket's buffer (inputs are at most a few KiB), so the client
    // can send it all before the server, on this same thread, reads it.
    for (size_t at = 0; at < size;) {
        ssize_t n = send(client, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) abort();
        at += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);
    board->server.serveOne([](const std::vector<std::string>& args) {
        return qvhw::emu::runBoardControl(board->models, args);
    });
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(client, buf, sizeof buf)) > 0;) answer.append(buf, n);
    close(client);
    if (answer.empty()) abort();  // every request is answered
    return 0;
}
