// The core's replaceable hooks: memory, randomness, its log output, clocks and the
// seven file hooks of vesk_fs. The main function installs the defaults before anything
// else runs; an embedding or a test may replace any of them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

typedef void* (*vesk_malloc_fn)(size_t size);
typedef void* (*vesk_realloc_fn)(void* ptr, size_t size);
typedef void (*vesk_free_fn)(void* ptr);
typedef int (*vesk_random_fn)(void* buf, size_t len);
typedef int (*vesk_printf_fn)(const char* fmt, va_list ap);
typedef int64_t (*vesk_clock_fn)(void);

typedef int (*vesk_fs_open_fn)(const char* path, int flags, int mode, int extra);
typedef long (*vesk_fs_read_fn)(int fd, void* buf, size_t size);
typedef long (*vesk_fs_write_fn)(int fd, const void* buf, size_t len);
typedef long (*vesk_fs_lseek_fn)(int fd, long offset, int whence);
typedef int (*vesk_fs_close_fn)(int fd);
typedef int (*vesk_fs_rename_fn)(const char* from, const char* to);
typedef int (*vesk_fs_remove_fn)(const char* path);

void* vesk_platform_malloc(size_t size);
void* vesk_platform_realloc(void* ptr, size_t size);
void vesk_platform_free(void* ptr);
char* vesk_platform_strdup(const char* text);

// A random-callback shape (the context is ignored); aborts the process when the source fails.
int vesk_platform_fill_random(void* ctx, unsigned char* buf, size_t len);
uint32_t vesk_platform_random_u32(void);
int vesk_os_random(void* buf, size_t len);

int vesk_platform_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vesk_stdout_vprintf(const char* fmt, va_list ap);

int vesk_gettimeofday(struct timeval* tv, void* zone);
// Monotonic milliseconds through the clock hook (default: CLOCK_MONOTONIC), so tests
// can drive the core's timers without sleeping.
int64_t vesk_platform_monotonic_ms(void);
int64_t vesk_default_monotonic_ms(void);

void vesk_platform_set_malloc(vesk_malloc_fn fn);
void vesk_platform_set_realloc(vesk_realloc_fn fn);
void vesk_platform_set_free(vesk_free_fn fn);
void vesk_platform_set_random(vesk_random_fn fn);
void vesk_platform_set_printf(vesk_printf_fn fn);
void vesk_platform_set_monotonic_clock(vesk_clock_fn fn);

void vesk_fs_set_open(vesk_fs_open_fn fn);
void vesk_fs_set_read(vesk_fs_read_fn fn);
void vesk_fs_set_write(vesk_fs_write_fn fn);
void vesk_fs_set_lseek(vesk_fs_lseek_fn fn);
void vesk_fs_set_close(vesk_fs_close_fn fn);
void vesk_fs_set_rename(vesk_fs_rename_fn fn);
void vesk_fs_set_remove(vesk_fs_remove_fn fn);

int vesk_fs_open(const char* path);
long vesk_fs_read(int fd, void* buf, size_t size);
long vesk_fs_write(int fd, const void* buf, size_t len);
long vesk_fs_lseek(int fd, long offset, int whence);
int vesk_fs_close(int fd);
int vesk_fs_rename(const char* from, const char* to);
int vesk_fs_remove(const char* path);

// The defaults the main function installs.
void vesk_platform_install_defaults(void);
