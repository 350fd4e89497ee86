#!/usr/bin/env python3
"""Writes the seeds of binder_receive_fuzz (ReceiveFuzz.cpp says what an input holds):
the services' calls of binder_transact_fuzz's seeds as two-way calls on a channel, and one
message of every other kind a process reads from a link."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
TRANSACT_SEEDS = os.path.join(ROOT, "binder", "tests", "fuzz", "seeds")
OUT = os.path.join(HERE, "receive-seeds")

MAGIC = 0x51564232
TRANSACTION, OPEN_CHANNEL, ACQUIRE_FOR, RELEASE, PEER_LINK = 1, 3, 4, 5, 9
ONEWAY = 1
DATA_IN_FD = 1 << 31
OBJ_BINDER, OBJ_FD = 1, 2
SELF, SENDER = 1, 2
SB = 0x852A6273  # 'sb*' 0x85
FD = 0x852A6466  # 'fd*' 0x85


def header(kind, code=0, flags=0, target=0, data=b"", objects=0):
    return struct.pack("<IIIIQII", MAGIC, kind, code, flags, target, len(data), objects)


def record(offset, kind, owner, oid):
    return struct.pack("<IIQQ", offset, kind, owner, oid)


def flat(oid):
    return struct.pack("<IIQQ", SB, 0x17F, oid, 0)


def token(descriptor):
    s = descriptor.encode("utf-16-le") + b"\0\0"
    body = struct.pack("<ii", 0x00400000, len(descriptor)) + s
    return body + b"\0" * (-len(body) % 4)


def seed(name, setup, fds, frame):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([setup]) + bytes(fds) + frame)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in sorted(os.listdir(TRANSACT_SEEDS)):
        raw = open(os.path.join(TRANSACT_SEEDS, name), "rb").read()
        which, code, flags = raw[0] % 4, *struct.unpack("<II", raw[1:9])
        data = raw[9:]
        seed("call-" + name, 0, [], header(TRANSACTION, code, flags & ~ONEWAY, which + 1, data) + data)

    radiokey = token("com.qv.radiokey.IRadioKeyService")
    leds = token("com.qv.rgbleds.IRgbLedsService")
    # A callback of the sender's (a proxy here), and one of this process's own objects.
    for name, owner, oid in (("register-proxy", SENDER, 0x77), ("register-own", SELF, 4)):
        data = radiokey + flat(oid)
        frame = header(TRANSACTION, 2, 0, 4, data, 1) + data + record(len(radiokey), OBJ_BINDER, owner, oid)
        seed("radiokey-" + name, 0, [], frame)
    data = leds + flat(0x99)
    frame = header(TRANSACTION, 9, 0, 2, data, 1) + data + record(len(leds), OBJ_BINDER, SENDER, 0x99)
    seed("leds-register-proxy", 0, [], frame)
    # The service manager: a registration of one of the sender's objects, a look-up.
    sm = token("android.os.IServiceManager")
    name = sm + struct.pack("<i", 4) + "fuzz".encode("utf-16-le") + b"\0\0" + b"\0\0"
    data = name + flat(0x55) + struct.pack("<ii", 0, 8)
    frame = header(TRANSACTION, 3, 0, 5, data, 1) + data + record(len(name), OBJ_BINDER, SENDER, 0x55)
    seed("servicemanager-add", 0, [], frame)
    data = sm + struct.pack("<i", 16) + "radiokey_service".encode("utf-16-le") + b"\0\0" + b"\0\0"
    seed("servicemanager-check", 0, [], header(TRANSACTION, 2, 0, 5, data) + data)
    # A descriptor in a parcel, and a parcel whose data travels in a memory file.
    data = token("com.qv.hardwareInfo.IHardwareInfoService") + struct.pack("<IIQQ", FD, 0x17F, 0, 1)
    frame = header(TRANSACTION, 1, 0, 1, data, 1) + data + record(len(data) - 24, OBJ_FD, 0, 0)
    seed("hwinfo-with-fd", 1 << 2, [3], frame)
    data = leds + struct.pack("<ii", 1, 0xFF0000)
    seed("leds-data-in-file", 1 << 2, [0], header(TRANSACTION, 1, DATA_IN_FD, 2, data) + data)
    # On the link: a one-way call, a new channel, reference notes, a link handed over.
    data = leds + struct.pack("<ii", 1, 0x00FF00)
    seed("link-oneway", 1, [], header(TRANSACTION, 1, ONEWAY, 2, data) + data)
    seed("link-open-channel", 1 | 1 << 2, [1], header(OPEN_CHANNEL))
    # Found by fuzzing: a "channel" that is no socket (a memory file here) was kept open,
    # unwatched, for good.
    seed("link-open-channel-not-a-socket", 1 | 1 << 2, [0], header(OPEN_CHANNEL))
    seed("link-peer-link-not-a-socket", 1 | 2 | 1 << 2, [2], header(PEER_LINK, 0, 0, 0x4321))
    body = struct.pack("<QII", 0x1234, 1, 0)
    seed("link-acquire-for", 1, [], header(ACQUIRE_FOR, 0, 0, 1, body) + body)
    seed("link-release", 1, [], header(RELEASE, 1, 0, 1))
    seed("link-peer-link", 1 | 2 | 1 << 2, [1], header(PEER_LINK, 0, 0, 0x4321))


if __name__ == "__main__":
    main()
