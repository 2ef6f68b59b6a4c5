// Arbitrary bytes as a script image: each input becomes a System V segment
// of exactly its size, which the reader attaches and searches. Under ASan
// the slack between the segment's end and the end of its last page is
// poisoned, so any read past the segment's size is reported.
#include "script.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QB_FUZZ_ASAN 1
#endif
#endif

namespace {

size_t page_size;

void poison([[maybe_unused]] void *addr, [[maybe_unused]] size_t size, [[maybe_unused]] bool on)
{
#ifdef QB_FUZZ_ASAN
    if (on)
        ASAN_POISON_MEMORY_REGION(addr, size);
    else
        ASAN_UNPOISON_MEMORY_REGION(addr, size);
#endif
}

// The destination is a heap block of exactly count words, so a write past
// it is caught too.
void fetch(const char *main_key, const char *sub_key, int count)
{
    std::vector<int> value(static_cast<size_t>(count));
    script_fetch(main_key, sub_key, value.data(), count);
}

const char *const main_keys[] = {"2g", "m", "device", "device_node", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", ""};
const char *const sub_keys[] = {"device_node", "baudrate", "delay", "dial_number", "t", "w", "device", ""};
const int counts[] = {1, 4, 32, 64};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    page_size = size_t(sysconf(_SC_PAGESIZE));
    // the reader reports every attach on standard output
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0; // a segment cannot be empty
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
        return 0;
    void *addr = shmat(id, nullptr, 0);
    if (addr != (void *)-1) {
        memcpy(addr, data, size);
        shmdt(addr);
    }
    int rc = init_script(id);
    shmctl(id, IPC_RMID, nullptr); // gone once detached
    if (rc != 0)
        return 0;

    // the reader reads whole words only: poison from the last whole word on
    size_t mapped = (size + page_size - 1) / page_size * page_size;
    uint8_t *slack = reinterpret_cast<uint8_t *>(script_buf) + size / 4 * 4;
    size_t slack_size = mapped - size / 4 * 4;
    poison(slack, slack_size, true);

    for (const char *m : main_keys)
        for (const char *s : sub_keys)
            fetch(m, s, counts[(strlen(m) + strlen(s)) % 4]);

    int cnt = script_mainkey_cnt();
    int last = cnt > INT_MIN ? cnt - 1 : cnt;
    for (int i : {0, 1, 2, 3, 7, last, cnt, -1, INT_MAX}) {
        char name[33];
        if (script_mainkey_name(i, name) == 0) {
            name[32] = 0;
            for (const char *s : sub_keys)
                fetch(name, s, 2);
        }
    }

    poison(slack, slack_size, false);
    deinit_script();
    return 0;
}
