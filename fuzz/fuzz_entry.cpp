/* libFuzzer harness: each input decodes to one call of a .C entry point with
 * argument buffers of exactly the lengths the contract names. The call must
 * leave every argument but `out` unchanged. When the inputs lie inside the
 * contract (finite ranks whose indices stay far from the 32-bit limits, the
 * first column ascending for the windowed sums) and the call returns, `out`
 * must hold the bits of the step-by-step transcription in bench/ (any NaN
 * matching any NaN). Otherwise the call is made a second time, `out` and the
 * R_alloc scratch filled differently each time; both calls must end alike
 * (returned or unwound by R's error) and, when they return, give the same
 * bits, so that every element of `out` was written from the inputs alone.
 * Out-of-bounds access, undefined behaviour and leaked heap blocks are
 * reported by the sanitizers it is built with. */
#include "fuzz_bytes.h"
#include "kelno.h"
#include "r_standin.h"
#include "transcriptions.h"

#include <sanitizer/asan_interface.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace fuzzbytes;

/* Bandwidths: the table's edge cases and the ends of its range. */
double pickBandwidth(Reader *r)
{
    static const double special[] = {
        NAN, INFINITY, -INFINITY, 0.0, -0.0, 5e-324, 1e-160, 1e-300, 1e300, -1e300,
        -0.5, -0.6666666666666666, -0.6666666666666667, -0.67, -1.0, -1e9,
        0.1, 1.0 / 3.0, 357913941.0, 357913941.5, 357913942.0, 715827882.0, 715827883.0,
        -357913942.0, -357913941.0, 0.01, 0.5, 1.0, 2.0, 5.0, 30.0, 100000.0,
    };
    const size_t kinds = sizeof special / sizeof special[0];
    uint8_t kind = nextByte(r);
    if (kind < kinds)
        return special[kind];
    if (kind < 128)
        return (double) (kind - kinds + 1) / 8.0;
    /* up to 32: windows then span every grid of up to 64 rows */
    if (kind < 176)
        return (double) nextByte(r) / 8.0 + nextByte(r) / 2048.0;
    /* 0.02 to 0.05: one or two column differences of 1 score near the
     * point where exp underflows */
    if (kind < 192)
        return 0.02 + 0.03 * (double) rawBits(r, 2) / 65536.0;
    return rawDouble(r);
}

/* nOffset and mixWeight: any double, with the normaliser's edges. */
double pickScalar(Reader *r, int n)
{
    uint8_t kind = nextByte(r);
    switch (kind % 16) {
    case 0: return 0.0;
    case 1: return 1.0;
    case 2: return (double) n;
    case 3: return (double) n - 0.5;
    case 4: return (double) n + 1.0;
    case 5: return NAN;
    case 6: return INFINITY;
    case 7: return -INFINITY;
    case 8: return -0.5;
    case 9: return 1.5;
    case 10: return 1e300;
    case 11: return rawDouble(r);
    default: return (double) nextByte(r) / 255.0;
    }
}

/* Ranks inside the contract: finite, with indices and their differences far
 * from the 32-bit limits even after adding any halfWidth the arena allows. */
bool rankInContract(double rank)
{
    return rank >= -0x1p29 && rank <= 0x1p29;
}

double pickAnyRank(Reader *r, int top, uint8_t kind);

/* A rank as a double: mostly 1..n, else NaN, infinities, huge values, zero,
 * negatives, mid-ranks and values around the 32-bit extremes; inside the
 * contract when asked, a value outside it then giving way to a rank 1..n. */
double pickRank(Reader *r, int n, bool inContract)
{
    uint8_t kind = nextByte(r);
    int top = n > 0 ? n : 1;
    if (kind < 160)
        return (double) (kind % top + 1);
    const double rank = pickAnyRank(r, top, kind);
    return !inContract || rankInContract(rank) ? rank : (double) (kind % top + 1);
}

double pickAnyRank(Reader *r, int top, uint8_t kind)
{
    switch (kind % 20) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return 1e300;
    case 4: return -1e300;
    case 5: return 0.0;
    case 6: return -0.0;
    case 7: return -(double) nextByte(r);
    case 8: return (double) (nextByte(r) % top) + 1.5;
    case 9: return 2147483647.0;
    case 10: return -2147483648.0;
    case 11: return 2147483648.0;
    case 12: return 2147483649.0;
    case 13: return 2147483650.0;
    case 14: return -2147483647.0;
    case 15: return -2147483649.0;
    case 16: return 0.5;
    case 17: return (double) (top + nextByte(r) % 8);
    case 18: return 1e-310;
    default: return rawDouble(r);
    }
}

