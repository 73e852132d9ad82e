/* libFuzzer harness for the routines of kelnocopula that the default fit
 * and the readers of a fit run: probitCriterion and probitSearch (under
 * the calling convention of copula.h) and the readers' work on plain pointers
 * (reading::densityAt, cdfAt, profileAt, drawPoints). Each input decodes to
 * one call, with buffers of exactly the lengths given (so that the
 * sanitizers report any step past an end) and scalars and controls from
 * the bytes, mostly sound, often not: NaN, infinities, zero, negatives,
 * the ends of the ranges. The call is made twice, with different fills of
 * the outputs and of the R_alloc scratch and (for probitCriterion) on 1 and
 * on 3 threads: both must end alike, a refused call must write nothing, no
 * call may change an input, and a call that passes must give the same bits
 * both times (every output from the inputs alone, whatever the threads).
 * On a call that passes, the readers' values lie where they must: the
 * bilinear density between the grid's least and largest cell, the copula
 * and the conditional distributions in [0, 1], the draws in (0, 1). */
#include "copula/copula.h"
#include "fuzz_bytes.h"
#include "r_standin.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using fuzzbytes::Reader;
using fuzzbytes::fail;
using fuzzbytes::nextByte;
using fuzzbytes::rawDouble;

/* A value: mostly in [low, high], else the doubles that break a range. */
double pickValue(Reader *r, double low, double high)
{
    uint8_t kind = nextByte(r);
    if (kind < 208)
        return low + (high - low) * (double) kind / 207.0;
    switch (kind % 8) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return 0.0;
    case 4: return -1.0;
    case 5: return high * 2.0 + 1.0;
    case 6: return 5e-324;
    default: return rawDouble(r);
    }
}

/* A count in 0..top, else an edge. */
int pickCount(Reader *r, int top)
{
    uint8_t kind = nextByte(r);
    if (kind < 224)
        return kind % (top + 1);
    switch (kind % 4) {
    case 0: return -1;
    case 1: return top + 1;
    case 2: return INT32_MAX;
    default: return INT32_MIN;
    }
}

bool sameBits(const void *a, const void *b, size_t count)
{
    return fuzzbytes::sameBits((const double *) a, (const double *) b, count);
}

bool filled(const void *p, size_t bytes, unsigned char fill)
{
    const unsigned char *c = (const unsigned char *) p;
    for (size_t k = 0; k < bytes; k++)
        if (c[k] != fill)
            return false;
    return true;
}

void *buffer(size_t count, size_t size)
{
    void *p = malloc(count * size > 0 ? count * size : 1);
    if (p == NULL)
        abort();
    return p;
}

/* What both routines read of a sample: `rows` scores in [-spread,
 * spread] with weights (none unless `weighted`; some 0), `side` cell
 * centres in [-reach, reach] with the normal density there (now and then
 * another value in [0, 1]), a rotation and its jacobian, and the
 * pseudo-observations (some on the grid's edges and centres): buffers of
 * exactly those lengths. */
struct ProbitSample {
    double *sample, *weights, *centres, *density, *u;
    size_t weightCount;
    double rotation[4];
    double jacobian;
};

ProbitSample pickSample(Reader *r, int rows, int side, bool weighted, double spread, double reach)
{
    ProbitSample p;
    p.sample = (double *) buffer(2 * (size_t) rows, sizeof(double));
    for (int i = 0; i < 2 * rows; i++)
        p.sample[i] = pickValue(r, -spread, spread);
    p.weightCount = weighted ? (size_t) rows : 0;
    p.weights = (double *) buffer(p.weightCount, sizeof(double));
    for (size_t i = 0; i < p.weightCount; i++)
        p.weights[i] = nextByte(r) < 40 ? 0.0 : pickValue(r, 0.0, 3.0);
    p.centres = (double *) buffer((size_t) side, sizeof(double));
    p.density = (double *) buffer((size_t) side, sizeof(double));
    for (int a = 0; a < side; a++) {
        p.centres[a] = -reach + 2.0 * reach * (a + 0.5) / side;
        p.density[a] = exp(-0.5 * p.centres[a] * p.centres[a]) * 0.3989422804014327;
        if (nextByte(r) > 250)
            p.density[a] = pickValue(r, 0.0, 1.0);
    }
    for (int j = 0; j < 4; j++)
        p.rotation[j] = pickValue(r, -2.0, 2.0);
    p.jacobian = pickValue(r, 0.1, 3.0);
    p.u = (double *) buffer(2 * (size_t) rows, sizeof(double));
    for (int i = 0; i < 2 * rows; i++)
        p.u[i] = nextByte(r) < 30 ? (double) (nextByte(r) % 5) / 4.0 : pickValue(r, 0.0, 1.0);
    return p;
}

