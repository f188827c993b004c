#include "app/screens/profile/profile_view_model.h"


#include "app/provider/main_provider.h"
#include "app/screens/widgets/session_token.h"
#include "app/shell/app_scope.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace lumivane {
namespace {

// A member as text: texts as they are, numbers and booleans written out; missing, null and
// anything else (objects, lists) give `fallback`.
QString memberText(const Json &record, const char *member, const QString &fallback)
{
    if (!record.is_object())
        return fallback;
    const auto found = record.find(member);
    if (found == record.end())
        return fallback;
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    if (found->is_number() || found->is_boolean())
        return QString::fromStdString(found->dump());
    return fallback;
}

} // namespace

ProfileViewModel::ProfileViewModel(QObject *parent) : QObject(parent), m_provider(AppScope::instance().mainProvider())
{
    connect(m_provider, &MainProvider::userDataChanged, this, &ProfileViewModel::readUser);
    readUser();
}

void ProfileViewModel::readUser()
{
    const Json &user = m_provider->userData();
    const QString name = memberText(user, "name", QStringLiteral("N/A"));
    const QString email = memberText(user, "email", QStringLiteral("N/A"));
    const QString role = memberText(user, "role", QStringLiteral("User"));
    const QString avatar = memberText(user, "avatar", QString());
    if (name == m_name && email == m_email && role == m_role && avatar == m_avatar)
        return;
    m_name = name;
    m_email = email;
    m_role = role;
    m_avatar = avatar;
    emit userChanged();
}

void ProfileViewModel::start(QQuickItem *screen)
{
    checkLoginByTokenStoreInLocalStorage();
    fetchAfterFirstFrame(screen);
}

void ProfileViewModel::checkLoginByTokenStoreInLocalStorage()
{
    refreshSignedIn(this, &m_isLoggedIn, [this] { emit isLoggedInChanged(); });
}

void ProfileViewModel::fetchAfterFirstFrame(QQuickItem *screen)
{
    if (!screen)
        return;
    QQuickWindow *window = screen->window();
    if (!window) {
        connect(
            screen, &QQuickItem::windowChanged, this,
            [this, screen](QQuickWindow *shown) {
                if (shown)
                    fetchAfterFirstFrame(screen);
            },
            Qt::SingleShotConnection);
        return;
    }
    // frameSwapped comes from the render thread where there is one; the fetch runs here.
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
            if (m_fetchStarted)
                return;
            m_fetchStarted = true;
            m_provider->pleaseGetUser(); // not waited for; its announcement redraws the screen
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    window->update(); // a screen pushed onto a still window needs a frame to be drawn
}

} // namespace lumivane
