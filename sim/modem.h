// A stand-in AT modem on a pseudo terminal: the program under test opens the
// slave as its modem's device node, the simulator plays the modem on the
// master, reading the command lines the program sends and answering them.
// Serves the demo board's scripted modem and the modem tests alike.
#pragma once

#include "sandbox.h"

#include <chrono>
#include <string>

namespace qbsim {

class Modem {
public:
    // raw: the line starts without echo or line editing, so that what the
    // modem says before the program has set the line up is not echoed back
    // as a command.
    explicit Modem(bool raw) : pty_(raw) {}
    const std::string &node() const { return pty_.slave_path(); }
    Pty &pty() { return pty_; }

    // Waits until the program has configured the line (local modes all
    // off): from then on its pending input has been flushed, and what the
    // modem says reaches the program.
    bool wait_configured(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next command line the program sent, up to and including its
    // carriage return; "" when none is complete within timeout.
    std::string command(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Bytes received after the last complete command.
    const std::string &pending() const { return pending_; }
    void say(const std::string &text) { pty_.write(text); }
    void hang_up() { pty_.close_master(); }

private:
    Pty pty_;
    std::string pending_;
};

} // namespace qbsim
