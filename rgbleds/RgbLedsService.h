// The RGB LED module: the service behind "com.qv.rgbleds.IRgbLedsService" and its start.
#pragma once

// Plays the boot LED effect, then registers the RGB LED service. Always answers 0.
int rgb_led_module();
