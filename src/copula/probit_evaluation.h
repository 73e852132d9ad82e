/* One bandwidth of a probit family evaluated as the criterion routine
 * (probit_criterion.cpp) and the bandwidth search (probit_search.cpp) both
 * do it, piece by piece so that a team of threads can share each piece out
 * (cells, columns, observations are each computed on their own): the
 * sample binned on the bandwidth's lattice and its kernel moments
 * (local_fit.h), the local fit at the m x m cell centres mixed with
 * independence, and each observation's estimate without it at the four
 * centres around it, read through the margin factors. Internal to
 * kelnocopula.
 */
#ifndef KELNO_COPULA_PROBIT_EVALUATION_H
#define KELNO_COPULA_PROBIT_EVALUATION_H

#include "local_fit.h"
#include "member.h"
#include "team.h"

#include <stddef.h>

namespace probit {

using namespace localfit;

/* What every bandwidth reads: n observations on their unit principal axes
 * (`w`, n x 2) with their weights (NULL for 1 each) and total weight; the
 * m cell centres of the probit scale, the normal density there, the
 * rotation to the principal axes (column-major) and its jacobian; the
 * pseudo-observations (n x 2); the weight of independence in the mixture. */
struct Sample {
    size_t n;
    const double *w;
    const double *weights;
    double total;
    int m;
    const double *centres;
    const double *centreDensity;
    const double *rotation;
    double jacobian;
    const double *u;
    double mix;
};

/* One bandwidth's lattice, its kernel and its moments for the local fit
 * of `degree`. */
struct Lattice {
    Axis ax, ay;
    size_t m1, cells;
    int degree, count;
    double *binned, *columns, *moments, *wx, *wy, *px, *py;
};

/* The lattice of axes (lower, spacing, cells, bw, halfWidth) for the local
 * fit of `degree`, its kernel no wider than the lattice; its buffers are
 * placed by placeLattice(). */
inline Lattice describeLattice(const double lower[2], const double spacing[2], const int cells[2], const double bw[2],
                               const int halfWidth[2], int degree)
{
    Lattice L;
    L.ax = makeAxis(lower[0], spacing[0], cells[0], bw[0], halfWidth[0]);
    L.ay = makeAxis(lower[1], spacing[1], cells[1], bw[1], halfWidth[1]);
    if (L.ax.halfWidth > L.ax.cells - 1)
        L.ax.halfWidth = L.ax.cells - 1;
    if (L.ay.halfWidth > L.ay.cells - 1)
        L.ay.halfWidth = L.ay.cells - 1;
    L.m1 = (size_t) L.ax.cells;
    L.cells = L.m1 * (size_t) L.ay.cells;
    L.degree = degree;
    L.count = momentCount(degree);
    L.binned = L.columns = L.moments = L.wx = L.wy = L.px = L.py = NULL;
    return L;
}

/* Per node the binned mass, degree + 1 column sums and the moments; the
 * kernel's weights of both axes; the powers of both axes' nodes. */
inline size_t nodeValueCount(const Lattice &L)
{
    return L.cells * (size_t) (1 + (L.degree + 1) + L.count);
}
inline size_t kernelValueCount(const Lattice &L)
{
    return (size_t) L.ax.halfWidth + (size_t) L.ay.halfWidth + 2;
}
inline size_t powerValueCount(const Lattice &L)
{
    return 3 * (L.m1 + (size_t) L.ay.cells);
}

inline void placeLattice(Lattice &L, double *nodes, double *kernel, double *powers)
{
    L.binned = nodes;
    L.columns = L.binned + L.cells;
    L.moments = L.columns + L.cells * (size_t) (L.degree + 1);
    L.wx = kernel;
    L.wy = L.wx + (size_t) L.ax.halfWidth + 1;
    L.px = powers;
    L.py = L.px + 3 * L.m1;
}

/* The kernel, the nodes' powers and the binned sample, the observations
 * added in their order. */
inline void binLattice(Lattice &L, const Sample &S)
{
    kernelWeights(L.ax, L.wx);
    kernelWeights(L.ay, L.wy);
    nodePowers(L.ax, L.px);
    nodePowers(L.ay, L.py);
    binSample(S.w, S.weights, S.n, L.ax, L.ay, L.binned);
}

/* The moments of the lattice's columns [from, to). */
inline void latticeColumns(const Lattice &L, int from, int to)
{
    nodeMomentColumns(L.binned, L.ax, L.ay, L.degree, L.wx, L.wy, L.px, L.py, L.columns, L.moments, from, to);
}

/* The probit-scale point of centre (a, b), 0-based, on the principal axes. */
inline void centrePoint(const double *centres, const double *rotation, int a, int b, double *x, double *y)
{
    double z1 = centres[a];
    double z2 = centres[b];
    *x = z1 * rotation[0] + z2 * rotation[2];
    *y = z1 * rotation[1] + z2 * rotation[3];
}

/* The moments at (x, y), clamped to the grid, into T[k * fitBatch + j] and
 * (*x, *y) for localFits(); without observation `own` (0-based, -1 for
 * none) of the sample's n rows, of weight `ownWeight`, when it is given. */
inline void momentsAt(const Lattice &L, const double *sample, size_t n, double ownWeight, double *x, double *y,
                      long own, double *T, int j)
{
    int a, b;
    double s, t;
    locate(*x, L.ax, &a, &s);
    locate(*y, L.ay, &b, &t);
    *x = clampToGrid(*x, L.ax);
    *y = clampToGrid(*y, L.ay);
    double moments[6];
    interpolate(L.moments, L.cells, L.m1, L.count, a, b, s, t, moments);
    if (own >= 0) {
        int ownA, ownB;
        double ownS, ownT, sx[3], sy[3];
        locate(sample[own], L.ax, &ownA, &ownS);
        locate(sample[n + (size_t) own], L.ay, &ownB, &ownT);
        ownMass(a, s, ownA, ownS, L.wx, L.ax.halfWidth, L.px, L.m1, sx);
        ownMass(b, t, ownB, ownT, L.wy, L.ay.halfWidth, L.py, (size_t) L.ay.cells, sy);
        for (int c = 0; c < L.count; c++)
            moments[c] = moments[c] - ownWeight * (sx[momentP(c)] * sy[momentQ(c)]);
    }
    for (int k = 0; k < L.count; k++)
        T[k * fitBatch + j] = moments[k];
}

/* Column b of the grid: the local fit with every observation at the
 * centres (a, b), a = 0 .. m - 1, fitBatch centres at a time, taken to the
 * copula scale, jacobian / (phi(z1) phi(z2)), and mixed, (1 - mix) f + mix;
 * into `raw` (when it is given) as it is, and into `column` floored at
 * margins::leastCell for the scaling. */
inline void gridColumn(const Lattice &L, const Sample &S, int b, double *column, double *raw)
{
    double T[6 * fitBatch], x[fitBatch], y[fitBatch], perCount[fitBatch];
    double share = 1.0 / S.total;
    for (int j = 0; j < fitBatch; j++)
        perCount[j] = share;
    int m = S.m;
    for (int first = 0; first < m; first += fitBatch) {
        int count = m - first < fitBatch ? m - first : fitBatch;
        for (int j = 0; j < count; j++) {
            centrePoint(S.centres, S.rotation, first + j, b, x + j, y + j);
            momentsAt(L, NULL, 0, 0.0, x + j, y + j, -1, T, j);
        }
        localFits(T, x, y, perCount, count, L.ax, L.ay, L.degree, column + first);
    }
    double keep = 1.0 - S.mix;
    for (int a = 0; a < m; a++) {
        double toCopula = S.jacobian / (S.centreDensity[a] * S.centreDensity[b]);
        double mixed = keep * (column[a] * toCopula) + S.mix;
        column[a] = mixed >= margins::leastCell ? mixed : margins::leastCell;
        if (raw != NULL)
            raw[a] = mixed;
    }
}

/* Observations [from, to) (0-based), fitBatch / 4 at a time: at each, the
 * local fit without it at the four centres around its pseudo-observation,
 * mixed, scaled by the factors and read bilinearly (member.h) into
 * contributions[i]; with the grid before its floor (`raw`, NULL for none)
 * also inside[i] and own[i]. */
inline void readWithout(const Lattice &L, const Sample &S, const double *rowFactors, const double *colFactors,
                        const double *raw, long from, long to, double *contributions, double *inside, double *own)
{
    const long batch = fitBatch / 4;
    size_t side = (size_t) S.m;
    double keep = 1.0 - S.mix;
    member::Corners corners[fitBatch / 4];
    double T[6 * fitBatch], x[fitBatch], y[fitBatch], perCount[fitBatch], fitted[fitBatch];
    for (long i0 = from; i0 < to; i0 += batch) {
        long end = i0 + batch < to ? i0 + batch : to;
        int j = 0;
        for (long i = i0; i < end; i++) {
            member::Corners &k = corners[i - i0];
            k = member::cornersOf(S.u[i], S.u[S.n + (size_t) i], S.m);
            double weight = S.weights != NULL ? S.weights[i] : 1.0;
            double share = 1.0 / (S.total - weight);
            for (int c = 0; c < 4; c++, j++) {
                centrePoint(S.centres, S.rotation, k.row[c], k.col[c], x + j, y + j);
                momentsAt(L, S.w, S.n, weight, x + j, y + j, i, T, j);
                perCount[j] = share;
            }
        }
        localFits(T, x, y, perCount, j, L.ax, L.ay, L.degree, fitted);
        for (long i = i0; i < end; i++) {
            double weight = S.weights != NULL ? S.weights[i] : 1.0;
            const double *values = fitted + 4 * (i - i0);
            /* readObservation() asks for the corners in their order */
            int corner = 0;
            auto without = [&](int a, int b) {
                double toCopula = S.jacobian / (S.centreDensity[a] * S.centreDensity[b]);
                return keep * (values[corner++] * toCopula) + S.mix;
            };
            member::readObservation(corners[i - i0], rowFactors, colFactors, raw, side, S.mix, S.total, weight, without,
                                    contributions + i, raw != NULL ? inside + i : NULL, raw != NULL ? own + i : NULL);
        }
    }
}

/* What one bandwidth's evaluation by evaluatePieces() writes: its grid
 * floored for the scaling (`cells`, m x m, column-major) and, where `raw`
 * is not NULL, before the floor; the scaling's running sums (`sums`, m, on
 * cache lines of their own: another thread's scaling runs beside it), its
 * row and column factors (m each, from the column factors `start`, NULL
 * for 1) and sweeps; each observation's contribution, and with `raw` its
 * in-sample and own values (n each). Left out where `lattice` is NULL. */
struct Pieces {
    Lattice *lattice;
    double *cells, *raw, *sums, *relative, *rows, *cols;
    const double *start;
    int *steps;
    double *contributions, *inside, *own;
};

/* The `count` evaluations side by side over the team, piece by piece: the
 * sample binned on each lattice, the lattices' columns one after the
 * other, the grids' columns, each grid's margin scaling to `tol`, the
 * observations `chunk` at a time. Each piece is computed as it would be
 * on one thread, so the bits do not depend on the team. */
inline void evaluatePieces(team::Team &crew, const Sample &S, Pieces *P, long count, double tol, int maxSteps,
                           long chunk)
{
    size_t side = (size_t) S.m;
    auto binStep = [&](long from, long to) {
        for (long e = from; e < to; e++)
            if (P[e].lattice != NULL)
                binLattice(*P[e].lattice, S);
    };
    crew.run(count, 1, binStep);
    long columns = 0;
    for (long e = 0; e < count; e++)
        if (P[e].lattice != NULL)
            columns += P[e].lattice->ay.cells;
    /* unit u: the column of the lattices' columns one after the other */
    auto momentStep = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            long e = 0, before = 0;
            for (;; e++) {
                long cells = P[e].lattice != NULL ? (long) P[e].lattice->ay.cells : 0;
                if (u < before + cells)
                    break;
                before += cells;
            }
            int column = (int) (u - before);
            latticeColumns(*P[e].lattice, column, column + 1);
        }
    };
    crew.run(columns, 1, momentStep);
    /* unit e m + b: column b of evaluation e's grid */
    auto gridStep = [&](long from, long to) {
        for (long u = from; u < to; u++) {
            const Pieces &E = P[(size_t) u / side];
            size_t b = (size_t) u % side;
            if (E.lattice != NULL)
                gridColumn(*E.lattice, S, (int) b, E.cells + side * b, E.raw != NULL ? E.raw + side * b : NULL);
        }
    };
    crew.run((long) ((size_t) count * side), 1, gridStep);
    /* the grids' scalings (fitFactorsShared() says how they share the
     * team), as many at once as a search's round holds (three a family);
     * a piece without a lattice has none */
    const long mostScalings = 3 * member::mostBandwidths;
    margins::Scaling grids[mostScalings];
    for (long first = 0; first < count; first += mostScalings) {
        long along = count - first < mostScalings ? count - first : mostScalings;
        for (long j = 0; j < along; j++) {
            const Pieces &E = P[first + j];
            grids[j] = {E.lattice != NULL ? E.cells : NULL, E.start, E.sums, E.rows, E.cols, E.steps, E.relative};
        }
        margins::fitFactorsShared(crew, along, grids, S.m, tol, maxSteps);
    }
    /* unit e n + i: observation i of evaluation e */
    long rows = (long) S.n;
    auto looStep = [&](long from, long to) {
        while (from < to) {
            long e = from / rows;
            long i0 = from % rows;
            long end = rows - i0 < to - from ? rows : i0 + (to - from);
            const Pieces &E = P[e];
            if (E.lattice != NULL)
                readWithout(*E.lattice, S, E.rows, E.cols, E.raw, i0, end, E.contributions, E.inside, E.own);
            from += end - i0;
        }
    };
    crew.run((long) ((size_t) count * S.n), chunk, looStep);
}

} // namespace probit

#endif
