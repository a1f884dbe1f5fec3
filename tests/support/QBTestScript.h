// Test helper: the script of an in-process server. Answers queued in order, then a handler, and
// every request kept; safe to use from the test and the server thread at once.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qbtest {

template <class Request, class Answer>
class Script {
public:
    using Handler = std::function<Answer(const Request& request)>;

    void add(Answer answer) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.push_back(std::move(answer));
    }
    void setHandler(Handler handler) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_handler = std::move(handler);
    }
    // The requests received so far, in order.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

    // Keeps the request and gives the next queued answer, else the handler's (called without the
    // lock held); nothing when there is neither.
    std::optional<Answer> next(const Request& request) {
        if (std::optional<Answer> queued = nextQueued(request)) {
            return queued;
        }
        return handle(request);
    }
    // Keeps the request and gives the next queued answer; nothing when none is queued. For an
    // owner that answers some requests itself before it asks the handler.
    std::optional<Answer> nextQueued(const Request& request) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
        if (m_answers.empty()) {
            return std::nullopt;
        }
        Answer answer = std::move(m_answers.front());
        m_answers.pop_front();
        return answer;
    }
    // The handler's answer (called without the lock held); nothing without a handler.
    std::optional<Answer> handle(const Request& request) const {
        Handler handler;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            handler = m_handler;
        }
        if (handler) {
            return handler(request);
        }
        return std::nullopt;
    }

private:
    mutable std::mutex m_lock;
    std::deque<Answer> m_answers;
    Handler m_handler;
    std::vector<Request> m_requests;
};

}  // namespace qbtest
