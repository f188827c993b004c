#pragma once

#include <QObject>
#include <QPointer>

namespace lumivane {

// A coroutine of a QObject can resume after the object is gone: the reply, timer or store write
// it waited for outlived it. It takes a guard when it starts and ends at the first resumption
// where the owner is gone, before touching anything of it:
//
//     const OwnerGuard owner(this);
//     co_await store->setString(key, value);
//     if (owner.gone())
//         co_return;
class OwnerGuard
{
public:
    explicit OwnerGuard(const QObject *owner) : m_owner(owner) {}

    bool gone() const { return m_owner.isNull(); }

private:
    QPointer<const QObject> m_owner;
};

} // namespace lumivane
