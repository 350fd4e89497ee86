// One message with a descriptor attached, on a UNIX socket: how the host's helpers hand a
// socket or a namespace to the process that asked for it (the log daemon's writer socket,
// qvhwemu's board namespace).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>

namespace qvhw {

// Sends `size` bytes of `data` (at least one: a stream peer must read something) with `fd`
// as SCM_RIGHTS; sendmsg's answer. Never raises SIGPIPE.
inline ssize_t sendWithFd(int socket, const void* data, size_t size, int fd) {
    iovec iov{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &msg, MSG_NOSIGNAL);
}

}  // namespace qvhw