/* probitCriterion with inputs of n rows on a grid of side m. */
void fuzzCriterion(Reader *r)
{
    const int n = pickCount(r, 24), m = pickCount(r, 10), count = pickCount(r, 3);
    /* the buffers' sizes: the counts where they are sound, else none (the
     * lengths then say so, and the routine must refuse) */
    const int rows = n >= 0 && n <= 24 ? n : 0, side = m >= 0 && m <= 10 ? m : 0, k = count >= 0 && count <= 3 ? count : 0;
    const bool grids = nextByte(r) & 1, started = nextByte(r) & 1, weighted = nextByte(r) & 1;
    ProbitSample p = pickSample(r, rows, side, weighted, 4.0, 2.5);
    double *sample = p.sample, *weights = p.weights, *centres = p.centres, *density = p.density, *u = p.u;
    double *rotation = p.rotation, jacobian = p.jacobian;
    const size_t weightCount = p.weightCount;
    double *lower = (double *) buffer(2 * (size_t) k, sizeof(double));
    double *spacing = (double *) buffer(2 * (size_t) k, sizeof(double));
    int *cells = (int *) buffer(2 * (size_t) k, sizeof(int));
    double *bw = (double *) buffer(2 * (size_t) k, sizeof(double));
    int *halfWidth = (int *) buffer(2 * (size_t) k, sizeof(int));
    for (int j = 0; j < 2 * k; j++) {
        lower[j] = pickValue(r, -8.0, -2.0);
        spacing[j] = pickValue(r, 0.05, 1.0);
        cells[j] = pickCount(r, 40);
        bw[j] = j % 2 == 1 ? bw[j - 1] : pickValue(r, 0.02, 3.0);
        halfWidth[j] = pickCount(r, 30);
    }
    int *degree = (int *) buffer((size_t) k, sizeof(int));
    for (int e = 0; e < k; e++)
        degree[e] = pickCount(r, 2);
    int maxSteps = pickCount(r, 60), threads = 1 + nextByte(r) % 3;
    double mix = pickValue(r, 0.0, 0.5), tol = pickValue(r, 0.0, 1e-3);
    const size_t startCount = started ? (size_t) side * (size_t) k : 0;
    double *start = (double *) buffer(startCount, sizeof(double));
    for (size_t j = 0; j < startCount; j++)
        start[j] = pickValue(r, 0.5, 2.0);
    const size_t contributionCount = (size_t) rows * (size_t) k, factorCount = (size_t) side * (size_t) k;
    const size_t gridCount = grids ? (size_t) side * (size_t) side * (size_t) k : 0;
    const size_t insideCount = grids ? contributionCount : 0;
    /* the outputs, written twice: contributions, rows, cols, steps, grid, inside, own */
    const size_t outBytes[7] = {contributionCount * 8, factorCount * 8, factorCount * 8, (size_t) k * 4,
                                gridCount * 8, insideCount * 8, insideCount * 8};
    void *out[2][7];
    for (int run = 0; run < 2; run++)
        for (int o = 0; o < 7; o++)
            out[run][o] = buffer(outBytes[o], 1);
    int lengths[28] = {1, 2 * rows, (int) weightCount, 1, side, side, 4, 1, 2 * rows, 1, 2 * k, 2 * k, 2 * k, 2 * k, 2 * k,
                       k, 1, 1, 1, 1, (int) startCount, (int) contributionCount, (int) factorCount,
                       (int) factorCount, k, (int) gridCount, (int) insideCount, (int) insideCount};
    if (nextByte(r) > 240)
        lengths[nextByte(r) % 28] += 1;
    const size_t inputBytes = 2 * (size_t) rows * sizeof(double);
    void *sampleBefore = buffer(inputBytes, 1);
    memcpy(sampleBefore, sample, inputBytes);
    int status[2];
    for (int run = 0; run < 2; run++) {
        unsigned char fill = run == 0 ? 0x5a : 0xc3;
        for (int o = 0; o < 7; o++)
            memset(out[run][o], fill, outBytes[o]);
        int useThreads = run == 0 ? 1 : threads;
        status[run] = -1;
        standinBeginCall(fill);
        if (setjmp(standinErrorJump) == 0) {
            probitCriterion(&n, sample, weights, &m, centres, density, rotation, &jacobian, u, &count,
                            lower, spacing, cells, bw, halfWidth, degree, &mix, &tol, &maxSteps, &useThreads,
                            start, (double *) out[run][0], (double *) out[run][1], (double *) out[run][2],
                            (int *) out[run][3], (double *) out[run][4], (double *) out[run][5],
                            (double *) out[run][6], lengths, &status[run]);
        } else {
            status[run] = -2; /* R's error: only R_alloc's refusal of a block too large */
        }
        standinEndCall();
        if (memcmp(sample, sampleBefore, inputBytes) != 0)
            fail("probitCriterion", "an input changed");
        if (status[run] > 0)
            for (int o = 0; o < 7; o++)
                if (!filled(out[run][o], outBytes[o], fill))
                    fail("probitCriterion", "a refused call wrote an output");
    }
    if (status[0] != status[1])
        fail("probitCriterion", "two calls ended differently");
    if (status[0] == 0)
        for (int o = 0; o < 7; o++)
            if (o == 3 ? memcmp(out[0][o], out[1][o], outBytes[o]) != 0 : !sameBits(out[0][o], out[1][o], outBytes[o] / 8))
                fail("probitCriterion", "the bits differ between calls (fills or threads)");
    for (int run = 0; run < 2; run++)
        for (int o = 0; o < 7; o++)
            free(out[run][o]);
    void *owned[] = {sample, weights, centres, density, u, lower, spacing, cells, bw, halfWidth, degree, start,
                     sampleBefore};
    for (void *p : owned)
        free(p);
}

