// The hardware information service: the board's peripherals and the update package match.
package com.qv.hardwareInfo;

interface IHardwareInfoService {
    // The board's 11 peripheral entries "type:names" in table order; always true.
    boolean getHardwareInfo(out List<String> list);
    // Whether an update package's "type:names" entries fit this board.
    boolean isMatchHardwareInfo(in List<String> list);
    // Stores the update package's time stamp for the fallback time check.
    void setOtaTimestamp(long timestamp);
}
