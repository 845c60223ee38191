/*
 * Multiplies two row-major 3x3 matrices, tracing both inputs before the work and the product after
 * it.
 */
#include "matrix.h"

#include "support/trace.h"

static void print_matrix(const float m[9])
{
    trace_out(" [%.2f  %.2f  %.2f] \n", m[0], m[1], m[2]);
    trace_out(" [%.2f  %.2f  %.2f] \n", m[3], m[4], m[5]);
    trace_out(" [%.2f  %.2f  %.2f] \n\n", m[6], m[7], m[8]);
}

void multiply_matrices(const float a[9], const float b[9], float out[9])
{
    trace_out("colormatrix:\n");
    print_matrix(a);
    trace_out("forwardmatrix:\n");
    print_matrix(b);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k)
                sum += a[i * 3 + k] * b[k * 3 + j];
            // For i = 0, j = 1 this is out[1] = a[0]*b[1] + a[1]*b[4] + a[2]*b[7].
            out[i * 3 + j] = sum;
        }
    }
    trace_out("previewmatrix:\n");
    print_matrix(out);
}
