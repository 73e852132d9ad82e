#include "copula.h"
#include "team.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <stddef.h>

/*
 * Iterative proportional fitting of an m x m grid g (column-major) to row
 * and column means of 1: rows[r] = m / sum_c g[r, c] cols[c], then
 * cols[c] = m / sum_r g[r, c] rows[r], from cols = 1 (or given factors),
 * over-relaxed from the ninth sweep on (Relaxation below), until no column
 * factor changes by a relative tol or more, at most maxSteps times. The sums over
 * c run from +0.0 in ascending c; each sum over r is four running sums from
 * +0.0, of the r that leave remainders 0, 1, 2 and 3 by 4, added in that
 * order. Cells below 1e-6 (a millionth of the independence density) count
 * as 1e-6: every row and column keeps some mass, no factor grows past a
 * million, and the fit converges in tens of steps rather than thousands
 * where the estimate vanishes in a region.
 */

namespace {

double columnSum(const double *__restrict column, const double *__restrict rows, size_t m)
{
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    size_t r = 0;
    for (; r + 4 <= m; r += 4) {
        part[0] = part[0] + column[r] * rows[r];
        part[1] = part[1] + column[r + 1] * rows[r + 1];
        part[2] = part[2] + column[r + 2] * rows[r + 2];
        part[3] = part[3] + column[r + 3] * rows[r + 3];
    }
    for (size_t k = 0; r < m; r++, k++)
        part[k] = part[k] + column[r] * rows[r];
    return ((part[0] + part[1]) + part[2]) + part[3];
}

/* Over-relaxation of the sweeps: each factor moves `omega` times as far as
 * the plain sweep would take it. Plain sweeps converge linearly, at a rate
 * rho near the second singular value of the scaled grid squared, which is
 * close to 1 for strongly dependent copulas (a Clayton grid of 256 a side
 * took 160 sweeps to 1e-10). After eight plain sweeps the rate is read
 * from the changes of sweeps 4 and 8, rho = (change8 / change4)^(1/4),
 * and omega = 2 / (1 + sqrt(1 - rho)) (at most 1.9) brings it down to
 * about omega - 1 (the overrelaxed Sinkhorn of Thibault, Chizat, Dossal
 * and Papadakis): the Clayton grid then takes 45 sweeps. A step that
 * would leave a factor at or below half its plain value is taken plainly,
 * and a sweep whose change passes ten times the one where relaxing
 * started ends it for good. The fixed point is the same, only the path
 * to it shorter. sqrt is correctly rounded, so the path does not depend
 * on the machine's mathematical library. */
class Relaxation {
public:
    double toward(double old, double target) const
    {
        if (omega_ == 1.0)
            return target;
        double moved = old + omega_ * (target - old);
        return moved > 0.5 * target ? moved : target;
    }

    /* after sweep `step`, which changed a factor by `change` at most */
    void observe(int step, double change)
    {
        if (omega_ != 1.0) {
            if (change > 10.0 * started_)
                omega_ = 1.0;
            return;
        }
        if (step == 4)
            fourth_ = change;
        if (step != 8 || !(fourth_ > 0.0))
            return;
        double rho = std::sqrt(std::sqrt(change / fourth_));
        if (rho > 0.0 && rho < 1.0) {
            double omega = 2.0 / (1.0 + std::sqrt(1.0 - rho));
            omega_ = omega < mostOmega ? omega : mostOmega;
            started_ = change;
        }
    }

private:
    static constexpr double mostOmega = 1.9;
    double omega_ = 1.0, fourth_ = 0.0, started_ = 0.0;
};

} // namespace

