#include "copula.h"
#include "member.h"

#include <climits>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/*
 * The readers of a grid as R calls them, through .Call rather than .C: at
 * 10^6 points the copies that .C makes of the points and of the values took
 * longer than reading them (bench/README.md, "The default fit against n").
 * Each routine checks the types and lengths of its arguments, allocates its
 * result (the only call into R that can raise after the checks) and hands
 * plain pointers to a function of reading.cpp, whose refusal becomes R's
 * error. Nothing with a destructor lives here.
 */

namespace {

/* The k points of a .Call argument of 2k doubles (u then v). */
long pointCount(SEXP points, const char *routine)
{
    if (TYPEOF(points) != REALSXP || XLENGTH(points) % 2 != 0)
        Rf_error("%s: the points must be doubles, u then v", routine);
    return (long) (XLENGTH(points) / 2);
}

int integerScalar(SEXP x, const char *routine, const char *what)
{
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1)
        Rf_error("%s: '%s' must be a single integer", routine, what);
    return INTEGER(x)[0];
}

const double *doubles(SEXP x, R_xlen_t length, const char *routine, const char *what)
{
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
        Rf_error("%s: '%s' must be %lld doubles", routine, what, (long long) length);
    return REAL(x);
}

/* The result of a .Call: `value`, or R's error with `refused`. */
SEXP resultOf(SEXP value, const char *refused, const char *routine)
{
    UNPROTECT(1);
    if (refused != NULL)
        Rf_error("%s: %s", routine, refused);
    return value;
}

} // namespace

/* reading_density() at the points (u, v) of an m x m grid g, `points`
 * holding the values of u, then those of v. */
SEXP readDensity(SEXP m, SEXP g, SEXP points, SEXP reading, SEXP threads)
{
    const char *routine = "readDensity";
    long side = integerScalar(m, routine, "m");
    if (side < 1 || side > 46340)
        Rf_error("%s: 'm' must be a grid side", routine);
    const double *cells = doubles(g, (R_xlen_t) side * side, routine, "g");
    long k = pointCount(points, routine);
    int how = integerScalar(reading, routine, "reading");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) k));
    const double *u = REAL(points);
    int shared = integerScalar(threads, routine, "threads");
    return resultOf(out, reading::densityAt(side, cells, k, u, u + k, how, shared, REAL(out)), routine);
}

/* reading_cdf() at the points (u, v) (as for readDensity()) from the
 * (m + 1) x (m + 1) corners of corner_cdf(). */
SEXP readCdf(SEXP m, SEXP corners, SEXP points, SEXP reading, SEXP threads)
{
    const char *routine = "readCdf";
    long side = integerScalar(m, routine, "m");
    if (side < 1 || side > 46339)
        Rf_error("%s: 'm' must be a grid side", routine);
    const double *cdf = doubles(corners, (R_xlen_t) (side + 1) * (side + 1), routine, "corners");
    long k = pointCount(points, routine);
    int how = integerScalar(reading, routine, "reading");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) k));
    const double *u = REAL(points);
    int shared = integerScalar(threads, routine, "threads");
    return resultOf(out, reading::cdfAt(side, cdf, k, u, u + k, how, shared, REAL(out)), routine);
}

/* The distribution along the m rows of a grid of `columns` columns where
 * the other variable is read at `given`: mode 0 profile_cdf() at x, 1
 * profile_quantile() at x, 2 conditional_cdf() at x, 3
 * conditional_quantile() at x. `points` holds two columns of k values, x
 * column `xColumn` and `given` the other; or k values of x and one `given`
 * for all (xColumn 1). `cum` is rbind(0, column_cumsums()). */
SEXP readProfile(SEXP m, SEXP columns, SEXP cum, SEXP density, SEXP k, SEXP points, SEXP xColumn,
                 SEXP reading, SEXP mode, SEXP threads)
{
    const char *routine = "readProfile";
    long rows = integerScalar(m, routine, "m");
    long count = integerScalar(columns, routine, "columns");
    if (rows < 1 || rows > 46339 || count < 1 || count > 46340)
        Rf_error("%s: the grid's rows or columns do not fit", routine);
    const double *sums = doubles(cum, (R_xlen_t) (rows + 1) * count, routine, "cum");
    const double *values = doubles(density, (R_xlen_t) rows * count, routine, "density");
    int column = integerScalar(xColumn, routine, "xColumn");
    int how = integerScalar(reading, routine, "reading");
    int what = integerScalar(mode, routine, "mode");
    int shared = integerScalar(threads, routine, "threads");
    long pointCountK = integerScalar(k, routine, "k");
    if (TYPEOF(points) != REALSXP || pointCountK < 0 || (XLENGTH(points) != 2 * (R_xlen_t) pointCountK &&
                                                      XLENGTH(points) != (R_xlen_t) pointCountK + 1))
        Rf_error("%s: the points must be k doubles of x and k (or one) of the conditioning variable", routine);
    long givenCount = (long) (XLENGTH(points) - pointCountK);
    if ((column != 1 && column != 2) || (givenCount != pointCountK && column != 1))
        Rf_error("%s: 'xColumn' does not fit the points", routine);
    const double *first = REAL(points);
    const double *x = column == 1 ? first : first + pointCountK;
    const double *given = column == 1 ? first + pointCountK : first;
    SEXP out = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t) pointCountK));
    return resultOf(out, reading::profileAt(rows, count, sums, values, pointCountK, x, given, givenCount, how, what,
                                            shared, REAL(out)), routine);
}

