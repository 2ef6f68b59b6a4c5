// Lines typed on the station's terminal, when it serves no page: a slot's
// name starts it, an empty line starts every slot that is not running,
// NAME=SERIAL is a scan for the slot's next board. Each goes to the page
// exchange, as the page's requests do.
#pragma once

#include <string>

namespace quillbench::station {

class PageExchange;

class TypedLines {
public:
    explicit TypedLines(PageExchange &exchange) : exchange_(exchange) {}
    // Reads what standard input holds and acts on every whole line; call
    // only when poll says it is readable (O_NONBLOCK would stay on the
    // terminal the shell shares with the station). False once standard
    // input has ended.
    bool read();

private:
    void act(std::string line);
    PageExchange &exchange_;
    std::string pending_;
};

} // namespace quillbench::station
