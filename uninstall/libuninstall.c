/* The C side of the client-API library: the public header compiles as C with every build, and on
 * x86-64 the records keep the sizes that separately built applications were compiled against
 * (tests/uninstall/ov_api_layout.c checks every offset). */
#include "ov_api.h"

#if defined(__x86_64__)
_Static_assert(sizeof(ov_options) == 120, "ov_options changed size");
_Static_assert(sizeof(ov_fileAttributes) == 112, "ov_fileAttributes changed size");
_Static_assert(sizeof(ov_clientAttributes) == 80, "ov_clientAttributes changed size");
#endif
