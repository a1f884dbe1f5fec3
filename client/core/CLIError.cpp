/*
 * Turns the cause of a failed download into three members of its record, and clears them again.
 * The definitions in the first half fix the wording and ids; the short set methods below each pair
 * their own class's CODE and TEXT with a detail and pass them to _set, which does the writing. For
 * a failed file operation, fromSystemError picks the detail from the errno, and its result can go
 * straight to CLIErrorDiskError::set. The ids end up in persisted records, so giving an existing
 * id another meaning changes how stored errors read.
 */
#include "CLIError.h"

#include <cerrno>

#include "QBFileAttributes.h"

using UR = CLIErrorUnexpectedResponse;
using CV = CLIErrorContentVerificationError;
using CE = CLIErrorConnectivityError;
using DE = CLIErrorDiskError;

// These constants are built at program start. The order across source files is unspecified, so
// another file's static initialiser must not rely on them.
const std::string UR::TEXT = "Received an unexpected HTTP response.";
// Id 0 makes _set store the category text alone; the detail's name, nearly the same words, would
// only repeat it.
const UR::SubError UR::SubError::UNEXPECTED_RESPONSE("Received an unexpected HTTP response", 0);
const UR::SubError UR::SubError::MISSING_RANGE_HEADER("Missing Range Header", 1);
// A detail that may be a proxy's doing has its own _PROXY twin with the next id (1 and 2, 3 and 4,
// up to 16 and 17); 0, 11 and 18 have none.
const UR::SubError UR::SubError::MISSING_RANGE_HEADER_PROXY(
    "Missing Range Header. Possible proxy incompatibility", 2);
const UR::SubError UR::SubError::MISSING_CONTENT_LENGTH("Missing content length", 3);
const UR::SubError UR::SubError::MISSING_CONTENT_LENGTH_PROXY(
    "Missing content length. Possible proxy incompatibility", 4);
const UR::SubError UR::SubError::UNEXPECTED_FILE_SIZE("Unexpected file Size", 5);
const UR::SubError UR::SubError::UNEXPECTED_FILE_SIZE_PROXY(
    "Unexpected file Size. Possible proxy incompatibility", 6);
const UR::SubError UR::SubError::INVALID_CONTENT_RANGE("Invalid \"Content-Range\" response header", 7);
const UR::SubError UR::SubError::INVALID_CONTENT_RANGE_PROXY(
    "Invalid \"Content-Range\" response header. Possible proxy incompatibility", 8);
// The stored error string is the same as for id 7, so only "suberror" tells the two apart.
const UR::SubError UR::SubError::INVALID_CONTENT_RANGE_VALUE("Invalid \"Content-Range\" response header", 9);
const UR::SubError UR::SubError::INVALID_CONTENT_RANGE_VALUE_PROXY(
    "Invalid \"Content-Range\" response header. Possible proxy incompatibility", 10);
const UR::SubError UR::SubError::SERVICE_UNAVAILABLE("The service is temporarily unavailable", 11);
const UR::SubError UR::SubError::RESPONSE_NOT_RECOGNIZED("Response not recognized.", 12);
const UR::SubError UR::SubError::RESPONSE_NOT_RECOGNIZED_PROXY(
    "Response not recognized. Possible proxy incompatibility", 13);
const UR::SubError UR::SubError::MISSING_LOCATION_HEADER("Missing Location header", 14);
const UR::SubError UR::SubError::MISSING_LOCATION_HEADER_PROXY(
    "Missing Location header. Possible proxy incompatibility", 15);
const UR::SubError UR::SubError::INVALID_LOCATION_HEADER("Invalid Location header value", 16);
const UR::SubError UR::SubError::INVALID_LOCATION_HEADER_PROXY(
    "Invalid Location header value. Possible proxy incompatibility", 17);
const UR::SubError UR::SubError::TOO_MANY_REDIRECTS("Too many HTTP redirects", 18);

const std::string CV::TEXT = "Content verification failure.";
// Ids start at 1 here, so the detail's name is always added to the category text.
const CV::SubError CV::SubError::UNABLE_TO_DETERMINE("Unable to determine content correctness", 1);
const CV::SubError CV::SubError::CONTENT_INVALID("Content invalid", 2);

const std::string CE::TEXT = "Connectivity Error.";
const CE::SubError CE::SubError::SERVER_UNREACHABLE("Server unreachable", 1);
const CE::SubError CE::SubError::REQUEST_TIMEOUT("Request timeout", 2);

const std::string DE::TEXT = "Disk Error.";
const DE::SubError DE::SubError::INSUFFICIENT_DISK_SPACE("Insufficient Disk Space", 1);
const DE::SubError DE::SubError::PERMISSION_DENIED("Permission denied", 2);
const DE::SubError DE::SubError::READ_ONLY(
    "An attempt was made to write to a file or device opened for read-only access", 3);
