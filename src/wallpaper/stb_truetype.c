/* The rasteriser's implementation, compiled once for this folder. */
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
