// Why a download stopped, as its owner sees it: seven categories, each with a fixed code, a
// category text and its own details (SubError). A category is recorded in the download's record
// as three exported, persisted members: "error" (the code; 0 means no error), "suberror" (the
// detail's id) and "errorstring" (the category text, followed directly by the detail's name
// unless the detail's id is 0).
//
// The categories have no instances; their details are static values passed by reference and
// compared by id. set writes the three members one by one, each write locking the record by
// itself: a caller that changes the state together with the error holds the record's lock
// around both. The state that goes with each category (FORBIDDEN, NOTFOUND,
// INSUFFICIENTDISKSPACE, else PAUSED) is set by the code that detects the failure.
#pragma once

#include <cstdint>
#include <string>

#include "QBEnumerationWithId.h"

class QBFileAttributes;

class CLIError {
public:
    // A detail within a category.
    class SubError : public QBEnumerationWithId<uint32_t> {
    public:
        SubError(std::string name, uint32_t id) : QBEnumerationWithId(std::move(name), id) {}
    };

    // Clears the error members, as a download that starts again does: "error" 0, "suberror" 0,
    // "errorstring" erased.
    static void clear(QBFileAttributes& record);

protected:
    static void _set(QBFileAttributes& record, int64_t code, const std::string& text, const SubError& detail);
};

class CLIErrorUnexpectedResponse : public CLIError {
public:
    static constexpr int64_t CODE = 10;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError UNEXPECTED_RESPONSE;           // 0
        static const SubError MISSING_RANGE_HEADER;          // 1
        static const SubError MISSING_RANGE_HEADER_PROXY;    // 2
        static const SubError MISSING_CONTENT_LENGTH;        // 3
        static const SubError MISSING_CONTENT_LENGTH_PROXY;  // 4
        static const SubError UNEXPECTED_FILE_SIZE;          // 5
        static const SubError UNEXPECTED_FILE_SIZE_PROXY;    // 6
        static const SubError INVALID_CONTENT_RANGE;         // 7
        static const SubError INVALID_CONTENT_RANGE_PROXY;   // 8
        // Same names as 7 and 8, other ids: callers compare the id.
        static const SubError INVALID_CONTENT_RANGE_VALUE;        // 9
        static const SubError INVALID_CONTENT_RANGE_VALUE_PROXY;  // 10
        static const SubError SERVICE_UNAVAILABLE;                // 11
        static const SubError RESPONSE_NOT_RECOGNIZED;            // 12
        static const SubError RESPONSE_NOT_RECOGNIZED_PROXY;      // 13
        static const SubError MISSING_LOCATION_HEADER;            // 14
        static const SubError MISSING_LOCATION_HEADER_PROXY;      // 15
        static const SubError INVALID_LOCATION_HEADER;            // 16
        static const SubError INVALID_LOCATION_HEADER_PROXY;      // 17
        static const SubError TOO_MANY_REDIRECTS;                 // 18

    private:
        using CLIError::SubError::SubError;
    };

    static void set(const SubError& detail, QBFileAttributes& record);
};

class CLIErrorContentVerificationError : public CLIError {
public:
    static constexpr int64_t CODE = 11;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError UNABLE_TO_DETERMINE;  // 1
        static const SubError CONTENT_INVALID;      // 2

    private:
        using CLIError::SubError::SubError;
    };

    static void set(const SubError& detail, QBFileAttributes& record);
};

class CLIErrorConnectivityError : public CLIError {
public:
    static constexpr int64_t CODE = 12;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError SERVER_UNREACHABLE;  // 1
        static const SubError REQUEST_TIMEOUT;     // 2

    private:
        using CLIError::SubError::SubError;
    };

    static void set(const SubError& detail, QBFileAttributes& record);
};

class CLIErrorDiskError : public CLIError {
public:
    static constexpr int64_t CODE = 13;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError INSUFFICIENT_DISK_SPACE;  // 1
        static const SubError PERMISSION_DENIED;        // 2
        static const SubError READ_ONLY;                // 3
        static const SubError TOO_MANY_OPEN_FILES;      // 4
        static const SubError NOT_FOUND;                // 5
        static const SubError CROSS_DEVICE;             // 6
        // The origin sent a new credential (its authorization token, a cookie) that the download
        // cannot keep (beyond its account's bounds, or longer than any real one): the stale one
        // went, and the download stopped rather than go on with it.
        static const SubError CREDENTIAL_NOT_KEPT;  // 7

    private:
        using CLIError::SubError::SubError;
    };

    static void set(const SubError& detail, QBFileAttributes& record);
    // The detail for the errno of a failed file operation; codes without their own detail
    // count as insufficient disk space.
    static const SubError& fromSystemError(int code);
};

class CLIErrorDeletionInProgress : public CLIError {
public:
    static constexpr int64_t CODE = 14;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError DELETION_IN_PROGRESS;  // 0

    private:
        using CLIError::SubError::SubError;
    };

    static void set(QBFileAttributes& record);
};

class CLIErrorNotFound : public CLIError {
public:
    static constexpr int64_t CODE = 15;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError FILE_NOT_FOUND;  // 0

    private:
        using CLIError::SubError::SubError;
    };

    static void set(QBFileAttributes& record);
};

class CLIErrorForbidden : public CLIError {
public:
    static constexpr int64_t CODE = 16;
    static const std::string TEXT;

    class SubError : public CLIError::SubError {
    public:
        static const SubError ACCESS_DENIED;           // 0
        static const SubError ZERO_FILE_SIZE;          // 1
        static const SubError EXCESSIVE_HASH_BLOCKS;   // 2
        static const SubError AUTHENTICATION_FAILURE;  // 3

    private:
        using CLIError::SubError::SubError;
    };

    static void set(const SubError& detail, QBFileAttributes& record);
};
