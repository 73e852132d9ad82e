#include "copula.h"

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

/* The sweeps run on one thread: each column's sum is followed at once by
 * its terms of the next sweep's row sums (which take the columns in
 * ascending order all the same), so the grid is read once a sweep while
 * it is in cache; a team's hand-over between the two halves of a sweep
 * cost more than it shared at 256 a side. */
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
