#include "probit_evaluation.h"
#include "team.h"

#define R_NO_REMAP
#include <R.h>

#include <cmath>
#include <float.h>
#include <stddef.h>
#include <stdlib.h>

/*
 * The bandwidth search of the probit families in the stack, for some
 * families at once (R/family-probit.R, R/search.R's search_peak()): each
 * family's criterion is the leave-one-out log-likelihood of its estimate on
 * the m x m grid, evaluated as probitCriterion evaluates it without the
 * grid (the margins scaled to the relative tolerance `tol`, each
 * evaluation from the column factors of the family's evaluation before, the
 * first ones from 1), searched on the log scale:
 *
 * - the family's `initial` bandwidths (ascending) evaluated together;
 * - while the best is at an end of the bandwidths tried (or none gives a
 *   finite criterion, the last counting as best) and that end is short of
 *   the limit there, one more beyond it, `step` times further out from the
 *   end: step = ratio, squared while the best stays at the same end; a
 *   point that would fall within a factor `ratio` of the limit is the limit
 *   itself (the bracket);
 * - no finite criterion then: found 0, the search over;
 * - at most eight times: while the best point is inside and one of its
 *   neighbours lies more than a factor ratio (1 + 1e-9) away, the point
 *   midway on the log scale to the farther neighbour (the first of two as
 *   far);
 * - the vertex of the parabola on log(bw) through the best point and its
 *   neighbours, kept within them, where the three are finite and bend
 *   down; the best point itself otherwise.
 *
 * The best point is the first of the highest criterion. Every step is
 * the sequence of operations of R's search_peak() and bracket_maximum()
 * (with widening): log and exp from the C library as R takes them, the
 * criterion the sum of the log contributions in long double from +0 in the
 * sample's order as R's sum() takes it (with observation weights, the sum
 * of weight times log contribution over the observations of positive
 * weight), NaN counted as -Inf; so each family's bandwidth is the one R's
 * search gives, bit for bit. Each bandwidth's lattice is probit_lattice()'s
 * from the ranges of the scores and of the points: from four bandwidths
 * below the lowest score (but not below the lowest point) to four beyond
 * the highest, nodes max(min(h / 3, 0.25), span / 1023) apart, at most
 * 1024, the kernel cut four bandwidths out.
 *
 * Every round evaluates the bandwidths that the families' searches wait
 * for, all at once and piece by piece over the team's threads as the
 * criterion routine does (a round's evaluations are few, two or three
 * a family, and one thread each left most of the team idle), each with
 * memory of its own taken from the C heap (an evaluation that cannot have
 * it ends its family's search with found -1), those at once holding no
 * more than three of the widest lattices (as the criterion routine's three
 * bandwidths of a call would); the bits do not depend on the threads.
 * Outputs for
 * family j: bw[j] (the vertex or the best point), evaluations[j], the
 * largest bandwidth evaluated (largest[j]), and found[j]: 1, 0 where no
 * bandwidth gave a finite criterion, -1 where memory ran out.
 *
 * The calling convention of kelnocopula (copula.h).
 */

