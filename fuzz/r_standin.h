/* Test-only stand-in for the few R functions that kelno's sources call, so
 * that the fuzzer can link the sources without R. R_alloc hands out blocks
 * from a per-call arena; a request that R would refuse (a count that widened
 * from a negative int, or more than the arena holds) and Rf_error both jump
 * back to the harness, as R's error would unwind the .C call. */
#ifndef KELNO_R_STANDIN_H
#define KELNO_R_STANDIN_H

#include <setjmp.h>
#include <stddef.h>

/* Where Rf_error and a refused R_alloc land; set with setjmp by the harness. */
extern jmp_buf standinErrorJump;

/* Starts a call: later blocks are filled with `fill` so that a read of
 * storage before it is written shows up as a difference between two calls
 * made with different fills. */
void standinBeginCall(unsigned char fill);

/* Ends a call, returned or unwound: frees every block of the arena. */
void standinEndCall(void);

/* Requests made to R_alloc during the current call. */
int standinRequests(void);

#endif
