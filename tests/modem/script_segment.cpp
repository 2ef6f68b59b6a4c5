/*
 * Holds a script image in a shared memory segment whose id the constructor gets from
 * place_in_segment and the destructor removes, and builds a delay-free image with fast_image.
 */
#include "script_segment.h"

#include "script_writer.h"

#include <stdexcept>
#include <sys/shm.h>

namespace modemtest {

Segment::Segment(const std::vector<uint8_t> &image) : id_(qbscript::place_in_segment(image))
{
    if (id_ < 0)
        throw std::runtime_error("place_in_segment failed");
}

Segment::~Segment()
{
    // IPC_RMID removes the segment once nothing is attached to it.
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
