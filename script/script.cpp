#include "script.h"

#include "console.h"
#include "script_format.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace script_format;

uint32_t *script_buf = nullptr;
int mainkey_cnt = 0;
size_t script_size = 0;

namespace {

// Whole words of the attached segment. The image was written by another
// process, so every table, entry and value is checked against this before
// it is read; what lies outside does not exist.
uint64_t script_words()
{
    return script_size / 4;
}

uint32_t header_word(uint32_t index)
{
    return index < script_words() ? script_buf[index] : 0;
}

} // namespace

int init_script(int shmid)
{
    void *addr = shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        log_error("script: attach the share memory segment failed(%s)\n", strerror(errno));
        return -1;
    }
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) < 0) {
        int err = errno;
        shmdt(addr);
        log_error("script: attach the share memory segment failed(%s)\n", strerror(err));
        return -1;
    }
    script_buf = static_cast<uint32_t *>(addr);
    script_size = ds.shm_segsz;
    mainkey_cnt = static_cast<int>(header_word(0));
    log_debug("script: main key count #%d\n", mainkey_cnt);
    log_msg("script: V%d.%d.%d\n", static_cast<int>(header_word(1)), static_cast<int>(header_word(2)),
            static_cast<int>(header_word(3)));
    return 0;
}

void deinit_script()
{
    if (script_buf != nullptr) {
        shmdt(script_buf);
        script_buf = nullptr;
    }
    script_size = 0;
    mainkey_cnt = 0;
}

int script_mainkey_cnt()
{
    return mainkey_cnt;
}

int script_mainkey_name(int index, char *name)
{
    if (script_buf == nullptr || name == nullptr || index < 0 || index >= mainkey_cnt)
        return -1;
    uint64_t entry = mainkey_entry(static_cast<uint64_t>(index));
    if (!span_inside(script_words(), entry, entry_words))
        return -1;
    strncpy(name, reinterpret_cast<const char *>(script_buf + entry), name_bytes);
    return 0;
}

namespace {

// Compares a 32-byte name field with a requested name, at most 31
// characters, so the compare never leaves the field.
bool name_matches(const uint32_t *entry, const char *name)
{
    return strncmp(reinterpret_cast<const char *>(entry), name, name_compare) == 0;
}

// Delivers the value of a matching sub key entry; value is already zero.
int deliver(const uint32_t *entry, int *value, int count)
{
    uint32_t offset = entry[subkey_offset];
    uint32_t pattern = entry[subkey_pattern];
    uint32_t words = pattern_words(pattern);

    switch (pattern_type(pattern)) {
    case type_word:
        if (!span_inside(script_words(), offset, 1))
            return -1;
        value[0] = static_cast<int>(script_buf[offset]);
        return 0;
    case type_text: {
        if (words == 0)
            return 0;
        if (offset >= script_words())
            return -1;
        uint64_t n = words < static_cast<uint32_t>(count) ? words : static_cast<uint32_t>(count);
        // a text that runs past the end of the segment ends there
        if (n > script_words() - offset)
            n = script_words() - offset;
        memcpy(value, script_buf + offset, static_cast<size_t>(n) * 4);
        return 0;
    }
    case type_fixme:
        log_debug("%s: L%d fix me\n", "script_fetch", 163);
        return 0;
    default:
        log_debug("%s: L%d fix me\n", "script_fetch", 167);
        return 0;
    }
}

} // namespace

int script_fetch(const char *main_key, const char *sub_key, int *value, int count)
{
    // count < 1 leaves no room even for a single word
    if (script_buf == nullptr || main_key == nullptr || sub_key == nullptr || value == nullptr || count < 1)
        return -1;
    memset(value, 0, static_cast<size_t>(count) * sizeof *value);

    const uint64_t total = script_words();
    for (int i = 0; i < mainkey_cnt; i++) {
        uint64_t entry = mainkey_entry(static_cast<uint64_t>(i));
        if (!span_inside(total, entry, entry_words))
            break; // this entry and every later one lie past the end
        const uint32_t *main = script_buf + entry;
        if (!name_matches(main + entry_name, main_key))
            continue;
        int subcnt = static_cast<int>(main[mainkey_subcnt]);
        uint32_t table = main[mainkey_table];
        for (int j = 0; j < subcnt; j++) {
            uint64_t sub = subkey_entry(table, static_cast<uint64_t>(j));
            if (!span_inside(total, sub, entry_words))
                break;
            if (name_matches(script_buf + sub + entry_name, sub_key))
                return deliver(script_buf + sub, value, count);
        }
    }
    return -1;
}
