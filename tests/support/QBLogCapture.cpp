/*
 * Registers a log writer that appends each message to a store guarded by a mutex, which the query
 * methods read under the same lock. Threads may therefore log while a test looks.
 */
#include "QBLogCapture.h"

class QBLogCapture::Writer : public QBLog::Writer {
public:
    explicit Writer(std::shared_ptr<Store> store) : QBLog::Writer("testCapture"), m_store(std::move(store)) {}

    void write(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text) override {
        std::lock_guard<std::mutex> guard(m_store->lock);
        m_store->lines.push_back(Line{channel, severity, text});
    }
    void writeRaw(const std::string&) override {}

private:
    // Shared with the QBLogCapture, so the store lives as long as either of them holds it.
    std::shared_ptr<Store> m_store;
};

QBLogCapture::QBLogCapture() : m_store(std::make_shared<Store>()) {
    QBLog::registerWriter(new Writer(m_store));
}

// Removes writers registered by others too, so a test that needs one must register it again.
QBLogCapture::~QBLogCapture() { QBLog::unregisterAllWriters(); }

std::vector<QBLogCapture::Line> QBLogCapture::lines() const {
    std::lock_guard<std::mutex> guard(m_store->lock);
    // A copy, so the caller can walk it without the lock.
    return m_store->lines;
}

bool QBLogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

size_t QBLogCapture::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> guard(m_store->lock);
    size_t n = 0;
    for (const Line& line : m_store->lines) {
        if (line.text.find(fragment) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void QBLogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_store->lock);
    m_store->lines.clear();
}
