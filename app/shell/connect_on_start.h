#pragma once

#include <QCoroTask>

namespace lumivane {

class MainProvider;

// Connects to the stored selection once per process, after start-up has reached the home screen,
// when the user asked for it in the settings, is signed in, has chosen a location that the
// catalogue still holds, and no tunnel is up yet. True when it started a connect.
QCoro::Task<bool> connectOnStart(MainProvider *main);

// Tests run several start-ups in one process.
void resetConnectOnStartForTesting();

} // namespace lumivane
