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
#include "team.h"

#include <cmath>
#include <stddef.h>

namespace member {

/* Bandwidths of one call of a family's criterion, at most. */
const int mostBandwidths = 64;

/* The first checks of a family's criterion (copula.h): every argument at
 * the 1-based positions `scalars` (`scalarCount` of them) has length 1,
 * of the `argumentCount` arguments (at most 64). Gives the position of the
 * first that has not, or 0. */
inline int scalarMisfit(const int *lengths, int argumentCount, const int *scalars, int scalarCount)
{
    long long expected[64];
    for (int k = 0; k < argumentCount; k++)
        expected[k] = -1;
    for (int k = 0; k < scalarCount; k++)
        expected[scalars[k] - 1] = 1;
    return checkLengths(lengths, expected, argumentCount);
}

/* The sizes of a criterion's call, in this order: n observations (2 or
 * more), a grid of m a side (1 to 46,340, so that m^2 fits an int) and
 * `count` bandwidths (1 to mostBandwidths). Gives the position (`at`, in
 * that order) of the first out of its range, or 0. */
inline int sizeMisfit(int n, int m, int count, const int at[3])
{
    if (n < 2)
        return at[0];
    if (m < 1 || m > 46340)
        return at[1];
    if (count < 1 || count > mostBandwidths)
        return at[2];
    return 0;
}

/* The controls that the criteria share, in this order: mix in [0, 1), tol
 * finite and 0 or more, maxSteps from 1 to maxMarginSteps, threads from 1
 * to team::mostMembers, every one of the `startLength` starting factors
 * finite and above 0. Gives the position (`at`, in that order) of the
 * first out of its range, or 0. */
inline int controlMisfit(double mix, double tol, int maxSteps, int threads, const double *start, long long startLength,
                         const int at[5])
{
    if (!(mix >= 0.0 && mix < 1.0))
        return at[0];
    if (!(tol >= 0.0 && std::isfinite(tol)))
        return at[1];
    if (maxSteps < 1 || maxSteps > maxMarginSteps)
        return at[2];
    if (threads < 1 || threads > team::mostMembers)
        return at[3];
    for (long long j = 0; j < startLength; j++)
        if (!(start[j] > 0.0 && std::isfinite(start[j])))
            return at[4];
    return 0;
}

/* Observation weights fit when every one is finite and 0 or more, at
 * least two are above 0 (so that leaving any one out leaves some weight)
 * and their total is finite. */
inline bool weightsFit(const double *weights, int n)
{
    int positive = 0;
    double total = 0.0;
    for (int i = 0; i < n; i++) {
        if (!(weights[i] >= 0.0 && std::isfinite(weights[i])))
            return false;
        if (weights[i] > 0.0)
            positive++;
        total = total + weights[i];
    }
    return positive >= 2 && std::isfinite(total);
}

/* A probit family's sample: its pseudo-observations (2n, each in [0, 1])
 * and its weights (`weighted`: n that weightsFit()). Gives the position
 * (`at`: of u, then of the weights) of the first refused, or 0. */
inline int sampleMisfit(const double *u, int n, const double *weights, bool weighted, const int at[2])
{
    for (long long j = 0; j < 2 * (long long) n; j++)
        if (!(u[j] >= 0.0 && u[j] <= 1.0))
            return at[0];
    if (weighted && !weightsFit(weights, n))
        return at[1];
    return 0;
}

/* The total weight of n observations, added in their order from +0.0; n
 * when `weights` is NULL. */
inline double totalWeight(const double *weights, size_t n)
{
    if (weights == NULL)
        return (double) n;
    double total = 0.0;
    for (size_t i = 0; i < n; i++)
        total = total + weights[i];
    return total;
}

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

/* One observation of weight `weight` among observations of total weight
 * `total` (n and 1 without weights): `without(a, b)` the mixed estimate
 * without it at centre (a, b),
 *
 *   contribution = sum over the corners c of ((without * rows[a_c]) *
 *                  cols[b_c]) * weight_c,
 *
 * the four terms added in order from the first. With `raw` (the mixed
 * grid of the whole sample before the floor of the scaling, column-major,
 * m a side) also the estimate with every observation read the same way
 * (`inside`) and the part of it that the observation gives itself
 * (`own`): inside less (total - weight) / total times the contribution
 * less the observation's share of the independence part, the same reading
 * of mix * rows * cols times weight / total. */
template <class Without>
inline void readObservation(const Corners &k, const double *rows, const double *cols, const double *raw,
                            size_t side, double mix, double total, double weight, Without without,
                            double *contribution, double *inside, double *own)
{
    double sum = 0.0, within = 0.0, independent = 0.0;
    for (int c = 0; c < 4; c++) {
        int a = k.row[c];
        int b = k.col[c];
        double term = without(a, b) * rows[a] * cols[b] * k.weight[c];
        sum = c == 0 ? term : sum + term;
        if (raw != NULL) {
            double full = raw[(size_t) a + side * (size_t) b] * rows[a] * cols[b] * k.weight[c];
            double share = mix * rows[a] * cols[b] * k.weight[c];
            within = c == 0 ? full : within + full;
            independent = c == 0 ? share : independent + share;
        }
    }
    *contribution = sum;
    if (raw != NULL) {
        *inside = within;
        *own = (within - (total - weight) / total * sum) - independent * weight / total;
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
