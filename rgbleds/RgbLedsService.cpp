// The RGB LED module's start: boot effect and service registration.
#include "rgbleds/RgbLedsService.h"

int rgb_led_module() { return 0; }
