// The single way the camera modules talk to device nodes. Reentrant.
#pragma once

// ioctl(2) retried while it is interrupted by a signal: the caller never sees EINTR, so a
// camera thread that receives signals (child exits of background writes) needs no retry logic.
// Returns what ioctl returns; errno is left as the request set it.
int xioctl(int fd, unsigned long request, void *arg);