/* A rank as a 32-bit integer: mostly 1..n, else the extremes, zero,
 * negatives and values just outside the grid. */
int32_t pickIntRank(Reader *r, int n)
{
    uint8_t kind = nextByte(r);
    int top = n > 0 ? n : 1;
    if (kind < 176)
        return kind % top + 1;
    switch (kind % 10) {
    case 0: return INT32_MIN;
    case 1: return INT32_MAX;
    case 2: return INT32_MIN + 1;
    case 3: return INT32_MAX - 1;
    case 4: return 0;
    case 5: return -(int32_t) (nextByte(r) % 8);
    case 6: return top + 1 + nextByte(r) % 8;
    case 7: return -1;
    default: return rawInt(r);
    }
}

/* The largest out: a grid of 190 rows. */
const size_t maxOutBytes = (size_t) 190 * 190 * sizeof(double);

/* out and the copy of the first result. Blocks of grid size would be mapped
 * and unmapped by the sanitizer's allocator on every input, which took a
 * fifth of the time in page faults; instead one block each is kept, the
 * buffer placed at its end, before the allocator's redzone, and the bytes
 * before it poisoned, so that a write on either side is still reported. */
double *keptBuffer(unsigned char **block, size_t bytes)
{
    if (*block == NULL && (*block = (unsigned char *) malloc(maxOutBytes)) == NULL)
        abort();
    if (bytes > maxOutBytes)
        abort();
    __asan_unpoison_memory_region(*block, maxOutBytes);
    __asan_poison_memory_region(*block, maxOutBytes - bytes);
    return (double *) (*block + (maxOutBytes - bytes));
}

unsigned char *outBlock = NULL, *firstOutBlock = NULL;

enum Entry { windowed, allPairs, distribution };

struct Call {
    Entry entry;
    int *n, *d, *intRanks;
    double *ranks, *bw, *scalar, *out;
    size_t rankBytes, bwBytes, outBytes;
};

/* One call of the library, or of its transcription, with the given fills;
 * true when it returned, false when R's error unwound it. */
bool runOnce(const Call *call, unsigned char fill, bool transcription)
{
    if (call->outBytes > 0)
        memset(call->out, fill ^ 0xff, call->outBytes);
    standinBeginCall(fill);
    volatile bool returned = false;
    if (setjmp(standinErrorJump) == 0) {
        switch (call->entry) {
        case windowed:
            (transcription ? windowDirect : loglikelihoodVec)(call->n, call->d, call->ranks, call->bw,
                                                              call->scalar, call->out);
            break;
        case allPairs:
            (transcription ? allpairsDirect : ufploglikelihoodVec)(call->n, call->d, call->ranks, call->bw,
                                                                   call->scalar, call->out);
            break;
        case distribution:
            (transcription ? getDistributionLoops : getDistribution)(call->n, call->intRanks, call->bw,
                                                                     call->scalar, call->out);
            break;
        }
        returned = true;
    }
    standinEndCall();
    return returned;
}

/* Whether the call's inputs lie where the transcription defines the result. */
bool inContract(const Call *call, size_t rows, size_t rankCount)
{
    if (rows == 0)
        return false;
    if (call->entry == distribution)
        return true;
    for (size_t k = 0; k < rankCount; k++)
        if (!rankInContract(call->ranks[k]))
            return false;
    if (call->entry == windowed)
        for (size_t i = 1; i < rows; i++)
            if (call->ranks[i - 1] > call->ranks[i])
                return false;
    return true;
}

/* The distribution's transcription visits all (2 w2 + 1)^2 cells of every
 * observation's window, in the grid or not; wider windows are left to the
 * second call. */
bool transcriptionAffordable(const Call *call)
{
    if (call->entry != distribution)
        return true;
    const double width = 2.0 * floor(3.0 * call->bw[1] + 1.0) + 1.0;
    return width * width * *call->n <= 65536.0;
}

