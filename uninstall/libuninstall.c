/* The C side of the client-API library: the public header compiles as C here with every build,
 * and the records keep the sizes that separately built applications were compiled against. */
#include "ov_api.h"

_Static_assert(sizeof(ov_options) == (sizeof(void*) == 8 ? 120 : 68), "ov_options changed size");
_Static_assert(sizeof(ov_fileAttributes) == (sizeof(void*) == 8 ? 112 : 96), "ov_fileAttributes changed size");
_Static_assert(sizeof(ov_clientAttributes) == (sizeof(void*) == 8 ? 80 : 64), "ov_clientAttributes changed size");
