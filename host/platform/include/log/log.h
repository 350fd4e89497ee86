// The platform's system log macros (<log/log.h>: ALOG*, LOG_ALWAYS_FATAL*, ...) for the
// host build; the backend that writes the lines is host/platform/liblog.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <android/log.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every priority is loggable on the host: the board's default filter logs DEBUG too. */
int __android_log_is_loggable(int prio, const char* tag, int default_prio);

/* An event-log record of the security ("snet") tag, used by android_errorWriteLog. */
int __android_log_error_write(int tag, const char* subTag, int32_t uid, const char* data,
                              uint32_t dataLen);

#ifdef __cplusplus
}
#endif

/* ALOGV and LOG_FATAL_IF are compiled in only when LOG_NDEBUG is 0 (debug builds). */
#ifndef LOG_NDEBUG
#ifdef NDEBUG
#define LOG_NDEBUG 1
#else
#define LOG_NDEBUG 0
#endif
#endif

#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

#ifndef __predict_false
#define __predict_false(exp) __builtin_expect((exp) != 0, 0)
#endif

#define CONDITION(cond) (__builtin_expect((cond) != 0, 0))

/* Picks the optional format out of "cond, [fmt, args...]" for the assert macros: no
 * arguments give a NULL format (the backend then prints the condition). */
#define __android_second(dummy, second, ...) second
#define __android_rest(first, ...) __VA_OPT__(, ) __VA_ARGS__
#define __android_assert_args(...) \
    __android_second(0 __VA_OPT__(, ) __VA_ARGS__, NULL) __android_rest(__VA_ARGS__)

#define android_printLog(prio, tag, ...) __android_log_print(prio, tag, __VA_ARGS__)
#define android_vprintLog(prio, cond, tag, ...) __android_log_vprint(prio, tag, __VA_ARGS__)
#define android_printAssert(cond, tag, ...) \
    __android_log_assert(cond, tag, __android_assert_args(__VA_ARGS__))
#define android_testLog(prio, tag) (__android_log_is_loggable(prio, tag, ANDROID_LOG_VERBOSE) != 0)

#ifndef LOG_PRI
#define LOG_PRI(priority, tag, ...) android_printLog(priority, tag, __VA_ARGS__)
#endif
#ifndef LOG_PRI_VA
#define LOG_PRI_VA(priority, tag, fmt, args) android_vprintLog(priority, NULL, tag, fmt, args)
#endif

/* ALOG(LOG_WARN, "tag", ...): the priority is written without its ANDROID_ prefix. */
#ifndef ALOG
#define ALOG(priority, tag, ...) LOG_PRI(ANDROID_##priority, tag, __VA_ARGS__)
#endif
#define IF_ALOG(priority, tag) if (android_testLog(ANDROID_##priority, tag))

#define __ALOGV(...) ((void)ALOG(LOG_VERBOSE, LOG_TAG, __VA_ARGS__))
#if LOG_NDEBUG
#define ALOGV(...)                \
    do {                          \
        if (0) {                  \
            __ALOGV(__VA_ARGS__); \
        }                         \
    } while (0)
#define ALOGV_IF(cond, ...) ((void)0)
#define IF_ALOGV() if (false)
#else
#define ALOGV(...) __ALOGV(__VA_ARGS__)
#define ALOGV_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)ALOG(LOG_VERBOSE, LOG_TAG, __VA_ARGS__)) : (void)0)
#define IF_ALOGV() IF_ALOG(LOG_VERBOSE, LOG_TAG)
#endif

#define ALOGD(...) ((void)ALOG(LOG_DEBUG, LOG_TAG, __VA_ARGS__))
#define ALOGI(...) ((void)ALOG(LOG_INFO, LOG_TAG, __VA_ARGS__))
#define ALOGW(...) ((void)ALOG(LOG_WARN, LOG_TAG, __VA_ARGS__))
#define ALOGE(...) ((void)ALOG(LOG_ERROR, LOG_TAG, __VA_ARGS__))

#define ALOGD_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)ALOG(LOG_DEBUG, LOG_TAG, __VA_ARGS__)) : (void)0)
#define ALOGI_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)ALOG(LOG_INFO, LOG_TAG, __VA_ARGS__)) : (void)0)
#define ALOGW_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)ALOG(LOG_WARN, LOG_TAG, __VA_ARGS__)) : (void)0)
#define ALOGE_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)ALOG(LOG_ERROR, LOG_TAG, __VA_ARGS__)) : (void)0)

#define IF_ALOGD() IF_ALOG(LOG_DEBUG, LOG_TAG)
#define IF_ALOGI() IF_ALOG(LOG_INFO, LOG_TAG)
#define IF_ALOGW() IF_ALOG(LOG_WARN, LOG_TAG)
#define IF_ALOGE() IF_ALOG(LOG_ERROR, LOG_TAG)

/* Fatal checks: log a FATAL line and abort. The _ALWAYS_ forms stay in release builds. */
#define LOG_ALWAYS_FATAL_IF(cond, ...) \
    ((__predict_false(cond)) ? ((void)android_printAssert(#cond, LOG_TAG, __VA_ARGS__)) : (void)0)
#define LOG_ALWAYS_FATAL(...) (((void)android_printAssert(NULL, LOG_TAG, __VA_ARGS__)))

#if LOG_NDEBUG
#define LOG_FATAL_IF(cond, ...) ((void)sizeof(!(cond)))
#define LOG_FATAL(...) ((void)0)
#else
#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond, __VA_ARGS__)
#define LOG_FATAL(...) LOG_ALWAYS_FATAL(__VA_ARGS__)
#endif

#define ALOG_ASSERT(cond, ...) LOG_FATAL_IF(!(cond), __VA_ARGS__)

/* Security event records (the platform's "snet" event tag 0x534e4554). */
#define android_errorWriteWithInfoLog(tag, subTag, uid, data, dataLen) \
    __android_log_error_write(tag, subTag, uid, data, dataLen)
#define android_errorWriteLog(tag, subTag) __android_log_error_write(tag, subTag, -1, NULL, 0)
