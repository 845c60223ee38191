// The letter size of a 1 bpp image, measured the same way by the block reader and by the title
// detection. Reentrant.
#pragma once

#include <cstdint>

struct Pix;
typedef struct Pix PIX;
struct Numa;
typedef struct Numa NUMA;

// Median and smallest height of the letter-like components of `pixs`: taller than `min_height`
// and less than twice as wide as high; both 0 when there is none. False, with both untouched,
// when the components could not be found.
bool tamano_letra(PIX *pixs, int32_t min_height, float &media, float &min);
// Median and smallest value of `numa`.
void estNuma(NUMA *numa, float &media, float &min);
