#include "r_standin.h"

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

jmp_buf standinErrorJump;

namespace {

/* A .C call of kelno may make at most four storage requests; the routines
 * of kelnocopula make more (the copula target builds this file with
 * STANDIN_MAX_REQUESTS). */
#ifndef STANDIN_MAX_REQUESTS
#define STANDIN_MAX_REQUESTS 4
#endif
const int maxRequests = STANDIN_MAX_REQUESTS;
/* Bytes one call may hold, in place of the machine's memory: a table for a
 * bandwidth above about 5000 already exceeds it. The range tests come before
 * the request, and a wide table, costly to fill, finds nothing a narrow one
 * would not. */
const size_t arenaBytes = (size_t) 256 << 10;

void *blocks[maxRequests];
int requests = 0;
size_t heldBytes = 0;
unsigned char blockFill = 0;

} /* namespace */

void standinBeginCall(unsigned char fill)
{
    requests = 0;
    heldBytes = 0;
    blockFill = fill;
}

void standinEndCall(void)
{
    for (int k = 0; k < requests; k++)
        free(blocks[k]);
    requests = 0;
    heldBytes = 0;
}

int standinRequests(void)
{
    return requests;
}

char *R_alloc(size_t count, int elementSize)
{
    if (requests == maxRequests) {
        fprintf(stderr, "R_alloc: more than %d requests in one call\n", maxRequests);
        abort();
    }
    if (elementSize <= 0 || count > (arenaBytes - heldBytes) / (size_t) elementSize)
        Rf_error("cannot allocate memory block of %zu x %d bytes", count, elementSize);
    size_t bytes = count * (size_t) elementSize;
    /* R hands back NULL for an empty request; using it must fault. */
    if (bytes == 0)
        return NULL;
    void *block = malloc(bytes);
    if (block == NULL)
        Rf_error("cannot allocate memory block of %zu bytes", bytes);
    memset(block, blockFill, bytes);
    blocks[requests++] = block;
    heldBytes += bytes;
    return (char *) block;
}

/* As R's: NaN stays NaN, infinities go through pow, finite values through
 * repeated squaring, so x^2 is the single product x * x. */
double R_pow_di(double x, int power)
{
    if (isnan(x))
        return x;
    if (power == 0)
        return 1.0;
    if (!isfinite(x))
        return pow(x, (double) power);
    bool negative = power < 0;
    unsigned int rest = negative ? 0u - (unsigned int) power : (unsigned int) power;
    double result = 1.0;
    for (;;) {
        if (rest & 1u)
            result *= x;
        rest >>= 1;
        if (rest == 0)
            break;
        x *= x;
    }
    return negative ? 1.0 / result : result;
}

void Rf_error(const char *format, ...)
{
    (void) format;
    longjmp(standinErrorJump, 1);
}