namespace {

using namespace probit;

enum Argument {
    aN = 1, aSample, aWeights, aM, aCentres, aCentreDensity, aRotation, aJacobian, aU, aRanges, aFamilies, aDegree,
    aInitial, aInitialCount, aLimits, aRatio, aMix, aTol, aMaxSteps, aThreads, aBw, aEvaluations, aLargest, aFound,
    argumentCount = aFound
};

/* Evaluations of one family's search, at most: three, the bracket (at
 * most one a step of the factor `ratio` from one limit to the other and
 * back) and eight midpoints; more ends the search as memory does. */
const int mostEvaluations = 256;
const int mostRefinements = 8;
const int mostLatticeNodes = 1024;

bool positiveFinite(double x)
{
    return x > 0.0 && std::isfinite(x);
}

int misfit(const int *lengths, int n, const double *weights, int m, const double *u, const double *ranges, int families,
           const int *degree, const double *initial, const int *initialCount, const double *limits, double ratio,
           double mix, double jacobian, double tol, int maxSteps, int threads)
{
    const int scalarArguments[] = {aN, aM, aJacobian, aFamilies, aRatio, aMix, aTol, aMaxSteps, aThreads};
    int refused = member::scalarMisfit(lengths, argumentCount, scalarArguments,
                                       (int) (sizeof scalarArguments / sizeof scalarArguments[0]));
    if (refused)
        return refused;
    if (n < 2)
        return aN;
    if (m < 1 || m > 46340)
        return aM;
    if (families < 1 || families > member::mostBandwidths)
        return aFamilies;
    long long rows = n, side = m, f = families;
    const long long buffers[argumentCount] = {
        1, 2 * rows, lengths[aWeights - 1] == 0 ? 0 : rows, 1, side, side, 4, 1, 2 * rows, 8, 1, f, 3 * f, f, 2, 1,
        1, 1, 1, 1, f, f, f, f};
    refused = checkLengths(lengths, buffers, argumentCount);
    if (refused)
        return refused;
    const int sampleArguments[2] = {aU, aWeights};
    refused = member::sampleMisfit(u, n, weights, lengths[aWeights - 1] != 0, sampleArguments);
    if (refused)
        return refused;
    for (int j = 0; j < 8; j++)
        if (!std::isfinite(ranges[j]))
            return aRanges;
    if (!positiveFinite(jacobian))
        return aJacobian;
    for (int e = 0; e < families; e++)
        if (degree[e] < 0 || degree[e] > 2)
            return aDegree;
    if (!(positiveFinite(limits[0]) && positiveFinite(limits[1]) && limits[0] < limits[1]))
        return aLimits;
    for (int e = 0; e < families; e++)
        if (initialCount[e] < 1 || initialCount[e] > 3)
            return aInitialCount;
    for (int e = 0; e < families; e++)
        for (int j = 0; j < initialCount[e]; j++) {
            double h = initial[3 * e + j];
            if (!positiveFinite(h) || (j > 0 && !(h > initial[3 * e + j - 1])))
                return aInitial;
        }
    if (!(ratio > 1.0 && std::isfinite(ratio)))
        return aRatio;
    const int controls[5] = {aMix, aTol, aMaxSteps, aThreads, aThreads};
    return member::controlMisfit(mix, tol, maxSteps, threads, NULL, 0, controls);
}

/* R's max() and min() of two numbers, neither NaN. */
inline double larger(double a, double b)
{
    return a >= b ? a : b;
}
inline double smaller(double a, double b)
{
    return a <= b ? a : b;
}

/* The first of the highest of `count` criteria (none NaN). */
int firstBest(const double *criteria, int count)
{
    int best = 0;
    for (int j = 1; j < count; j++)
        if (criteria[j] > criteria[best])
            best = j;
    return best;
}

/* What the searches share: the sample, the points' ranges, the controls. */
struct Setting {
    Sample sample;
    const double *ranges;
    double lower, upper, ratio, tol;
    int maxSteps;
};

/* One family's search, a step at a time: `waiting` bandwidths to
 * evaluate, then advance() with their criteria. */
struct FamilySearch {
    int degree;
    int count;
    double bw[mostEvaluations], criterion[mostEvaluations];
    int phase; /* 0 the first bandwidths, 1 the bracket, 2 the midpoints, 3 done */
    double step;
    int lastEnd, refinements, insertAt;
    double waiting[3];
    int waitingCount;
    double *factors; /* the column factors of the last evaluation, NULL before the first */
    double result;
    int outcome;
};

/* The lattice of bandwidth h. */
Lattice latticeOf(const Setting &T, double h, int degree)
{
    double lower[2], spacing[2], bw[2] = {h, h};
    int cells[2], halfWidth[2];
    const double *r = T.ranges;
    for (int j = 0; j < 2; j++) {
        lower[j] = larger(r[j] - 4.0 * h, r[4 + j]);
        double upper = smaller(r[2 + j] + 4.0 * h, r[6 + j]);
        double span = upper - lower[j];
        spacing[j] = larger(smaller(h / 3.0, 0.25), span / 1023.0);
        double nodes = smaller(larger(std::ceil(span / spacing[j] - 1e-9) + 1.0, 2.0), (double) mostLatticeNodes);
        /* at least 2 and at most 1024 (a NaN span is ruled out by the ranges) */
        cells[j] = nodes >= 2.0 && nodes <= (double) mostLatticeNodes ? (int) nodes : 2;
        double reach = smaller(std::floor(4.0 * h / spacing[j] + 1e-9), (double) (cells[j] - 1));
        halfWidth[j] = reach >= 0.0 && reach <= (double) (cells[j] - 1) ? (int) reach : 0;
    }
    return describeLattice(lower, spacing, cells, bw, halfWidth, degree);
}

/* The most doubles that the evaluations of a round may take at once: what
 * three bandwidths of the widest lattice take in one call of the criterion
 * routine (the log-quadratic fit's eleven values a node). */
const double mostRoundValues = 3.0 * 1024.0 * 1024.0 * 11.0;

/* The doubles of an evaluation's memory: its lattice's, the m x m grid,
 * the m row sums (with a cache line to spare, to start them on one of
 * their own), the m row factors and the n contributions. */
size_t evaluationBlock(const Lattice &L, size_t side, size_t n)
{
    return nodeValueCount(L) + kernelValueCount(L) + powerValueCount(L) + side * side + side + lineDoubles + side +
           n;
}

/* One evaluation of a round: its bandwidth's lattice, the sweeps of its
 * margin scaling, where its criterion goes, and its memory, from the C heap
 * (NULL where there was none); its pieces are kept beside it. */
struct Evaluation {
    Lattice L;
    int steps;
    double *criterion;
    double *block;
};

/* The evaluation's memory for its lattice, grid, sums, row factors and
 * contributions, and its pieces (scaled from the column factors `start`,
 * NULL for 1, into `cols`); false, and no lattice in `P`, where there was
 * no memory. */
bool placeEvaluation(Evaluation &E, Pieces &P, size_t side, size_t n, const double *start, double *cols)
{
    P.lattice = NULL;
    E.block = (double *) malloc(evaluationBlock(E.L, side, n) * sizeof(double));
    if (E.block == NULL)
        return false;
    Lattice &L = E.L;
    placeLattice(L, E.block, E.block + nodeValueCount(L), E.block + nodeValueCount(L) + kernelValueCount(L));
    P.lattice = &L;
    P.cells = E.block + nodeValueCount(L) + kernelValueCount(L) + powerValueCount(L);
    P.sums = lineStart(P.cells + side * side);
    P.rows = P.cells + side * side + side + lineDoubles;
    P.cols = cols;
    P.start = start;
    P.contributions = P.rows + side;
    P.raw = P.inside = P.own = P.relative = NULL;
    P.steps = &E.steps;
    return true;
}

/* The criteria of `count` evaluations whose memory was placed (the others
 * have no lattice in their pieces), side by side (evaluatePieces()): the
 * sum of the log contributions in long double from +0 in the sample's
 * order, as R's sum() takes it (with observation weights, of weight times
 * log contribution over the observations of positive weight), NaN counted
 * as -Inf. */
void evaluateRound(const Setting &T, team::Team &crew, Evaluation *evaluations, Pieces *pieces, long count)
{
    const Sample &S = T.sample;
    evaluatePieces(crew, S, pieces, count, T.tol, T.maxSteps, fitBatch / 4);
    for (long k = 0; k < count; k++) {
        const Pieces &P = pieces[k];
        if (P.lattice == NULL)
            continue;
        long double total = 0.0;
        for (size_t i = 0; i < S.n; i++) {
            if (S.weights == NULL) {
                total += std::log(P.contributions[i]);
            } else if (S.weights[i] > 0.0) {
                double term = S.weights[i] * std::log(P.contributions[i]);
                total += term;
            }
        }
        double value = total > DBL_MAX ? INFINITY : total < -DBL_MAX ? -INFINITY : (double) total;
        *evaluations[k].criterion = std::isnan(value) ? -INFINITY : value;
    }
}

/* The vertex of the parabola through the best point and its neighbours,
 * or the best point: the search's answer. */
void finish(FamilySearch &F)
{
    int best = firstBest(F.criterion, F.count);
    F.result = F.bw[best];
    if (best > 0 && best < F.count - 1) {
        double x1 = std::log(F.bw[best - 1]), x2 = std::log(F.bw[best]), x3 = std::log(F.bw[best + 1]);
        double f1 = F.criterion[best - 1], f2 = F.criterion[best], f3 = F.criterion[best + 1];
        double bend = (x2 - x1) * (f2 - f3) - (x2 - x3) * (f2 - f1);
        if (std::isfinite(f1) && std::isfinite(f2) && std::isfinite(f3) && bend > 0.0) {
            double d1 = x2 - x1, d3 = x2 - x3;
            double vertex = x2 - 0.5 * (d1 * d1 * (f2 - f3) - d3 * d3 * (f2 - f1)) / bend;
            vertex = smaller(larger(vertex, x1), x3);
            F.result = std::exp(vertex);
        }
    }
    F.outcome = 1;
    F.phase = 3;
    F.waitingCount = 0;
}

/* The next midpoint, or the end of the search. */
void refine(FamilySearch &F, const Setting &T)
{
    if (F.refinements >= mostRefinements)
        return finish(F);
    F.refinements++;
    int best = firstBest(F.criterion, F.count);
    if (best == 0 || best == F.count - 1)
        return finish(F);
    double x[3] = {std::log(F.bw[best - 1]), std::log(F.bw[best]), std::log(F.bw[best + 1])};
    double gaps[2] = {x[1] - x[0], x[2] - x[1]};
    double gap = std::log(T.ratio) * (1.0 + 1e-9);
    if (larger(gaps[0], gaps[1]) <= gap)
        return finish(F);
    int wider = gaps[1] > gaps[0] ? 1 : 0;
    double h = std::exp((x[wider] + x[wider + 1]) / 2.0);
    int at = 0;
    while (at < F.count && F.bw[at] <= h)
        at++;
    F.phase = 2;
    F.insertAt = at;
    F.waiting[0] = h;
    F.waitingCount = 1;
}

/* The next point of the bracket, or on to the midpoints. */
void bracket(FamilySearch &F, const Setting &T)
{
    bool anyFinite = false;
    for (int j = 0; j < F.count; j++)
        anyFinite = anyFinite || std::isfinite(F.criterion[j]);
    int best = anyFinite ? firstBest(F.criterion, F.count) : F.count - 1;
    double top = F.bw[F.count - 1];
    int end = best == F.count - 1 && top < T.upper ? 1 : best == 0 && F.bw[0] > T.lower ? -1 : 0;
    if (end == 0) {
        if (!anyFinite) {
            F.outcome = 0;
            F.phase = 3;
            F.waitingCount = 0;
            return;
        }
        F.refinements = 0;
        return refine(F, T);
    }
    F.step = end == F.lastEnd ? F.step * F.step : T.ratio;
    F.lastEnd = end;
    double more;
    if (end == 1) {
        more = top * F.step * T.ratio >= T.upper ? T.upper : smaller(top * F.step, T.upper);
        F.insertAt = F.count;
    } else {
        more = F.bw[0] / (F.step * T.ratio) <= T.lower ? T.lower : larger(F.bw[0] / F.step, T.lower);
        F.insertAt = 0;
    }
    F.phase = 1;
    F.waiting[0] = more;
    F.waitingCount = 1;
}

/* The criteria of the bandwidths waited for, in their order: into the
 * bandwidths tried, and the search's next step. */
void advance(FamilySearch &F, const Setting &T, const double *criteria)
{
    if (F.count + F.waitingCount > mostEvaluations) {
        F.outcome = -1;
        F.phase = 3;
        F.waitingCount = 0;
        return;
    }
    if (F.phase == 0) {
        for (int j = 0; j < F.waitingCount; j++) {
            F.bw[j] = F.waiting[j];
            F.criterion[j] = criteria[j];
        }
        F.count = F.waitingCount;
        F.step = T.ratio;
        F.lastEnd = 0;
        return bracket(F, T);
    }
    for (int j = F.count; j > F.insertAt; j--) {
        F.bw[j] = F.bw[j - 1];
        F.criterion[j] = F.criterion[j - 1];
    }
    F.bw[F.insertAt] = F.waiting[0];
    F.criterion[F.insertAt] = criteria[0];
    F.count++;
    if (F.phase == 1)
        return bracket(F, T);
    return refine(F, T);
}

} // namespace

