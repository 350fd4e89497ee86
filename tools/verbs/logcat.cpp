// qvhwctl logcat: the board's log as the platform's logcat shows it, read from the
// board's log daemon: buffers, filter specs, formats and their modifiers, -t/-T, -m, -g,
// -c, -d and -f FILE.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Command.h"
#include "LogClient.h"
#include "ParseNumber.h"
#include "qvhw/LogFormat.h"
#include "qvhw/LogWire.h"

namespace qvhwctl {
namespace {

namespace wire = qvhw::logwire;

constexpr const char kPriorities[] = "VDIWEFS";
// The buffers this board keeps, in the order logcat names them.
constexpr unsigned kKept[] = {wire::kMain, wire::kSystem, wire::kCrash};

// One entry as the log daemon answers it.
struct Entry {
    wire::ReadHeader header{};
    int prio = 0;
    std::string tag, message;
};

// The rank of a priority letter (V 0 ... S 6); -1 for another letter.
int rank(char letter) {
    const char* at = letter != '\0' ? strchr(kPriorities, letter) : nullptr;
    return at != nullptr ? static_cast<int>(at - kPriorities) : -1;
}

int rankOf(int prio) {
    return rank(qvhw::logPriorityLetter(prio)) < 0 ? 0 : rank(qvhw::logPriorityLetter(prio));
}

struct Options {
    bool dump = false, clear = false, sizes = false, dividers = false;
    std::string format = "threadtime";
    bool color = false, epoch = false, uid = false, usec = false;
    std::string file;
    bool haveRegex = false;
    std::regex regex;
    int pid = 0;
    uint32_t lids = 0;       // 0: main, system and crash
    size_t tail = 0;         // -t/-T N
    bool haveStart = false;  // -t/-T TIME
    uint64_t startSec = 0;
    uint32_t startNsec = 0;
    long maxCount = 0;                // -m N
    int defaultRank = 0;              // *:V unless -s or a *:LEVEL spec
    std::map<std::string, int> tags;  // TAG:LEVEL specs
};

bool shown(const Options& o, const Entry& e) {
    auto tag = o.tags.find(e.tag);
    int least = tag != o.tags.end() ? tag->second : o.defaultRank;
    // S (silent) shows nothing, not even lines logged at S.
    if (least == rank('S') || rankOf(e.prio) < least) return false;
    return !o.haveRegex || std::regex_search(e.message, o.regex);
}

// The board's names of five letters or fewer, as logcat -v uid prints them.
std::string uidField(uint32_t uid, bool threadtime) {
    static const std::map<uint32_t, const char*> kNames = {
            {0, "root"}, {1001, "radio"}, {1007, "log"}, {1013, "media"}, {2000, "shell"}};
    char buf[24];
    auto name = kNames.find(uid);
    if (name != kNames.end()) {
        snprintf(buf, sizeof buf, "%5s", name->second);
    } else {
        snprintf(buf, sizeof buf, "%5u", uid);
    }
    // threadtime separates it with a blank, the other formats with a colon.
    return std::string(buf) + (threadtime ? " " : ":");
}

std::string timeField(const Options& o, const wire::ReadHeader& h) {
    char stamp[48];
    if (o.epoch) {
        snprintf(stamp, sizeof stamp, "%19lld", static_cast<long long>(h.sec));
    } else {
        const time_t sec = static_cast<time_t>(h.sec);
        struct tm tm;
        localtime_r(&sec, &tm);
        strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);
    }
    char fraction[16];
    if (o.usec) {
        snprintf(fraction, sizeof fraction, ".%06u", h.nsec / 1000);
    } else {
        snprintf(fraction, sizeof fraction, ".%03u", h.nsec / 1000000);
    }
    return std::string(stamp) + fraction;
}

int colorOf(int prio) {
    switch (qvhw::logPriorityLetter(prio)) {
        case 'D':
            return 34;  // blue
        case 'I':
            return 32;  // green
        case 'W':
            return 33;  // yellow
        case 'E':
        case 'F':
            return 31;  // red
        default:
            return 39;  // the terminal's own
    }
}

// The platform's formats (logcat -v), padding and modifiers included; a message of
// several lines prints each with the same prefix.
std::string format(const Options& o, const Entry& e) {
    const char p = qvhw::logPriorityLetter(e.prio);
    const char* tag = e.tag.c_str();
    const int pid = e.header.pid, tid = static_cast<int>(e.header.tid);
    const std::string uid = o.uid ? uidField(e.header.uid, o.format == "threadtime") : "";
    const std::string when = timeField(o, e.header);
    std::string head, tailText = "\n";
    char buf[256];
    const std::string& f = o.format;
    if (f == "brief") {
        snprintf(buf, sizeof buf, "%c/%-8s(%s%5d): ", p, tag, uid.c_str(), pid);
    } else if (f == "process") {
        snprintf(buf, sizeof buf, "%c(%s%5d) ", p, uid.c_str(), pid);
        tailText = "  (" + e.tag + ")\n";
    } else if (f == "tag") {
        snprintf(buf, sizeof buf, "%c/%-8s: ", p, tag);
    } else if (f == "thread") {
        snprintf(buf, sizeof buf, "%c(%s%5d:%5d) ", p, uid.c_str(), pid, tid);
    } else if (f == "raw") {
        buf[0] = '\0';
    } else if (f == "time") {
        snprintf(buf, sizeof buf, "%s %c/%-8s(%s%5d): ", when.c_str(), p, tag, uid.c_str(), pid);
    } else if (f == "long") {
        snprintf(buf, sizeof buf, "[ %s %s%5d:%5d %c/%-8s ]\n", when.c_str(), uid.c_str(), pid, tid,
                 p, tag);
    } else {
        snprintf(buf, sizeof buf, "%s %s%5d %5d %c %-8s: ", when.c_str(), uid.c_str(), pid, tid, p,
                 tag);
    }
    head = buf;
    std::string colorOn, colorOff;
    if (o.color) {
        colorOn = "\x1B[" + std::to_string(colorOf(e.prio)) + "m";
        colorOff = "\x1B[0m";
    }
    if (f == "long") return colorOn + head + e.message + colorOff + "\n\n";
    std::string out;
    for (const std::string& line : qvhw::splitLogMessage(e.message)) {
        out += colorOn + head + line + colorOff + tailText;
    }
    return out;
}

int usage(const std::string& why) {
    return usageError("logcat", why);
}

// -t/-T's value: a count, or a time ("MM-DD hh:mm:ss.mmm", "YYYY-MM-DD hh:mm:ss.mmm" or
// seconds since the epoch "SSSS.mmm").
bool parseWhen(const std::string& v, Options* o) {
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
        size_t count = 0;
        if (!qvhw::parseInteger(v, &count, size_t(1), size_t(INT_MAX))) return false;
        o->tail = count;
        return true;
    }
    struct tm tm {};
    const char* rest = nullptr;
    const time_t now = time(nullptr);
    localtime_r(&now, &tm);
    const int thisYear = tm.tm_year;
    if ((rest = strptime(v.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) == nullptr) {
        tm = {};
        tm.tm_year = thisYear;
        rest = strptime(v.c_str(), "%m-%d %H:%M:%S", &tm);
    }
    uint64_t sec = 0;
    if (rest != nullptr) {
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (t < 0) return false;
        sec = static_cast<uint64_t>(t);
    } else {
        char* end = nullptr;
        sec = strtoull(v.c_str(), &end, 10);
        if (end == v.c_str()) return false;
        rest = end;
    }
    uint32_t nsec = 0;
    if (*rest == '.') {
        std::string digits;
        for (++rest; *rest >= '0' && *rest <= '9' && digits.size() < 9; ++rest) digits += *rest;
        if (digits.empty()) return false;
        digits.resize(9, '0');
        nsec = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10));
    }
    if (*rest != '\0') return false;
    o->haveStart = true;
    o->startSec = sec;
    o->startNsec = nsec;
    return true;
}

