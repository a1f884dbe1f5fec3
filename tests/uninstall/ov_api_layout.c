/* An application written in C against the client-API header: the records keep the layout that
 * separately built applications rely on, and the library links with -luninstall. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "ov_api.h"

/* Mismatches are counted instead of ending the program, so one run lists all of them. */
static int failures = 0;

static void expect(const char* what, size_t actual, size_t expected) {
    if (actual != expected) {
        printf("%s: %zu, expected %zu\n", what, actual, expected);
        ++failures;
    }
}

/* The label is built from the arguments themselves: OFFSET(ov_options, path, 16) reports a
   mismatch as "ov_options.path". */
#define OFFSET(type, field, expected) expect(#type "." #field, offsetof(type, field), expected)

int main(void) {
    /* The size is checked besides the offsets because a field added at the end would leave every
       offset as it was. Here the last field starts at 116 and the record ends at 120. */
    expect("sizeof(ov_options)", sizeof(ov_options), 120);
    OFFSET(ov_options, reserved, 0);
    OFFSET(ov_options, flags, 4);
    OFFSET(ov_options, targetSpeed, 8);
    OFFSET(ov_options, path, 16);
    OFFSET(ov_options, progressCallback, 24);
    OFFSET(ov_options, cookieString, 32);
    OFFSET(ov_options, queryAuth, 40);
    OFFSET(ov_options, basicAuthUser, 48);
    OFFSET(ov_options, basicAuthPassword, 56);
    OFFSET(ov_options, delayHttp, 64);
    OFFSET(ov_options, detail, 72);
    OFFSET(ov_options, keepPhysicalFile, 80);
    OFFSET(ov_options, originUrl, 88);
    OFFSET(ov_options, resumeUrl, 96);
    OFFSET(ov_options, resumeFileName, 104);
    OFFSET(ov_options, urlSetId, 112);
    OFFSET(ov_options, autoPause, 116);

    /* An application reads these fields at offsets fixed when it was compiled, so one moved field
       would make it read a neighbour's bytes without any error. */
    expect("sizeof(ov_fileAttributes)", sizeof(ov_fileAttributes), 112);
    OFFSET(ov_fileAttributes, reserved0, 0);
    OFFSET(ov_fileAttributes, reserved1, 4);
    OFFSET(ov_fileAttributes, cid, 8);
    OFFSET(ov_fileAttributes, url, 16);
    OFFSET(ov_fileAttributes, status, 24);
    OFFSET(ov_fileAttributes, path, 32);
    OFFSET(ov_fileAttributes, size, 40);
    OFFSET(ov_fileAttributes, uniqueRecv, 48);
    OFFSET(ov_fileAttributes, progress, 56);
    OFFSET(ov_fileAttributes, downloadRate, 64);
    OFFSET(ov_fileAttributes, errorString, 72);
    OFFSET(ov_fileAttributes, error, 80);
    OFFSET(ov_fileAttributes, subError, 88);
    OFFSET(ov_fileAttributes, verifiedContentMd5, 96);
    OFFSET(ov_fileAttributes, totalRecv, 104);

    /* Swapping two fields of equal size, such as version and acceptedEula, would keep the size at
       80; only the offsets reveal it. */
    expect("sizeof(ov_clientAttributes)", sizeof(ov_clientAttributes), 80);
    OFFSET(ov_clientAttributes, reserved0, 0);
    OFFSET(ov_clientAttributes, reserved1, 4);
    OFFSET(ov_clientAttributes, isOnline, 8);
    OFFSET(ov_clientAttributes, reserved2, 12);
    OFFSET(ov_clientAttributes, shareRate, 16);
    OFFSET(ov_clientAttributes, downloadRate, 24);
    OFFSET(ov_clientAttributes, version, 32);
    OFFSET(ov_clientAttributes, acceptedEula, 36);
    OFFSET(ov_clientAttributes, executableVersion, 40);
    OFFSET(ov_clientAttributes, configurationVersion, 48);
    OFFSET(ov_clientAttributes, machineId, 56);
    OFFSET(ov_clientAttributes, reserved3, 64);
    OFFSET(ov_clientAttributes, uploadsPausedUntil, 72);

    /* Linked, not only declared: a call through the shared library. */
    if (strcmp(ov_errorToString(OV_FILE_IN_USE), "File In Use") != 0) {
        printf("ov_errorToString(12) = %s\n", ov_errorToString(OV_FILE_IN_USE));
        ++failures;
    }
    ov_fileAttributes record;
    memset(&record, 0, sizeof record);
    /* The left side runs first, so the error code is read only after the call has returned -1. */
    if (ov_cleanFileAttributes(NULL, &record, 0) != -1 || ov_getLastError() != OV_INVALID_ARGUMENT) {
        printf("a null handle was not refused\n");
        ++failures;
    }
    if (failures == 0) {
        printf("layout and link ok\n");
    }
    /* Reduced to 0 or 1 because an exit status keeps only the low eight bits of a count. */
    return failures == 0 ? 0 : 1;
}
