#include "kelno.h"

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>

#include <math.h>
#include <stdint.h>

double kerFunc(double x, double bw)
{
    double a = R_pow_di(x, 2);
    double b = R_pow_di(bw, 2);
    return exp(-a / (b + b));
}

/* R/kernel.R mirrors the half-width and the table (half_width, kernel_table). */
double *kernelTable(double bw, int *halfWidth)
{
    double untruncated = 3.0 * bw + 1.0;
    /* Past these bounds (and for NaN) the truncation to int is undefined. */
    if (!(untruncated > -1073741825.0 && untruncated < 2147483648.0))
        Rf_error("bandwidth %g is outside the kernel's range", bw);
    int w = (int) untruncated;

    /* The count is a signed 32-bit quantity that wraps for w >= 2^30; a
     * negative count widens to an enormous size, which R_alloc refuses. */
    int64_t count = 2 * (int64_t) w + 1;
    if (count > INT32_MAX)
        count -= INT64_C(4294967296);
    double *table = (double *) R_alloc((size_t) count, sizeof(double));

    double sum = 0.0;
    for (int k = -w; k <= w; k++) {
        double weight = kerFunc((double) k, bw);
        table[k + w] = weight;
        sum = sum + weight;
    }
    for (int64_t p = 0; p < count; p++)
        table[p] = table[p] / sum;

    *halfWidth = w;
    return table;
}
