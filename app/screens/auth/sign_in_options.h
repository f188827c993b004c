#pragma once

#include <QObject>
#include <QQmlEngine>

namespace lumivane {

// Whether a sign-in or sign-up screen shows the Google and Apple block. Each screen has its own,
// shown at first; `checkPlatform` settles it before the screen's first frame.
class SignInOptions : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool showSocialSignIn READ showSocialSignIn NOTIFY changed)
public:
    using QObject::QObject;

    bool showSocialSignIn() const { return m_showSocialSignIn; }
    Q_INVOKABLE void checkPlatform();

signals:
    void changed();

private:
    bool m_showSocialSignIn = true;
};

} // namespace lumivane
