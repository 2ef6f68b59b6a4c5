// quillscript: operator tool that prints a script image as text, from the
// shared-memory segment a front end prepared or from a file.
//
//   quillscript dump SHMID
//   quillscript dump-file FILE
#include "script_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <vector>

namespace {

// Exit status 2 marks a wrong command line, the same status a bad segment id gets.
int usage()
{
    fprintf(stderr, "usage: quillscript dump SHMID\n"
                    "       quillscript dump-file FILE\n");
    return 2;
}

int dump_segment(const char *arg)
{
    char *end = nullptr;
    errno = 0;
    long id = strtol(arg, &end, 10);
    // errno catches overflow, end == arg catches no digits, and *end catches trailing text, so
    // "12x" is refused; the range keeps the id within int for the casts below.
    if (errno || end == arg || *end || id < 0 || id > 0x7fffffff) {
        fprintf(stderr, "quillscript: not a segment id: %s\n", arg);
        return 2;
    }
    struct shmid_ds ds;
    // IPC_STAT reports the segment size, which sets how many bytes are copied.
    if (shmctl(static_cast<int>(id), IPC_STAT, &ds) < 0) {
        fprintf(stderr, "quillscript: segment %ld: %s\n", id, strerror(errno));
        return 1;
    }
    void *addr = shmat(static_cast<int>(id), nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "quillscript: attach segment %ld: %s\n", id, strerror(errno));
        return 1;
    }
    // take a copy first: the front end may still be writing
    std::vector<uint8_t> image(static_cast<const uint8_t *>(addr), static_cast<const uint8_t *>(addr) + ds.shm_segsz);
    // Once copied, the segment can be detached; the dump reads only the copy.
    shmdt(addr);
    fputs(qbscript::dump_image(image.data(), image.size()).c_str(), stdout);
    return 0;
}

int dump_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "quillscript: can't open %s(%s)\n", path, strerror(errno));
        return 1;
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    size_t n;
    // fread returns 0 both at end of file and on error, and ferror below tells the two apart.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        image.insert(image.end(), buf, buf + n);
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "quillscript: can't read %s\n", path);
        return 1;
    }
    fputs(qbscript::dump_image(image.data(), image.size()).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Exit status is 2 for usage errors, 1 for system failures and 0 after a dump.
    if (argc != 3)
        return usage();
    if (strcmp(argv[1], "dump") == 0)
        return dump_segment(argv[2]);
    if (strcmp(argv[1], "dump-file") == 0)
        return dump_file(argv[2]);
    return usage();
}
