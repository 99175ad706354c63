// stb_image, compiled once for a differential target; the target's
// STBI_ONLY_* definition limits it to the one format compared.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>