void probitSearch(const int *nPtr, const double *sample, const double *weights, const int *mPtr, const double *centres,
                  const double *centreDensity, const double *rotation, const double *jacobian, const double *u,
                  const double *ranges, const int *familiesPtr, const int *degree, const double *initial,
                  const int *initialCount, const double *limits, const double *ratioPtr, const double *mixPtr,
                  const double *tolPtr, const int *maxStepsPtr, const int *threadsPtr, double *bw, int *evaluations,
                  double *largest, int *found, const int *lengths, int *status)
{
    int n = *nPtr;
    int m = *mPtr;
    int families = *familiesPtr;
    *status = misfit(lengths, n, weights, m, u, ranges, families, degree, initial, initialCount, limits, *ratioPtr,
                     *mixPtr, *jacobian, *tolPtr, *maxStepsPtr, *threadsPtr);
    if (*status)
        return;

    size_t rows = (size_t) n;
    size_t side = (size_t) m;
    size_t f = (size_t) families;
    FamilySearch *searches = (FamilySearch *) R_alloc(f, sizeof(FamilySearch));
    /* each family's last column factors, and those of every evaluation of
     * a round (three a family at most) */
    double *factorBlock = (double *) R_alloc(side * 4 * f, sizeof(double));
    double *criteria = (double *) R_alloc(3 * f, sizeof(double));
    int *unitFamily = (int *) R_alloc(3 * f, sizeof(int));
    int *unitSlot = (int *) R_alloc(3 * f, sizeof(int));
    int *unitDone = (int *) R_alloc(3 * f, sizeof(int));
    Evaluation *round = (Evaluation *) R_alloc(3 * f, sizeof(Evaluation));
    Pieces *roundPieces = (Pieces *) R_alloc(3 * f, sizeof(Pieces));

    /* No call into R from here on. */
    const double *weightOf = lengths[aWeights - 1] != 0 ? weights : NULL;
    Setting T = {{rows, sample, weightOf, member::totalWeight(weightOf, rows), m, centres, centreDensity, rotation,
                  *jacobian, u, *mixPtr},
                 ranges, limits[0], limits[1], *ratioPtr, *tolPtr, *maxStepsPtr};
    for (size_t e = 0; e < f; e++) {
        FamilySearch &F = searches[e];
        F.degree = degree[e];
        F.count = 0;
        F.phase = 0;
        F.step = T.ratio;
        F.lastEnd = 0;
        F.refinements = 0;
        F.insertAt = 0;
        F.waitingCount = initialCount[e];
        for (int j = 0; j < F.waitingCount; j++)
            F.waiting[j] = initial[3 * e + (size_t) j];
        F.factors = NULL;
        F.result = NAN;
        F.outcome = 1;
    }
    team::Team crew(*threadsPtr);
    for (;;) {
        long units = 0;
        for (size_t e = 0; e < f; e++)
            for (int j = 0; j < searches[e].waitingCount; j++) {
                unitFamily[units] = (int) e;
                unitSlot[units] = j;
                units++;
            }
        if (units == 0)
            break;
        /* a round's evaluations each start from the family's last factors
         * and leave theirs in slot 1 + j of the family's block; those that
         * run at once hold at most mostRoundValues between them (but one
         * at least) */
        for (long k = 0; k < units; k++)
            round[k].L = latticeOf(T, searches[unitFamily[k]].waiting[unitSlot[k]], searches[unitFamily[k]].degree);
        long first = 0;
        while (first < units) {
            long last = first + 1;
            double held = (double) evaluationBlock(round[first].L, side, rows);
            while (last < units) {
                double more = (double) evaluationBlock(round[last].L, side, rows);
                if (held + more > mostRoundValues)
                    break;
                held += more;
                last++;
            }
            for (long k = first; k < last; k++) {
                size_t e = (size_t) unitFamily[k];
                int j = unitSlot[k];
                round[k].criterion = criteria + 3 * e + j;
                double *own = factorBlock + side * (4 * e + 1 + (size_t) j);
                unitDone[k] = placeEvaluation(round[k], roundPieces[k], side, rows, searches[e].factors, own) ? 1 : 0;
            }
            evaluateRound(T, crew, round + first, roundPieces + first, last - first);
            for (long k = first; k < last; k++)
                free(round[k].block);
            first = last;
        }
        for (size_t e = 0; e < f; e++) {
            FamilySearch &F = searches[e];
            if (F.waitingCount == 0)
                continue;
            bool done = true;
            for (long k = 0; k < units; k++)
                if ((size_t) unitFamily[k] == e && !unitDone[k])
                    done = false;
            if (!done) {
                F.outcome = -1;
                F.phase = 3;
                F.waitingCount = 0;
                continue;
            }
            /* the factors of the family's last bandwidth of the round */
            double *last = factorBlock + side * (4 * e + (size_t) F.waitingCount);
            double *kept = factorBlock + side * 4 * e;
            for (size_t c = 0; c < side; c++)
                kept[c] = last[c];
            F.factors = kept;
            advance(F, T, criteria + 3 * e);
        }
    }
    for (size_t e = 0; e < f; e++) {
        const FamilySearch &F = searches[e];
        bw[e] = F.outcome == 1 ? F.result : NAN;
        evaluations[e] = F.count;
        largest[e] = F.count > 0 ? F.bw[F.count - 1] : NAN;
        found[e] = F.outcome;
    }
}
