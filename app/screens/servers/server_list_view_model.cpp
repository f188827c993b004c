#include "app/screens/servers/server_list_view_model.h"

#include "app/provider/main_provider.h"
#include "app/shell/app_scope.h"
#include "app/shell/navigator.h"

namespace lumivane {

ServerListViewModel::ServerListViewModel(QObject *parent) : QObject(parent), m_provider(AppScope::instance().mainProvider()) {}

void ServerListViewModel::toggle(int position)
{
    m_unfoldedPosition = m_unfoldedPosition == position ? -1 : position;
    emit unfoldedPositionChanged();
}

void ServerListViewModel::search(const QString &text)
{
    m_provider->pleaseSearchServer(text);
}

bool ServerListViewModel::startClosing()
{
    // The screen closes once: a second choice, or the back control after a choice, would pop
    // the home screen below it.
    if (m_isClosing)
        return false;
    m_isClosing = true;
    emit isClosingChanged();
    return true;
}

void ServerListViewModel::choose(int position, int subServer)
{
    const int catalogueIndex = m_provider->serverList()->catalogueIndex(position);
    if (catalogueIndex < 0 || subServer < 0)
        return;
    if (!startClosing())
        return;
    // The provider closes this screen (its context) once the choice is stored, then connects.
    m_provider->changeServerAndSubServer(catalogueIndex, subServer, this);
}

void ServerListViewModel::back()
{
    if (startClosing())
        navigator()->pop();
}

} // namespace lumivane
