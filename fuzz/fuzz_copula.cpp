/* libFuzzer harness for the routines of kelnocopula (src/copula/): each
 * input decodes to one call of localLikelihoodDensity, uniformMargins or
 * windowRowSums under the calling convention of copula.h. As from R, `lengths` holds the
 * true length of every buffer (each of exactly that size, so that the
 * sanitizers report any step past an end), while the scalars and controls
 * come from the fuzz bytes, mostly consistent with the lengths, often not:
 * NaN, infinities, zero, negatives, the ends of the ranges. The routine
 * must refuse (status = the position of an argument) exactly the calls
 * that break the convention, a refused call must write nothing, no call may
 * change an input (but the grid that uniformMargins floors in place, and
 * only when the call passes), and two calls with different fills of the outputs and of
 * the R_alloc scratch must end alike with the same bits (so that every
 * output comes from the inputs alone). On a call that passes, the density
 * is never negative, the margin factors of a grid of moderate cells are
 * not NaN, and the sums of chosen rows are, bit for bit, the plain sums
 * over their whole windows. */
#include "copula/copula.h"
#include "fuzz_bytes.h"
#include "r_standin.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

using namespace fuzzbytes;

/* A count: mostly small, else the edges of int. */
int32_t pickCount(Reader *r, int32_t top)
{
    uint8_t kind = nextByte(r);
    if (kind < 200)
        return kind % (top + 1);
    switch (kind % 8) {
    case 0: return -1;
    case 1: return INT32_MIN;
    case 2: return INT32_MAX;
    case 3: return 0;
    case 4: return top + 1 + nextByte(r) % 4;
    case 5: return maxLatticeCells + 1;
    case 6: return maxMarginSteps + 1;
    default: return rawInt(r);
    }
}

/* A buffer length given the one the scalars imply: mostly that one (a
 * short one, which the routine must refuse, where that would be large). */
long long pickLength(Reader *r, long long implied)
{
    uint8_t kind = nextByte(r);
    if (implied > 4096)
        return kind % 16;
    if (kind < 216)
        return implied;
    switch (kind % 4) {
    case 0: return 0;
    case 1: return implied + 1;
    case 2: return implied > 0 ? implied - 1 : 1;
    default: return nextByte(r) % 16;
    }
}

/* base + a count, kept within int. */
int32_t shifted(int32_t base, int32_t count)
{
    long long sum = (long long) base + count;
    return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : (int32_t) sum;
}

/* A control: mostly in a sound range, else the doubles that break one. */
double pickControl(Reader *r, double low, double high)
{
    uint8_t kind = nextByte(r);
    if (kind < 192)
        return low + (high - low) * (double) rawBits(r, 2) / 65535.0;
    static const double special[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, -1.0, 1e-200, 5e-324, 1e300, -1e300};
    if (kind < 192 + 10)
        return special[kind - 192];
    return rawDouble(r);
}

/* Data: any double now and then. */
double pickData(Reader *r, double spread)
{
    uint8_t kind = nextByte(r);
    if (kind < 232)
        return spread * ((double) rawBits(r, 2) / 32767.5 - 1.0);
    static const double special[] = {NAN, INFINITY, -INFINITY, 0.0, 1e300, -1e300, 1e-310, 1e6};
    return special[kind % 8];
}

/* One argument of a call: its buffer, whether the routine writes it, and
 * whether it also reads it (uniformMargins floors its grid in place). */
struct Argument {
    void *data;
    size_t bytes;
    bool output;
    bool input;
};

struct Call {
    int routine;
    Argument args[14];
    int count;
    int lengths[16];
};

void addArgument(Call *call, long long length, size_t elementSize, bool output, bool input = true)
{
    size_t count = length > 0 ? (size_t) length : 0;
    Argument a = {exactBuffer(count, elementSize), count * elementSize, output, !output || input};
    call->lengths[call->count] = (int) count;
    call->args[call->count++] = a;
}

double *doubles(Call *call, int k) { return (double *) call->args[k].data; }
int *ints(Call *call, int k) { return (int *) call->args[k].data; }

