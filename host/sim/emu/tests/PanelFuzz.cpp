// Fuzz target: the browser panel's HTTP requests.
//
// One panel server is started on a loopback port of the kernel's choice, serving the
// tree's page, over an empty instance folder. Each input is what a peer sends on one
// connection (request line, headers and body, as bytes); the harness plays qvhwemu's
// main thread, answering the controls a request queues, and reads the reply until the
// server closes the connection or stays silent for a moment (the event stream stays
// open by design; the server holds at most a few). Nothing may end the process, and a
// reply is HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Panel.h"

namespace {

constexpr int kQuietMs = 300;

struct Panel {
    qvhw::emu::PanelServer server;
    std::string runDir;
    int port = 0;

    Panel() {
        const char* base = getenv("TMPDIR");
        runDir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                 "/qvhw-panel-fuzz-XXXXXX";
        if (mkdtemp(&runDir[0]) == nullptr) abort();
        qvhw::emu::PanelAddress address;  // 127.0.0.1, the kernel's port
        std::string url, error;
        // The instance the seeds' controls name in X-Qvhw-Panel.
        if (!server.start(address, QVHW_PANEL_DIR, "1", {runDir, "/bin/true", runDir + "/boards"},
                          &url, &error)) {
            fprintf(stderr, "panel: %s\n", error.c_str());
            abort();
        }
        port = atoi(url.substr(url.rfind(':') + 1).c_str());
        if (port <= 0) abort();
        server.publishBoard("{\"name\":\"fuzz\"}");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Panel* panel = new Panel;  // kept for the process: civetweb's workers
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(panel->port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) abort();
    for (size_t at = 0; at < size;) {
        ssize_t n = send(client, data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close early on a request it refuses
        at += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);
    std::string reply;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {panel->server.wakeFd(), POLLIN, 0}};
        if (poll(fds, 2, kQuietMs) <= 0) break;
        if (fds[1].revents & POLLIN) {
            panel->server.serveControls([](const std::vector<std::string>& args) {
                std::string answer = "ok";
                for (const std::string& a : args) answer += " " + a;
                return answer + "\n";
            });
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(client);
    if (!reply.empty() && reply.rfind("HTTP/", 0) != 0) {
        fprintf(stderr, "not an HTTP reply: %s\n", reply.substr(0, 200).c_str());
        abort();
    }
    return 0;
}
