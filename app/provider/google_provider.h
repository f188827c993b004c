#pragma once

#include <QObject>

namespace lumivane {

// Holds the Google sign-in client (standard sign-in option, no extra scopes).
class GoogleProvider : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();
};

} // namespace lumivane
