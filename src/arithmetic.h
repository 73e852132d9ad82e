/* The arithmetic every source of the package is built with: every result
 * is defined as a sequence of double operations in a fixed order, so the
 * compiler must neither contract a * b + c into a fused multiply-add nor
 * reassociate, and no intermediate may be wider than a double. Both would
 * change last bits with the user's CXXFLAGS. Included first by kelno.h and
 * copula/copula.h, so that the pragmas reach every translation unit.
 */
#ifndef KELNO_ARITHMETIC_H
#define KELNO_ARITHMETIC_H

#if defined(__FAST_MATH__)
#error "kelno cannot be built with -ffast-math: its results are defined operation by operation"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "kelno needs double arithmetic without wider intermediates (FLT_EVAL_METHOD 0)"
#endif

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
