// The Zigbee presence check: the start-up probe of the coprocessor on /dev/ttyS3.
#pragma once

// Module start: when "ro.vendor.zigbee_check_enable" is "true", probes the coprocessor
// (ASH reset, EZSP version, EZSP getXncpInfo) and writes "ro.vendor.zigbee.info".
// Answers 0 when the check is disabled or the coprocessor answered, else -1.
int zigbee_check_module();

// One receive call on the serial port: waits a second, takes every byte waiting (at
// most 128 are kept), undoes the ASH byte stuffing, and when at least five bytes
// arrived hands them out (without a leading 4-byte frame; not when `noCopy`) and
// acknowledges them with one ACK frame. `out` must hold 128 bytes; *outLen is left
// alone when nothing is handed out.
void uart_recv_hand(bool noCopy, unsigned char* out, unsigned int* outLen);