namespace margins {

/* The sweeps on one thread: each column's sum is followed at once by its
 * terms of the next sweep's row sums (which take the columns in ascending
 * order all the same), so the grid is read once a sweep while it is in
 * cache. */
void fitFactors(const double *cells, int m, double tol, int maxSteps, const double *start, double *sums,
                double *rows, double *cols, int *steps)
{
    *steps = 0;
    if (m < 1)
        return;
    size_t side = (size_t) m;
    double count = (double) m;
    for (size_t r = 0; r < side; r++)
        sums[r] = 0.0;
    for (size_t c = 0; c < side; c++) {
        cols[c] = start == NULL ? 1.0 : start[c];
        addScaled(sums, cells + side * c, cols[c], side);
    }
    Relaxation relax;
    for (int step = 1; step <= maxSteps; step++) {
        for (size_t r = 0; r < side; r++) {
            double target = count / sums[r];
            rows[r] = step == 1 ? target : relax.toward(rows[r], target);
            sums[r] = 0.0;
        }
        double change = 0.0;
        bool last = step == maxSteps;
        for (size_t c = 0; c < side; c++) {
            const double *column = cells + side * c;
            double updated = relax.toward(cols[c], count / columnSum(column, rows, side));
            double relative = updated / cols[c] - 1.0;
            if (relative < 0.0)
                relative = -relative;
            if (!(relative <= change))
                change = relative;
            cols[c] = updated;
            if (!last)
                addScaled(sums, column, updated, side);
        }
        *steps = step;
        if (change < tol)
            break;
        relax.observe(step, change);
    }
}

/* fitFactors() for `count` grids of m a side at once over a team, each
 * grid with the bits fitFactors() gives it. A sweep of one grid is shared
 * out in two passes, each a loop of the team: its columns, a block of
 * them a unit (each column's sum and factor, as fitFactors() forms them,
 * and its relative change), and then its rows, a block a unit (each row's
 * sum over the columns in ascending order, as fitFactors() accumulates
 * it, and the row's factor for the next sweep). Between the two the
 * calling thread takes the largest change over the columns in their
 * order, as fitFactors() does, and decides whether the grid goes on. A
 * grid reads its cells twice a sweep rather than once; at 256 a side, two
 * grids' scalings on eight threads took 1.2 to 1.4 ms against 1.9 to 2.8
 * ms each on a thread of its own (blocks of 16 rows and 8 columns, or of
 * 64 and 32, were slower). The search's grids of 64 a side have no
 * scratch for the changes and keep a thread each. A grid without cells
 * (an evaluation that had no memory) is left as it is. */
void fitFactorsShared(team::Team &crew, long count, const Scaling *grids, int m, double tol, int maxSteps)
{
    const long mostGrids = 64;
    /* with fewer than two threads a grid, each grid's sweeps on one thread
     * read its cells half as often; so they run where a grid has no
     * scratch for its changes */
    bool shared = count <= mostGrids && (long) crew.members() >= 2 * count;
    for (long e = 0; e < count; e++)
        shared = shared && grids[e].cells != NULL && grids[e].relative != NULL;
    if (!shared) {
        auto each = [&](long from, long to) {
            for (long e = from; e < to; e++) {
                const Scaling &G = grids[e];
                if (G.cells != NULL)
                    fitFactors(G.cells, m, tol, maxSteps, G.start, G.sums, G.rows, G.cols, G.steps);
            }
        };
        crew.run(count, 1, each);
        return;
    }
    for (long e = 0; e < count; e++)
        *grids[e].steps = 0;
    if (m < 1 || count < 1)
        return;
    size_t side = (size_t) m;
    double total = (double) m;
    const size_t rowBlock = 32, columnBlock = 16;
    long rowBlocks = (long) ((side + rowBlock - 1) / rowBlock);
    long columnBlocks = (long) ((side + columnBlock - 1) / columnBlock);
    Relaxation relax[mostGrids];
    long going[mostGrids];
    long goingCount = 0;
    for (long e = 0; e < count; e++) {
        const Scaling &G = grids[e];
        for (size_t c = 0; c < side; c++)
            G.cols[c] = G.start == NULL ? 1.0 : G.start[c];
        going[goingCount++] = e;
    }
    int sweep = 1;
    /* the row sums at the column factors, and from them the row factors of
     * sweep `sweep` */
    auto rowPass = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            long e = going[u / rowBlocks];
            const Scaling &G = grids[e];
            size_t first = (size_t) (u % rowBlocks) * rowBlock;
            size_t length = side - first < rowBlock ? side - first : rowBlock;
            double *sums = G.sums + first;
            for (size_t r = 0; r < length; r++)
                sums[r] = 0.0;
            for (size_t c = 0; c < side; c++)
                addScaled(sums, G.cells + side * c + first, G.cols[c], length);
            double *rows = G.rows + first;
            for (size_t r = 0; r < length; r++) {
                double target = total / sums[r];
                rows[r] = sweep == 1 ? target : relax[e].toward(rows[r], target);
            }
        }
    };
    auto columnPass = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            long e = going[u / columnBlocks];
            const Scaling &G = grids[e];
            size_t first = (size_t) (u % columnBlocks) * columnBlock;
            size_t last = side - first < columnBlock ? side : first + columnBlock;
            for (size_t c = first; c < last; c++) {
                double updated = relax[e].toward(G.cols[c], total / columnSum(G.cells + side * c, G.rows, side));
                double relative = updated / G.cols[c] - 1.0;
                G.relative[c] = relative < 0.0 ? -relative : relative;
                G.cols[c] = updated;
            }
        }
    };
    crew.run(goingCount * rowBlocks, 1, rowPass);
    for (int step = 1; step <= maxSteps; step++) {
        crew.run(goingCount * columnBlocks, 1, columnPass);
        long kept = 0;
        for (long k = 0; k < goingCount; k++) {
            long e = going[k];
            const Scaling &G = grids[e];
            double change = 0.0;
            for (size_t c = 0; c < side; c++)
                if (!(G.relative[c] <= change))
                    change = G.relative[c];
            *G.steps = step;
            if (change < tol)
                continue;
            relax[e].observe(step, change);
            going[kept++] = e;
        }
        goingCount = kept;
        if (step == maxSteps || goingCount == 0)
            break;
        sweep = step + 1;
        crew.run(goingCount * rowBlocks, 1, rowPass);
    }
}

} // namespace margins

