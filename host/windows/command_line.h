#pragma once

#include <string>
#include <vector>

namespace lumivane::host {

// One argument from UTF-16 to UTF-8. A null argument, and one that is not valid UTF-16 (a lone
// surrogate), becomes an empty text.
std::string utf8FromUtf16(const wchar_t *argument);

// The entry arguments: `commandLine` split by the Windows rules, without the program's path,
// each converted as above.
std::vector<std::string> entryArguments(const wchar_t *commandLine);

} // namespace lumivane::host
