#pragma once

#include <QLibrary>
#include <QObject>

#include <functional>
#include <memory>

class QQuickView;
class QQuickWindow;

namespace uiengine {

class Engine;

// Owns the window's scene for one engine: creates the (hidden) view, loads the application module
// and runs its entry.
class ViewController : public QObject
{
    Q_OBJECT
public:
    static std::unique_ptr<ViewController> create(Engine *engine, int width, int height, QString *error);
    ~ViewController() override;

    QQuickWindow *window() const;
    QQuickView *view() const { return m_view.get(); }

    // Runs `callback` once, after the next frame the window renders.
    void onNextFrame(std::function<void()> callback);
    void forceRedraw();

private:
    explicit ViewController(Engine *engine);

    Engine *m_engine;
    std::unique_ptr<QQuickView> m_view;
    QLibrary m_module;
};

} // namespace uiengine
