/*
 * Hands messages from any thread to one handler, which runs on the thread the sink object lives
 * in.
 */
#include "app/ui/qt_message_sink.h"

#include <QThread>

namespace kestrel::ui {

CQtMessageSink::CQtMessageSink(Handler handler, QObject* parent) : QObject(parent), m_handler(std::move(handler)) {}

void CQtMessageSink::Post(uint32_t id, intptr_t wparam, intptr_t lparam) {
    // Captured by value, since Post returns before the handler runs.
    QMetaObject::invokeMethod(
        this, [this, id, wparam, lparam] { m_handler(id, wparam, lparam); }, Qt::QueuedConnection);
}

intptr_t CQtMessageSink::Send(uint32_t id, intptr_t wparam, intptr_t lparam) {
    // A blocking queued call to the caller's own thread would deadlock, so the handler is called
    // directly there.
    if (QThread::currentThread() == thread()) return m_handler(id, wparam, lparam);
    intptr_t answer = 0;
    QMetaObject::invokeMethod(
        this, [&] { answer = m_handler(id, wparam, lparam); }, Qt::BlockingQueuedConnection);
    return answer;
}

}  // namespace kestrel::ui
