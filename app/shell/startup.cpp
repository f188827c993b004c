#include "app/shell/startup.h"

#include "app/control/control_service.h"
#include "app/core/debug_log.h"
#include "app/exclusions/excluded_apps.h"
#include "app/provider/auth_provider.h"
#include "app/provider/google_provider.h"
#include "app/provider/main_provider.h"
#include "app/shell/app_messenger.h"
#include "app/shell/app_scope.h"
#include "app/shell/desktop_integration.h"
#include "app/shell/navigator.h"
#include "app/shell/window_setup.h"
#include "app/storage/preferences_store.h"
#include "app/vpn/wireguard_storage.h"

#include "uiengine/startup_marks.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QQmlComponent>
#include <QQuickItem>
#if defined(Q_OS_WIN)
#include <QQuickStyle>
#endif
#include <QCoroSignal>

#include <chrono>
#include <future>
#include <optional>

// Generated with the QML module: registers its C++ types when "Lumivane" is first imported.
void qml_register_types_Lumivane();

namespace lumivane {
namespace {

QString platformName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Linux");
#endif
}

// The faces the splash draws: its title and its two lines.
bool drawnBySplash(const QString &fontFile)
{
    const QString stem = QFileInfo(fontFile).completeBaseName();
    return stem == QLatin1String("poppins-latin-400-normal") || stem == QLatin1String("days-one-latin-400-normal");
}

// A font from the resources is read whole into memory, and a WOFF2 one then decompressed beside
// that copy: for the icon set, about 0.5 MB for as long as the program runs. Where Debian's package
// of the same font is installed, its TrueType file is used instead, read as glyphs are needed.
QString fontFile(const QString &embedded)
{
#if defined(Q_OS_LINUX)
    static const QString systemIcons =
        QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
    if (QFileInfo(embedded).completeBaseName() == QLatin1String("MaterialIcons-Regular") && QFileInfo(systemIcons).isReadable())
        return systemIcons;
#endif
    return embedded;
}

void addFonts(bool splashFaces)
{
    for (QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.woff2"), QStringLiteral("*.ttf")}); it.hasNext();) {
        const QString file = it.next();
        if (drawnBySplash(file) == splashFaces)
            QFontDatabase::addApplicationFont(fontFile(file));
    }
}

#if !defined(Q_OS_WIN) // there the style is set through QQuickStyle
constexpr char kStyleVariable[] = "QT_QUICK_CONTROLS_STYLE";

// The user's own value of the style variable, if there was one.
std::optional<QByteArray> &styleVariable()
{
    static std::optional<QByteArray> value;
    return value;
}
#endif

void restoreStyleVariable()
{
#if !defined(Q_OS_WIN)
    if (styleVariable())
        qputenv(kStyleVariable, *styleVariable());
    else
        qunsetenv(kStyleVariable);
#endif
}

std::future<void> &splashFonts()
{
    static std::future<void> loading;
    return loading;
}

void useBodyFont()
{
    QFont font(QStringLiteral("Poppins"));
    QGuiApplication::setFont(font);
#if defined(Q_OS_LINUX)
    // The Material style looks for Roboto and then Noto for its controls, and takes them only
    // where installed. Each look at a missing family loads the face fontconfig would fall back to
    // (DejaVu Sans, about 0.25 MB), which nothing here draws with. Standing for Poppins, which
    // every text uses, they find a face already loaded; a machine that has either keeps it.
    for (const QString &family : {QStringLiteral("Roboto"), QStringLiteral("Noto")})
        if (!QFont::substitutes(family).contains(font.family()))
            QFont::insertSubstitution(family, font.family());
#endif
}

void waitForSplashFonts()
{
    if (splashFonts().valid()) {
        splashFonts().get();
        useBodyFont();
    }
}

// Tells, on the main thread, that a signal came once (from any thread).
class Happened : public QObject
{
    Q_OBJECT
public:
    template<typename Sender, typename Signal>
    Happened(Sender *sender, Signal signal) : QObject(sender)
    {
        connect(sender, signal, this, &Happened::note, Qt::SingleShotConnection);
    }
    bool seen() const { return m_seen; }

signals:
    void happening();

private:
    void note()
    {
        m_seen = true;
        emit happening();
    }

    bool m_seen = false;
};

// Resumes once `watch` has seen its signal, or after `limit` all the same; then drops the watch.
QCoro::Task<void> seenOrAfter(Happened *watch, std::chrono::milliseconds limit)
{
    const QPointer<Happened> happened(watch);
    if (happened && !happened->seen())
        co_await qCoro(happened.data(), &Happened::happening, limit);
    delete happened;
}

void markSplashFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] { uiengine::startupMark("splash frame"); },
                     static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
}

