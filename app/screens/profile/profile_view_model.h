#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

namespace lumivane {

class MainProvider;

// The profile screen's logic: the signed-in flag and the user's record as texts, with the
// defaults shown while a member is missing.
class ProfileViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(QString name READ name NOTIFY userChanged)
    Q_PROPERTY(QString email READ email NOTIFY userChanged)
    Q_PROPERTY(QString role READ role NOTIFY userChanged)
    // Empty while the record has no picture: the screen shows the logo.
    Q_PROPERTY(QString avatar READ avatar NOTIFY userChanged)
public:
    explicit ProfileViewModel(QObject *parent = nullptr);

    bool isLoggedIn() const { return m_isLoggedIn; }
    QString name() const { return m_name; }
    QString email() const { return m_email; }
    QString role() const { return m_role; }
    QString avatar() const { return m_avatar; }

    // Runs when the screen opens: the token check at once, the user's record after the first
    // frame of `screen` has been drawn.
    Q_INVOKABLE void start(QQuickItem *screen);
    Q_INVOKABLE void checkLoginByTokenStoreInLocalStorage();

signals:
    void isLoggedInChanged();
    void userChanged();

private:
    void readUser();
    void fetchAfterFirstFrame(QQuickItem *screen);

    MainProvider *m_provider;
    bool m_isLoggedIn = false;
    bool m_fetchStarted = false;
    QString m_name;
    QString m_email;
    QString m_role;
    QString m_avatar;
};

} // namespace lumivane
