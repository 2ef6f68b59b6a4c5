// A stand-in 2G modem on a pseudo terminal: the program under test opens the
// slave as its AT device node, the test plays the modem on the master and
// answers the commands it reads with scripted texts.
#pragma once

#include "testbed.h"

#include <chrono>
#include <string>
#include <vector>

namespace modemtest {

using namespace std::chrono_literals;

class FakeModem {
public:
    FakeModem() : pty_(false) {}
    const std::string &node() const { return pty_.slave_path(); }
    qbtest::Pty &pty() { return pty_; }

    // Waits until the program has configured the line (local modes all
    // off): from then on its pending input has been flushed, and what the
    // modem says reaches the program.
    bool wait_configured(std::chrono::milliseconds timeout = 10s);
    // The next command line the program sent, up to and including its
    // carriage return; "" when none is complete within timeout.
    std::string command(std::chrono::milliseconds timeout = 10s);
    // Bytes received after the last complete command.
    const std::string &pending() const { return pending_; }
    void say(const std::string &text) { pty_.write(text); }
    void hang_up() { pty_.close_master(); }

private:
    qbtest::Pty pty_;
    std::string pending_;
};

// A configuration image placed in a segment of its own, removed again at
// the end of the test.
class Segment {
public:
    explicit Segment(const std::vector<uint8_t> &image);
    ~Segment();
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    std::string id() const { return std::to_string(id_); }

private:
    int id_ = -1;
};

// The image of a fast run: everything under "2g", no delays.
std::vector<uint8_t> fast_image(const std::string &node, const std::string &number = "13800138000");

} // namespace modemtest
