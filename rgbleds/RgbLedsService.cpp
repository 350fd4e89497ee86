// The RGB LED service's operations and the module's start (boot effect, registration).
#define LOG_TAG "rgbLedsService"

#include "rgbleds/RgbLedsService.h"

#include <binder/IServiceManager.h>
#include <log/log.h>
#include <utils/String8.h>

#include <string>

#include "rgbleds/EffectFile.h"
#include "rgbleds/LedNodes.h"

using android::sp;
using android::String16;
using android::String8;
using android::binder::Status;

namespace com {
namespace qv {
namespace rgbleds {

// Each colour and brightness operation ends with a notice to the registered client. The
// numbers logged and the value sent are fixed per operation; clients rely on the value
// to tell the operations apart, not on the arguments or on how the node access went.
// The notice's status is ignored: a client that died stays registered and its notices
// fail until someone registers again.

namespace {

// What one operation's notice logs and sends.
struct Notice {
    const char* operation;   // also names the operation in its own log line
    int sentMark;            // logged before the notice is sent
    int32_t value;           // the notice's value
    int unsentMark;          // logged when no client is registered ...
    const char* unsentTail;  // ... with this after it
};

constexpr Notice kSetColorNotice = {"setRgbColor", 63, 64, 66, " +++++++++++++++++"};
constexpr Notice kSetBrightnessNotice = {"setRgbBrightness", 81, 82, 84, " f+++++++++++++++++"};
constexpr Notice kGetColorNotice = {"getRgbColor", 100, 101, 103, " +++++++++++++"};
constexpr Notice kGetBrightnessNotice = {"getRgbBrightness", 120, 124, 123, "  +++++++"};

// These three are called with mLedLock held.
void notify(const sp<IRgbLedsCallbacks>& client, const Notice& notice) {
    if (client != nullptr) {
        ALOGE("entery %s  RgbLedsService : %d", notice.operation, notice.sentMark);
        client->onValueChange(notice.value);
    } else {
        ALOGE("entery %s  RgbLedsService : %d%s", notice.operation, notice.unsentMark,
              notice.unsentTail);
    }
}

// setRgbColor and setRgbBrightness: the node write, its log line, then the notice.
bool writeAndNotify(const sp<IRgbLedsCallbacks>& client, bool (*write)(int32_t, int32_t),
                    int32_t id, int32_t value, const Notice& notice) {
    bool ok = write(id, value);
    ALOGI("%s:id=%d,reg=%d", notice.operation, id, value);
    notify(client, notice);
    return ok;
}

// getRgbColor and getRgbBrightness: the query exchange, the notice, then the log line.
int32_t queryAndNotify(const sp<IRgbLedsCallbacks>& client, const char* node, int32_t id,
                       const Notice& notice) {
    int32_t value = queryNode(node, id);
    notify(client, notice);
    ALOGI("%s:id=%d,reg=0x%x", notice.operation, id, static_cast<unsigned>(value));
    return value;
}

}  // namespace

Status rgbLedsService::setRgbColor(int32_t id, int32_t color, bool* result) {
    std::lock_guard<std::mutex> lock(mLedLock);
    *result = writeAndNotify(mCallback, writeColorToFile, id, color, kSetColorNotice);
    return Status::ok();
}

Status rgbLedsService::setRgbBrightness(int32_t id, int32_t brightness, bool* result) {
    std::lock_guard<std::mutex> lock(mLedLock);
    *result =
            writeAndNotify(mCallback, writeBrightnessToFile, id, brightness, kSetBrightnessNotice);
    return Status::ok();
}

Status rgbLedsService::getRgbColor(int32_t id, int32_t* color) {
    std::lock_guard<std::mutex> lock(mLedLock);
    *color = queryAndNotify(mCallback, kGetColorNode, id, kGetColorNotice);
    return Status::ok();
}

Status rgbLedsService::getRgbBrightness(int32_t id, int32_t* brightness) {
    std::lock_guard<std::mutex> lock(mLedLock);
    *brightness = queryAndNotify(mCallback, kGetBrightnessNode, id, kGetBrightnessNotice);
    return Status::ok();
}

Status rgbLedsService::loadXmlFile(const String16& path, int32_t* result) {
    String8 path8(path);
    // The file is any the client names: it is judged and read (bounded, without
    // blocking on the open) before the lock, so that no file holds the other operations.
    // Only the parse and the transfer, which must not interleave with another node
    // access, run under it.
    std::string text;
    if (readEffectFile(path8.string(), &text)) {
        std::lock_guard<std::mutex> lock(mLedLock);
        sendEffect(path8.string(), text, nodeWrite);
    }
    // The caller learns nothing of the transfer's outcome; the log has it.
    *result = 0;
    ALOGI("%s:path=%s", "loadXmlFile", path8.string());
    return Status::ok();
}

Status rgbLedsService::stopLampEffect(int32_t* result) {
    std::lock_guard<std::mutex> lock(mLedLock);
    bool ok = nodeWrite(kEffectStateNode, "2");
    ALOGI("%s", "stopLampEffect");
    *result = ok ? 1 : 0;
    return Status::ok();
}

Status rgbLedsService::setRgbEffect(int32_t id, int32_t type, int32_t color, int32_t brightness,
                                    int32_t cont, int32_t val, int32_t* result) {
    std::lock_guard<std::mutex> lock(mLedLock);
    // cont alone is signed decimal; the driver reads every other field as hexadecimal.
    std::string text = hexText(id) + " " + hexText(type) + " " + hexText(color) + " " +
                       hexText(brightness) + " " + std::to_string(cont) + " " + hexText(val);
    bool ok = nodeWrite(kStandbyEffectNode, text);
    *result = ok ? 1 : 0;
    ALOGI("%s:id=%d,type=%d,color=%d,brightness=%d,cont=%d,val=%d", "setRgbEffect", id, type, color,
          brightness, cont, val);
    return Status::ok();
}

Status rgbLedsService::setLedList(const std::vector<int32_t>& ids, int32_t color,
                                  int32_t brightness, bool* result) {
    std::lock_guard<std::mutex> lock(mLedLock);
    // Only the last id's brightness write decides the result; an empty list writes
    // nothing and answers false.
    bool ok = false;
    for (int32_t id : ids) {
        writeColorToFile(id, color);
        ok = writeBrightnessToFile(id, brightness);
        ALOGI("%s:id=%d, color=%d, brightness=%d", "setLedList", id, color, brightness);
    }
    *result = ok;
    return Status::ok();
}

Status rgbLedsService::registerRgbLedsCallbacks(const sp<IRgbLedsCallbacks>& callback) {
    std::lock_guard<std::mutex> lock(mLedLock);
    if (mCallback != nullptr) ALOGE("registerRgbLedsCallbacks  already exist : %d", 189);
    ALOGE("entery registerRgbLedsCallbacks  RgbLedsService : %d", 191);
    mCallback = callback;
    return Status::ok();
}

}  // namespace rgbleds
}  // namespace qv
}  // namespace com

int rgb_led_module() {
    ALOGI("RgbLedsSevice begin\n");
    // The boot effect runs on the main thread before the service exists, so no client
    // operation can fall inside its transfer.
    com::qv::rgbleds::playBootEffect();

    sp<android::IServiceManager> sm = android::defaultServiceManager();
    sp<com::qv::rgbleds::rgbLedsService> service = new com::qv::rgbleds::rgbLedsService();
    // The registration's outcome is not looked at: the daemon runs on without the
    // service if the service manager refuses it.
    sm->addService(com::qv::rgbleds::IRgbLedsService::descriptor, service, false,
                   android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    return 0;
}