/* The arguments of localLikelihoodDensity. */
void buildLocalDensity(Reader *r, Call *call)
{
    int32_t n = pickCount(r, 12);
    int32_t k = pickCount(r, 12);
    long long nn = n > 0 ? n : 0;
    long long kk = k > 0 ? k : 0;
    addArgument(call, 1, sizeof(int), false);
    *ints(call, 0) = n;
    addArgument(call, pickLength(r, 2 * nn), sizeof(double), false);
    for (int j = 0; j < call->lengths[1]; j++)
        doubles(call, 1)[j] = pickData(r, 3.0);
    addArgument(call, 1, sizeof(int), false);
    *ints(call, 2) = k;
    addArgument(call, pickLength(r, 2 * kk), sizeof(double), false);
    for (int j = 0; j < call->lengths[3]; j++)
        doubles(call, 3)[j] = pickData(r, 4.0);
    addArgument(call, pickLength(r, kk), sizeof(int), false);
    for (int j = 0; j < call->lengths[4]; j++)
        ints(call, 4)[j] = pickCount(r, n > 0 && n < 64 ? n : 1);
    addArgument(call, pickLength(r, 2), sizeof(double), false);
    for (int j = 0; j < call->lengths[5]; j++)
        doubles(call, 5)[j] = -3.5 + pickControl(r, -1.0, 1.0);
    addArgument(call, pickLength(r, 2), sizeof(double), false);
    for (int j = 0; j < call->lengths[6]; j++)
        doubles(call, 6)[j] = pickControl(r, 0.05, 1.0);
    addArgument(call, pickLength(r, 2), sizeof(int), false);
    for (int j = 0; j < call->lengths[7]; j++)
        ints(call, 7)[j] = shifted(2, pickCount(r, 38));
    addArgument(call, pickLength(r, 2), sizeof(double), false);
    for (int j = 0; j < call->lengths[8]; j++)
        doubles(call, 8)[j] = pickControl(r, 0.02, 2.0);
    addArgument(call, pickLength(r, 2), sizeof(int), false);
    for (int j = 0; j < call->lengths[9]; j++)
        ints(call, 9)[j] = pickCount(r, 60);
    addArgument(call, pickLength(r, 1), sizeof(int), false);
    for (int j = 0; j < call->lengths[10]; j++)
        ints(call, 10)[j] = pickCount(r, 2);
    addArgument(call, pickLength(r, kk), sizeof(double), true, false);
}

/* The arguments of uniformMargins. */
void buildMargins(Reader *r, Call *call)
{
    int32_t m = pickCount(r, 24);
    long long mm = m > 0 ? m : 0;
    addArgument(call, 1, sizeof(int), false);
    *ints(call, 0) = m;
    addArgument(call, pickLength(r, mm * mm), sizeof(double), true, true);
    for (int j = 0; j < call->lengths[1]; j++)
        doubles(call, 1)[j] = fabs(pickData(r, 5.0));
    addArgument(call, pickLength(r, 1), sizeof(double), false);
    for (int j = 0; j < call->lengths[2]; j++)
        doubles(call, 2)[j] = pickControl(r, 0.0, 1e-6);
    addArgument(call, pickLength(r, 1), sizeof(int), false);
    for (int j = 0; j < call->lengths[3]; j++)
        ints(call, 3)[j] = shifted(1, pickCount(r, 200));
    addArgument(call, pickLength(r, mm), sizeof(double), true, false);
    addArgument(call, pickLength(r, mm), sizeof(double), true, false);
    addArgument(call, pickLength(r, 1), sizeof(int), true, false);
}

/* The arguments of windowRowSums: a first column mostly ascending, the
 * others anywhere in int, chosen rows mostly ascending. */
