// The modem tests' script images: a segment that holds one for the length
// of a test, and the image of a fast run. The stand-in modem itself is
// qbsim::Modem (sim/modem.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modemtest {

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
