// The reference QOI decoder, compiled once for the differential target.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
