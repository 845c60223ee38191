// 3x3 colour matrices, nine floats row by row. Reentrant.
#pragma once

// out = a x b; prints the three matrices under their names. `out` may not alias `a` or `b`.
void multiply_matrices(const float a[9], const float b[9], float out[9]);
