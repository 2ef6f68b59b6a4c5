/*
 * Plays the modem's side of a pty. wait_configured polls the slave's terminal modes until the
 * program has switched every local mode off. command cuts what arrives on the master into lines
 * ending in a carriage return, and keeps an unfinished tail in pending_ for the next call.
 */
#include "modem.h"

#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qbsim {

using namespace std::chrono_literals;

bool Modem::wait_configured(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int slave = open(node().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0)
        return false;
    bool configured = false;
    while (!configured && std::chrono::steady_clock::now() < deadline) {
        termios tio;
        // A c_lflag of 0 requires every local flag to be off, not only ECHO and ICANON.
        if (tcgetattr(slave, &tio) == 0 && tio.c_lflag == 0)
            configured = true;
        else
            std::this_thread::sleep_for(5ms);
    }
    close(slave);
    return configured;
}

std::string Modem::command(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto cr = pending_.find('\r');
        if (cr != std::string::npos) {
            std::string line = pending_.substr(0, cr + 1);
            pending_.erase(0, cr + 1);
            return line;
        }
        // Only the time left is passed on, so each read starts inside the deadline. It can still
        // run past it while bytes keep arriving within 20 ms of each other.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return "";
        std::string got = pty_.read(left, 20ms);
        if (got.empty())
            std::this_thread::sleep_for(5ms); // the line is hung up: no busy wait
        pending_ += got;
    }
}

} // namespace qbsim
