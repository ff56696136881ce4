#pragma once
// The engine's only channel to its window: numbered messages with two integer parameters.
// The GUI delivers them as Qt events, the CLI through a queue, the tests through a recording sink.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrel {

struct Message {
    uint32_t id = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Asynchronous: returns at once.
    virtual void Post(uint32_t id, intptr_t wparam, intptr_t lparam) = 0;
    // Synchronous: returns after the receiver handled the message, with its answer.
    virtual intptr_t Send(uint32_t id, intptr_t wparam, intptr_t lparam) = 0;
};

// Keeps every message; Send runs an optional handler on the calling thread (the receiver's work done
// while the sender waits, as with a synchronous window message).
class RecordingSink : public MessageSink {
public:
    std::function<intptr_t(const Message&)> on_send;

    void Post(uint32_t id, intptr_t w, intptr_t l) override { Push({id, w, l}); }
    intptr_t Send(uint32_t id, intptr_t w, intptr_t l) override {
        Message m{id, w, l};
        Push(m);
        return on_send ? on_send(m) : 0;
    }
    std::vector<Message> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_messages.begin(), m_messages.end()};
    }
    size_t Count(uint32_t id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& m : m_messages) n += m.id == id;
        return n;
    }
    // Blocks until a message with this id has arrived (or the timeout passes); true when it did.
    bool WaitFor(uint32_t id, int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& m : m_messages)
                if (m.id == id) return true;
            return false;
        });
    }

private:
    void Push(const Message& m) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(m);
        }
        m_cv.notify_all();
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_messages;
};

}  // namespace kestrel
