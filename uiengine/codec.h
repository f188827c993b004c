#pragma once

#include <QByteArray>
#include <QVariant>

namespace uiengine {

// The one codec for every value that crosses a channel: CBOR. Host and module exchange bytes only,
// so neither ever holds a pointer into the other's memory.
QByteArray encodeValue(const QVariant &value);
QVariant decodeValue(const QByteArray &bytes);

} // namespace uiengine
