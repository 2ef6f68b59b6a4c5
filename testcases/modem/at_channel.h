// The AT command channel to the 2G modem: a serial terminal device node over
// which modemcheck sends command lines and reads the modem's responses.
#pragma once

// How long one readline waits for the modem before it gives up with
// ETIMEDOUT, in milliseconds.
constexpr int at_read_timeout_ms = 10000;

// Descriptor of the opened device node; negative when the open failed. It
// stays open until the process ends.
extern int device_fd;
// The response of the last successful read, NUL-terminated; a failed read
// leaves the previous contents in place.
extern char s_ATBuffer[4096];

// Opens `path` read-write in blocking mode, switches off every local mode
// (no canonical input, no echo, no signal characters), drops pending input
// and sets 115200 baud output. Returns 0 when the line is configured, -1
// when it is not.
int open_at_channel(const char *path);

// One read of whatever the modem has sent, into s_ATBuffer. Returns
// s_ATBuffer, or null at end of file, on a read error, or when nothing
// arrived within at_read_timeout_ms.
char *readline();

// Sends `line` and then the terminating carriage return, in separate
// writes. Returns 0 when both were written, -1 otherwise.
int writeline(const char *line);
