/*
 * Moves the screen stack and opens dialogs by calling QML functions by name on the root item given
 * to attach(). A screen name is first looked up as a resource URL; without a URL or a root, a push
 * or replace is logged and dropped, and a dialog counts as declined. Root and navigator are held
 * weakly, so a destroyed one reads as null.
 */
#include "app/shell/navigator.h"

#include "app/shell/memory_release.h"

#include "app/core/debug_log.h"

#include <QCoroSignal>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

namespace lumivane {
namespace {

QPointer<Navigator> &current()
{
    static QPointer<Navigator> instance;
    return instance;
}

} // namespace

Navigator *navigator()
{
    // Null again after an installed navigator is destroyed or null is installed; the default one
    // is then made.
    if (!current())
        current() = new Navigator(); // lives to the end of the process, like the stack it drives
    return current();
}

void setNavigator(Navigator *navigator)
{
    current() = navigator;
}

QUrl Navigator::screenUrl(const QString &name)
{
    // Every screen and dialog is a file of the "Lumivane" module named after its type.
    static const QHash<QString, QUrl> files = [] {
        QHash<QString, QUrl> found;
        const QString root = QStringLiteral(":/qt/qml/Lumivane");
        for (QDirIterator it(root, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QFileInfo file(it.next());
            // ":/qt/qml/Lumivane/onboarding/SplashFace.qml" becomes
            // "qrc:/qt/qml/Lumivane/onboarding/SplashFace.qml" under the key "SplashFace". The
            // folder is not in the key, so base names must be unique across folders.
            found.insert(file.completeBaseName(), QUrl(QStringLiteral("qrc") + file.filePath()));
        }
        return found;
    }();
    // An unknown name gives an empty URL, which move() and confirm() test for.
    return files.value(name);
}

void Navigator::attach(QQuickItem *root)
{
    m_root = root;
}

void Navigator::screenSettled()
{
    releaseMemoryAfterScreenChange(m_root);
}

void Navigator::move(const char *function, const QString &screen, const QVariantMap &properties)
{
    const QUrl url = screenUrl(screen);
    if (!m_root || url.isEmpty()) {
        debugLog(QStringLiteral("⚠️ Navigation to %1 dropped: %2")
                     .arg(screen, m_root ? QStringLiteral("unknown screen") : QStringLiteral("no screen stack yet")));
        return;
    }
    QMetaObject::invokeMethod(m_root, function, Q_ARG(QVariant, url), Q_ARG(QVariant, properties));
}

void Navigator::push(const QString &screen, const QVariantMap &properties)
{
    move("pushScreen", screen, properties);
}

void Navigator::replace(const QString &screen, const QVariantMap &properties)
{
    move("replaceScreen", screen, properties);
}

void Navigator::replaceAll(const QString &screen, const QVariantMap &properties)
{
    move("replaceAllScreens", screen, properties);
}

void Navigator::pop()
{
    if (m_root)
        QMetaObject::invokeMethod(m_root, "popScreen");
}

QCoro::Task<bool> Navigator::confirm(const QString &dialog, const QVariantMap &properties)
{
    const QUrl url = screenUrl(dialog);
    if (!m_root || url.isEmpty()) {
        debugLog(QStringLiteral("⚠️ Dialog %1 could not be shown; counted as declined").arg(dialog));
        co_return false;
    }
    // Lives in the coroutine's frame, so the pointer handed to the dialog stays valid while this
    // waits, and no longer.
    DialogAnswer answer;
    QVariantMap withSink = properties;
    withSink.insert(QStringLiteral("answerSink"), QVariant::fromValue<QObject *>(&answer));
    QVariant opened;
    QMetaObject::invokeMethod(m_root, "openDialog", Q_RETURN_ARG(QVariant, opened), Q_ARG(QVariant, url),
                              Q_ARG(QVariant, withSink));
    // A failed call leaves `opened` invalid, which also reads as false; waiting for an answer
    // would then never end.
    if (!opened.toBool())
        co_return false;
    const bool confirmed = co_await qCoro(&answer, &DialogAnswer::answered);
    co_return confirmed;
}

} // namespace lumivane
