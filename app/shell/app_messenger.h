#pragma once

namespace uiengine {
class Messenger;
}

namespace lumivane {

// The messenger through which the module reaches the host's native services. Start-up sets it
// from the engine; tests point it at a messenger of their own. Null until set, and again once
// that messenger is gone: calls then fail as if no service were registered.
void setAppMessenger(uiengine::Messenger *messenger);
uiengine::Messenger *appMessenger();

} // namespace lumivane
