// Fuzzes the launcher's record handling: the input is a test-case table as
// the front end left it in shared memory, preceded by a 4-byte count. The
// table is copied into a block of exactly its size, so a check that reads a
// record beyond the segment, or a program field past its 20 bytes, is caught
// by the address sanitizer.
#include "record_check.h"
#include "test_case.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(int32_t))
        return 0;
    int32_t count;
    memcpy(&count, data, sizeof count);
    data += sizeof count;
    size -= sizeof count;

    auto *segment = static_cast<unsigned char *>(malloc(size == 0 ? 1 : size));
    if (segment == nullptr)
        return 0;
    memcpy(segment, data, size);
    long available = static_cast<long>(size / sizeof(test_case));
    const auto *records = reinterpret_cast<const test_case *>(segment);

    // The launcher's walk: stops at the first record outside the segment.
    long started = 0;
    for (int i = 0; i < count; i++) {
        record_check check = check_record(records, available, i);
        if (check == record_outside) {
            if (i < available)
                abort(); // a record inside the segment taken for outside
            break;
        }
        const test_case *task = &records[i];
        [[maybe_unused]] volatile int32_t id = task->test_id; // the failure lines use it
        if (check == record_no_program) {
            if (task->program[0] != '\0')
                abort();
            continue;
        }
        if (check == record_unterminated)
            continue;
        // A runnable program is a string inside its field, as execvp needs.
        size_t length = strlen(task->program);
        if (length == 0 || length >= TEST_CASE_PROGRAM_SIZE)
            abort();
        // The test identifier goes to the child as decimal text.
        char text[12];
        int written = snprintf(text, sizeof text, "%d", task->test_id);
        if (written < 0 || static_cast<size_t>(written) >= sizeof text || atoi(text) != task->test_id)
            abort();
        started++;
    }
    if (started > available)
        abort();
    free(segment);
    return 0;
}
