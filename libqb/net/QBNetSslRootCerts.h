// The built-in root certificates written to root.pem at start.
#pragma once

extern const char* const ROOT_CA_CERTS;
