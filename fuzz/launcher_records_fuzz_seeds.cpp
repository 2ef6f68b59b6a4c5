// Writes the starting corpus of launcher_records_fuzz: a count followed by
// test-case tables as a front end lays them out.
//   launcher_records_fuzz_seeds DIR
#include "test_case.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Zeroes the whole record first, so fields and padding the seed leaves unset are written as zeros.
// The copy omits the program's terminator, and the zeroed tail ends the program unless it fills
// the field.
test_case record(const char *program, int32_t id, int32_t no_wait)
{
    test_case r;
    memset(&r, 0, sizeof r);
    memcpy(r.program, program, strnlen(program, sizeof r.program));
    r.test_id = id;
    r.no_wait_a = no_wait;
    return r;
}

// Lays out a seed as the fuzzer reads it: the 4-byte count in host byte order, then the records
// back to back. Success is judged by fopen and fclose.
bool write_seed(const std::string &path, int32_t count, const std::vector<test_case> &table)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    fwrite(&count, sizeof count, 1, f);
    if (!table.empty())
        fwrite(table.data(), sizeof(test_case), table.size(), f);
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // A runnable record, an empty program, a background record, and a 19-character program with
    // the lowest 32-bit id and a no-wait flag of -1.
    std::vector<test_case> batch = {record("modemcheck", 7, 0), record("", 8, 0), record("spincheck", 9, 1),
                                    record("1234567890123456789", -2147483647 - 1, -1)};
    test_case unterminated = record("", 3, 0);
    // Every program byte becomes 'x', so no terminator lies inside the field.
    memset(unterminated.program, 'x', sizeof unterminated.program);
    // The batch is paired with counts: 4 matches it, 9 runs past its end, and -1 is negative. The
    // empty seed claims one record but has no table, and the chain stops at the first failed
    // write.
    bool ok = write_seed(dir + "/batch", 4, batch) && write_seed(dir + "/beyond", 9, batch) &&
              write_seed(dir + "/negative", -1, batch) && write_seed(dir + "/unterminated", 1, {unterminated}) &&
              write_seed(dir + "/empty", 1, {});
    return ok ? 0 : 1;
}