bool addBuffers(const std::string& list, Options* o) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(start, comma - start);
        bool known = false;
        if (name == "all" || name == "default") {
            for (unsigned id : kKept) o->lids |= 1u << id;
            known = true;
        }
        for (unsigned id : kKept) {
            if (name == wire::bufferName(id)) {
                o->lids |= 1u << id;
                known = true;
            }
        }
        if (!known) return false;
        start = comma + 1;
    }
    return true;
}

// Parses the arguments; -1 when they are good, else the exit code.
int parseOptions(int argc, char** argv, Options* o) {
    static const char* const kFormats[] = {"brief", "process", "tag",        "thread",
                                           "raw",   "time",    "threadtime", "long"};
    static const char* const kModifiers[] = {"color", "colour", "epoch", "uid", "usec"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option's value, attached ("-vbrief", "--pid=7") or the next argument.
        auto value = [&](size_t attached, std::string* out) {
            if (arg.size() > attached) {
                *out = arg.substr(attached + (arg[attached] == '=' ? 1 : 0));
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto longOption = [&](const char* name) {
            const size_t n = strlen(name);
            return arg.rfind(name, 0) == 0 && (arg.size() == n || arg[n] == '=');
        };
        std::string v;
        if (arg == "-d") {
            o->dump = true;
        } else if (arg == "-c" || arg == "--clear") {
            o->clear = true;
        } else if (arg == "-g" || arg == "--buffer-size") {
            o->sizes = true;
        } else if (arg == "-D" || arg == "--dividers") {
            o->dividers = true;
        } else if (arg == "-s") {
            o->defaultRank = rank('S');
        } else if (longOption("--pid")) {
            if (!value(5, &v) || !qvhw::parseInteger(v, &o->pid, 1, INT_MAX)) {
                return usage("--pid needs a process id");
            }
        } else if (longOption("--regex") || (arg.size() >= 2 && arg.compare(0, 2, "-e") == 0)) {
            if (!value(arg[1] == 'e' ? 2 : 7, &v)) return usage("-e needs a value");
            try {
                o->regex = std::regex(v);
                o->haveRegex = true;
            } catch (const std::regex_error&) {
                return usage("not a regular expression: '" + v + "'");
            }
        } else if (longOption("--max-count") || (arg.size() >= 2 && arg.compare(0, 2, "-m") == 0)) {
            if (!value(arg[1] == 'm' ? 2 : 11, &v) ||
                !qvhw::parseInteger(v, &o->maxCount, 1L, long(INT_MAX))) {
                return usage("-m needs a count of lines");
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && strchr("vfbtT", arg[1]) != nullptr) {
            const char option = arg[1];
            if (!value(2, &v)) return usage(std::string("-") + option + " needs a value");
            if (option == 'v') {
                bool known = false;
                for (const char* f : kFormats) {
                    if (v == f) {
                        o->format = v;
                        known = true;
                    }
                }
                for (const char* m : kModifiers) known |= v == m;
                if (!known) {
                    return usage("unknown format '" + v +
                                 "' (brief, process, tag, thread, raw, time, threadtime, long; "
                                 "modifiers color, epoch, uid, usec)");
                }
                o->color |= v == "color" || v == "colour";
                o->epoch |= v == "epoch";
                o->uid |= v == "uid";
                o->usec |= v == "usec";
            } else if (option == 'f') {
                o->file = v;
            } else if (option == 't' || option == 'T') {
                if (!parseWhen(v, o)) {
                    return usage("-" + std::string(1, option) +
                                 " takes a count of lines or a time " +
                                 "('MM-DD hh:mm:ss.mmm', 'YYYY-MM-DD hh:mm:ss.mmm' or " +
                                 "'SECONDS.mmm'), not '" + v + "'");
                }
                o->dump |= option == 't';
            } else if (!addBuffers(v, o)) {
                return usage("no buffer '" + v +
                             "': the board keeps main, system and crash (or all); radio and "
                             "events lines are in main");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option '" + arg + "'");
        } else {
            // A filter spec: TAG, TAG:LEVEL, *:LEVEL.
            size_t colon = arg.rfind(':');
            std::string tag = colon == std::string::npos ? arg : arg.substr(0, colon);
            std::string level = colon == std::string::npos ? "V" : arg.substr(colon + 1);
            if (tag.empty() || level.size() != 1 || rank(level[0]) < 0) {
                return usage("bad filter spec '" + arg +
                             "' (TAG:LEVEL, LEVEL one of V D I W E F S)");
            }
            if (tag == "*") {
                o->defaultRank = rank(level[0]);
            } else {
                o->tags[tag] = rank(level[0]);
            }
        }
    }
    if (o->lids == 0) {
        for (unsigned id : kKept) o->lids |= 1u << id;
    }
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string idList(const Options& o) {
    std::string ids;
    for (unsigned id : kKept) {
        if (o.lids & (1u << id)) ids += (ids.empty() ? "" : " ") + std::to_string(id);
    }
    return ids;
}

// "256Kb", "12 b": logcat -g's sizes.
std::string sizeText(unsigned long value) {
    static const char* const kUnits[] = {" ", "K", "M", "G"};
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return std::to_string(value) + kUnits[unit] + "b";
}

int printSizes(const Options& o) {
    for (unsigned id : kKept) {
        if ((o.lids & (1u << id)) == 0) continue;
        std::string size, used;
        if (!logCommand("logcat", "getLogSize " + std::to_string(id), &size) ||
            !logCommand("logcat", "getLogSizeUsed " + std::to_string(id), &used)) {
            return kExitFailed;
        }
        printf("%s: ring buffer is %s (%s consumed), max entry is %zub, max payload is %zub\n",
               wire::bufferName(id), sizeText(strtoul(size.c_str(), nullptr, 10)).c_str(),
               sizeText(strtoul(used.c_str(), nullptr, 10)).c_str(), wire::kMaxEntry,
               wire::kMaxPayload);
    }
    return kExitOk;
}

// Prints the entries that the log daemon sends on |fd| to |out| until the end of the
// stream (a dump's end, or the board stopped) or -m's count.
int printEntries(const Options& o, int fd, int out) {
    // With more than one buffer, each one's first entry is announced, and with -D every
    // change from one buffer to another, as the platform's logcat does.
    int selected = 0;
    for (unsigned id : kKept) selected += (o.lids >> id) & 1;
    uint32_t printed = 0;
    int last = -1;
    long count = 0;
    char packet[sizeof(wire::ReadHeader) + wire::kMaxPayload];
    int status = kExitOk;
    for (;;) {
        ssize_t n = recv(fd, packet, sizeof packet, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a dump's end, or the board stopped
        Entry e;
        if (static_cast<size_t>(n) < sizeof e.header) continue;
        memcpy(&e.header, packet, sizeof e.header);
        const size_t at = std::min<size_t>(e.header.hdrSize, static_cast<size_t>(n));
        if (!wire::splitPayload(packet + at, static_cast<size_t>(n) - at, &e.prio, &e.tag,
                                &e.message)) {
            continue;
        }
        std::string text;
        const unsigned lid = e.header.lid;
        if (selected > 1 && lid < 32 &&
            (!(printed & (1u << lid)) || (o.dividers && int(lid) != last))) {
            const char* name = wire::bufferName(lid);
            text += std::string("--------- ") +
                    (printed & (1u << lid) ? "switch to " : "beginning of ") +
                    (name != nullptr ? name : "?") + "\n";
            printed |= 1u << lid;
            last = static_cast<int>(lid);
        }
        const bool show = shown(o, e);
        if (show) text += format(o, e);
        if (!writeAll(out, text)) {
            error(std::string("logcat: write: ") + strerror(errno));
            status = kExitFailed;
            break;
        }
        if (show && o.maxCount > 0 && ++count >= o.maxCount) break;
    }
    return status;
}

int logcatMain(int argc, char** argv) {
    Options o;
    int bad = parseOptions(argc, argv, &o);
    if (bad >= 0) return bad;
    // A board that runs has a log daemon; without one a stopped board's files are no
    // answer.
    if (!requireBoard("logcat")) return kExitFailed;
    if (o.clear) {
        std::string answer;
        if (!logCommand("logcat", "clear " + idList(o), &answer)) return kExitFailed;
        if (answer != "success") {
            error("logcat: the log daemon refused to clear: " + answer);
            return kExitFailed;
        }
        return kExitOk;
    }
    if (o.sizes) return printSizes(o);
    const int fd = connectLogReader("logcat");
    if (fd < 0) return kExitFailed;
    std::string request = o.dump ? "dumpAndClose" : "stream";
    request += " lids=";
    for (unsigned id : kKept) {
        if (o.lids & (1u << id)) request += std::to_string(id) + ",";
    }
    request.pop_back();
    if (o.tail > 0) request += " tail=" + std::to_string(o.tail);
    if (o.haveStart) {
        char start[48];
        snprintf(start, sizeof start, " start=%llu.%09u",
                 static_cast<unsigned long long>(o.startSec), o.startNsec);
        request += start;
    }
    if (o.pid != 0) request += " pid=" + std::to_string(o.pid);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        error(std::string("logcat: the log daemon: ") + strerror(errno));
        close(fd);
        return kExitFailed;
    }
    int out = STDOUT_FILENO;
    if (!o.file.empty()) {
        out = open(o.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out < 0) {
            error("logcat: " + o.file + ": " + strerror(errno));
            close(fd);
            return kExitFailed;
        }
    }
    const int status = printEntries(o, fd, out);
    close(fd);
    if (out != STDOUT_FILENO) close(out);
    return status;
}

}  // namespace

int logcatFromReader(int argc, char** argv, int fd, int out) {
    Options o;
    int bad = parseOptions(argc, argv, &o);
    if (bad >= 0) return bad;
    return printEntries(o, fd, out);
}

QVHWCTL_COMMAND(
        {"logcat",
         "logcat [-d] [-c] [-g] [-s] [-D] [-b BUFFER] [-v FORMAT] [-t N|TIME] [-T N|TIME] "
         "[-m N]\n       [-e REGEX] [--pid PID] [-f FILE] [FILTERSPEC...]",
         "The board's log, read from its log daemon as the platform's logcat reads it: it\n"
         "prints the buffers, then follows them until interrupted.\n"
         "  -d              print the log and exit\n"
         "  -c              clear the buffers and exit\n"
         "  -g              print the buffers' sizes and exit\n"
         "  -b BUFFER       main, system, crash or all (default: main,system,crash); repeat\n"
         "                  or separate with commas\n"
         "  -s              silence every tag not named by a filter spec (*:S)\n"
         "  -v FORMAT       brief, process, tag, thread, raw, time, threadtime (default) or\n"
         "                  long; modifiers: color, epoch, uid, usec (repeat -v)\n"
         "  -t N | TIME     print the last N lines, or those since TIME, and exit\n"
         "                  (TIME: 'MM-DD hh:mm:ss.mmm', 'YYYY-MM-DD hh:mm:ss.mmm', 'SEC.mmm')\n"
         "  -T N | TIME     as -t, then follow\n"
         "  -m N            exit after N lines\n"
         "  -e, --regex RE  only lines whose message matches RE\n"
         "  -D              a divider line at each change of buffer\n"
         "  --pid PID       only lines of process PID (as the board's processes see it)\n"
         "  -f FILE         append to FILE instead of standard output\n"
         "  FILTERSPEC      TAG[:LEVEL] or *:LEVEL, LEVEL one of V D I W E F S\n"
         "The board keeps a copy of its log in DIR/log (rotated to DIR/log.1 ...).\n",
         logcatMain});

}  // namespace qvhwctl
