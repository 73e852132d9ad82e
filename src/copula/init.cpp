#include "copula.h"

#include <R_ext/Rdynload.h>

#include <stddef.h>

/* Unlike kelno, kelnocopula registers its routines and resolves nothing
 * else by name: R copies the tables, so they live on the stack here. The
 * readers of a grid and probitGrids are .Call routines (copula.h says
 * why). */
extern "C" attribute_visible void R_init_kelnocopula(DllInfo *dll)
{
    R_CMethodDef routines[] = {
        {"localLikelihoodDensity", (DL_FUNC) &localLikelihoodDensity, 14},
        {"uniformMargins", (DL_FUNC) &uniformMargins, 9},
        {"probitCriterion", (DL_FUNC) &probitCriterion, 30},
        {"probitSearch", (DL_FUNC) &probitSearch, 26},
        {"rankCriterion", (DL_FUNC) &rankCriterion, 23},
        {"bindToParent", (DL_FUNC) &bindToParent, 4},
        {"systemMemory", (DL_FUNC) &systemMemory, 4},
        {"windowRowSums", (DL_FUNC) &windowRowSums, 10},
        {NULL, NULL, 0}
    };
    R_CallMethodDef calls[] = {
        {"readDensity", (DL_FUNC) &readDensity, 5},
        {"readCdf", (DL_FUNC) &readCdf, 5},
        {"readProfile", (DL_FUNC) &readProfile, 10},
        {"readDraws", (DL_FUNC) &readDraws, 5},
        {"columnCumsums", (DL_FUNC) &columnCumsums, 4},
        {"probitGrids", (DL_FUNC) &probitGrids, 1},
        {"weightedSum", (DL_FUNC) &weightedSum, 2},
        {"kendallTaus", (DL_FUNC) &kendallTaus, 2},
        {NULL, NULL, 0}
    };
    R_registerRoutines(dll, routines, calls, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