/* probitSearch with inputs of n rows on a grid of side m for up to three
 * families, the limits of the search kept above 0.05 unless they are
 * refused (a bandwidth far below the scores' spread makes lattices of a
 * million nodes, sound but slow under the sanitizers). */
void fuzzSearch(Reader *r)
{
    const int n = pickCount(r, 16), m = pickCount(r, 8), families = pickCount(r, 3);
    const int rows = n >= 0 && n <= 16 ? n : 0, side = m >= 0 && m <= 8 ? m : 0;
    const int f = families >= 0 && families <= 3 ? families : 0;
    const bool weighted = nextByte(r) & 1;
    ProbitSample p = pickSample(r, rows, side, weighted, 3.0, 2.0);
    double *sample = p.sample, *weights = p.weights, *centres = p.centres, *density = p.density, *u = p.u;
    double *rotation = p.rotation, jacobian = p.jacobian;
    const size_t weightCount = p.weightCount;
    double ranges[8];
    for (int j = 0; j < 8; j++)
        ranges[j] = pickValue(r, -4.0, 4.0);
    int *degree = (int *) buffer((size_t) f, sizeof(int));
    double *initial = (double *) buffer(3 * (size_t) f, sizeof(double));
    int *initialCount = (int *) buffer((size_t) f, sizeof(int));
    for (int e = 0; e < f; e++) {
        degree[e] = pickCount(r, 2);
        initialCount[e] = pickCount(r, 3);
        for (int j = 0; j < 3; j++)
            initial[3 * e + j] = pickValue(r, 0.1, 3.0);
    }
    double limits[2] = {pickValue(r, 0.05, 1.0), pickValue(r, 1.0, 12.0)};
    double ratio = pickValue(r, 1.05, 2.0), mix = pickValue(r, 0.0, 0.5), tol = pickValue(r, 0.0, 1e-3);
    int maxSteps = pickCount(r, 60), threads = 1 + nextByte(r) % 3;
    int lengths[24] = {1, 2 * rows, (int) weightCount, 1, side, side, 4, 1, 2 * rows, 8, 1, f, 3 * f, f, 2, 1,
                       1, 1, 1, 1, f, f, f, f};
    if (nextByte(r) > 240)
        lengths[nextByte(r) % 24] += 1;
    bool slow = (limits[0] < 0.05 || !(limits[0] == limits[0])) && limits[0] > 0.0;
    if (!slow) {
        double bw[2][3], largest[2][3];
        int evaluations[2][3], found[2][3], status[2];
        for (int run = 0; run < 2; run++) {
            unsigned char fill = run == 0 ? 0x5a : 0xc3;
            memset(bw[run], fill, sizeof bw[run]);
            memset(largest[run], fill, sizeof largest[run]);
            memset(evaluations[run], fill, sizeof evaluations[run]);
            memset(found[run], fill, sizeof found[run]);
            int useThreads = run == 0 ? 1 : threads;
            status[run] = -1;
            standinBeginCall(fill);
            if (setjmp(standinErrorJump) == 0) {
                probitSearch(&n, sample, weights, &m, centres, density, rotation, &jacobian, u, ranges, &families,
                             degree, initial, initialCount, limits, &ratio, &mix, &tol, &maxSteps, &useThreads,
                             bw[run], evaluations[run], largest[run], found[run], lengths, &status[run]);
            } else {
                status[run] = -2;
            }
            standinEndCall();
        }
        if (status[0] != status[1])
            fail("probitSearch", "two calls ended differently");
        if (status[0] == 0 &&
            (!sameBits(bw[0], bw[1], (size_t) f) || !sameBits(largest[0], largest[1], (size_t) f) ||
             memcmp(evaluations[0], evaluations[1], sizeof(int) * (size_t) f) != 0 ||
             memcmp(found[0], found[1], sizeof(int) * (size_t) f) != 0))
            fail("probitSearch", "the bits differ between calls (fills or threads)");
    }
    void *owned[] = {sample, weights, centres, density, u, degree, initial, initialCount};
    for (void *p : owned)
        free(p);
}

