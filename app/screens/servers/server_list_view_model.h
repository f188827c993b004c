#pragma once

#include <QObject>
#include <QQmlEngine>

namespace lumivane {

class MainProvider;

// The server list screen's logic: which location is unfolded (a position in the shown list, so
// that a new search unfolds whatever now stands there), the search, and the one choice that
// closes the screen.
class ServerListViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int unfoldedPosition READ unfoldedPosition NOTIFY unfoldedPositionChanged)
    Q_PROPERTY(bool isClosing READ isClosing NOTIFY isClosingChanged)
public:
    explicit ServerListViewModel(QObject *parent = nullptr);

    // -1: every location is folded.
    int unfoldedPosition() const { return m_unfoldedPosition; }
    bool isClosing() const { return m_isClosing; }

    // A tap on the location row at `position`: folds it when it is the unfolded one, otherwise
    // unfolds it and folds the other.
    Q_INVOKABLE void toggle(int position);
    // Every change of the search text, the whole text.
    Q_INVOKABLE void search(const QString &text);
    // A tap on sub-server `subServer` of the location at `position`: selects it by its position
    // in the whole catalogue, closes the screen and connects. Later taps are ignored.
    Q_INVOKABLE void choose(int position, int subServer);
    // The back control.
    Q_INVOKABLE void back();

signals:
    void unfoldedPositionChanged();
    void isClosingChanged();

private:
    bool startClosing();

    MainProvider *m_provider;
    int m_unfoldedPosition = -1;
    bool m_isClosing = false;
};

} // namespace lumivane
