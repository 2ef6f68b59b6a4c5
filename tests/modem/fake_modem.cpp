/*
 * Gives the fake modem its waits and holds test images in shared memory. wait_configured watches
 * the slave's modes from a second descriptor; command cuts the bytes read from the master into
 * commands ending in a carriage return, keeping the rest in pending_ for the next call. A Segment
 * removes its segment when it is destroyed.
 */
#include "fake_modem.h"

#include "script_writer.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/shm.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace modemtest {

bool FakeModem::wait_configured(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Non-blocking and without becoming the controlling terminal: the descriptor only inspects the
    // attributes.
    int slave = open(node().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0)
        return false;
    bool configured = false;
    while (!configured && std::chrono::steady_clock::now() < deadline) {
        termios tio;
        // Cleared local modes are the sign that the program's channel opening has run.
        if (tcgetattr(slave, &tio) == 0 && tio.c_lflag == 0)
            configured = true;
        else
            std::this_thread::sleep_for(5ms);
    }
    close(slave);
    return configured;
}

std::string FakeModem::command(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto cr = pending_.find('\r');
        if (cr != std::string::npos) {
            std::string line = pending_.substr(0, cr + 1);
            // The carriage return stays in the returned line; what follows it waits for the next
            // call.
            pending_.erase(0, cr + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return "";
        std::string got = pty_.read(left, 20ms);
        if (got.empty())
            std::this_thread::sleep_for(5ms); // the line is hung up: no busy wait
        pending_ += got;
    }
}

Segment::Segment(const std::vector<uint8_t> &image) : id_(qbscript::place_in_segment(image))
{
    if (id_ < 0)
        throw std::runtime_error("place_in_segment failed");
}

Segment::~Segment()
{
    // IPC_RMID marks the segment for removal once no process has it attached.
    shmctl(id_, IPC_RMID, nullptr);
}

std::vector<uint8_t> fast_image(const std::string &node, const std::string &number)
{
    return qbscript::ImageBuilder()
        .version(1, 0, 0)
        .main_key("2g")
        .text("device_node", node)
        .text("call_number", number)
        .word("setup_delay", 0)
        .word("call_time", 0)
        .build();
}

} // namespace modemtest
