// Recording implementations of the four served interfaces, for the framing tests.
#pragma once

#include <binder/Status.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <string>
#include <vector>

#include "binder/IHardwareInfoService.h"
#include "binder/IRadioKeyService.h"
#include "binder/IRgbLedsService.h"
#include "binder/IShellService.h"

namespace qvhwtest {

// What every test service shares: the calls it received, as text, and the status that the
// next operation returns.
struct Recorder {
    // Calls stay in arrival order and pile up until the owner clears them, as the fuzz target does
    // after each transaction.
    std::vector<std::string> calls;
    // Stays in force for every later operation until replaced, since record() copies it out
    // without resetting it.
    android::binder::Status status = android::binder::Status::ok();
    // The callback of the last registration, to check what the operation was given.
    android::sp<android::IInterface> lastCallback;

    // The call is logged whatever the status is, so an operation set to fail still leaves its text
    // in calls.
    android::binder::Status record(std::string call) {
        calls.push_back(std::move(call));
        return status;
    }
};

// The returned string copies the characters before the temporary String8 is destroyed. The copy
// ends at the first NUL, so text after an embedded NUL is lost.
inline std::string text(const android::String16& s) {
    return android::String8(s).string();
}

// Elements are joined without quotes or escapes: {"a","b"} and the single element "a,b" both give
// [a,b]. An empty vector gives [].
inline std::string text(const std::vector<android::String16>& v) {
    std::string out = "[";
    // The parentheses are needed because + binds tighter than ?:. Without them the comma would be
    // chosen instead of the element, not put before it.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + text(v[i]);
    return out + "]";
}

inline std::string text(const std::vector<int32_t>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// Results are fixed and distinct, so a reply shows which value went where.
class TestHardwareInfo : public com::qv::hardwareInfo::BnHardwareInfoService, public Recorder {
  public:
    android::binder::Status getHardwareInfo(std::vector<android::String16>* list,
                                            bool* result) override {
        // Appends, so entries already in the list would stay in front of these two.
        list->push_back(android::String16("tp:gt911"));
        list->push_back(android::String16("lcd:null"));
        *result = true;
        return record("getHardwareInfo()");
    }
    android::binder::Status isMatchHardwareInfo(const std::vector<android::String16>& list,
                                                bool* result) override {
        *result = true;
        return record("isMatchHardwareInfo(" + text(list) + ")");
    }
    // The value is printed at its full 64 bits, so a timestamp cut to 32 bits on the way would
    // show in the text.
    android::binder::Status setOtaTimestamp(int64_t timestamp) override {
        return record("setOtaTimestamp(" + std::to_string(timestamp) + ")");
    }
};

// Each operation fills its result before calling record(), so the result is set even when the
// returned status is an error.
class TestRgbLeds : public com::qv::rgbleds::BnRgbLedsService, public Recorder {
  public:
    using S = android::binder::Status;
    S setRgbColor(int32_t id, int32_t color, bool* result) override {
        *result = true;
        // Colours are recorded as signed decimals: 0x00ff8000 reads 16744448, and 0xffff8000 reads
        // -32768.
        return record("setRgbColor(" + std::to_string(id) + "," + std::to_string(color) + ")");
    }
    S setRgbBrightness(int32_t id, int32_t brightness, bool* result) override {
        *result = false;
        return record("setRgbBrightness(" + std::to_string(id) + "," + std::to_string(brightness) +
                      ")");
    }
    S loadXmlFile(const android::String16& path, int32_t* result) override {
        *result = 3;
        return record("loadXmlFile(" + text(path) + ")");
    }
    S stopLampEffect(int32_t* result) override {
        *result = 4;
        return record("stopLampEffect()");
    }
    S getRgbBrightness(int32_t id, int32_t* brightness) override {
        *brightness = 5;
        return record("getRgbBrightness(" + std::to_string(id) + ")");
    }
    S getRgbColor(int32_t id, int32_t* color) override {
        *color = 0x00ff8000;
        return record("getRgbColor(" + std::to_string(id) + ")");
    }
    S setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness, int32_t cont,
                   int32_t val, int32_t* result) override {
        *result = 7;
        std::string args;
        // Values are listed in parameter order, so two swapped arguments change the text.
        // Arguments 1 to 6 give setRgbEffect(1,2,3,4,5,6).
        for (int32_t v : {id, type, color, brightness, cont, val})
            args += (args.empty() ? "" : ",") + std::to_string(v);
        return record("setRgbEffect(" + args + ")");
    }
    S setLedList(const std::vector<int32_t>& ids, int32_t color, int32_t brightness,
                 bool* result) override {
        *result = true;
        // The brackets keep the ids apart from the scalars: ids {1,2}, colour 255 and brightness
        // 10 give setLedList([1,2],255,10).
        return record("setLedList(" + text(ids) + "," + std::to_string(color) + "," +
                      std::to_string(brightness) + ")");
    }
    S registerRgbLedsCallbacks(
            const android::sp<com::qv::rgbleds::IRgbLedsCallbacks>& callback) override {
        // Holds a strong reference until the next registration or an explicit clear. The recorded
        // text omits the callback, so this field is the only trace of which one arrived.
        lastCallback = callback;
        return record("registerRgbLedsCallbacks()");
    }
};

class TestShell : public com::qv::shell::BnShellService, public Recorder {
  public:
    android::binder::Status executeCommand(const android::String16& command,
                                           std::vector<android::String16>* output,
                                           int32_t* result) override {
        output->push_back(android::String16("out"));
        *result = 9;
        return record("executeCommand(" + text(command) + ")");
    }
};

class TestRadioKey : public com::qv::radiokey::BnRadioKeyService, public Recorder {
  public:
    using S = android::binder::Status;
    S getRssiDBm(int32_t* rssi) override {
        *rssi = -71;
        return record("getRssiDBm()");
    }
    S registerRadioKeyCallback(
            const android::sp<com::qv::radiokey::IRadioKeyCallback>& callback) override {
        lastCallback = callback;
        return record("registerRadioKeyCallback()");
    }
    // The parameter hides Recorder::status here: the assignment sets the result, while record()
    // still returns the member.
    S getChipStatus(int32_t* status) override {
        *status = -1;
        return record("getChipStatus()");
    }
    S setRadiokeyFrequency(int32_t frequency) override {
        // With no result to check, the recorded text alone shows which frequency arrived.
        return record("setRadiokeyFrequency(" + std::to_string(frequency) + ")");
    }
};

}  // namespace qvhwtest
