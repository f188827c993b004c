/*
 * Turns values into CBOR bytes and back; empty input skips the parser and yields an invalid
 * QVariant.
 */
#include "uiengine/codec.h"

#include <QCborValue>

namespace uiengine {

QByteArray encodeValue(const QVariant &value)
{
    return QCborValue::fromVariant(value).toCbor();
}

QVariant decodeValue(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    return QCborValue::fromCbor(bytes).toVariant();
}

} // namespace uiengine
