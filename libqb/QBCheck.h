// The check forms. Each names its log channel explicitly:
//   QBASSERT(QB_NET, offset + length <= m_size);
//   QBEXPECT(QB_FILE, fd >= 0);
//   QBASSERT_TEXT(QB_NET, s != nullptr, "socket");   (the log line's own words for the condition)
//   QBINVARIANT_ASSERT(QB, "QBSynchronizedObject", _mutex);   (inside a class's test())
//   QBINVARIANT_EXPECT(CLI_DOWNLOAD_MANAGER, "CLIFile", m_size >= 0);
#pragma once

#include "QBLog.h"

// Ends the process through the abort path (logs, dump, exit with status 255).
[[noreturn]] void QBSimulateAbortSignal();

#define QBASSERT(CH, expr) QBASSERT_TEXT(CH, expr, #expr)
#define QBEXPECT(CH, expr) QBEXPECT_TEXT(CH, expr, #expr)

// The same checks where the log line names the condition in words other than the expression's
// own (a field's former name, a spelling that peers' logs are matched on).
#define QBASSERT_TEXT(CH, expr, text)                                                \
    do {                                                                             \
        if (!(expr)) {                                                               \
            QBLOG_ALWAYS(CH, ERROR, "Assertion failed, aborting. (", text, ")");     \
            QBSimulateAbortSignal();                                                 \
        }                                                                            \
    } while (0)

#define QBEXPECT_TEXT(CH, expr, text)                                                \
    do {                                                                             \
        if (!(expr)) {                                                               \
            QBLOG(CH, WARN, "Expected condition false. (", text, ")");               \
        }                                                                            \
    } while (0)

#define QBINVARIANT_TEXT_(CH, SEV, cls, expr)                                                 \
    do {                                                                                      \
        std::string qbLogText_ = QBSourceFileBaseName(__FILE__);                              \
        QBStringAppendAll(qbLogText_, ":", cls, "::test(", __LINE__, "): ", cls,              \
                          " invariant failed; (", #expr, ") is not true.\n");                 \
        QBLog::log(QBLogChannelId::CH, QBLogSeverityId::SEV, qbLogText_);                     \
    } while (0)

#define QBINVARIANT_ASSERT(CH, cls, expr)                   \
    do {                                                    \
        if (!(expr)) {                                      \
            QBINVARIANT_TEXT_(CH, ERROR, cls, expr);        \
            QBSimulateAbortSignal();                        \
        }                                                   \
    } while (0)

#define QBINVARIANT_EXPECT(CH, cls, expr)                   \
    do {                                                    \
        if (!(expr) && QBLOG_ENABLED(CH, WARN)) {           \
            QBINVARIANT_TEXT_(CH, WARN, cls, expr);         \
        }                                                   \
    } while (0)
