// The radio key service, registered as SERVICE_NAME.
package com.qv.radiokey;

import com.qv.radiokey.IRadioKeyCallback;

interface IRadioKeyService {
    const String SERVICE_NAME = "radiokey_service";

    int getRssiDBm();
    void registerRadioKeyCallback(IRadioKeyCallback callback);
    // -1 while the chip is not ready.
    int getChipStatus();
    void setRadiokeyFrequency(int frequency);
}
