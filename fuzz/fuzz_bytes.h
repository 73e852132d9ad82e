/* What both fuzz targets share: reading the fuzz bytes, buffers of exactly
 * the requested size (so that the sanitizer reports a step past either
 * end), copies, and comparing results bit for bit (any NaN matching any
 * NaN). */
#ifndef KELNO_FUZZ_BYTES_H
#define KELNO_FUZZ_BYTES_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace fuzzbytes {

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at;
};

inline uint8_t nextByte(Reader *r)
{
    return r->at < r->size ? r->data[r->at++] : 0;
}

inline uint64_t rawBits(Reader *r, int bytes)
{
    uint64_t bits = 0;
    for (int k = 0; k < bytes; k++)
        bits = bits << 8 | nextByte(r);
    return bits;
}

inline double rawDouble(Reader *r)
{
    uint64_t bits = rawBits(r, 8);
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

inline int32_t rawInt(Reader *r)
{
    return (int32_t) (uint32_t) rawBits(r, 4);
}

inline void *exactBuffer(size_t count, size_t elementSize)
{
    /* malloc(0) gives a block that the sanitizer lets nobody touch. */
    void *p = malloc(count * elementSize);
    if (p == NULL && count > 0)
        abort();
    return p;
}

inline void *copyOf(const void *p, size_t bytes)
{
    void *copy = malloc(bytes > 0 ? bytes : 1);
    if (bytes > 0)
        memcpy(copy, p, bytes);
    return copy;
}

inline bool sameBits(const double *a, const double *b, size_t count)
{
    if (count == 0 || memcmp(a, b, count * sizeof(double)) == 0)
        return true;
    for (size_t k = 0; k < count; k++)
        if (memcmp(a + k, b + k, sizeof(double)) != 0 && !(a[k] != a[k] && b[k] != b[k]))
            return false;
    return true;
}

[[noreturn]] inline void fail(const char *entry, const char *what)
{
    fprintf(stderr, "%s: %s\n", entry, what);
    abort();
}

} /* namespace fuzzbytes */

#endif
