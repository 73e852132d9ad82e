#include "probit.h"

#include <stddef.h>

/*
 * Iterative proportional fitting of an m x m grid g (column-major) to row
 * and column means of 1: rows[r] = m / sum_c g[r, c] cols[c], then
 * cols[c] = m / sum_r g[r, c] rows[r], from cols = 1, until no column factor
 * changes by a relative tol or more, at most maxSteps times. Every sum runs
 * from +0.0 in ascending index. Cells below 1e-6 (a millionth of the
 * independence density) count as 1e-6: every row and column keeps some
 * mass, no factor grows past a million, and the fit converges in tens of
 * steps rather than thousands where the estimate vanishes in a region.
 */

namespace {

const double leastCell = 1e-6;

inline double cellAt(const double *grid, size_t at)
{
    double value = grid[at];
    return value >= leastCell ? value : leastCell;
}

} // namespace

void uniformMargins(const int *mPtr, const double *grid, const double *tol, const int *maxSteps,
                    double *rows, double *cols, int *steps)
{
    int m = *mPtr;
    *steps = 0;
    if (m < 1)
        return;
    size_t side = (size_t) m;
    double count = (double) m;
    for (size_t c = 0; c < side; c++)
        cols[c] = 1.0;
    for (int step = 1; step <= *maxSteps; step++) {
        for (size_t r = 0; r < side; r++)
            rows[r] = 0.0;
        for (size_t c = 0; c < side; c++) {
            const double *column = grid + side * c;
            double factor = cols[c];
            for (size_t r = 0; r < side; r++)
                rows[r] = rows[r] + cellAt(column, r) * factor;
        }
        for (size_t r = 0; r < side; r++)
            rows[r] = count / rows[r];
        double change = 0.0;
        for (size_t c = 0; c < side; c++) {
            const double *column = grid + side * c;
            double sum = 0.0;
            for (size_t r = 0; r < side; r++)
                sum = sum + cellAt(column, r) * rows[r];
            double updated = count / sum;
            double relative = updated / cols[c] - 1.0;
            if (relative < 0.0)
                relative = -relative;
            if (!(relative <= change))
                change = relative;
            cols[c] = updated;
        }
        *steps = step;
        if (change < *tol)
            break;
    }
}
