// The signature check of the programs the installer downloads, in the one signature scheme of
// the project: the hexadecimal signature (client.ini's ClientDLLSig, ...) opened with the RSA
// update key (PKCS #1 v1.5 padding) must give the body's bare 20-byte SHA-1 digest, exactly as
// the service checks its own updates (QBUpdateKey). The key is the production key, or the PEM
// file that QZE_OVERRIDE_UPDATE_KEY_FILE names.
//
// Every failure is logged as an "eror" line of the installation log. Stateless; any thread.
#pragma once

#include <cstddef>

// Writes the bytes of each pair of hexadecimal digits (either case) of the text into buffer, as
// many as fit in *length bytes; a lone last digit is ignored. *length receives the number
// written. False with error 1 for a missing argument or a character that is not a hexadecimal
// digit within the pairs used.
bool _ov_hexToBytes(const char* hex, unsigned char* buffer, size_t* length);

// True when the signature verifies the body; url names the download in the log lines.
bool _ov_checkAgainstSignature(const void* body, size_t length, const char* url, const char* signatureHex);
