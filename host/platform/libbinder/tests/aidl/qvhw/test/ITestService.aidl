// The interface the binder tests run through the interface compiler's C++ code.
package qvhw.test;

import qvhw.test.ITestCallback;

interface ITestService {
    int addInts(int a, int b);
    long addLongs(long a, long b);
    boolean negate(boolean b);
    String greet(String name);
    List<String> reverseList(in List<String> items);
    int[] doubleAll(in int[] values);
    void registerCallback(ITestCallback cb);
    boolean isRegistered(ITestCallback cb);
    void fireCallbacks(int code, String what);
    int callerUid();
}
