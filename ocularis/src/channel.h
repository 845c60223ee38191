// The camera channel: the Unix socket on which the program tells the reader what happens
// ("procesando", the photo's path, ...). Thread-bound: the main thread only.
#pragma once

// Connects to the reader's socket; a failure is reported and leaves the channel closed.
void oc_channel_connect();
// One send per message, no terminator; a failed send is reported, never fatal.
void oc_channel_send_message(const char *message);
