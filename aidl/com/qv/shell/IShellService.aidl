// The shell service: runs one command line for a root or system caller.
package com.qv.shell;

interface IShellService {
    // The command's exit status; output gets one string, the first 1023 bytes of its
    // standard output.
    int executeCommand(String command, out List<String> output);
}
