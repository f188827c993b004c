#pragma once

#include "app/model/server.h"

#include <chrono>
#include <optional>

namespace lumivane {

// How long the backend may stay silent before the catalogue request counts as unanswered.
inline constexpr std::chrono::milliseconds kServerCatalogueTimeout{15000};
// A catalogue answer larger than this is refused unread: decoding it would hold the UI thread.
// Ten thousand locations of four sub-servers each come to about 9.5 MB.
inline constexpr qint64 kServerCatalogueMaxBytes = 16 * 1024 * 1024;

// Tests shorten the time limit; nullopt restores kServerCatalogueTimeout.
void setServerCatalogueTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

} // namespace lumivane
