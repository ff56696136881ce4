#pragma once
// The engine's MessageSink delivered on the GUI thread: Post queues the message, Send blocks the
// worker until the window has handled it (a synchronous window message).
#include <QObject>
#include <functional>

#include "base/message_sink.h"

namespace kestrel::ui {

class CQtMessageSink : public QObject, public MessageSink {
    Q_OBJECT
public:
    using Handler = std::function<intptr_t(uint32_t id, intptr_t wparam, intptr_t lparam)>;
    explicit CQtMessageSink(Handler handler, QObject* parent = nullptr);
    void Post(uint32_t id, intptr_t wparam, intptr_t lparam) override;
    intptr_t Send(uint32_t id, intptr_t wparam, intptr_t lparam) override;

private:
    Handler m_handler;
};

}  // namespace kestrel::ui
