// Fuzz target: the simulated chip's key events, as any local process can send them to the
// chip's event socket. Each input is one datagram: parseEvent must accept exactly the
// events that read back the same from their plain form, and a poll must answer what the
// parse says (the event's values and signal strength, or -22), whatever the bytes.
#include <radiokey.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SimChip.h"

namespace {

constexpr size_t kMaxDatagram = 256;  // what one poll reads of a datagram
constexpr int kDefaultRssi = -60;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "event fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qvhw::simchip::Event;
    static const bool ready = [] {
        qvhw::simchip::Settings settings;
        settings.rssiDbm = kDefaultRssi;
        qvhw::simchip::configure(settings);
        radiokey_init(433);
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Event event;
    const bool parsed = qvhw::simchip::parseEvent(text, &event);
    if (parsed) {
        std::string plain = "key " + std::to_string(event.values[0]) + " " +
                            std::to_string(event.values[1]) + " " + std::to_string(event.values[2]);
        if (event.hasRssi) plain += " " + std::to_string(event.rssiDbm);
        Event again;
        check(qvhw::simchip::parseEvent(plain, &again), "an accepted event's plain form fails");
        check(again.values[0] == event.values[0] && again.values[1] == event.values[1] &&
                      again.values[2] == event.values[2] && again.hasRssi == event.hasRssi &&
                      (!event.hasRssi || again.rssiDbm == event.rssiDbm),
              "an accepted event's plain form reads differently");
        check(text.find("key") != std::string::npos, "an event without its word");
    }

    // The same bytes through the chip's socket and a poll: a poll reads at most one
    // datagram's first 256 bytes.
    const std::string sent = text.substr(0, kMaxDatagram);
    Event expected;
    const bool valid = qvhw::simchip::parseEvent(sent, &expected);
    qvhw::simchip::injectText(text);
    int v1 = 0, v2 = 0, v3 = 0;
    const int rc = radiokey_recv_poll(&v1, &v2, &v3);
    if (!valid) {
        check(rc == -22, "a malformed event is not answered -22");
        return 0;
    }
    check(rc == 0, "a well-formed event is not delivered");
    check(v1 == expected.values[0] && v2 == expected.values[1] && v3 == expected.values[2],
          "an event's values change on the way");
    check(radiokey_get_rssi_dbm() == (expected.hasRssi ? expected.rssiDbm : kDefaultRssi),
          "an event's signal strength changes on the way");
    return 0;
}
