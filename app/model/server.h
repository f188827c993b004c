#pragma once

#include <QList>

namespace lumivane {

struct Server
{
};

// The catalogue as the backend serves it.
struct ServerModel
{
    bool status = true;
    QList<Server> servers;
};

} // namespace lumivane
