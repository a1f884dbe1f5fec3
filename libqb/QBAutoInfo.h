// Logs the start and the end of a scope with its duration, at Info on the channel QB:
// "Starting [label]." and "Finished [label] (1.50ms).".
#pragma once

#include <cstdint>
#include <string>

class QBAutoInfo {
public:
    explicit QBAutoInfo(std::string label);
    ~QBAutoInfo();
    QBAutoInfo(const QBAutoInfo&) = delete;
    QBAutoInfo& operator=(const QBAutoInfo&) = delete;

private:
    std::string m_label;
    int64_t m_start;
};
