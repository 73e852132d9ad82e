#include "copula.h"

#include <R_ext/Rdynload.h>

#include <stddef.h>

/* Unlike kelno, kelnocopula registers its routines and resolves nothing
 * else by name: R copies the table, so it lives on the stack here. */
extern "C" attribute_visible void R_init_kelnocopula(DllInfo *dll)
{
    R_CMethodDef routines[] = {
        {"localLikelihoodDensity", (DL_FUNC) &localLikelihoodDensity, 12},
        {"uniformMargins", (DL_FUNC) &uniformMargins, 7},
        {"probitCriterion", (DL_FUNC) &probitCriterion, 27},
        {NULL, NULL, 0}
    };
    R_registerRoutines(dll, routines, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