void buildRowSums(Reader *r, Call *call)
{
    int32_t n = pickCount(r, 40), d = pickCount(r, 4), halfWidth = pickCount(r, 30), count = pickCount(r, 40);
    long long nn = n > 0 ? n : 0, dd = d > 0 ? d : 0, cc = count > 0 ? count : 0;
    long long tt = halfWidth >= 0 && halfWidth <= 4096 ? 2LL * halfWidth + 1 : 8;
    const int32_t scalars[4] = {n, d, halfWidth, count};
    for (int j = 0; j < 4; j++) {
        addArgument(call, 1, sizeof(int), false);
        *ints(call, j) = scalars[j];
    }
    addArgument(call, pickLength(r, nn * dd), sizeof(int), false);
    int *index = ints(call, 4);
    int32_t first = (int32_t) (nextByte(r) % 8) - 4;
    for (int j = 0; j < call->lengths[4]; j++) {
        uint8_t kind = nextByte(r);
        if (j < nn && kind >= 8) {
            first = shifted(first, kind % 5 == 4 ? pickCount(r, 60) : kind % 3);
            index[j] = first;
        } else {
            index[j] = kind < 8 ? pickCount(r, 60) : (int32_t) (kind % 64) - 16;
        }
    }
    addArgument(call, pickLength(r, tt), sizeof(double), false);
    for (int j = 0; j < call->lengths[5]; j++)
        doubles(call, 5)[j] = nextByte(r) < 248 ? (double) rawBits(r, 2) / 65535.0 : pickControl(r, 0.0, 1.0);
    addArgument(call, pickLength(r, cc), sizeof(int), false);
    int position = -1;
    for (int j = 0; j < call->lengths[6]; j++) {
        uint8_t kind = nextByte(r);
        position = kind < 240 ? shifted(position, 1 + kind % 3) : pickCount(r, 60);
        ints(call, 6)[j] = position;
    }
    addArgument(call, pickLength(r, cc), sizeof(double), true, false);
}

/* The sums of windowRowSums by their definition: row k's window on the first
 * column from the first row at or above its index - halfWidth to the first
 * at or above its index + halfWidth (or the last row), every neighbour in
 * it but itself in ascending order, each product over the columns in order
 * and 0.0 where a column lies beyond the table. */
void plainRowSums(const Call *call, double *out)
{
    const int n = *(const int *) call->args[0].data, d = *(const int *) call->args[1].data;
    const int halfWidth = *(const int *) call->args[2].data, count = *(const int *) call->args[3].data;
    const int *index = (const int *) call->args[4].data, *rows = (const int *) call->args[6].data;
    const double *table = (const double *) call->args[5].data;
    for (int k = 0; k < count; k++) {
        const int i = rows[k];
        int start = 0, stop = 0;
        while (start < n && (int64_t) index[start] < (int64_t) index[i] - halfWidth)
            start++;
        while (stop < n && (int64_t) index[stop] < (int64_t) index[i] + halfWidth)
            stop++;
        const int end = stop < n ? stop : n - 1;
        double sum = 0.0;
        for (int j = start; j <= end; j++) {
            if (j == i)
                continue;
            double product = 1.0;
            for (int c = 0; c < d; c++) {
                int64_t p = (int64_t) index[(size_t) c * n + j] - index[(size_t) c * n + i] + halfWidth;
                product = p >= 0 && p <= 2 * (int64_t) halfWidth ? product * table[p] : 0.0;
                if (product == 0.0)
                    break;
            }
            sum = product + sum;
        }
        out[k] = sum;
    }
}

/* The status the convention asks for: 0, or some position (which one the
 * routine reports first is its own order; any refusal must be one). */