/* The readers on a grid of side m at k points. */
void fuzzReaders(Reader *r)
{
    const int which = nextByte(r) % 4;
    const long m = 1 + nextByte(r) % 9, k = nextByte(r) % 40;
    const int reading = nextByte(r) % 3 == 2 ? 2 : nextByte(r) % 2;
    double *g = (double *) buffer((size_t) ((m + 1) * (m + 1)), sizeof(double));
    double least = INFINITY, largest = -INFINITY;
    bool sound = true; /* as R reads only: finite cells, none negative, with mass */
    for (long c = 0; c < m * m; c++) {
        g[c] = nextByte(r) < 40 ? 0.0 : pickValue(r, 0.0, 4.0);
        sound = sound && g[c] >= 0.0 && g[c] < 1e300;
        least = g[c] < least ? g[c] : least;
        largest = g[c] > largest ? g[c] : largest;
    }
    sound = sound && largest > 0.0;
    /* the conditional quantile solves a quadratic in a cell's value, whose
     * square overflows above about 1e154 (the value is then NaN): its
     * range is checked on grids below 1e150, far above a fit's cells */
    const bool moderate = sound && largest < 1e150;
    double *points = (double *) buffer(2 * (size_t) k + 1, sizeof(double));
    for (long i = 0; i < 2 * k + 1; i++)
        points[i] = nextByte(r) < 30 ? (double) (nextByte(r) % (m + 1)) / (double) m : pickValue(r, 0.0, 1.0);
    int *cells = (int *) buffer((size_t) k, sizeof(int));
    for (long i = 0; i < k; i++)
        cells[i] = pickCount(r, (int) (m * m));
    double *out[2] = {(double *) buffer(2 * (size_t) k, sizeof(double)),
                      (double *) buffer(2 * (size_t) k, sizeof(double))};
    const char *refused[2];
    /* the cumulative sums the profile reads, (m + 1) x m, as R forms them */
    double *cum = (double *) buffer((size_t) ((m + 1) * m), sizeof(double));
    for (long c = 0; c < m; c++) {
        cum[(m + 1) * c] = 0.0;
        for (long a = 0; a < m; a++)
            cum[(m + 1) * c + a + 1] = cum[(m + 1) * c + a] + g[m * c + a];
    }
    /* the corners of the copula, (m + 1) x (m + 1), as corner_cdf() forms them */
    double *corners = (double *) buffer((size_t) ((m + 1) * (m + 1)), sizeof(double));
    for (long j = 0; j <= m; j++)
        for (long i = 0; i <= m; i++) {
            double sum = 0.0;
            for (long b = 0; b < j; b++)
                for (long a = 0; a < i; a++)
                    sum += g[m * b + a];
            corners[(m + 1) * j + i] = sum;
        }
    for (long c = 0; c < (m + 1) * (m + 1); c++)
        corners[c] = corners[c] / corners[(m + 1) * (m + 1) - 1];
    const int mode = nextByte(r) % 5;
    const long givenCount = nextByte(r) & 1 ? k : 1;
    for (int run = 0; run < 2; run++) {
        memset(out[run], run == 0 ? 0x5a : 0xc3, 2 * (size_t) k * sizeof(double));
        switch (which) {
        case 0:
            refused[run] = reading::densityAt(m, g, k, points, points + k, reading, 1, out[run]);
            break;
        case 1:
            refused[run] = reading::cdfAt(m, corners, k, points, points + k, reading, 1, out[run]);
            break;
        case 2:
            refused[run] = reading::profileAt(m, m, cum, g, k, points, points + k, givenCount, reading, mode, 1,
                                              out[run]);
            break;
        default:
            refused[run] = reading::drawPoints(m, k, cells, points, reading, 1, out[run]);
        }
        if (refused[run] != NULL && !filled(out[run], 2 * (size_t) k * sizeof(double), run == 0 ? 0x5a : 0xc3))
            fail("readers", "a refused call wrote an output");
    }
    if ((refused[0] == NULL) != (refused[1] == NULL))
        fail("readers", "two calls ended differently");
    const long written = which == 3 ? 2 * k : k;
    if (refused[0] == NULL && !sameBits(out[0], out[1], (size_t) written))
        fail("readers", "the bits differ between calls");
    if (refused[0] == NULL) {
        for (long i = 0; i < written; i++) {
            double v = out[0][i];
            bool finiteGrid = sound;
            /* a convex combination of the cells, up to rounding (of subnormal
             * products too) */
            if (which == 0 && reading == 1 && finiteGrid &&
                !(v >= least * (1 - 1e-12) - 1e-300 && v <= largest * (1 + 1e-12) + 1e-300)) {
                fail("readDensity", "a bilinear value beyond the grid's cells");
            }
            if (which == 1 && finiteGrid && !(v >= 0.0 && v <= 1.0))
                fail("readCdf", "a value outside [0, 1]");
            if (which == 2 && mode >= 2 && (mode == 2 ? finiteGrid : moderate) && !(v >= 0.0 && v <= 1.0))
                fail("readProfile", "a conditional value outside [0, 1]");
            if (which == 3 && !(v > 0.0 && v < 1.0))
                fail("readDraws", "a draw outside (0, 1)");
        }
    }
    void *owned[] = {g, points, cells, out[0], out[1], cum, corners};
    for (void *p : owned)
        free(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader reader = {data, size, 0};
    switch (nextByte(&reader) % 3) {
    case 0: fuzzCriterion(&reader); break;
    case 1: fuzzSearch(&reader); break;
    default: fuzzReaders(&reader); break;
    }
    return 0;
}