void uniformMargins(const int *mPtr, double *grid, const double *tol, const int *maxSteps,
                    double *rows, double *cols, int *steps, const int *lengths, int *status)
{
    /* the scalars, then the buffers (copula.h) */
    const long long scalars[7] = {1, -1, 1, 1, -1, -1, 1};
    *status = checkLengths(lengths, scalars, 7);
    if (*status)
        return;
    long long sideLength = *mPtr;
    if (sideLength < 1) {
        *status = 1;
        return;
    }
    const long long buffers[7] = {1, sideLength * sideLength, 1, 1, sideLength, sideLength, 1};
    *status = checkLengths(lengths, buffers, 7);
    if (*status)
        return;
    /* a NaN or infinite cell, or tolerance, would keep every sweep from
     * converging: maxSteps sweeps of nothing */
    for (long long at = 0; at < sideLength * sideLength; at++)
        if (!std::isfinite(grid[at])) {
            *status = 2;
            return;
        }
    if (!(std::isfinite(*tol) && *tol >= 0.0)) {
        *status = 3;
        return;
    }
    if (*maxSteps < 1 || *maxSteps > maxMarginSteps) {
        *status = 4;
        return;
    }
    int m = *mPtr;
    *steps = 0;
    size_t side = (size_t) m;
    // The floor is taken in the grid itself: .C hands the routine its own
    // copy, and a second copy of an n x n rank grid would be a third grid.
    double *sums = (double *) R_alloc(side, sizeof(double));
    for (size_t at = 0; at < side * side; at++)
        grid[at] = grid[at] >= margins::leastCell ? grid[at] : margins::leastCell;
    margins::fitFactors(grid, m, *tol, *maxSteps, NULL, sums, rows, cols, steps);
}
