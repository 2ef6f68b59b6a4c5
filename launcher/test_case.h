// One record of the test-case table: 136 bytes, native byte order, records
// back to back from the segment's first byte. The front end owns
// front_end_data; the launcher reads program, test_id and the two flags.
#pragma once

#include <cstddef>
#include <cstdint>

#define TEST_CASE_PROGRAM_SIZE 20

struct test_case {
    char front_end_data[104];
    char program[TEST_CASE_PROGRAM_SIZE]; // NUL-terminated, at most 19 characters
    int32_t test_id;
    int32_t no_wait_a; // non-zero: run in the background
    int32_t no_wait_b; // non-zero: run in the background
};

static_assert(sizeof(test_case) == 136);
static_assert(offsetof(test_case, program) == 104);
static_assert(offsetof(test_case, test_id) == 124);
static_assert(offsetof(test_case, no_wait_a) == 128);
static_assert(offsetof(test_case, no_wait_b) == 132);
