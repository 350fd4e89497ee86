// The codes of the test peer service, shared by the peer program and the tests.
#pragma once

#include <binder/IBinder.h>

namespace qvhwtest {

constexpr char kPeerDescriptor[] = "qvhw.test.IPeer";

enum PeerCode : uint32_t {
    kEcho = android::IBinder::FIRST_CALL_TRANSACTION,  // int32, String16 -> same
    kCaller,                                           // -> int32 uid, int32 pid of the caller
    kSleep,         // int32 ms -> int32 ms, after sleeping that long
    kRecord,        // one-way: int32 appended to the record, int32 ms to sleep first
    kRecorded,      // -> int32 vector of what kRecord received
    kCallBack,      // binder -> calls its kEcho with 7 and answers the result
    kReturnBinder,  // binder -> the same binder
    kBlock,         // one-way: blocks this handler until the process ends
    kNewObject,     // -> a fresh object of this process
    kIsSame,        // binder, binder -> int32 1 when both are the same object here
    kRendezvous,    // int32 n -> int32 1 once n callers are inside at once, 0 after 5 s
    kStats,         // -> int32 exported objects, peers, proxies, open fds; int64 RSS in kB,
                    //    bytes of transactions in flight, of one-way calls among them
    kHold,          // binder -> kept until kDrop
    kDrop,          // drops every binder kHold kept
    kPoolStarted,   // -> int32 1 once this process had started its thread pool
    kOpenSockets,   // int32 n -> n socket pairs opened and kept (descriptors after the link)
};

// What kStats answers.
struct PeerStats {
    int32_t exported = 0;
    int32_t peers = 0;
    int32_t proxies = 0;
    int32_t fds = 0;
    int64_t rssKb = 0;
    int64_t inFlight = 0;
    int64_t onewayInFlight = 0;
};

}  // namespace qvhwtest
