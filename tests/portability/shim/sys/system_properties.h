/* The one bionic constant that the platform's <cutils/properties.h> takes from bionic's
 * <sys/system_properties.h>, which a PC's C library does not have. */
#pragma once
#define PROP_VALUE_MAX 92
