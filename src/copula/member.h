/* What the stack reads of a family's estimate on the m x m grid of cell
 * centres, shared by the criteria of the probit families
 * (probit_criterion.cpp) and of the rank family (rank_criterion.cpp): at
 * an observation, the estimate without it at the four centres around it,
 * scaled by the margin factors of the whole sample and read bilinearly;
 * and the grid scaled by those factors. Internal to kelnocopula.
 */
#ifndef KELNO_COPULA_MEMBER_H
#define KELNO_COPULA_MEMBER_H

#include "copula.h"

#include <stddef.h>

namespace member {

/* The four centres around the pseudo-observation (u, v) of an m x m grid,
 * 0-based, in the order (lower1, lower2), (upper1, lower2), (lower1,
 * upper2), (upper1, upper2), with their bilinear weights. */
struct Corners {
    int row[4];
    int col[4];
    double weight[4];
};

inline Corners cornersOf(double u, double v, int m)
{
    long lower1, upper1, lower2, upper2;
    double s, t;
    centrePosition(u, m, &lower1, &upper1, &s);
    centrePosition(v, m, &lower2, &upper2, &t);
    Corners k = {{(int) lower1 - 1, (int) upper1 - 1, (int) lower1 - 1, (int) upper1 - 1},
                 {(int) lower2 - 1, (int) lower2 - 1, (int) upper2 - 1, (int) upper2 - 1},
                 {0.0, 0.0, 0.0, 0.0}};
    bilinearWeights(s, t, k.weight);
    return k;
}

/* One observation of n: `without(a, b)` the mixed estimate without it at
 * centre (a, b),
 *
 *   contribution = sum over the corners c of ((without * rows[a_c]) *
 *                  cols[b_c]) * weight_c,
 *
 * the four terms added in order from the first. With `raw` (the mixed
 * grid of the whole sample before the floor of the scaling, column-major,
 * m a side) also the estimate with every observation read the same way
 * (`inside`) and the part of it that the observation gives itself
 * (`own`): inside less (n - 1) / n times the contribution less the
 * observation's share of the independence part, the same reading of
 * mix * rows * cols over n. */
template <class Without>
inline void readObservation(const Corners &k, const double *rows, const double *cols, const double *raw,
                            size_t side, double mix, int n, Without without, double *contribution,
                            double *inside, double *own)
{
    double total = 0.0, within = 0.0, independent = 0.0;
    for (int c = 0; c < 4; c++) {
        int a = k.row[c];
        int b = k.col[c];
        double term = without(a, b) * rows[a] * cols[b] * k.weight[c];
        total = c == 0 ? term : total + term;
        if (raw != NULL) {
            double full = raw[(size_t) a + side * (size_t) b] * rows[a] * cols[b] * k.weight[c];
            double share = mix * rows[a] * cols[b] * k.weight[c];
            within = c == 0 ? full : within + full;
            independent = c == 0 ? share : independent + share;
        }
    }
    *contribution = total;
    if (raw != NULL) {
        *inside = within;
        *own = (within - ((double) n - 1.0) / (double) n * total) - independent / (double) n;
    }
}

/* Column b of a grid of `side` rows, its cells floored for the scaling
 * (`column`), scaled: column[a] * rows[a] * cols[b]. */
inline void scaleColumn(const double *column, const double *rows, double colFactor, size_t side, double *target)
{
    for (size_t a = 0; a < side; a++)
        target[a] = column[a] * rows[a] * colFactor;
}

} // namespace member

#endif
