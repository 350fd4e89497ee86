// The RGB LED service: colour and brightness of single LEDs, effects, one client callback.
package com.qv.rgbleds;

import com.qv.rgbleds.IRgbLedsCallbacks;

interface IRgbLedsService {
    boolean setRgbColor(int id, int color);
    boolean setRgbBrightness(int id, int brightness);
    int loadXmlFile(String path);
    int stopLampEffect();
    int getRgbBrightness(int id);
    int getRgbColor(int id);
    int setRgbEffect(int id, int type, int color, int brightness, int cont, int val);
    boolean setLedList(in int[] ids, int color, int brightness);
    // Replaces the one registered callback.
    void registerRgbLedsCallbacks(IRgbLedsCallbacks callback);
}
