/* The step-by-step transcriptions of bench/, linked into the fuzzer as the
 * references its outputs must match bit for bit inside the contract. */
#ifndef KELNO_TRANSCRIPTIONS_H
#define KELNO_TRANSCRIPTIONS_H

extern "C" {
void windowDirect(const int *n, const int *d, const double *ranks, const double *bw,
                  const double *nOffset, double *out);
void allpairsDirect(const int *n, const int *d, const double *ranks, const double *bw,
                    const double *nOffset, double *out);
void getDistributionLoops(const int *n, const int *ranks, const double *bw,
                          const double *mixWeight, double *out);
}

#endif
