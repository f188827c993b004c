/*
 * Redirects the XDG folders through environment variables and resets both stores before and after
 * a test.
 */
#include "tests/support/test_home.h"

#include "app/storage/preferences_store.h"

#include <QStandardPaths>

namespace lumivane::test {

TestHome::TestHome()
{
    qputenv("XDG_DATA_HOME", (m_dir.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", (m_dir.path() + QStringLiteral("/state")).toLocal8Bit());
    // In test mode QStandardPaths would ignore the XDG variables set above.
    QStandardPaths::setTestModeEnabled(false);
    PreferencesStore::resetInstance();
    DocumentStore::resetInstance();
}

TestHome::~TestHome()
{
    // Runs before m_dir is destroyed, so the stores go while their folder still exists.
    PreferencesStore::resetInstance();
    DocumentStore::resetInstance();
}

QString TestHome::storageDirectory() const
{
    return lumivane::storageDirectory();
}

} // namespace lumivane::test
