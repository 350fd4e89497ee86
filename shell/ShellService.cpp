// The shell service: the caller check, the command run and the 1024-byte output capture.
#define LOG_TAG "ShellService"

#include "shell/ShellService.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <log/log.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <utils/String8.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace com {
namespace qv {
namespace shell {

namespace {

constexpr uid_t kRootUid = 0;
constexpr uid_t kSystemUid = 1000;
constexpr int kDumpPriorityDefault = 8;

// The output is captured into this many bytes; the text handed back keeps the last byte
// for its terminating zero, so at most 1023 bytes of output are returned.
constexpr size_t kOutputBufferSize = 1024;

// The exit status as a shell reports it in $?: the exit code of a command that exited, 128
// plus the signal number for one killed by a signal (a command that keeps writing after the
// first 1023 bytes typically dies of SIGPIPE once the pipe is closed: 141), -1 when pclose
// itself fails.
int32_t shellExitStatus(int waitStatus) {
    if (waitStatus == -1) return -1;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// Cutting the output at 1023 bytes can split a multi-byte UTF-8 character; the platform's
// UTF-8 to UTF-16 conversion turns a text whose last character is incomplete into an empty
// string, which would lose the whole output. Dropping the incomplete tail keeps the rest.
size_t withoutIncompleteTail(const char* text, size_t length) {
    size_t start = length;
    // A character starts at a byte that is not a continuation byte (10xxxxxx); look back
    // at most 3 bytes for the start of the last one.
    while (start > 0 && length - start < 4 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) return length;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    size_t needed = 1;
    if ((lead & 0xE0) == 0xC0) {
        needed = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        needed = 4;
    }
    const size_t present = length - start + 1;
    return present < needed ? start - 1 : length;
}

}  // namespace

void ShellService::instantiate() {
    ALOGI("instantiate.....\n");
    android::defaultServiceManager()->addService(IShellService::descriptor, new ShellService(),
                                                 false, kDumpPriorityDefault);
}

ShellService::ShellService() {
    pthread_mutex_init(&mLock, nullptr);
}

ShellService::~ShellService() {
    pthread_mutex_destroy(&mLock);
}

android::binder::Status ShellService::executeCommand(const android::String16& command,
                                                     std::vector<android::String16>* output,
                                                     int32_t* result) {
    // The kernel's identity of the calling process, never anything the caller sent. It is
    // judged before the lock: the lock is held for a whole command, and a refused caller
    // queued behind one would hold a binder thread for as long (enough of them take every
    // thread of the pool, and every service with it).
    const uid_t uid = android::IPCThreadState::self()->getCallingUid();
    if (uid != kRootUid && uid != kSystemUid) {
        ALOGE("execute command permission denied\n");
        return android::binder::Status::fromStatusT(-1);
    }

    pthread_mutex_lock(&mLock);

    const android::String8 line(command);
    FILE* stream = popen(line.string(), "r");
    if (stream == nullptr) {
        ALOGE("execute command failed:%s\n", strerror(errno));
        pthread_mutex_unlock(&mLock);
        return android::binder::Status::fromStatusT(-1);
    }

    char buffer[kOutputBufferSize];
    char* position = buffer;
    size_t freeBytes = sizeof buffer;
    while (freeBytes > 0) {
        const size_t count = fread(position, 1, freeBytes, stream);
        if (count < 1) {
            if (!feof(stream) && ferror(stream)) ALOGE("execute command ferror\n");
            break;
        }
        position += count;
        freeBytes -= count;
    }
    size_t length = static_cast<size_t>(position - buffer);
    if (freeBytes == 0) length = sizeof buffer - 1;
    buffer[length] = '\0';
    // The conversion stops at the first zero byte, so the tail check looks only up to it.
    length = withoutIncompleteTail(buffer, strlen(buffer));
    buffer[length] = '\0';
    output->push_back(android::String16(buffer));

    // Output beyond the buffer is discarded with the pipe; pclose waits for the command.
    *result = shellExitStatus(pclose(stream));

    pthread_mutex_unlock(&mLock);
    return android::binder::Status::ok();
}

}  // namespace shell
}  // namespace qv
}  // namespace com

int shell_module() {
    com::qv::shell::ShellService::instantiate();
    return 0;
}
