// Events the test service sends back to its clients.
package qvhw.test;

oneway interface ITestCallback {
    void onEvent(int code, String what);
}
