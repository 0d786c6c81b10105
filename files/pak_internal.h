// Helpers of the ".pak" functions, exposed for tests.
#pragma once

// '*' any run (a '*' not at the end tries every position before the name's
// end), '?' one character, '\\' quotes the next; case-sensitive; "." and ".."
// never match.
int fm_match(const char* pattern, const char* name);

// Lists a directory, or the entries of a directory matching a pattern
// ("dir/*.tga"), as 64-byte records {flags (bit 0 directory), 0, size, 0, 0,
// name}; names that do not fit the record are left out. The block comes from
// MemAllocate. 1 listed, 0 failed.
int fm_list_dir(const char* path, unsigned char** list, int* count);
