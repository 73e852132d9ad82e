/* Each transcription includes its own copy of the kernel table's source; a
 * namespace apiece keeps the copies apart from the library's. The headers
 * they include are included here first, so that inside the namespaces their
 * include guards leave them out. */
#include "kelno.h"
#include "transcriptions.h"

#define R_NO_REMAP
#include <R.h>
#include <Rmath.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

namespace windowTranscription {
#include "../bench/window-direct.cpp"
}
namespace allpairsTranscription {
#include "../bench/allpairs-direct.cpp"
}
namespace distributionTranscription {
#include "../bench/distribution_loops.cpp"
}
