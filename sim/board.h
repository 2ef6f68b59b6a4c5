// The simulated board of `quillbench demo`: IIO and input devices in the
// private /sys, pty-backed device nodes fed with moving values by threads
// of the front end, a scripted AT modem on a pty, a flash node whose
// request 0x5637 succeeds, and the ioctl table for the shim. Its devices
// carry the names and nodes that the demo's plan, examples/demo.toml, uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem.h"
#include "sandbox.h"

namespace quillbench {

// The text of examples/demo.toml, built in.
extern const char demo_plan_text[];

class SimBoard {
public:
    // The simulated board's serial number, for a demo not given one.
    static constexpr const char *serial = "QBSIM-0001";

    // The sensor streams end `duration` seconds after start(). With `hand`,
    // a hand covers the proximity sensor about a second after a tester
    // enables it, for a few seconds.
    explicit SimBoard(double duration, bool hand = true);
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    // Lays out the devices; call inside the private root. Throws
    // std::runtime_error.
    void build();
    // Starts the devices; stop() ends them (it is also called by the
    // destructor).
    void start();
    void stop();

    // What a simulated device node streams.
    enum class StreamKind {
        imu,          // six-axis scan records
        magnetometer, // three-axis scan records
        input_event,  // input event records of one input sensor
    };

private:
    struct Stream {
        std::unique_ptr<qbsim::Pty> pty;
        StreamKind kind = StreamKind::imu;
        size_t input_row = 0; // the sensor's row of the input sensor table, for input_event
        std::string enable;   // the attribute that enables a sensor a hand covers
    };
    void feed(Stream &stream);
    void play_modem();

    double duration_;
    bool hand_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::unique_ptr<qbsim::Modem> modem_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool streams_stop_ = false;
    std::atomic<bool> stop_{false};
    bool started_ = false;
};

} // namespace quillbench
