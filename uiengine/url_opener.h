#pragma once

#include <QUrl>

#include <functional>

namespace uiengine {

class Registrar;

// Serves the url opener channel: its one method "launch" {"url"} answers whether the address was
// handed on. Only web and mail addresses are passed to `open`, the platform's own opener: a file
// or another scheme could start a program on the user's behalf.
void registerUrlOpenerChannel(Registrar *registrar, std::function<bool(const QUrl &)> open);

} // namespace uiengine