bool breaksConvention(const Call *call)
{
    const Argument *a = call->args;
    const int *len = call->lengths;
    if (call->routine == 0) {
        int n = *(const int *) a[0].data;
        int k = *(const int *) a[2].data;
        if (n < 1 || k < 0)
            return true;
        const long long expected[12] = {1, 2LL * n, 1, 2LL * k, k, 2, 2, 2, 2, 2, 1, k};
        for (int j = 0; j < 12; j++)
            if (len[j] != expected[j])
                return true;
        const int *leftOut = (const int *) a[4].data;
        for (int j = 0; j < k; j++)
            if (leftOut[j] < 0 || leftOut[j] > n)
                return true;
        const double *lower = (const double *) a[5].data, *spacing = (const double *) a[6].data;
        const int *cells = (const int *) a[7].data, *halfWidth = (const int *) a[9].data;
        const double *bw = (const double *) a[8].data;
        for (int j = 0; j < 2; j++) {
            if (!isfinite(lower[j]) || cells[j] < 2 || cells[j] > maxLatticeCells)
                return true;
            if (!(isfinite(spacing[j]) && spacing[j] > 0.0 && isfinite(lower[j] + (cells[j] - 1) * spacing[j])))
                return true;
            if (!(isfinite(bw[j]) && bw[j] > 0.0 && bw[j] * bw[j] > 0.0) || halfWidth[j] < 0)
                return true;
        }
        int degree = *(const int *) a[10].data;
        return degree < 0 || degree > 2;
    }
    if (call->routine == 2) {
        int n = *(const int *) a[0].data, d = *(const int *) a[1].data;
        int halfWidth = *(const int *) a[2].data, count = *(const int *) a[3].data;
        if (n < 1 || d < 1 || halfWidth < 0 || halfWidth > 1073741824 || count < 0 || count > n)
            return true;
        const long long expected[8] = {1, 1, 1, 1, (long long) n * d, 2LL * halfWidth + 1, count, count};
        for (int j = 0; j < 8; j++)
            if (len[j] != expected[j])
                return true;
        const int *index = (const int *) a[4].data, *rows = (const int *) a[6].data;
        const double *table = (const double *) a[5].data;
        for (int j = 1; j < n; j++)
            if (index[j] < index[j - 1])
                return true;
        for (int p = 0; p <= 2 * halfWidth; p++)
            if (!(table[p] >= 0.0 && table[p] <= 1.0))
                return true;
        for (int k = 0; k < count; k++)
            if (rows[k] < 0 || rows[k] >= n || (k > 0 && rows[k] <= rows[k - 1]))
                return true;
        return false;
    }
    int m = *(const int *) a[0].data;
    if (m < 1)
        return true;
    const long long expected[7] = {1, (long long) m * m, 1, 1, m, m, 1};
    for (int j = 0; j < 7; j++)
        if (len[j] != expected[j])
            return true;
    const double *grid = (const double *) a[1].data;
    for (long long j = 0; j < (long long) m * m; j++)
        if (!isfinite(grid[j]))
            return true;
    double tol = *(const double *) a[2].data;
    int maxSteps = *(const int *) a[3].data;
    return !(isfinite(tol) && tol >= 0.0) || maxSteps < 1 || maxSteps > maxMarginSteps;
}

/* One call, its outputs filled with `fill` ^ 0xff and the buffers it both
 * reads and writes restored from `before`. */
