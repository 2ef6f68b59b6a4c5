/*
 * Reads standard input in chunks, splits it into lines and hands each line to the page exchange.
 * `read` gathers bytes in `pending_`, so a line split across reads waits for its newline. `act`
 * trims the line and picks one action: start every slot, report an unknown name, check and set a
 * serial, or start one slot.
 */
#include "typed_lines.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "exchange.h"
#include "run/run.h"

namespace quillbench::station {

namespace {

// A line longer than this is no slot's name nor a scan: it is dropped.
constexpr size_t max_line = 4096;

} // namespace

bool TypedLines::read()
{
    char buf[1024];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // An interrupted or empty nonblocking read is not the end of input: the caller keeps polling.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0)
        return false;
    pending_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        act(line);
    }
    // Bounds memory while no newline comes.
    if (pending_.size() > max_line)
        pending_.clear();
    return true;
}

void TypedLines::act(std::string line)
{
    // Trailing whitespace includes a '\r' from CRLF input.
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    line.erase(0, line.find_first_not_of(" \t"));
    size_t eq = line.find('=');
    // Without '=', `eq` is npos and the name is the whole line; "A3=XY12" gives name "A3" and
    // serial "XY12".
    std::string name = line.substr(0, eq);
    if (line.empty()) {
        exchange_.start_all();
    } else if (!exchange_.known(name)) {
        fprintf(stderr, "quillbench: no slot %s\n", name.c_str());
    } else if (eq != std::string::npos) {
        if (std::string why = serial_error(line.substr(eq + 1)); !why.empty())
            fprintf(stderr, "quillbench: slot %s: %s\n", name.c_str(), why.c_str());
        else
            exchange_.set_serial(name, line.substr(eq + 1));
    } else if (exchange_.start(name) == PageExchange::Answer::busy) {
        fprintf(stderr, "quillbench: slot %s is running\n", name.c_str());
    }
}

} // namespace quillbench::station
