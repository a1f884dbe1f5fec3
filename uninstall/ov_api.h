/* The client-API library (libuninstall.so.1): how an application drives the download service
 * on this machine through the service's local HTTP API.
 *
 * Link with -luninstall, or dlopen "libuninstall.so.1" and look the functions up by name. This
 * header is valid C (C99 and later) and C++.
 *
 * Results: every function that returns int answers 0 for success and -1 for failure; the cause
 * is an ov_error kept per thread and read with ov_getLastError. Text passes in and out as
 * NUL-terminated UTF-8.
 *
 * Records: zero every record (memset or "= {0}") before its first use. Strings that the library
 * puts into ov_fileAttributes and ov_clientAttributes are heap copies owned by the record; give
 * them back only through ov_cleanFileAttributes and ov_cleanAttributes (which a later
 * ov_getFileAttributes or ov_getAttributes call on the same record also does). The library never
 * writes into ov_options except its detail buffer: when given, it holds at least 260 bytes, and
 * the library writes at most 259 bytes and a NUL there, cut at a UTF-8 character boundary.
 *
 * Challenges: the service writes and deletes files with its own rights, so a call that names a
 * local path must first prove that the caller may write there. ov_downloadFile with
 * options->path, and ov_deleteFile of a download that has a path, do that exchange themselves;
 * an application that speaks the local HTTP API directly must do it as follows:
 *   1. downloadFile with "path" (or deleteFile) answers, under the URL, "Challenge:" followed by
 *      a token of 44 base64 characters, and does nothing yet.
 *   2. The caller writes exactly the token, with nothing before or after it (no line break), into
 *      the file at that path (for deleteFile: the download's own file), then repeats the same call.
 *   3. The service reads the file: the token (case ignored) authorizes the path and the call
 *      answers null (a download's token file is then removed). A missing file answers "Permission
 *      denied. Can't validate token (no file)", a file of another size "Permission denied. Can't
 *      validate token (invalid file size)", other content "Permission denied, Can't validate
 *      token (invalid token)" (error 25 here); a failed download challenge also drops the
 *      download. The next call gets a new token; a token is used up by the first check.
 *   deleteFile of a download that the engine still holds answers "File is in use." first (the
 *   service closes it meanwhile): repeat it about a second later (ov_deleteFile tries 5 times,
 *   then fails with error 12).
 *
 * Threads: the last error is per thread. An ov_handle carries one connection and one request at
 * a time and holds no lock: use each handle from one thread at a time.
 */
#ifndef OV_API_H
#define OV_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One application's session with the service; created by ov_initialize, freed by
 * ov_uninitialize. */
typedef struct OvHandle* ov_handle;

typedef enum ov_error {
    OV_SUCCESS = 0,
    OV_INVALID_ARGUMENT = 1,
    OV_NOT_INSTALLED = 2,
    OV_INTERNAL_FAILURE = 3,
    OV_INSUFFICIENT_MEMORY = 4,
    OV_NETWORK_FAILURE = 5,
    OV_CLIENT_INI_FAILURE = 6,
    OV_DISK_IO_FAILURE = 7,
    OV_PLATFORM_FAILURE = 8,
    OV_ERROR_STARTING_CLIENT = 9,
    OV_ERROR_STOPPING_CLIENT = 10,
    OV_JSON_ERROR = 11,
    OV_FILE_IN_USE = 12,
    OV_FILE_NOT_FOUND = 13,
    OV_PORT_BLOCKED = 14,
    OV_DOWNLOAD_FAILED = 15,
    OV_WRITE_FAILED = 16,
    OV_CLIENT_INI_PATH_NOT_FOUND = 17,
    OV_CLIENT_INI_PATH_INVALID = 18,
    OV_OPEN_FAILED = 19,
    OV_SEEK_FAILED = 20,
    OV_VERIFICATION_FAILED = 21,
    OV_ALREADY_DOWNLOADED = 22,
    OV_PERIODIC_TASKS_THROTTLED = 23,
    OV_DOWNLOAD_RESET = 24,
    OV_CHALLENGE_FAILED = 25
} ov_error;

typedef enum ov_fileState {
    OV_STATE_UNKNOWN = 0,
    OV_STATE_SEARCHING = 1,
    OV_STATE_WAITING = 2,
    OV_STATE_DOWNLOADING = 3,
    OV_STATE_PAUSED = 4,
    OV_STATE_COMPLETE = 5,
    OV_STATE_INSUFFICIENT_DISK_SPACE = 6,
    OV_STATE_DISCONNECTED = 7,
    OV_STATE_NOT_FOUND = 8,
    OV_STATE_MOVING = 9,
    OV_STATE_FORBIDDEN = 10
} ov_fileState;

/* Bits of ov_options.flags. */
#define OV_FLAG_TARGET_SPEED 0x1
#define OV_FLAG_BACKGROUND 0x2
#define OV_FLAG_WAIT 0x4
#define OV_FLAG_DELAY_HTTP 0x8
#define OV_FLAG_ORIGIN_ONLY 0x10
#define OV_FLAG_CHECK_CONTENT_MD5 0x40
#define OV_FLAG_SEQUENTIAL 0x80
#define OV_FLAG_RESET_DOWNLOAD 0x200

/* Called by the installer with the percentage done and 0. */
typedef void (*ov_progressCallback)(int percent, int reserved);

