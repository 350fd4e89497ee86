// qvhw_simchip_probe: prints what the simulated chip of $QVHW_DEVICE answers (SimChipTest).
#include <radiokey.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// "status S rssi R event|no event": the chip's status and default signal strength, and
// whether an event sent to its socket after radiokey_init reaches a poll.
int main() {
    const char* dir = getenv("QVHW_DEVICE");
    if (dir == nullptr) return 2;
    const int status = radiokey_detect_chip();
    const int rssi = radiokey_get_rssi_dbm();
    radiokey_init(433);
    const std::string path = std::string(dir) + "/radiokey.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const bool sent = sendto(fd, "key 1 2 3 -40", 13, 0, reinterpret_cast<sockaddr*>(&addr),
                             sizeof addr) == 13;
    int a = 0, b = 0, c = 0;
    const bool event = sent && radiokey_recv_poll(&a, &b, &c) == 0 && a == 1 && b == 2 && c == 3;
    printf("status %d rssi %d %s", status, rssi, event ? "event" : "no event");
    return 0;
}
