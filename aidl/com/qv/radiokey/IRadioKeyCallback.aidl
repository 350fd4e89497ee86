// A radio key event, sent to every registered client.
package com.qv.radiokey;

oneway interface IRadioKeyCallback {
    void onClick(int value1, int value2, int value3, int rssi);
}