const char *entryName(Entry entry)
{
    switch (entry) {
    case windowed: return "loglikelihoodVec";
    case allPairs: return "ufploglikelihoodVec";
    default: return "getDistribution";
    }
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader reader = {data, size, 0};
    Reader *r = &reader;

    uint8_t head = nextByte(r);
    Entry entry = (Entry) (head % 3);
    /* for the likelihoods, ranks inside the contract, the first column sorted */
    const bool contractRanks = entry != distribution && (head & 0x40) != 0;
    const bool sortFirst = (head & 0x80) != 0 || contractRanks;
    /* 182 to 190 rows give the smallest grids that getDistribution builds in
     * more than one block of columns (256 KiB each). */
    const bool wideGrid = entry == distribution && (head & 0xc0) == 0xc0;
    const int n = wideGrid ? 182 + nextByte(r) % 9 : nextByte(r) % 69 - 4;
    const int d = nextByte(r) % 11 - 2;
    const size_t rows = n > 0 ? (size_t) n : 0;

    Call call = {};
    call.entry = entry;
    call.n = (int *) exactBuffer(1, sizeof(int));
    *call.n = n;
    const size_t bwCount = entry == distribution ? 2 : 1;
    call.bw = (double *) exactBuffer(bwCount, sizeof(double));
    for (size_t k = 0; k < bwCount; k++)
        call.bw[k] = pickBandwidth(r);
    /* The joint scatter of a wide grid costs n (2 w2 + 1)^2: there, joint
     * halfWidths of 7 to 19 (the blocked build needs (2 w2 + 1)^2 > n). */
    if (wideGrid && call.bw[1] > 6.0 && call.bw[1] < 1e300)
        call.bw[1] = 2.0 + fmod(call.bw[1], 4.0);
    call.bwBytes = bwCount * sizeof(double);
    call.scalar = (double *) exactBuffer(1, sizeof(double));
    *call.scalar = pickScalar(r, n);

    size_t outCount;
    if (entry == distribution) {
        const size_t cells = 2 * rows;
        call.intRanks = (int *) exactBuffer(cells, sizeof(int));
        for (size_t k = 0; k < cells; k++)
            call.intRanks[k] = pickIntRank(r, n);
        call.rankBytes = cells * sizeof(int);
        outCount = rows * rows;
    } else {
        call.d = (int *) exactBuffer(1, sizeof(int));
        *call.d = d;
        /* The window reads the first column even when d < 1. */
        const size_t columns = entry == windowed ? (d > 0 ? d : 1) : (d > 0 ? d : 0);
        const size_t cells = rows * columns;
        call.ranks = (double *) exactBuffer(cells, sizeof(double));
        for (size_t k = 0; k < cells; k++)
            call.ranks[k] = pickRank(r, n, contractRanks);
        if (sortFirst && columns > 0) {
            for (size_t i = 1; i < rows; i++)
                for (size_t j = i; j > 0 && call.ranks[j - 1] > call.ranks[j]; j--) {
                    double t = call.ranks[j];
                    call.ranks[j] = call.ranks[j - 1];
                    call.ranks[j - 1] = t;
                }
        }
        call.rankBytes = cells * sizeof(double);
        outCount = rows;
    }
    call.outBytes = outCount * sizeof(double);
    call.out = keptBuffer(&outBlock, outCount * sizeof(double));

    const void *rankArray = entry == distribution ? (const void *) call.intRanks : (const void *) call.ranks;
    void *ranksBefore = copyOf(rankArray, call.rankBytes);
    void *bwBefore = copyOf(call.bw, call.bwBytes);
    const double scalarBefore = *call.scalar;
    double *firstOut = keptBuffer(&firstOutBlock, call.outBytes);

    const char *name = entryName(entry);
    bool firstReturned = false;
    const size_t rankCount = entry == distribution ? 0 : call.rankBytes / sizeof(double);
    for (int run = 0; run < 2; run++) {
        const bool returned = runOnce(&call, run == 0 ? 0x5a : 0xc3, false);
        if (*call.n != n || (call.d && *call.d != d) ||
            memcmp(rankArray, ranksBefore, call.rankBytes) != 0 ||
            memcmp(call.bw, bwBefore, call.bwBytes) != 0 ||
            memcmp(call.scalar, &scalarBefore, sizeof(double)) != 0)
            fail(name, "an argument other than out changed");
        if (run == 0 && returned && inContract(&call, rows, rankCount) && transcriptionAffordable(&call)) {
            /* The transcription asks R_alloc for no more than the library did. */
            if (call.outBytes > 0)
                memcpy(firstOut, call.out, call.outBytes);
            if (!runOnce(&call, 0xc3, true))
                fail(name, "the transcription was refused an input that the library took");
            if (!sameBits(firstOut, call.out, outCount))
                fail(name, "out differs from the transcription's bits");
            break;
        }
        if (run == 0) {
            firstReturned = returned;
            if (call.outBytes > 0)
                memcpy(firstOut, call.out, call.outBytes);
            continue;
        }
        if (returned != firstReturned)
            fail(name, "two identical calls ended differently");
        if (returned && call.outBytes > 0 && memcmp(firstOut, call.out, call.outBytes) != 0)
            fail(name, "out depends on something besides the inputs (unwritten or uninitialised storage)");
    }

    free(bwBefore);
    free(ranksBefore);
    free(call.ranks);
    free(call.intRanks);
    free(call.d);
    free(call.scalar);
    free(call.bw);
    free(call.n);
    return 0;
}