// What the splash draws, on its own: shown from the first frame while the interface loads, and
// dropped once the interface's own splash is in the window. Null when it cannot be made (the
// window then stays empty until the interface is attached, as it would without it).
QQuickItem *showSplashFace(QQuickView *view)
{
    QQmlComponent face(view->engine(), QUrl(QStringLiteral("qrc:/qt/qml/Lumivane/onboarding/SplashFace.qml")));
    waitForSplashFonts();
    uiengine::startupMark("splash face compiled");
    // Placed and given the size start-up is about to set before it completes, so that its pictures
    // are decoded once, at the size they are shown.
    auto *item = qobject_cast<QQuickItem *>(face.beginCreate(view->engine()->rootContext()));
    if (!item) {
        for (const QQmlError &error : face.errors())
            debugLog(QStringLiteral("⚠️ Splash: ") + error.toString());
        return nullptr;
    }
    QQuickItem *content = view->contentItem();
    item->setParentItem(content);
    item->setSize(kMainWindowSize);
    face.completeCreate();
    QObject::connect(content, &QQuickItem::widthChanged, item, [item, content] { item->setWidth(content->width()); });
    QObject::connect(content, &QQuickItem::heightChanged, item, [item, content] { item->setHeight(content->height()); });
    return item;
}

} // namespace

void bindToolkit(QQuickView *view, ToolkitFonts fonts)
{
    // The style by its variable rather than QQuickStyle, so that the module does not load the
    // controls' libraries when it is loaded: they are not needed before the splash's first frame.
    // Start-up puts the variable back once the controls have read it (programs it starts, such as
    // the browser, keep the user's own).
#if defined(Q_OS_WIN)
    // On Windows the controls' libraries come with the module (through QQuickStyle): loaded later
    // by the engine, a start crashed about every second time in a thread's exit under Wine.
    QQuickStyle::setStyle(QStringLiteral("Material"));
#else
    styleVariable() = qEnvironmentVariableIsSet(kStyleVariable) ? std::optional(qgetenv(kStyleVariable)) : std::nullopt;
    qputenv(kStyleVariable, "Material");
#endif
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (fonts == ToolkitFonts::All) {
        addFonts(true);
        addFonts(false);
        useBodyFont();
    } else {
#if defined(Q_OS_LINUX)
        // The font database is thread-safe: the splash's faces (and fontconfig's first look at the
        // system's fonts) load beside the compilation of the splash, which waits for them before
        // it lays out its texts. Not on Windows, where a start crashed about every second time so
        // (adding a font there tells every window, and the host reloads the system fonts on the
        // main thread meanwhile).
        splashFonts() = std::async(std::launch::async, [] { addFonts(true); });
#else
        addFonts(true);
        useBodyFont();
#endif
    }

    // Referencing the module's registration keeps it in the link (the code is a static library);
    // the module registers itself on its first import.
    [[maybe_unused]] volatile auto registration = &qml_register_types_Lumivane;
    view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The icons of installed applications, for the list of those outside the VPN (Linux only).
    if (ExcludedApps::supported())
        view->engine()->addImageProvider(QStringLiteral("appicon"), new AppIconProvider);
    uiengine::startupMark("toolkit bound");
}

QCoro::Task<bool> openStorage()
{
    try {
        co_await DocumentStore::instance().open();
        co_await initializeStorage();
    } catch (const StoreError &error) {
        debugLog(QStringLiteral("❌ Error initializing storage: ") + error.message());
        co_return false;
    }
    debugLog(QStringLiteral("🖥️ Running on %1 platform").arg(platformName()));
    debugLog(QStringLiteral("✅ Storage initialized successfully"));
    co_return true;
}

QCoro::Task<void> startUp(uiengine::Messenger *messenger, QQuickView *view)
{
    QPointer<QQuickView> window(view);
    setAppMessenger(messenger); // before any holder exists: they reach the host's services through it
    startControl(messenger);
    // The first frame draws the splash and pays only for that: its face is up before the window
    // is shown, and everything else (the controls, the screen stack, the other fonts, the stores)
    // follows that frame. The interface compiles on the engine's loader thread meanwhile.
    QPointer<QQuickItem> face = showSplashFace(view);
    waitForSplashFonts();
    if (face)
        markSplashFrame(view);
    uiengine::startupMark("splash face made");
    const QUrl root(QStringLiteral("qrc:/qt/qml/Lumivane/MyApp.qml"));
    QPointer<QQmlComponent> component = new QQmlComponent(view->engine(), root, QQmlComponent::Asynchronous, view);
    const QPointer<Happened> firstFrame = new Happened(static_cast<QQuickWindow *>(view), &QQuickWindow::frameSwapped);

    co_await prepareMainWindow(messenger);
    uiengine::startupMark("window prepared");
    // A window that is never exposed draws nothing: start-up goes on without its frame.
    using namespace std::chrono_literals;
    co_await seenOrAfter(firstFrame.data(), 250ms);
    addFonts(false);
    uiengine::startupMark("other fonts added");
    co_await openStorage();
    uiengine::startupMark("storage opened");
    if (!window || !component)
        co_return; // the window closed while starting
    startDesktopIntegration(messenger);
    if (component->isLoading())
        co_await qCoro(component.data(), &QQmlComponent::statusChanged);
    uiengine::startupMark("interface compiled");
    restoreStyleVariable(); // the controls have their style now
    if (!window || !component)
        co_return;
    QObject *myApp = component->isReady() ? component->create() : nullptr;
    if (!myApp) {
        for (const QQmlError &error : component->errors())
            debugLog(QStringLiteral("❌ Interface: ") + error.toString());
        co_return;
    }
    window->setContent(root, component, myApp);
    if (face)
        delete face; // under the interface's own splash, which draws the same
    else
        markSplashFrame(window);
    uiengine::startupMark("interface attached");
}

} // namespace lumivane

#include "startup.moc"
