// The radio key chip library's C API (libradiokey), as the daemon calls it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets the chip up to receive on `frequency` (the board's unit, 433 for the 433 MHz band).
// Answers 0 on success.
int radiokey_init(int frequency);

// Re-sets a running chip to `frequency`. Answers 0 on success.
int radiokey_reset(int frequency);

// Releases the chip. Answers 0 on success.
int radiokey_uninit(void);

// The chip's status code; the daemon passes it on to clients unchanged.
int radiokey_detect_chip(void);

// Waits a bounded time for one key event. Answers 0 when an event was received and its
// three values were written to the out-pointers, any other value when none came.
int radiokey_recv_poll(int* value1, int* value2, int* value3);

// The signal strength of the last received event, in dBm.
int radiokey_get_rssi_dbm(void);

#ifdef __cplusplus
}
#endif
