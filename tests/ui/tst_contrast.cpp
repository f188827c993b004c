// The theme's text colours that are ours (hints, captions, disabled labels, the grounds of filled
// buttons) against what they stand on: text 4.5:1 or more, the focus ring 3:1 (a mark, not text).
#include "app/shell/startup.h"

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double luminance(const QColor &colour)
{
    // A channel runs from 0 to 1, with a straight line near black and a power curve above it. For
    // #777777 each channel is about 0.467 and comes out near 0.184.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white gives 1, black 0, and a grey its channel's own value.
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Lighter over darker, so the argument order does not matter; the 0.05 keeps black from
    // dividing by zero. Results run from 1 to 21: #777777 on white is 1.05 / 0.234, about 4.48,
    // and just misses 4.5.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Qt Test runs initTestCase() once before the rows and skips them all if it fails, so readable()
// can rely on m_theme.
class TestContrast : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The theme as the screens see it: the module's singleton, through a view's engine.
        m_view = std::make_unique<QQuickView>();
        lumivane::bindToolkit(m_view.get());
        QQmlComponent reader(m_view->engine());
        reader.setData("import QtQuick\nimport Lumivane\nQtObject { readonly property QtObject theme: Theme }", QUrl());
        // Null when the QML did not compile, for instance if the import is not found;
        // errorString() then says why.
        m_reader.reset(reader.create());
        QVERIFY2(m_reader, qPrintable(reader.errorString()));
        m_theme = m_reader->property("theme").value<QObject *>();
        QVERIFY(m_theme);
    }

    void readable_data()
    {
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("least");
        const double text = 4.5;
        QTest::newRow("field hint") << "placeholderText" << "fieldTint" << text;
        QTest::newRow("search hint") << "searchHint" << "surface" << text;
        QTest::newRow("typed confirmation hint") << "confirmHint" << "confirmField" << text;
        QTest::newRow("caption on white") << "captionGrey" << "surface" << text;
        QTest::newRow("speed figures") << "captionGrey" << "paleGreenGround" << text;
        QTest::newRow("secondary text") << "contentOnSurfaceVariant" << "surface" << text;
        QTest::newRow("disabled continue") << "disabledText" << "disabledGrey" << text;
        QTest::newRow("disabled confirm delete") << "paleRedText" << "paleRed" << text;
        QTest::newRow("brand button") << "contentOnPrimary" << "brandGreen" << text;
        QTest::newRow("accent button and message") << "contentOnPrimary" << "accent" << text;
        QTest::newRow("error message") << "contentOnPrimary" << "messageError" << text;
        QTest::newRow("disconnect answer") << "contentOnPrimary" << "confirmGreen" << text;
        // Written 3.0, not 3: a row's value must have exactly its column's type, double.
        QTest::newRow("focus ring on white") << "focusRing" << "surface" << 3.0;
        QTest::newRow("focus ring on pale green") << "focusRing" << "paleGreenGround" << 3.0;
        QTest::newRow("focus ring on a field") << "focusRing" << "fieldTint" << 3.0;
    }

    void readable()
    {
        QFETCH(QString, foreground);
        QFETCH(QString, background);
        QFETCH(double, least);
        // An unknown property name yields an invalid colour, which the check below catches before
        // it could be measured as black.
        const QColor front = m_theme->property(foreground.toLatin1()).value<QColor>();
        const QColor back = m_theme->property(background.toLatin1()).value<QColor>();
        QVERIFY2(front.isValid() && back.isValid(), "the theme has no such colour");
        // contrast() ignores alpha, so a translucent colour would get a ratio that differs from
        // what is seen.
        QCOMPARE(front.alpha(), 255);
        QCOMPARE(back.alpha(), 255);
        const double ratio = contrast(front, back);
        // The unrounded ratio decides: 4.496 fails although the message prints 4.50.
        QVERIFY2(ratio >= least, qPrintable(QStringLiteral("%1 on %2: %3:1").arg(front.name(), back.name()).arg(ratio, 0, 'f', 2)));
    }

private:
    // Declared before m_reader so that it is destroyed after it: the reader was created in this
    // view's engine.
    std::unique_ptr<QQuickView> m_view;
    std::unique_ptr<QObject> m_reader;
    QObject *m_theme = nullptr;
};

QTEST_MAIN(TestContrast)
#include "tst_contrast.moc"
