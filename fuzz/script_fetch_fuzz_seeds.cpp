// Writes a few well-formed script images into a directory, as a starting
// corpus for script_fetch_fuzz.
#include "script_writer.h"

#include <cstdio>
#include <string>
#include <vector>

using qbscript::ImageBuilder;

int main(int argc, char **argv)
{
    if (argc != 2) {
        // Exit 2 marks a usage error, apart from 1 for a failed write.
        fprintf(stderr, "usage: script_fetch_fuzz_seeds DIR\n");
        return 2;
    }
    // There are three images. One has a version and text and word entries. One has raw entries
    // given their numbers and words directly, a repeated main key, and a negative word. One has
    // main keys spelled like sub-keys and a 31-character key.
    std::vector<std::vector<uint8_t>> images = {
        ImageBuilder()
            .version(1, 0, 0)
            .main_key("2g")
            .text("device_node", "/dev/ttyUSB2")
            .word("baudrate", 115200)
            .word("delay", 3)
            .text("dial_number", "10086")
            .build(),
        ImageBuilder()
            .main_key("m")
            .raw("t", 2, 40, std::vector<uint32_t>(40, 0x41414141))
            .raw("w", 4, 1, {1})
            .raw("device", 3, 2, {1, 2})
            .main_key("m")
            .word("w", -1)
            .build(),
        ImageBuilder().main_key("device_node").word("device", 7).main_key(std::string(31, 'k')).text("t", "x").build(),
    };
    for (size_t i = 0; i < images.size(); i++) {
        // Files are named seed0, seed1 and so on, with no dash.
        std::string path = std::string(argv[1]) + "/seed" + std::to_string(i);
        FILE *f = fopen(path.c_str(), "wb");
        // A failed open, a short write or a failed close stops the program with the earlier seeds
        // already written.
        if (!f || fwrite(images[i].data(), 1, images[i].size(), f) != images[i].size() || fclose(f) != 0) {
            perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
