#include "member.h"
#include "team.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * Some bandwidths of the rank family as the stack reads it (R/family-rank.R),
 * in one call, each on its own: the observations counted in the cells of
 * the m x m grid that hold them (`cells`, 1-based, the first column then
 * the second), each with its weight (`observed`, or 1 each when none are
 * given), the counts smoothed along the first axis and then along the
 * second with the bandwidth's kernel of the grid's lattice (`weights`, for
 * cell differences 0..reach, 0 beyond),
 *
 *   R(a, b) = sum over a' ascending of w(|a - a'|) C(a', b),
 *   J(a, b) = sum over b' ascending of w(|b - b'|) R(a, b'),
 *
 * each sum from +0.0 (the terms of empty cells and empty columns, exact
 * zeros, left out); the copula density d = (J (m^2 / W)) / (M(a) M(b)),
 * W the total weight (n without weights, the weights added in order),
 * with M(a) = sum over t ascending of w(|t - a|) the mass that cell a can
 * receive (with `edge` 0, d = J (m^2 / W)); mixed with independence,
 * (1 - mix) d + mix; the factors that scale the grid to uniform margins
 * (margins.cpp, to the relative tolerance `tol`, from the column factors
 * `start` when given, from 1 otherwise); and at every observation i the
 * same estimate without it at the four centres around its
 * pseudo-observation u_i, scaled and read bilinearly (member.h): there
 * J loses the observation's own term w(|a - a_i|) w(|b - b_i|) times its
 * weight w_i (which it holds, so the difference is not below 0; rounding
 * may take it there, and it is then 0) and the count is W - w_i. With
 * buffers for the grids, the scaled grid and each observation's `inside`
 * and `own` (member.h).
 *
 * Every column of a pass, every observation and every cell is computed on
 * its own, so the work is shared out over `threads` threads (team.h)
 * without changing a bit; the counts run on one thread, and the margin
 * scaling's sweeps, which follow one another, each over the team with the
 * bits of one thread (margins.cpp). Bandwidth e has reach[e] and its weights after those of the
 * bandwidths before it, its starting factors (when given) in column e of
 * `start`, its results in column e of contributions, rowFactors,
 * colFactors and grid and in steps[e].
 *
 * The calling convention of kelnocopula (copula.h): `lengths` holds the
 * length of every argument before it, and a call whose buffers or controls
 * do not fit sets `status` to the position of the first one refused and
 * writes nothing else.
 */

namespace {

/* The arguments in order, 1-based as `status` names them. */
enum Argument {
    aN = 1, aCells, aU, aObserved, aM, aCount, aReach, aWeights, aEdge, aMix, aTol, aMaxSteps, aThreads, aStart,
    aContributions, aRowFactors, aColFactors, aSteps, aGrid, aInside, aOwn, argumentCount = aOwn
};

/* The 1-based position of the first argument that does not fit, or 0: the
 * scalars' lengths, then every buffer's against the lengths they imply,
 * then the controls' ranges (copula.h). */
int misfit(const int *lengths, int n, const int *cells, const double *u, const double *observed, int m, int count, const int *reach,
           const double *weights, int edge, double mix, double tol, int maxSteps, int threads, const double *start)
{
    const int scalarArguments[] = {aN, aM, aCount, aEdge, aMix, aTol, aMaxSteps, aThreads};
    int refused = member::scalarMisfit(lengths, argumentCount, scalarArguments,
                                       (int) (sizeof scalarArguments / sizeof scalarArguments[0]));
    if (refused)
        return refused;
    const int sizes[3] = {aN, aM, aCount};
    refused = member::sizeMisfit(n, m, count, sizes);
    if (refused)
        return refused;
    long long rows = n;
    long long side = m;
    long long k = count;
    if ((long long) lengths[aReach - 1] != k)
        return aReach;
    long long tables = 0;
    for (int e = 0; e < count; e++) {
        if (reach[e] < 0 || reach[e] > m - 1)
            return aReach;
        tables += (long long) reach[e] + 1;
    }
    bool grids = lengths[aGrid - 1] != 0;
    const long long buffers[argumentCount] = {
        1, 2 * rows, 2 * rows, lengths[aObserved - 1] == 0 ? 0 : rows, 1, 1, k, tables, 1, 1, 1, 1, 1, lengths[aStart - 1] == 0 ? 0 : side * k,
        rows * k, side * k, side * k, k, grids ? side * side * k : 0, grids ? rows * k : 0, grids ? rows * k : 0};
    refused = checkLengths(lengths, buffers, argumentCount);
    if (refused)
        return refused;
    for (long long j = 0; j < 2 * rows; j++) {
        if (cells[j] < 1 || cells[j] > m)
            return aCells;
        if (!(u[j] >= 0.0 && u[j] <= 1.0))
            return aU;
    }
    if (lengths[aObserved - 1] != 0 && !member::weightsFit(observed, n))
        return aObserved;
    for (long long j = 0; j < tables; j++)
        if (!(weights[j] >= 0.0 && std::isfinite(weights[j])))
            return aWeights;
    if (edge != 0 && edge != 1)
        return aEdge;
    const int controls[5] = {aMix, aTol, aMaxSteps, aThreads, aStart};
    return member::controlMisfit(mix, tol, maxSteps, threads, start, lengths[aStart - 1], controls);
}

/* One bandwidth's kernel on the grid's lattice and its passes. */
struct Smoothing {
    int reach;
    const double *w;
    double *mass, *once, *joint;
};

/* The kernel weight of a difference of cells, 0 beyond the reach. */
inline double kernelAt(const Smoothing &S, int difference)
{
    if (difference < 0)
        difference = -difference;
    return difference <= S.reach ? S.w[difference] : 0.0;
}

} // namespace

void rankCriterion(const int *nPtr, const int *cells, const double *u, const double *observed, const int *mPtr, const int *countPtr,
                   const int *reach, const double *weights, const int *edgePtr, const double *mixPtr,
                   const double *tolPtr, const int *maxStepsPtr, const int *threadsPtr, const double *start,
                   double *contributions, double *rowFactors, double *colFactors, int *steps, double *grid,
                   double *inside, double *own, const int *lengths, int *status)
{
    int n = *nPtr;
    int m = *mPtr;
    int count = *countPtr;
    double mix = *mixPtr;
    *status = misfit(lengths, n, cells, u, observed, m, count, reach, weights, *edgePtr, mix, *tolPtr, *maxStepsPtr,
                     *threadsPtr, start);
    if (*status)
        return;

    size_t rows = (size_t) n;
    size_t side = (size_t) m;
    size_t k = (size_t) count;
    size_t area = side * side;
    Smoothing *smoothings = (Smoothing *) R_alloc(k, sizeof(Smoothing));
    double *counts = (double *) R_alloc(area, sizeof(double));
    int *columnCount = (int *) R_alloc(side, sizeof(int));
    double *passes = (double *) R_alloc(area, (int) sizeof(double) * 2 * count);
    double *masses = (double *) R_alloc(side, (int) sizeof(double) * count);
    double *floored = (double *) R_alloc(area, (int) sizeof(double) * count);
    size_t sumsStride;
    double *sums = lineBlocks(2 * side, k, &sumsStride);
    const double *table = weights;
    for (size_t e = 0; e < k; e++) {
        Smoothing &S = smoothings[e];
        S.reach = reach[e];
        S.w = table;
        table += (size_t) reach[e] + 1;
        S.mass = masses + side * e;
        S.once = passes + 2 * area * e;
        S.joint = S.once + area;
    }
    margins::Scaling *scalings = (margins::Scaling *) R_alloc(k, sizeof(margins::Scaling));
    for (size_t e = 0; e < k; e++) {
        double *scratch = sums + sumsStride * e;
        scalings[e] = {floored + area * e, lengths[aStart - 1] != 0 ? start + side * e : NULL, scratch,
                       rowFactors + side * e, colFactors + side * e, steps + e, scratch + side};
    }

    /* No call into R from here on. */
    const double *weightOf = lengths[aObserved - 1] != 0 ? observed : NULL;
    double total = member::totalWeight(weightOf, rows);
    for (size_t c = 0; c < area; c++)
        counts[c] = 0.0;
    for (size_t b = 0; b < side; b++)
        columnCount[b] = 0;
    for (size_t i = 0; i < rows; i++) {
        size_t a = (size_t) cells[i] - 1;
        size_t b = (size_t) cells[rows + i] - 1;
        counts[a + side * b] = counts[a + side * b] + (weightOf != NULL ? weightOf[i] : 1.0);
        columnCount[b] = columnCount[b] + 1;
    }
    for (size_t e = 0; e < k; e++) {
        const Smoothing &S = smoothings[e];
        for (int a = 0; a < m; a++) {
            int from = a - S.reach < 0 ? 0 : a - S.reach;
            int to = a + S.reach > m - 1 ? m - 1 : a + S.reach;
            double total = 0.0;
            for (int t = from; t <= to; t++)
                total = total + S.w[t > a ? t - a : a - t];
            S.mass[a] = total;
        }
    }

    team::Team crew(*threadsPtr);

    /* unit e m + b: column b of bandwidth e's first pass */
    auto firstPass = [&](long from, long to) {
        for (long unit = from; unit < to; unit++) {
            const Smoothing &S = smoothings[(size_t) unit / side];
            size_t b = (size_t) unit % side;
            double *target = S.once + side * b;
            for (size_t a = 0; a < side; a++)
                target[a] = 0.0;
            if (columnCount[b] == 0)
                continue;
            const double *source = counts + side * b;
            for (int source_a = 0; source_a < m; source_a++) {
                double c = source[source_a];
                if (c == 0.0)
                    continue;
                int lo = source_a - S.reach < 0 ? 0 : source_a - S.reach;
                int hi = source_a + S.reach > m - 1 ? m - 1 : source_a + S.reach;
                for (int a = lo; a <= hi; a++)
                    target[a] = target[a] + S.w[a > source_a ? a - source_a : source_a - a] * c;
            }
        }
    };
    crew.run((long) (k * side), 1, firstPass);

    double keep = 1.0 - mix;
    double perCell = (double) m * (double) m / total;
    bool edge = *edgePtr != 0;
    bool grids = lengths[aGrid - 1] != 0;
    /* unit e m + b: column b of bandwidth e's joint and its mixed density,
     * floored for the scaling (and before the floor to `grid`) */
    auto secondPass = [&](long from, long to) {
        for (long unit = from; unit < to; unit++) {
            size_t e = (size_t) unit / side;
            const Smoothing &S = smoothings[e];
            int b = (int) ((size_t) unit % side);
            double *target = S.joint + side * (size_t) b;
            for (size_t a = 0; a < side; a++)
                target[a] = 0.0;
            int lo = b - S.reach < 0 ? 0 : b - S.reach;
            int hi = b + S.reach > m - 1 ? m - 1 : b + S.reach;
            for (int source_b = lo; source_b <= hi; source_b++) {
                if (columnCount[source_b] == 0)
                    continue;
                double factor = S.w[source_b > b ? source_b - b : b - source_b];
                addScaled(target, S.once + side * (size_t) source_b, factor, side);
            }
            double *column = floored + area * e + side * (size_t) b;
            double *raw = grids ? grid + area * e + side * (size_t) b : NULL;
            for (size_t a = 0; a < side; a++) {
                double d = target[a] * perCell;
                if (edge)
                    d = d / (S.mass[a] * S.mass[b]);
                double mixed = keep * d + mix;
                column[a] = mixed >= margins::leastCell ? mixed : margins::leastCell;
                if (grids)
                    raw[a] = mixed;
            }
        }
    };
    crew.run((long) (k * side), 1, secondPass);

    margins::fitFactorsShared(crew, (long) k, scalings, m, *tolPtr, *maxStepsPtr);

    /* unit e n + i: observation i at bandwidth e */
    auto looStep = [&](long from, long to) {
        for (long unit = from; unit < to; unit++) {
            size_t e = (size_t) unit / rows;
            size_t i = (size_t) unit % rows;
            const Smoothing &S = smoothings[e];
            int ownA = cells[i] - 1;
            int ownB = cells[rows + i] - 1;
            member::Corners corners = member::cornersOf(u[i], u[rows + i], m);
            double weight = weightOf != NULL ? weightOf[i] : 1.0;
            double perCellWithout = (double) m * (double) m / (total - weight);
            auto without = [&](int a, int b) {
                double left = S.joint[(size_t) a + side * (size_t) b] -
                              weight * (kernelAt(S, a - ownA) * kernelAt(S, b - ownB));
                double d = (left > 0.0 ? left : 0.0) * perCellWithout;
                if (edge)
                    d = d / (S.mass[a] * S.mass[b]);
                return keep * d + mix;
            };
            size_t at = rows * e + i;
            member::readObservation(corners, rowFactors + side * e, colFactors + side * e,
                                    grids ? grid + area * e : NULL, side, mix, total, weight, without,
                                    contributions + at,
                                    grids ? inside + at : NULL, grids ? own + at : NULL);
        }
    };
    crew.run((long) (k * rows), 256, looStep);

    if (grids) {
        auto scaleStep = [&](long from, long to) {
            for (long unit = from; unit < to; unit++) {
                size_t e = (size_t) unit / side;
                size_t b = (size_t) unit % side;
                member::scaleColumn(floored + area * e + side * b, rowFactors + side * e, colFactors[side * e + b],
                                    side, grid + area * e + side * b);
            }
        };
        crew.run((long) (k * side), 16, scaleStep);
    }
}
