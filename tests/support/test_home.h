#pragma once

#include <QString>
#include <QTemporaryDir>

namespace lumivane::test {

// Points the user's data, config and state folders at a fresh temporary folder and drops the
// process's store instances, so each test starts with empty stores of its own.
class TestHome
{
public:
    TestHome();
    ~TestHome();

    QString path() const { return m_dir.path(); }
    QString storageDirectory() const; // where the stores keep their files

private:
    QTemporaryDir m_dir;
};

} // namespace lumivane::test
