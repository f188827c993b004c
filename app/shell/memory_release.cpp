#include "app/shell/memory_release.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>

namespace lumivane {
namespace {

// Long enough for the screen that closed to be deleted after its transition.
constexpr std::chrono::milliseconds kSettleDelay{1000};

void release(QQuickItem *root)
{
    if (QQmlEngine *engine = qmlEngine(root)) {
        engine->collectGarbage();
        engine->trimComponentCache();
    }
    if (QQuickWindow *window = root->window())
        window->releaseResources();
#if defined(__GLIBC__)
    malloc_trim(0); // free pages inside the heap and the other threads' arenas go back too
#endif
}

} // namespace

void releaseMemoryAfterScreenChange(QQuickItem *root)
{
    static QPointer<QTimer> pending;
    if (!root)
        return;
    if (pending) {
        pending->start(kSettleDelay);
        return;
    }
    pending = new QTimer(root);
    pending->setSingleShot(true);
    QObject::connect(pending, &QTimer::timeout, root, [root] {
        QTimer *done = pending;
        pending = nullptr; // a call from here on starts a new wait
        done->deleteLater();
        release(root);
    });
    pending->start(kSettleDelay);
}

} // namespace lumivane
