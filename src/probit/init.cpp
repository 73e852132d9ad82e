#include "probit.h"

#include <R_ext/Rdynload.h>

#include <stddef.h>

/* Unlike kelno, kelnoprobit registers its routines and resolves nothing
 * else by name: R copies the table, so it lives on the stack here. */
extern "C" attribute_visible void R_init_kelnoprobit(DllInfo *dll)
{
    R_CMethodDef routines[] = {
        {"probitLocalDensity", (DL_FUNC) &probitLocalDensity, 12},
        {"uniformMargins", (DL_FUNC) &uniformMargins, 7},
        {NULL, NULL, 0}
    };
    R_registerRoutines(dll, routines, NULL, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
