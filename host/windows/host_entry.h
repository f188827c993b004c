#pragma once

#include <string>
#include <vector>

namespace lumivane::host {

// Opens the main window on the project in `dataDirectory`, runs the message loop until the window
// is closed and answers the exit code: 0 after a normal run, 1 when the window, the engine or the
// module could not be had (`error` then says which).
int runHost(const std::wstring &dataDirectory, const std::vector<std::string> &arguments, std::wstring *error);

// Under Wine Qt Quick draws with its software renderer (see runHost).
bool runningUnderWine();

} // namespace lumivane::host
