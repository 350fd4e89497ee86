// Fuzz target: every Parcel reader on arbitrary bytes, in an order the input chooses.
#include <binder/Parcel.h>
#include <binder/ParcelDump.h>
#include <binder/Status.h>

#include <stddef.h>
#include <stdint.h>

using namespace android;

// Byte 0 modulo 16 gives the number of operations, the next bytes name one operation each, and
// what remains becomes the parcel, which may be empty. With a first byte of 2, bytes 1 and 2 are
// operations and the parcel starts at byte 3; inputs too short for their operations are dropped.
// The operations share one parcel, so each starts where the one before left the position, even
// after a failed read. An operation whose value modulo 16 is 15 moves the position instead, to 15,
// 31, 47 or 63, which may lie beyond a short parcel. Results are ignored, since only a crash or a
// sanitizer report counts, and the parcel is printed at the end to exercise the dump too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first bytes pick the readers, the rest is the parcel.
    const size_t opCount = data[0] % 16;
    if (size < 1 + opCount) return 0;
    const uint8_t* ops = data + 1;
    Parcel p;
    p.setData(data + 1 + opCount, size - 1 - opCount);
    for (size_t i = 0; i < opCount; i++) {
        switch (ops[i] % 16) {
            case 0:
                p.readInt32();
                break;
            case 1:
                p.readInt64();
                break;
            case 2:
                p.readDouble();
                break;
            case 3: {
                String16 s;
                p.readString16(&s);
                break;
            }
            case 4: {
                std::unique_ptr<String16> s;
                p.readString16(&s);
                break;
            }
            case 5: {
                std::vector<int32_t> v;
                p.readInt32Vector(&v);
                break;
            }
            case 6: {
                std::vector<String16> v;
                p.readString16Vector(&v);
                break;
            }
            case 7: {
                std::unique_ptr<std::vector<std::unique_ptr<String16>>> v;
                p.readString16Vector(&v);
                break;
            }
            case 8: {
                sp<IBinder> b;
                p.readNullableStrongBinder(&b);
                break;
            }
            case 9: {
                binder::Status s;
                s.readFromParcel(p);
                break;
            }
            case 10:
                p.enforceInterface(String16("qvhw.IFuzz"));
                break;
            case 11:
                p.readString8();
                break;
            case 12:
                p.readCString();
                break;
            case 13: {
                std::vector<int64_t> v;
                p.readInt64Vector(&v);
                break;
            }
            case 14: {
                std::vector<uint8_t> v;
                p.readByteVector(&v);
                break;
            }
            default:
                p.setDataPosition(ops[i] % 64);
                break;
        }
    }
    hostbinder::parcelToString(p);
    return 0;
}
