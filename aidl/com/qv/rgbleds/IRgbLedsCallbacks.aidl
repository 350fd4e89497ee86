// The RGB LED service's notice to its one registered client.
package com.qv.rgbleds;

oneway interface IRgbLedsCallbacks {
    void onValueChange(int value);
}