/* drawPoints() for k cells, returning the k x 2 points. */
SEXP readDraws(SEXP m, SEXP cells, SEXP uniforms, SEXP reading, SEXP threads)
{
    const char *routine = "readDraws";
    long side = integerScalar(m, routine, "m");
    if (TYPEOF(cells) != INTSXP)
        Rf_error("%s: 'cells' must be integers", routine);
    long k = (long) XLENGTH(cells);
    const double *draws = doubles(uniforms, 2 * (R_xlen_t) k, routine, "uniforms");
    int how = integerScalar(reading, routine, "reading");
    int shared = integerScalar(threads, routine, "threads");
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) k, 2));
    return resultOf(out, reading::drawPoints(side, k, INTEGER(cells), draws, how, shared, REAL(out)), routine);
}

/* The cumulative sums down each column of a matrix of `rows` rows, as R's
 * cumsum() forms them: from 0, each value added to the running sum, which
 * is held in long double where R holds its own (`extended` 1) and in double
 * otherwise, and rounded to double for the result. With `leadingZero` 1 the
 * result has a row of zeros above the sums (rbind(0, ...)). */
SEXP columnCumsums(SEXP g, SEXP rows, SEXP leadingZero, SEXP extended)
{
    const char *routine = "columnCumsums";
    long m = integerScalar(rows, routine, "rows");
    int zero = integerScalar(leadingZero, routine, "leadingZero");
    int wide = integerScalar(extended, routine, "extended");
    if (TYPEOF(g) != REALSXP || m < 1 || XLENGTH(g) % m != 0 || (zero != 0 && zero != 1) ||
        (wide != 0 && wide != 1))
        Rf_error("%s: 'g' must be doubles in columns of 'rows' rows", routine);
    R_xlen_t columns = XLENGTH(g) / m;
    long height = m + zero;
    if (height > INT_MAX || columns > INT_MAX)
        Rf_error("%s: the result has too many rows or columns for a matrix", routine);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) height, (int) columns));
    const double *in = REAL(g);
    double *sums = REAL(out);
    for (R_xlen_t j = 0; j < columns; j++) {
        const double *column = in + (size_t) j * (size_t) m;
        double *target = sums + (size_t) j * (size_t) height;
        if (zero)
            *target++ = 0.0;
        if (wide) {
            long double sum = 0.0L;
            for (long i = 0; i < m; i++) {
                sum += column[i];
                target[i] = (double) sum;
            }
        } else {
            double sum = 0.0;
            for (long i = 0; i < m; i++) {
                sum = sum + column[i];
                target[i] = sum;
            }
        }
    }
    return resultOf(out, NULL, routine);
}

/* The sum of the grids of the list `grids` (all of one size), each times
 * its weight, as R adds them in order: the first term, then each next one
 * added to the running sum, a term being the grid itself where its weight
 * is 1 and weight * cell otherwise. The result takes the first grid's
 * dimensions. */
SEXP weightedSum(SEXP grids, SEXP weights)
{
    const char *routine = "weightedSum";
    if (TYPEOF(grids) != VECSXP || XLENGTH(grids) < 1)
        Rf_error("%s: 'grids' must be a list of grids", routine);
    R_xlen_t count = XLENGTH(grids);
    const double *factor = doubles(weights, count, routine, "weights");
    R_xlen_t cells = XLENGTH(VECTOR_ELT(grids, 0));
    for (R_xlen_t e = 0; e < count; e++)
        doubles(VECTOR_ELT(grids, e), cells, routine, "grids");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, cells));
    Rf_setAttrib(out, R_DimSymbol, Rf_getAttrib(VECTOR_ELT(grids, 0), R_DimSymbol));
    double *sum = REAL(out);
    for (R_xlen_t e = 0; e < count; e++) {
        const double *g = REAL(VECTOR_ELT(grids, e));
        double w = factor[e];
        if (e == 0) {
            for (R_xlen_t i = 0; i < cells; i++)
                sum[i] = w == 1.0 ? g[i] : w * g[i];
        } else if (w == 1.0) {
            for (R_xlen_t i = 0; i < cells; i++)
                sum[i] = sum[i] + g[i];
        } else {
            for (R_xlen_t i = 0; i < cells; i++)
                sum[i] = sum[i] + w * g[i];
        }
    }
    return resultOf(out, NULL, routine);
}

