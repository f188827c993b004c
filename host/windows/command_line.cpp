/*
 * Turns a process command line into UTF-8 arguments: the shell API splits it, then each piece is
 * converted on its own, so one invalid argument becomes empty without shifting the others.
 */
#include "host/windows/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace lumivane::host {

std::string utf8FromUtf16(const wchar_t *argument)
{
    if (!argument || !*argument)
        return {};
    // WC_ERR_INVALID_CHARS makes a lone surrogate fail instead of turning into U+FFFD.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string text(size_t(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, text.data(), size, nullptr, nullptr) != size)
        return {};
    // With a length of -1 both calls count the terminator: "é" gives a size of 3, and 2 bytes are
    // kept.
    text.resize(size_t(size) - 1); // the terminating zero
    return text;
}

std::vector<std::string> entryArguments(const wchar_t *commandLine)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t **split = commandLine && *commandLine ? CommandLineToArgvW(commandLine, &count) : nullptr;
    if (!split)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8FromUtf16(split[i]));
    // The array and its strings share one block, so a single free releases them, after the copies
    // are made.
    LocalFree(split);
    return arguments;
}

} // namespace lumivane::host
