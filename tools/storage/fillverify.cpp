// fillverify FILE SIZE(MB): writes SIZE MiB of a fixed pattern (the byte at
// offset k holds k mod 256) into FILE through one stream, in 4 MiB chunks
// and one partial chunk at the end, then reads the file back and compares
// it with the pattern. Console messages only, on standard error; exit
// status 0 on success, -1 on any failure. The test file is left in place.
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_size = 0x400000;
constexpr size_t mib = 1048576;

char file_path[256];
unsigned char *write_buf;
unsigned char *read_buf;
FILE *test_file;

void release_all()
{
    free(write_buf);
    free(read_buf);
    if (test_file != nullptr)
        fclose(test_file);
}

void fill_pattern(unsigned char *buf)
{
    for (size_t block = 0; block < chunk_size; block += 256)
        for (size_t i = 0; i < 256; i++)
            buf[block + i] = static_cast<unsigned char>(i);
}

// Pushes what the stream wrote down to the medium and drops it from the
// page cache, so the read-back comes from the device and not from memory.
// A descriptor that cannot be synchronised at all (a pipe or a character
// device, EINVAL) has no cache of its own to push.
int sync_and_drop(FILE *f)
{
    if (fflush(f) != 0)
        return -1;
    int fd = fileno(f);
    if (fdatasync(fd) != 0 && errno != EINVAL)
        return -1;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return 0;
}

int write_pattern(int chunks, size_t rest)
{
    for (int i = 0; i < chunks; i++) {
        if (fwrite(write_buf, 1, chunk_size, test_file) != chunk_size)
            return -1;
    }
    if (rest != 0 && fwrite(write_buf, 1, rest, test_file) != rest)
        return -1;
    return 0;
}

// Reads len bytes into the check buffer and compares them with the start
// of the pattern. What a short read leaves unfilled is zero, which the
// comparison catches; clearing only that tail gives the same buffer as
// clearing all of it first, without a second pass over 4 MiB per chunk.
int verify_chunk(size_t len)
{
    size_t got = fread(read_buf, 1, len, test_file);
    if (got < len)
        memset(read_buf + got, 0, len - got);
    return memcmp(read_buf, write_buf, len) != 0 ? -1 : 0;
}

int verify_pattern(int chunks, size_t rest)
{
    for (int i = 0; i < chunks; i++) {
        if (verify_chunk(chunk_size) != 0)
            return -1;
    }
    if (rest != 0 && verify_chunk(rest) != 0)
        return -1;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strlen(argv[1]) >= sizeof file_path) {
        log_error("Usage: flashpoke FILE SIZE(MB)\n");
        return -1;
    }
    strncpy(file_path, argv[1], sizeof file_path - 1);
    int size_mb = atoi(argv[2]);
    if (size_mb < 0)
        size_mb = 0;
    int chunks = size_mb / 4;
    size_t rest = static_cast<size_t>(size_mb % 4) * mib;

    write_buf = static_cast<unsigned char *>(malloc(chunk_size));
    if (write_buf == nullptr) {
        log_error("can't allocate memory(%s) for write\n", strerror(errno));
        return -1;
    }
    fill_pattern(write_buf);

    read_buf = static_cast<unsigned char *>(malloc(chunk_size));
    if (read_buf == nullptr) {
        log_error("can't allocate memory(%s) for read\n", strerror(errno));
        release_all();
        return -1;
    }

    test_file = fopen(file_path, "wb+");
    if (test_file == nullptr) {
        log_error("can't open %s(%s)\n", file_path, strerror(errno));
        release_all();
        return -1;
    }
    // Whole chunks go to the file in one request each, not split at the
    // stream buffer's edge; the stream stays the one path for both ways.
    setvbuf(test_file, nullptr, _IONBF, 0);

    if (write_pattern(chunks, rest) != 0) {
        log_error("error in write(%s)\n", strerror(errno));
        release_all();
        return -1;
    }

    if (sync_and_drop(test_file) != 0) {
        log_error("error in flush(%s)\n", strerror(errno));
        release_all();
        return -1;
    }

    fseek(test_file, 0, SEEK_SET);

    if (verify_pattern(chunks, rest) != 0) {
        log_error("data error!!!\n");
        release_all();
        return -1;
    }

    release_all();
    return 0;
}
