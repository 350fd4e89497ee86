// LED effect files: the effect transfer of one XML file and the boot effect.
//
// A transfer is "1" to xml_effect_trans_state, the three effect values to
// xml_effect_trans_vals, one text per step to xml_effect_trans_data and "0" to the state
// node. Every value goes to the driver exactly as written in the file (entities
// replaced, whitespace kept); nothing here interprets it.
#define LOG_TAG "rgbLedsService"

#include "rgbleds/EffectFile.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <log/log.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "rgbleds/LedNodes.h"

namespace com {
namespace qv {
namespace rgbleds {

namespace {

constexpr const char* kBootEffectProperty = "vendor.boot.led_effect";
constexpr const char* kDefaultBootEffect = "/vendor/etc/leds/wave_fast.xml";

// Logged in place of the id of a skipped eff that has no id attribute.
constexpr const char* kNoId = "(null)";

const char* attributeOr(const tinyxml2::XMLElement* e, const char* name, const char* fallback) {
    const char* value = e->Attribute(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

bool readEffectFile(const char* path, std::string* text) {
    text->clear();
    // The path is any the client names. The open never blocks (a FIFO without a writer
    // would hold the caller for good), and only a regular file is read: a FIFO, device,
    // socket or directory is refused like a missing file, and so is a file above the
    // bound, before any of it is read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ALOGE("Error opening xml file .\n");
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxEffectFileBytes;
    // The size is read again as the bytes come: a file can grow after the fstat (the
    // caller may hold it open), and some files that report no size never end
    // (/proc/self/pagemap). Nothing past the bound is ever kept.
    char chunk[4096];
    while (ok) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (text->size() + static_cast<size_t>(n) > kMaxEffectFileBytes) {
            ok = false;
            break;
        }
        text->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok) {
        text->clear();
        text->shrink_to_fit();
        ALOGE("Error opening xml file .\n");
    }
    return ok;
}

void sendEffect(const char* path, const std::string& text, const EffectNodeWriter& write) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        ALOGE("Error opening xml file .\n");
        return;
    }
    // A document that parses but holds no element (only a declaration or comments)
    // describes no effect: refused like a malformed file, before anything is sent.
    const tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (root == nullptr) {
        ALOGE("Error opening xml file .\n");
        return;
    }
    // The three values are the effect's frame: without one of them the driver would
    // play the new steps with a value left over from an earlier effect. Such a file is
    // refused whole before the "1", so the driver is never left inside a transfer and
    // keeps playing what it had.
    const char* loop = root->Attribute("loop");
    const char* interval = root->Attribute("interval");
    const char* duration = root->Attribute("duration");
    const char* missing = loop == nullptr       ? "loop"
                          : interval == nullptr ? "interval"
                          : duration == nullptr ? "duration"
                                                : nullptr;
    if (missing != nullptr) {
        ALOGE("xml effect %s has no %s value, not sent\n", path, missing);
        return;
    }

    // From here on nothing stops the transfer: a failed write is logged by the node
    // write and the next text follows, so the closing "0" is always sent.
    write(kEffectStateNode, "1");
    write(kEffectValsNode, std::string("loop ") + loop);
    write(kEffectValsNode, std::string("interval ") + interval);
    write(kEffectValsNode, std::string("duration ") + duration);

    for (const tinyxml2::XMLElement* led = root->FirstChildElement("led"); led != nullptr;
         led = led->NextSiblingElement("led")) {
        if (led->NoChildren()) continue;
        const char* ledId = led->Attribute("id");
        for (const tinyxml2::XMLElement* eff = led->FirstChildElement("eff"); eff != nullptr;
             eff = eff->NextSiblingElement("eff")) {
            // GetText() is the first non-comment child when that is text or CDATA.
            const char* text = eff->GetText();
            if (text == nullptr) {
                ALOGI("%s id =%s \n", eff->Name(), attributeOr(eff, "id", kNoId));
                continue;
            }
            // A step lacking its LED id or its s value cannot be framed: the driver
            // splits the step text at its spaces, so a missing field would shift the
            // others. Such a step is skipped like one without text; the rest of the
            // effect is sent.
            const char* s = eff->Attribute("s");
            if (ledId == nullptr || s == nullptr) {
                ALOGE("eff id =%s skipped: no %s\n", attributeOr(eff, "id", kNoId),
                      ledId == nullptr ? "led id" : "s value");
                continue;
            }
            write(kEffectDataNode, std::string(ledId) + " " + text + " " + s);
        }
    }

    write(kEffectStateNode, "0");
}

void transferEffectFile(const char* path, const EffectNodeWriter& write) {
    std::string text;
    if (readEffectFile(path, &text)) sendEffect(path, text, write);
}

void parseXmlFile(const char* path) {
    transferEffectFile(path, nodeWrite);
}

void playBootEffect() {
    char path[PROPERTY_VALUE_MAX] = {};
    property_get(kBootEffectProperty, path, kDefaultBootEffect);
    ALOGI("startBootXml:%s", path);
    parseXmlFile(path);
}

}  // namespace rgbleds
}  // namespace qv
}  // namespace com
