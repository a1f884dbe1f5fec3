// The error text that failure messages quote: "[" errno "] " and the C library's
// description, or "[0] <No error.>".
#pragma once

#include <string>

std::string QBSystemErrorText(int error);
