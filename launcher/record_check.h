// How the launcher takes one record of the test-case table. The table lives
// in memory the front end wrote, so every record is checked before any of
// its fields is used.
#pragma once

#include "test_case.h"

#include <cstring>

enum record_check {
    record_runnable,     // start the record's program
    record_no_program,   // empty program: a bare failure line, nothing started
    record_unterminated, // program without a NUL inside its field: failure line and an error
    record_outside,      // the record lies beyond the segment, and so do all after it
};

// `available` is the number of whole records the segment holds; index runs
// from 0. Reads nothing outside records[0 .. available-1].
inline record_check check_record(const test_case *records, long available, int index)
{
    if (index < 0 || index >= available)
        return record_outside;
    const test_case *task = &records[index];
    if (task->program[0] == '\0')
        return record_no_program;
    if (memchr(task->program, '\0', sizeof task->program) == nullptr)
        return record_unterminated;
    return record_runnable;
}
