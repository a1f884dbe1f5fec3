// The uploader's sending of one file: which bytes, the optional deflate copy and the PUT.
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "CLIConfigServer.h"
#include "CLILogUploader.h"
#include "QBFile.h"
#include "QBHttpRequest.h"
#include "QBLog.h"

namespace {

const char* deflateInitError(int code) {
    switch (code) {
    case Z_VERSION_ERROR:
        return "Zlib version mismatch in deflateInit.";
    case Z_MEM_ERROR:
        return "Not enough memory for deflateInit.";
    case Z_STREAM_ERROR:
        return "Not a valid compression level for deflateInit.";
    default:
        return "Unknown zlib error occured in deflateInit.";
    }
}

const char* deflateError(int code) {
    switch (code) {
    case Z_BUF_ERROR:
        return "No deflate no progress is possible.";
    case Z_STREAM_ERROR:
        return "Deflate stream state is inconsistent.";
    default:
        return "Unknown zlib error occured during deflate.";
    }
}

bool seekTo(FILE* file, int64_t offset, int whence) {
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

// The path after its last "/".
std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Deflates from the file's current position to its end, so a caller that has moved to a tail gets
// just the tail. Returns the size of the copy, or 0 on failure. The source stays open with its
// position moved, and a partial copy may stay on disk; uploadLogFile seeks back and deletes the
// copy.
int64_t CLILogUploader::_compressFile(FILE* file, const std::string& copyPath) {
    // A copy of a log or a dump: readable by the service's user only, as they are.
    FILE* copy = QBFileOpen(copyPath, "wbp");
    if (copy == nullptr) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Opening file ", copyPath, " to write is failed");
        return 0;
    }
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Create compressed file ", copyPath);
    // Zeroed fields make zlib use its own allocator; deflateInit reads them, so they must be set
    // before the call.
    z_stream stream{};
    const int initResult = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (initResult != Z_OK) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Deflate problem: '", deflateInitError(initResult), "'");
        std::fclose(copy);
        return 0;
    }
    std::vector<unsigned char> input(kDeflateInputBytes);
    std::vector<unsigned char> output(kDeflateOutputBytes);
    const char* problem = nullptr;
    bool finished = false;
    while (problem == nullptr && !finished) {
        const size_t read = std::fread(input.data(), 1, input.size(), file);
        // A short read means end of file or an error. Without this check a read error would end
        // the stream as if the file were complete.
        if (read < input.size() && std::ferror(file)) {
            problem = "Unknown zlib error occured during deflate.";
            break;
        }
        // Only a short read finishes the stream. A file that is an exact multiple of the buffer
        // gets there through a last read of 0 bytes: with a buffer of 4, 8 bytes are read as 4, 4,
        // 0.
        const int flush = read < input.size() ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(read);
        // A completely filled output buffer can mean that more is pending, so deflate runs again
        // until it leaves room.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR || (result == Z_BUF_ERROR && flush != Z_FINISH)) {
                problem = deflateError(result);
                break;
            }
            const size_t produced = output.size() - stream.avail_out;
            if (std::fwrite(output.data(), 1, produced, copy) != produced) {
                problem = "Error occured in writing compressed data into file";
                break;
            }
            finished = result == Z_STREAM_END;
        } while (stream.avail_out == 0);
        // Without Z_STREAM_END the stream has no proper end, and a receiver could not inflate the
        // copy completely.
        if (problem == nullptr && flush == Z_FINISH && !finished) {
            problem = "Unknown zlib error occured during deflate.";
        }
        if (problem == nullptr && stream.avail_in != 0) {
            problem = "Deflate problem: avail_in non-zero.";
        }
    }
    deflateEnd(&stream);
    // Closing flushes what stdio still buffers, so a full disk may show up only here. An earlier
    // problem keeps its message.
    if (std::fclose(copy) != 0 && problem == nullptr) {
        problem = "Error occured in writing compressed data into file";
    }
    if (problem != nullptr) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Deflate problem: '", problem, "'");
        return 0;
    }
    return std::max<int64_t>(0, QBFileSize(copyPath));
}