bool runOnce(Call *call, unsigned char fill, void *const *before, int *status)
{
    for (int j = 0; j < call->count; j++) {
        Argument *a = &call->args[j];
        if (a->output && a->input && a->bytes > 0)
            memcpy(a->data, before[j], a->bytes);
        else if (a->output && a->bytes > 0)
            memset(a->data, fill ^ 0xff, a->bytes);
    }
    *status = -1;
    standinBeginCall(fill);
    void *p[14];
    for (int j = 0; j < call->count; j++)
        p[j] = call->args[j].data;
    volatile bool returned = false;
    if (setjmp(standinErrorJump) == 0) {
        if (call->routine == 0)
            localLikelihoodDensity((const int *) p[0], (const double *) p[1], (const int *) p[2],
                                   (const double *) p[3], (const int *) p[4], (const double *) p[5],
                                   (const double *) p[6], (const int *) p[7], (const double *) p[8],
                                   (const int *) p[9], (const int *) p[10], (double *) p[11],
                                   call->lengths, status);
        else if (call->routine == 1)
            uniformMargins((const int *) p[0], (double *) p[1], (const double *) p[2],
                           (const int *) p[3], (double *) p[4], (double *) p[5], (int *) p[6],
                           call->lengths, status);
        else
            windowRowSums((const int *) p[0], (const int *) p[1], (const int *) p[2], (const int *) p[3],
                          (const int *) p[4], (const double *) p[5], (const int *) p[6], (double *) p[7],
                          call->lengths, status);
        returned = true;
    }
    standinEndCall();
    return returned;
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader reader = {data, size, 0};
    Reader *r = &reader;
    Call call = {};
    call.routine = nextByte(r) % 3;
    const char *names[3] = {"localLikelihoodDensity", "uniformMargins", "windowRowSums"};
    const char *name = names[call.routine];
    if (call.routine == 0)
        buildLocalDensity(r, &call);
    else if (call.routine == 1)
        buildMargins(r, &call);
    else
        buildRowSums(r, &call);

    void *before[14];
    for (int j = 0; j < call.count; j++)
        before[j] = copyOf(call.args[j].data, call.args[j].bytes);
    const bool refuse = breaksConvention(&call);

    int statuses[2];
    bool returned[2];
    void *firstOutputs[14] = {};
    for (int run = 0; run < 2; run++) {
        unsigned char fill = run == 0 ? 0x5a : 0xc3;
        returned[run] = runOnce(&call, fill, before, &statuses[run]);
        for (int j = 0; j < call.count; j++) {
            const Argument *a = &call.args[j];
            if (!a->output && a->bytes > 0 && memcmp(a->data, before[j], a->bytes) != 0)
                fail(name, "an input changed");
        }
        if (!returned[run])
            continue;
        int status = statuses[run];
        if (status < 0 || status > call.count)
            fail(name, "a status that is no argument's position");
        if (refuse != (status != 0))
            fail(name, refuse ? "a call that breaks the convention was not refused"
                              : "a call within the convention was refused");
        for (int j = 0; j < call.count; j++) {
            const Argument *a = &call.args[j];
            if (!a->output || a->bytes == 0)
                continue;
            if (status != 0 && a->input) {
                if (memcmp(a->data, before[j], a->bytes) != 0)
                    fail(name, "a refused call wrote a buffer it reads");
            } else if (status != 0) {
                for (size_t b = 0; b < a->bytes; b++)
                    if (((unsigned char *) a->data)[b] != (unsigned char) (fill ^ 0xff))
                        fail(name, "a refused call wrote an output");
            } else if (run == 0) {
                firstOutputs[j] = copyOf(a->data, a->bytes);
            } else if (a->bytes % sizeof(double) == 0 && !(call.routine == 1 && j == 6) &&
                       !sameBits((const double *) firstOutputs[j], (const double *) a->data, a->bytes / sizeof(double))) {
                fail(name, "an output depends on something besides the inputs");
            } else if (call.routine == 1 && j == 6 && memcmp(firstOutputs[j], a->data, a->bytes) != 0) {
                fail(name, "the steps depend on something besides the inputs");
            }
        }
        if (status == 0 && call.routine == 0) {
            const double *density = doubles(&call, 11);
            for (int j = 0; j < call.lengths[11]; j++)
                if (density[j] < 0.0)
                    fail(name, "a negative density");
        }
        if (status == 0 && call.routine == 2) {
            double *plain = (double *) copyOf(doubles(&call, 7), call.args[7].bytes);
            plainRowSums(&call, plain);
            if (!sameBits(plain, doubles(&call, 7), (size_t) call.lengths[7]))
                fail(name, "a sum differs from the plain sum over its window");
            free(plain);
        }
        /* cells far below the overflow of their sums */
        bool moderate = true;
        if (call.routine == 1)
            for (int c = 0; c < call.lengths[1]; c++)
                moderate = moderate && ((const double *) before[1])[c] <= 1e100;
        if (status == 0 && call.routine == 1 && moderate) {
            for (int j = 4; j <= 5; j++)
                for (int c = 0; c < call.lengths[j]; c++)
                    if (isnan(doubles(&call, j)[c]))
                        fail(name, "a margin factor of a finite grid is NaN");
        }
    }
    if (returned[0] != returned[1] || (returned[0] && statuses[0] != statuses[1]))
        fail(name, "two identical calls ended differently");

    for (int j = 0; j < call.count; j++) {
        free(before[j]);
        free(firstOutputs[j]);
        free(call.args[j].data);
    }
    return 0;
}
