// Script reader: read access to the configuration image that the front end
// places in a System V shared-memory segment. One image per process.
#pragma once

#include <cstddef>
#include <cstdint>

// The attached image (null while none is attached), the main key count
// copied from its word 0 at attach (0 while none is attached), and the
// segment's size in bytes as the system reported it at attach.
extern uint32_t *script_buf;
extern int mainkey_cnt;
extern size_t script_size;

// Attaches segment shmid; 0 on success, -1 (and no image) on failure.
int init_script(int shmid);
// Detaches the image, if any; the count becomes 0.
void deinit_script();
int script_mainkey_cnt();
// Copies the 32-byte name field of main key `index` into name; -1 without an
// image or when index is not in 0..count-1 (name untouched).
int script_mainkey_name(int index, char *name);
// Looks sub_key up under main_key and delivers its value into the count
// words at value; 0 when found, -1 otherwise.
int script_fetch(const char *main_key, const char *sub_key, int *value, int count);