// Chooses the bytes, deflates them if asked, sends one PUT and reads the answer. True means
// uploaded, but also a file that could not be opened or a log with no budget left; false means
// that a step failed or the status was not 200. The result alone does not tell a sent file from a
// skipped one.
bool CLILogUploader::uploadLogFile(const FileRecord& record, Rules rules, std::optional<int64_t> budget, bool deflate,
                                   const std::string& base, const std::string& pathPrefix, const std::string& proxy,
                                   const std::string& userAgent, bool allowNewConnection, bool& createdNewConnection) {
    createdNewConnection = false;
    const std::string& path = record.path;
    FILE* file = QBFileOpen(path, "rb");
    if (file == nullptr) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Can't open file '", path, "' for upload. ");
        return true;
    }
    const std::string copyPath = path + kCompressedSuffix;
    // The work runs in a lambda so that each of its returns reaches the closing of the file and
    // the deletion of the copy below.
    const bool result = [&]() -> bool {
        // Which bytes: a dump whole, a log up to its budget or the size limit from its end.
        int64_t length = record.size;
        // Neither the budget nor the size limit applies to a dump. For a log, a given budget
        // replaces the limit instead of being cut by it.
        if (rules == Rules::Log) {
            int64_t tail = record.size;
            if (!budget) {
                if (record.size > kMaxUploadFileBytes) {
                    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "File '", path, "', size ", record.size,
                          " too big for upload, performing tail to ", kMaxUploadFileBytes, " bytes");
                    tail = kMaxUploadFileBytes;
                }
            } else if (*budget <= 0) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Skipping file '", path, "', because upload file size is ",
                      *budget);
                return true;
            } else {
                tail = *budget;
            }
            // With a size of 1000 and a budget of 300, reading starts at byte 700 and length is
            // 300; a budget of 1000 or more sends the file whole. If the tail seek fails, length
            // keeps the full size, so the position must go back to the start.
            if (tail < record.size) {
                if (seekTo(file, -tail, SEEK_END)) {
                    length = tail;
                } else {
                    QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not seek to ", tail, " from end of file '", path, "'");
                    if (!seekTo(file, 0, SEEK_SET)) {
                        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not seek to beginning of the file '", path, "'");
                        return false;
                    }
                }
            }
        }
        // Compression moves the position, so the start of the chosen bytes is kept for an
        // uncompressed send.
        const int64_t offset = ftello(file);

        bool compressed = false;
        if (deflate) {
            const int64_t compressedSize = _compressFile(file, copyPath);
            // 0 is a failed compression, and an equal or larger copy saves nothing. In both cases
            // the original bytes are sent, so a failed compression does not fail the upload.
            if (compressedSize == 0 || compressedSize >= length) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Not sending compressed for file '", path,
                      "', because compression size ", compressedSize, " >= ", length);
            } else {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Sending compressed data for file '", path, "'");
                compressed = true;
            }
        } else {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Sending uncompressed data for file '", path, "'");
        }

        FILE* body = nullptr;
        int64_t bodyLength = length;
        if (compressed) {
            body = QBFileOpen(copyPath, "rb");
            if (body == nullptr) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Cannot open compressed file ", copyPath, " to upload.");
                return false;
            }
            bodyLength = QBFileSize(copyPath);
        } else {
            if (!seekTo(file, offset, SEEK_SET)) {
                QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Could not seek back to file position ", offset, " for file '",
                      path, "'");
                return false;
            }
            body = file;
            // Cleared so that the code after the lambda does not close it a second time. A
            // compressed send leaves it set, and the original is closed there.
            file = nullptr;  // the request owns it now
        }

        std::string target = base + pathPrefix;
        if (target.empty() || target.back() != '/') {
            target += "/";
        }
        // For an id G and a target so far of "h/logs/", a log goes to "h/logs/G.log" and the dump
        // "/d/x.dmp" to "h/logs/G/x.dmp".
        target += CLIEscapeHatch::getGuid();
        target += rules == Rules::Log ? std::string(".log") : "/" + fileNameOf(path);
        auto* request = new QBHttpRequest();
        if (!QBHttpRequest::setCommonAttributes(*request, target, QBHttpRequest::HttpMethod::PUT,
                                                QBHttpRequest::HttpVersion::V1_1, userAgent)) {
            // The request does not hold the body until setBody, so the two are released separately
            // here. After setBody this method frees neither.
            delete request;
            std::fclose(body);
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Improperly formatted URL '", target, "'");
            return false;
        }
        request->setValue(QBHttpRequest::Header::CONNECTION, QBHttpRequest::KEEP_ALIVE);
        if (compressed) {
            request->setValue(QBHttpRequest::Header::CONTENT_ENCODING, QBHttpRequest::DEFLATE);
        }
        request->setValue(QBHttpRequest::Header::CONTENT_LENGTH, std::to_string(bodyLength));
        request->setBody(body);

        const char* kind = compressed ? "compressed" : "uncompressed";
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Attempting to send to '", base, "'");
        if (!m_broker.sendTryReuse(target, request, proxy, allowNewConnection, createdNewConnection)) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN,
                  allowNewConnection ? "Could not successfully create connection to '"
                                     : "Could not reuse connection and not allowed to create new connection to '",
                  base, "'");
            // After a broken exchange the connection cannot be relied on, so the broker is reset
            // here and below. A status other than 200 comes from a complete exchange and leaves
            // the broker as it is.
            m_broker.reset();
            return false;
        }
        if (!_finishExchange()) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Error occurred when sending to '", base, "' for upload of ", kind,
                  " file '", path, "'");
            m_broker.reset();
            return false;
        }
        const int status = m_broker.getResponse()->getStatusCode();
        if (status == 200) {
            QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Successfully uploaded log file '", path, "'");
            return true;
        }
        QBLOG(CLI_LOG_UPLOAD_MANAGER, WARN, "Upload unsuccessful when sending to '", base, "' for upload of ", kind,
              " file '", path, "', status code ", status);
        return false;
    }();
    if (file != nullptr) {
        std::fclose(file);
    }
    // This also catches a partial copy from a failed compression and one that was too large to
    // send.
    if (QBFileExists(copyPath)) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Deleting compressed tmp file '", copyPath, "'");
        QBFileDelete(copyPath);
    }
    return result;
}
