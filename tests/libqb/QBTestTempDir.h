// The temporary folder of a test lives with the shared test helpers.
#pragma once

#include "../support/QBTestTempDir.h"