const DE::SubError DE::SubError::TOO_MANY_OPEN_FILES("Too many open files", 4);
const DE::SubError DE::SubError::NOT_FOUND(
    "The specified file or directory does not exist or cannot be found", 5);
const DE::SubError DE::SubError::CROSS_DEVICE("An attempt was made to move a file to a different device", 6);
// fromSystemError never returns this one: no errno stands for it, so the code that finds the
// failure has to name it.
const DE::SubError DE::SubError::CREDENTIAL_NOT_KEPT("The origin's new credential could not be kept", 7);

const std::string CLIErrorDeletionInProgress::TEXT = "Deletion in progress.";
const CLIErrorDeletionInProgress::SubError CLIErrorDeletionInProgress::SubError::DELETION_IN_PROGRESS(
    "Deletion in progress", 0);

const std::string CLIErrorNotFound::TEXT = "File not found.";
const CLIErrorNotFound::SubError CLIErrorNotFound::SubError::FILE_NOT_FOUND("File not found", 0);

const std::string CLIErrorForbidden::TEXT = "Access denied.";
const CLIErrorForbidden::SubError CLIErrorForbidden::SubError::ACCESS_DENIED("Access denied", 0);
// Unlike id 0 above, this reads "Access denied.Zero file size" in the record.
const CLIErrorForbidden::SubError CLIErrorForbidden::SubError::ZERO_FILE_SIZE("Zero file size", 1);
const CLIErrorForbidden::SubError CLIErrorForbidden::SubError::EXCESSIVE_HASH_BLOCKS("Excessive hash blocks",
                                                                                     2);
const CLIErrorForbidden::SubError CLIErrorForbidden::SubError::AUTHENTICATION_FAILURE(
    "Authentication failure", 3);

// A "suberror" of 0 is also a real detail's id, so only "error" 0 tells that nothing failed.
void CLIError::clear(QBFileAttributes& record) {
    record.setInt64(QBFileAttributes::ERROR, 0);
    record.setInt64(QBFileAttributes::SUB_ERROR, 0);
    record.erase(QBFileAttributes::ERROR_STRING);
}

void CLIError::_set(QBFileAttributes& record, int64_t code, const std::string& text, const SubError& detail) {
    record.setInt64(QBFileAttributes::ERROR, code);
    record.setInt64(QBFileAttributes::SUB_ERROR, detail.getId());
    record.setString(QBFileAttributes::ERROR_STRING, detail.getId() == 0 ? text : text + detail.toString());
}

// The parameter is this class's own nested SubError, so passing another category's detail does not
// compile; the set methods below that take a detail work alike.
void CLIErrorUnexpectedResponse::set(const SubError& detail, QBFileAttributes& record) {
    _set(record, CODE, TEXT, detail);
}

void CLIErrorContentVerificationError::set(const SubError& detail, QBFileAttributes& record) {
    _set(record, CODE, TEXT, detail);
}

void CLIErrorConnectivityError::set(const SubError& detail, QBFileAttributes& record) {
    _set(record, CODE, TEXT, detail);
}

void CLIErrorDiskError::set(const SubError& detail, QBFileAttributes& record) {
    _set(record, CODE, TEXT, detail);
}

// The result refers to a static constant, so it may be kept. Pass errno as saved right after the
// failed call, since a later call can overwrite it.
const CLIErrorDiskError::SubError& CLIErrorDiskError::fromSystemError(int code) {
    switch (code) {
        case ENOENT:
            return SubError::NOT_FOUND;
        // A write to a descriptor that is not open for writing fails with EBADF, hence the
        // read-only detail.
        case EBADF:
            return SubError::READ_ONLY;
        case EACCES:
            return SubError::PERMISSION_DENIED;
        // rename reports EXDEV when the two paths lie on different file systems.
        case EXDEV:
            return SubError::CROSS_DEVICE;
        case EMFILE:
            return SubError::TOO_MANY_OPEN_FILES;
        // ENOSPC arrives here, and so does any code not listed above, even 0: call this only after
        // a failure.
        default:
            return SubError::INSUFFICIENT_DISK_SPACE;
    }
}

// The category has a single detail, so none is passed; the record gets 14, 0 and the bare text.
void CLIErrorDeletionInProgress::set(QBFileAttributes& record) {
    _set(record, CODE, TEXT, SubError::DELETION_IN_PROGRESS);
}

void CLIErrorNotFound::set(QBFileAttributes& record) {
    _set(record, CODE, TEXT, SubError::FILE_NOT_FOUND);
}

void CLIErrorForbidden::set(const SubError& detail, QBFileAttributes& record) {
    _set(record, CODE, TEXT, detail);
}
