// The platform's system property API (<cutils/properties.h>) for the host build; the store
// is host/platform/libcutils.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Names may be longer on the host too; this is the platform's historical limit. */
#define PROPERTY_KEY_MAX 32
/* A value is at most PROPERTY_VALUE_MAX - 1 bytes; buffers hold the terminating NUL. */
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key (or default_value when it is unset or empty, or "" without a
 * default) into value, a buffer of PROPERTY_VALUE_MAX bytes; returns its length. */
int property_get(const char* key, char* value, const char* default_value);

/* 0 on success; -1 for an invalid name, a value of PROPERTY_VALUE_MAX bytes or more, a
 * read-only ("ro.") property that is already set, or a store that cannot be written. */
int property_set(const char* key, const char* value);

/* Calls propfn for every property that is set, in name order. */
int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie);

/* "1", "y", "yes", "on", "true" and "0", "n", "no", "off", "false"; else default_value. */
int8_t property_get_bool(const char* key, int8_t default_value);
/* A whole decimal, octal (0...) or hex (0x...) number in range; else default_value. */
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);

#ifdef __cplusplus
}
#endif
