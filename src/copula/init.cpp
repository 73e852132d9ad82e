#include "copula.h"

#include <R_ext/Rdynload.h>

#include <stddef.h>

/* Unlike kelno, kelnocopula registers its routines and resolves nothing
 * else by name: R copies the table, so it lives on the stack here. */
extern "C" attribute_visible void R_init_kelnocopula(DllInfo *dll)
{
    R_CMethodDef routines[] = {
        {"localLikelihoodDensity", (DL_FUNC) &localLikelihoodDensity, 14},
        {"uniformMargins", (DL_FUNC) &uniformMargins, 9},
        {"bindToParent", (DL_FUNC) &bindToParent, 4},
        {"systemMemory", (DL_FUNC) &systemMemory, 4},
        {NULL, NULL, 0}
    };
    R_registerRoutines(dll, routines, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
