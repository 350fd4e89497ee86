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

#include <cstdio>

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

// Loads the effect file at `path` into `doc`; false when it cannot be read or parsed.
// The path is any the client names, so only a regular file is read: the open never
// blocks (a FIFO without a writer would hold the caller, and with it the LED lock,
// forever), and a FIFO, device, socket or directory is refused like a missing file.
bool loadRegularFile(const char* path, tinyxml2::XMLDocument* doc) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    const bool loaded = doc->LoadFile(file) == tinyxml2::XML_SUCCESS;
    fclose(file);
    return loaded;
}

}  // namespace

void transferEffectFile(const char* path, const EffectNodeWriter& write) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (!loadRegularFile(path, &doc)) {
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
