// Test helper: a log writer that keeps every message it receives, and
// unregisters all writers when it goes out of scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QBLog.h"

class QBLogCapture {
public:
    struct Line {
        QBLogChannelId channel;
        QBLogSeverityId severity;
        std::string text;  // the message text as built by the log statement
    };

    QBLogCapture();
    ~QBLogCapture();
    QBLogCapture(const QBLogCapture&) = delete;
    QBLogCapture& operator=(const QBLogCapture&) = delete;

    std::vector<Line> lines() const;
    // True when some captured message text contains the fragment.
    bool contains(const std::string& fragment) const;
    // Number of captured messages whose text contains the fragment.
    size_t count(const std::string& fragment) const;
    void clear();

private:
    class Writer;
    struct Store {
        mutable std::mutex lock;
        std::vector<Line> lines;
    };
    std::shared_ptr<Store> m_store;
};