/* probitCriterion with the grids, its inputs n to start in the list
 * `inputs` (copula.h). */
SEXP probitGrids(SEXP inputs)
{
    using namespace probit::criterion;
    const char *routine = "probitGrids";
    if (TYPEOF(inputs) != VECSXP || XLENGTH(inputs) != inputCount)
        Rf_error("%s: the inputs must be a list of %d vectors", routine, (int) inputCount);
    int lengths[argumentCount];
    for (int at = 1; at <= inputCount; at++) {
        SEXP x = VECTOR_ELT(inputs, at - 1);
        if (TYPEOF(x) != (takesInts(at) ? INTSXP : REALSXP) || XLENGTH(x) > INT_MAX)
            Rf_error("%s: input %d must be %s", routine, at, takesInts(at) ? "integers" : "doubles");
        lengths[at - 1] = (int) XLENGTH(x);
    }
    auto real = [&](int at) { return (const double *) REAL(VECTOR_ELT(inputs, at - 1)); };
    auto whole = [&](int at) { return (const int *) INTEGER(VECTOR_ELT(inputs, at - 1)); };
    SEXP result = PROTECT(Rf_allocVector(VECSXP, 8));
    SEXP status = Rf_allocVector(INTSXP, 1);
    SET_VECTOR_ELT(result, 7, status);
    /* the scalars first, then the sizes they give the outputs */
    INTEGER(status)[0] = member::scalarMisfit(lengths, inputCount, scalarArguments, scalarCount);
    if (INTEGER(status)[0] != 0)
        return resultOf(result, NULL, routine);
    const int sizes[3] = {aN, aM, aCount};
    int refused = member::sizeMisfit(whole(aN)[0], whole(aM)[0], whole(aCount)[0], sizes);
    long long rows = whole(aN)[0], side = whole(aM)[0], k = whole(aCount)[0];
    /* every output's length must fit an int, as .C's would */
    if (!refused && (side * side * k > INT_MAX || rows * k > INT_MAX))
        refused = aCount;
    probit::CriterionCall C = {(int) rows, (int) side, (int) k, real(aSample),
                               lengths[aWeights - 1] != 0 ? real(aWeights) : NULL, real(aCentres),
                               real(aCentreDensity), real(aRotation), real(aU), real(aJacobian)[0], real(aLower),
                               real(aSpacing), whole(aCells), real(aBw), whole(aHalfWidth), whole(aDegree),
                               real(aMix)[0], real(aTol)[0], whole(aMaxSteps)[0], whole(aThreads)[0],
                               lengths[aStart - 1] != 0 ? real(aStart) : NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                               NULL};
    if (!refused) {
        const long long outputs[argumentCount - inputCount] = {rows * k, side * k, side * k, k, side * side * k,
                                                               rows * k, rows * k};
        for (int at = inputCount + 1; at <= argumentCount; at++)
            lengths[at - 1] = (int) outputs[at - inputCount - 1];
        refused = probit::criterionMisfit(C, lengths);
    }
    if (refused) {
        INTEGER(status)[0] = refused;
        return resultOf(result, NULL, routine);
    }
    SEXP contributions = Rf_allocVector(REALSXP, (R_xlen_t) (rows * k));
    SET_VECTOR_ELT(result, 0, contributions);
    SEXP rowFactors = Rf_allocVector(REALSXP, (R_xlen_t) (side * k));
    SET_VECTOR_ELT(result, 1, rowFactors);
    SEXP colFactors = Rf_allocVector(REALSXP, (R_xlen_t) (side * k));
    SET_VECTOR_ELT(result, 2, colFactors);
    SEXP steps = Rf_allocVector(INTSXP, (R_xlen_t) k);
    SET_VECTOR_ELT(result, 3, steps);
    SEXP grids = Rf_allocVector(VECSXP, (R_xlen_t) k);
    SET_VECTOR_ELT(result, 4, grids);
    for (long long e = 0; e < k; e++)
        SET_VECTOR_ELT(grids, (R_xlen_t) e, Rf_allocMatrix(REALSXP, (int) side, (int) side));
    SEXP inside = Rf_allocVector(REALSXP, (R_xlen_t) (rows * k));
    SET_VECTOR_ELT(result, 5, inside);
    SEXP own = Rf_allocVector(REALSXP, (R_xlen_t) (rows * k));
    SET_VECTOR_ELT(result, 6, own);
    double **gridOf = (double **) R_alloc((size_t) k, sizeof(double *));
    for (long long e = 0; e < k; e++)
        gridOf[e] = REAL(VECTOR_ELT(grids, (R_xlen_t) e));
    C.contributions = REAL(contributions);
    C.rowFactors = REAL(rowFactors);
    C.colFactors = REAL(colFactors);
    C.steps = INTEGER(steps);
    C.grids = gridOf;
    C.inside = REAL(inside);
    C.own = REAL(own);
    probit::evaluateCriterion(C);
    return resultOf(result, NULL, routine);
}