/* Options of a download, a deletion or an installation; owned by the caller. */
typedef struct ov_options {
    int32_t reserved;
    int32_t flags;               /* OV_FLAG_... */
    int32_t targetSpeed;         /* sent with OV_FLAG_TARGET_SPEED when not negative */
    const char* path;            /* target path of the download (also where a challenge token goes) */
    ov_progressCallback progressCallback; /* installation progress */
    const char* cookieString;
    const char* queryAuth;
    const char* basicAuthUser;   /* sent only together with the password */
    const char* basicAuthPassword;
    int32_t delayHttp;           /* sent with OV_FLAG_DELAY_HTTP */
    char* detail;                /* optional buffer of at least 260 bytes: names the failing URL, path or key,
                                    or gives the service's words for a refused download or deletion */
    int32_t keepPhysicalFile;    /* deletion: nonzero keeps the file on disk */
    const char* originUrl;       /* sent when not empty */
    const char* resumeUrl;       /* sent when not empty */
    const char* resumeFileName;  /* sent when not empty */
    int32_t urlSetId;            /* sent when not 0 */
    int32_t autoPause;           /* sent when not 0 */
} ov_options;

/* One download's state, filled by ov_getFileAttributes. */
typedef struct ov_fileAttributes {
    int32_t reserved0;
    int32_t reserved1;
    int32_t cid;
    char* url;
    int32_t status; /* ov_fileState */
    char* path;
    int64_t size;
    int64_t uniqueRecv;
    int64_t progress;
    int64_t downloadRate;
    char* errorString;
    int64_t error;
    int64_t subError;
    char* verifiedContentMd5;
    int64_t totalRecv;
} ov_fileAttributes;

/* The service's state, filled by ov_getAttributes. */
typedef struct ov_clientAttributes {
    int32_t reserved0;
    int32_t reserved1;
    int32_t isOnline;
    int32_t reserved2;
    int64_t shareRate;
    int64_t downloadRate;
    int32_t version;
    int32_t acceptedEula;
    char* executableVersion;
    char* configurationVersion;
    char* machineId;
    int32_t reserved3;
    int64_t uploadsPausedUntil;
} ov_clientAttributes;

/* The calling thread's last error (0 when none was ever set). */
int ov_getLastError(void);
/* The text of an error code and of a file state; never null. For the calling thread's last error,
 * when the library knows what failed, the error's text names it ("Network Failure. Failed to
 * download <url>", "Not Installed: the service does not answer on 127.0.0.1:9421 (...)") or gives
 * the service's words for a refused request ("Invalid Argument: Target directory doesn't exist.
 * (path '/no/such/file.bin')"); that text stays valid until the thread calls ov_errorToString
 * again. Every other text is constant. */
const char* ov_errorToString(int code);
const char* ov_fileStatusToString(int state);

/* Puts the service on this machine, or registers the application with the service that runs
 * already. A fresh installation fetches client.ini from the configuration server, downloads and
 * checks the signed programs it names into the installation folder, registers and starts the
 * service and waits (up to about two minutes) until it answers; the call blocks meanwhile.
 * appId names the application (one line); it is recorded in appregistry.dat of the folder. With
 * eulaName the EULA eulaId is accepted too. options may be null; when given, progressCallback
 * must be set: it receives the percentage done. The detail buffer names the failing URL, path or
 * client.ini key of errors 15 to 21; without a buffer those failures report 5, 6 or 7. */
int ov_install(const char* appId, int32_t eulaId, const char* eulaName, const ov_options* options);

/* Pings the service and creates a handle. When nothing answers on the local API port (the
 * service is not running, or not installed) it fails with OV_NOT_INSTALLED, and
 * ov_errorToString(OV_NOT_INSTALLED) says that the service does not answer, and where. */
int ov_initialize(const char* userAgent, ov_handle* outHandle);
/* Closes the handle's connection and frees it; reserved must be 0. */
int ov_uninitialize(ov_handle handle, int reserved);

/* Starts (or resumes) the download of url for the customer cid; options may be null. A refusal
 * of the service gives its error (a path in a folder that does not exist, or a relative path,
 * which the service cannot place: 1) with the service's words, and the path, as the detail of the
 * last error, also copied into options->detail when that buffer is given. */
int ov_downloadFile(ov_handle handle, int32_t cid, const char* url, const ov_options* options);
/* Pauses a download; reserved must be 0. */
int ov_pauseFile(ov_handle handle, int32_t cid, const char* url, int reserved);
/* Deletes a download (keepPhysicalFile of options keeps its file); options may be null. A refusal
 * is 3 (13 and 1 as for ov_getFileAttributes) with the service's words as the detail, also copied
 * into options->detail when that buffer is given. */
int ov_deleteFile(ov_handle handle, int32_t cid, const char* url, const ov_options* options);

/* Reads the service's state into the record; reserved must be 0. */
int ov_getAttributes(ov_handle handle, int32_t cid, ov_clientAttributes* attributes, int reserved);
/* Frees the record's strings. */
int ov_cleanAttributes(ov_handle handle, ov_clientAttributes* attributes, int reserved);
/* Reads one download's state into the record (cleaned first). */
int ov_getFileAttributes(ov_handle handle, int32_t cid, const char* url, ov_fileAttributes* attributes,
                         int reserved);
/* Frees the record's strings and zeroes it. */
int ov_cleanFileAttributes(ov_handle handle, ov_fileAttributes* attributes, int reserved);

/* Records that the user accepted the EULA eulaId named eulaName (one line, no CR or LF). */
int ov_acceptEULA(int32_t eulaId, const char* eulaName, int reserved);
/* Records until when (seconds since 1970-01-01 UTC) uploads to peers are paused. */
int ov_setUploadState(int64_t pausedUntil, int reserved);

/* Unregisters the application appId; when no other application is registered, removes the
 * service and the installation folder (keep nonzero spares installer.txt and guid.ini). */
int ov_uninstall(const char* appId, int keep);

#ifdef __cplusplus
}
#endif

#endif /* OV_API_H */
