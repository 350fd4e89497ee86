// qvhwctl logcat: the instance's log (DIR/log, threadtime lines) read as the platform's
// logcat reads its buffer: filter specs, -s, -v formats, -e, --pid, -d, -c and -f FILE.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
#include "ParseNumber.h"

namespace qvhwctl {
namespace {

// Turns the text log of an instance back into fields, drops what the filters exclude and prints
// the rest in the chosen layout. parseOptions fills one Options, which stays unchanged while the
// log is read. logcatMain then polls the file, cuts it into complete lines and passes each through
// parse, shown and format before writeAll sends the batch out. Clearing is a separate path that
// returns before any reading. Levels are compared as positions in this string, so its order from
// least to most severe matters.
constexpr const char kPriorities[] = "VDIWEFS";

// One log line, split into the fields that threadtime shows.
struct Entry {
    std::string when;  // "MM-DD HH:MM:SS.mmm"
    int pid = 0, tid = 0;
    char priority = 'V';
    std::string tag, message;
};

// Gives V 0, D 1, I 2, W 3, E 4, F 5 and S 6; any other character ranks as V. strchr also finds
// the terminating zero, which would rank '\0' as 7, hence the extra test.
int rank(char priority) {
    const char* at = strchr(kPriorities, priority);
    return at != nullptr && priority != '\0' ? static_cast<int>(at - kPriorities) : 0;
}

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG     : message"; false for a line of another shape.
bool parse(const std::string& line, Entry* e) {
    // The fixed columns are checked first: the date takes 5 characters, the time 12, with a blank
    // at index 5 and another at 18. The size test must come before the indexing. On false, e may
    // be partly filled, so its fields count only after true.
    if (line.size() < 19 || line[5] != ' ' || line[18] != ' ') return false;
    e->when = line.substr(0, 18);
    char priority = 0;
    int consumed = 0;
    // %n stores how many characters were read but is not counted in the result, so a full match
    // returns 3. The blank before %n skips the padding, which leaves consumed at the first
    // character of the tag.
    if (sscanf(line.c_str() + 18, " %d %d %c %n", &e->pid, &e->tid, &priority, &consumed) != 3 ||
        strchr(kPriorities, priority) == nullptr) {
        return false;
    }
    // consumed counts from index 18, where the scan began, so it is shifted back to an index into
    // the whole line.
    size_t tagStart = 18 + static_cast<size_t>(consumed);
    // The first ": " after the tag's start ends the tag. A colon without a following blank may
    // thus be part of a tag, and a later ": " stays in the message.
    size_t colon = line.find(": ", tagStart);
    if (colon == std::string::npos) return false;
    e->priority = priority;
    e->tag = line.substr(tagStart, colon - tagStart);
    // Removes the padding on the right. For an all-blank tag find_last_not_of gives npos, and npos
    // + 1 wraps to 0, so the whole tag is erased.
    e->tag.erase(e->tag.find_last_not_of(' ') + 1);
    e->message = line.substr(colon + 2);
    return true;
}

// The platform's formats (logcat -v), padding included.
std::string format(const std::string& how, const Entry& e) {
    char head[160];
    const char* tag = e.tag.c_str();
    if (how == "brief") {
        snprintf(head, sizeof head, "%c/%-8s(%5d): ", e.priority, tag, e.pid);
    } else if (how == "process") {
        snprintf(head, sizeof head, "%c(%5d) ", e.priority, e.pid);
        // Returns here because the tag follows the message in this format; the shared return below
        // ends with the message.
        return head + e.message + "  (" + e.tag + ")\n";
    } else if (how == "tag") {
        snprintf(head, sizeof head, "%c/%-8s: ", e.priority, tag);
    } else if (how == "time") {
        snprintf(head, sizeof head, "%s %c/%-8s(%5d): ", e.when.c_str(), e.priority, tag, e.pid);
    } else if (how == "long") {
        snprintf(head, sizeof head, "[ %s %5d:%5d %c/%-8s ]\n", e.when.c_str(), e.pid, e.tid,
                 e.priority, tag);
        return head + e.message + "\n\n";
    } else {
        // Covers threadtime. Other names do not get this far, since parseOptions accepts only
        // those in kFormats.
        snprintf(head, sizeof head, "%s %5d %5d %c %-8s: ", e.when.c_str(), e.pid, e.tid,
                 e.priority, tag);
    }
    return head + e.message + "\n";
}

struct Options {
    bool dump = false, clear = false;
    std::string format = "threadtime";
    std::string file;
    bool haveRegex = false;
    std::regex regex;
    // 0 means no pid filter; --pid passes 1 as its lower bound, so a user cannot ask for 0.
    int pid = 0;
    int defaultRank = 0;              // *:V unless -s or a *:LEVEL spec
    std::map<std::string, int> tags;  // TAG:LEVEL specs
};

bool shown(const Options& o, const Entry& e) {
    auto tag = o.tags.find(e.tag);
    // A spec for the tag replaces the default instead of adding to it. With "-s Radio:W" the
    // default is 6 and Radio is 3: Radio lines at E (4) pass, those at I (2) do not, and other
    // tags are silent.
    int least = tag != o.tags.end() ? tag->second : o.defaultRank;
    // S (silent) shows nothing, not even lines logged at S.
    if (least == rank('S') || rank(e.priority) < least) return false;
    if (o.pid != 0 && e.pid != o.pid) return false;
    // regex_search accepts a match anywhere in the message; the tag is not searched.
    return !o.haveRegex || std::regex_search(e.message, o.regex);
}

int usage(const std::string& why) {
    return usageError("logcat", why);
}

// Parses the arguments; -1 when they are good, else the exit code.
int parseOptions(int argc, char** argv, Options* o) {
    static const char* const kFormats[] = {"brief", "process", "tag", "time", "threadtime", "long"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option's value, attached ("-vbrief", "--pid=7") or the next argument.
        auto value = [&](size_t attached, std::string* out) {
            // "-vbrief" with attached 2 yields "brief", and "--pid=7" with attached 5 skips the
            // '=' and yields "7". Only when nothing is attached is the next argument consumed, by
            // moving the loop's own i.
            if (arg.size() > attached) {
                *out = arg.substr(attached + (arg[attached] == '=' ? 1 : 0));
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-d") {
            o->dump = true;
        } else if (arg == "-c") {
            o->clear = true;
        } else if (arg == "-s") {
            // Writes the same field as a *:LEVEL spec, so the later one wins: "-s *:I" ends at 2,
            // "*:I -s" at 6. TAG specs are kept apart and are not affected by the order.
            o->defaultRank = rank('S');
        } else if (arg.rfind("--pid", 0) == 0 && (arg.size() == 5 || arg[5] == '=')) {
            if (!value(5, &v) || !qvhw::parseInteger(v, &o->pid, 1, INT_MAX)) {
                return usage("--pid needs a process id");
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && strchr("vfeb", arg[1]) != nullptr &&
                   arg[1] != '\0') {
            char option = arg[1];
            if (!value(2, &v)) return usage(std::string("-") + option + " needs a value");
            if (option == 'v') {
                bool known = false;
                for (const char* f : kFormats) known |= v == f;
                if (!known) {
                    return usage("unknown format '" + v +
                                 "' (brief, process, tag, time, threadtime, long)");
                }
                o->format = v;
            } else if (option == 'f') {
                o->file = v;
            } else if (option == 'e') {
                try {
                    // The constructor throws on a bad pattern, so haveRegex is set only once the
                    // regex is usable.
                    o->regex = std::regex(v);
                    o->haveRegex = true;
                } catch (const std::regex_error&) {
                    return usage("not a regular expression: '" + v + "'");
                }
            } else if (v != "main" && v != "all" && v != "default") {
                return usage(
                        "this instance has one log buffer, main, which holds every line "
                        "(-b main or -b all); there is no buffer '" +
                        v + "'");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option '" + arg + "'");
        } else {
            // A filter spec: TAG, TAG:LEVEL, *:LEVEL.
            size_t colon = arg.rfind(':');
            std::string tag = colon == std::string::npos ? arg : arg.substr(0, colon);
            // The split is at the last colon, so "a:b:W" means tag "a:b" at W. A bare TAG gets V,
            // which shows all its levels except lines logged at S only if the tag itself is set to
            // S.
            std::string level = colon == std::string::npos ? "V" : arg.substr(colon + 1);
            // The length is tested before strchr, because an empty level as in "TAG:" would
            // otherwise match the string's terminating zero. Levels are case-sensitive.
            if (tag.empty() || level.size() != 1 || strchr(kPriorities, level[0]) == nullptr) {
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
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    // write may take only part of the text, so the loop goes on from the first unsent byte and
    // retries after a signal. Empty text succeeds without a call to write.
    for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

int logcatMain(int argc, char** argv) {
    Options o;
    int bad = parseOptions(argc, argv, &o);
    if (bad >= 0) return bad;
    if (!requireBoard("logcat")) return kExitFailed;
    const std::string path = instanceDir() + "/log";
    if (o.clear) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            error("logcat: cannot clear " + path + ": " + strerror(errno));
            return kExitFailed;
        }
        if (fd >= 0) close(fd);
        return kExitOk;
    }
    int out = STDOUT_FILENO;
    if (!o.file.empty()) {
        out = open(o.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out < 0) {
            error("logcat: " + o.file + ": " + strerror(errno));
            return kExitFailed;
        }
    }
    int fd = -1;
    off_t offset = 0;
    ino_t inode = 0;
    std::string partial;
    for (;;) {
        // A log that is started afresh (a new board run, -c) is followed from its start.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (fd < 0 || st.st_ino != inode || st.st_size < offset)) {
            if (fd >= 0) close(fd);
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            inode = st.st_ino;
            offset = 0;
            partial.clear();
        }
        char buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = pread(fd, buf, sizeof buf, offset)) > 0) {
            offset += n;
            partial.append(buf, static_cast<size_t>(n));
            std::string text;
            size_t start = 0;
            for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = partial.substr(start, nl - start);
                Entry e;
                if (parse(line, &e)) {
                    if (shown(o, e)) text += format(o.format, e);
                } else if (o.tags.empty() && o.defaultRank == 0 && o.pid == 0 && !o.haveRegex) {
                    text += line + "\n";  // a line of another shape passes only unfiltered
                }
            }
            partial.erase(0, start);
            if (!writeAll(out, text)) {
                error(std::string("logcat: write: ") + strerror(errno));
                return kExitFailed;
            }
        }
        if (o.dump) break;
        usleep(100 * 1000);
    }
    if (fd >= 0) close(fd);
    if (out != STDOUT_FILENO) close(out);
    return kExitOk;
}

}  // namespace

QVHWCTL_COMMAND(
        {"logcat",
         "logcat [-d] [-c] [-s] [-v FORMAT] [-f FILE] [-e REGEX] [--pid PID] [FILTERSPEC...]",
         "The instance's log, as the platform's logcat shows its buffer: it prints the\n"
         "log, then follows it until interrupted.\n"
         "  -d              print the log and exit\n"
         "  -c              clear the log and exit\n"
         "  -s              silence every tag not named by a filter spec (*:S)\n"
         "  -v FORMAT       brief, process, tag, time, threadtime (default) or long\n"
         "  -f FILE         append to FILE instead of standard output\n"
         "  -e REGEX        only lines whose message matches REGEX\n"
         "  --pid PID       only lines of process PID (as the board's processes see it)\n"
         "  -b BUFFER       main or all: the instance has the one buffer\n"
         "  FILTERSPEC      TAG[:LEVEL] or *:LEVEL, LEVEL one of V D I W E F S\n",
         logcatMain});

}  // namespace qvhwctl
