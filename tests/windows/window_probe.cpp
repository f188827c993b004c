// Runs lumivane.exe as a user would, from the outside, and checks what the user sees:
//   window_probe run <lumivane.exe> <picture.bmp, a Unix path>
//       the window comes up 400 by 800 (logical pixels), centred in the work area, draws the
//       splash (its picture is left in <picture.bmp>, a Unix path), and closing it ends the program with exit code 0;
//   window_probe missing <lumivane.exe> <what>
//       the program shows a message box that names <what>, and ends with exit code 1 once the
//       user has read it.
// Prints one line per finding and answers 0 when all hold.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPatienceMs = 120000; // Wine's first start of a Qt program is slow on a busy machine

int failed = 0;

void check(bool ok, const char *what, const std::string &detail = {})
{
    std::printf("%s: %s%s%s\n", ok ? "ok" : "FAIL", what, detail.empty() ? "" : " - ", detail.c_str());
    std::fflush(stdout);
    if (!ok)
        ++failed;
}

PROCESS_INFORMATION start(const std::wstring &program)
{
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        std::printf("cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
    return process;
}

struct Found
{
    DWORD process = 0;
    HWND window = nullptr;
    const wchar_t *className = nullptr;
};

BOOL CALLBACK findTopLevel(HWND window, LPARAM parameter)
{
    auto *found = reinterpret_cast<Found *>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (owner == found->process && IsWindowVisible(window) && std::wstring(name) == found->className) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

// Waits for a visible top-level window of the class in the process, while the process lives.
HWND waitForWindow(const PROCESS_INFORMATION &process, const wchar_t *className, bool (*ready)(HWND) = nullptr)
{
    const DWORD begin = GetTickCount();
    while (GetTickCount() - begin < kPatienceMs) {
        Found found{process.dwProcessId, nullptr, className};
        EnumWindows(&findTopLevel, reinterpret_cast<LPARAM>(&found));
        if (found.window && (!ready || ready(found.window)))
            return found.window;
        if (WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0)
            return nullptr;
    }
    return nullptr;
}

double scaleOf(HWND window)
{
    const UINT dpi = GetDpiForWindow(window);
    return dpi ? dpi / 96.0 : 1.0;
}

bool atFinalSize(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    const double scale = scaleOf(window);
    return r.right - r.left == LONG(400 * scale) && r.bottom - r.top == LONG(800 * scale);
}

// The window's pixels as the X server shows them, through ImageMagick's import (Wine starts Unix
// programs too): what Wine draws into its X windows is not in the Win32 screen DC. The picture is
// written to `unixPath` as an uncompressed bitmap and read back from there.
std::vector<DWORD> capture(HWND window, const std::wstring &unixPath, int *width, int *height)
{
    RECT r{};
    GetWindowRect(window, &r);
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    wchar_t geometry[96];
    swprintf(geometry, 96, L"%dx%d+%ld+%ld", *width, *height, r.left, r.top);
    std::wstring commandLine = L"Z:\\usr\\bin\\import -window root -crop " + std::wstring(geometry) + L" BMP3:" + unixPath;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return {};
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    std::wstring path = L"Z:" + unixPath;
    for (wchar_t &c : path)
        if (c == L'/')
            c = L'\\';
    std::vector<DWORD> pixels;
    FILE *in = _wfopen(path.c_str(), L"rb");
    if (!in)
        return pixels;
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    if (std::fread(&file, sizeof file, 1, in) == 1 && std::fread(&info, sizeof info, 1, in) == 1 && info.biBitCount == 24) {
        const int w = info.biWidth;
        const int h = std::abs(info.biHeight);
        const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
        std::vector<unsigned char> row(stride);
        std::fseek(in, long(file.bfOffBits), SEEK_SET);
        for (int y = 0; y < h && std::fread(row.data(), 1, stride, in) == stride; ++y)
            for (int x = 0; x < w; ++x)
                pixels.push_back(DWORD(row[x * 3]) | DWORD(row[x * 3 + 1]) << 8 | DWORD(row[x * 3 + 2]) << 16);
    }
    std::fclose(in);
    return pixels;
}

size_t distinctColours(const std::vector<DWORD> &pixels)
{
    std::vector<DWORD> seen;
    for (size_t i = 0; i < pixels.size() && seen.size() < 64; i += 7) {
        const DWORD colour = pixels[i] & 0xFFFFFF;
        if (std::find(seen.begin(), seen.end(), colour) == seen.end())
            seen.push_back(colour);
    }
    return seen.size();
}

DWORD waitForExit(const PROCESS_INFORMATION &process)
{
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process.hProcess, kPatienceMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    return code;
}

int runAndLook(const std::wstring &program, const std::wstring &picture)
{
    const PROCESS_INFORMATION process = start(program);
    if (!process.hProcess)
        return 1;
    const HWND window = waitForWindow(process, L"LumivaneHostWindow", &atFinalSize);
    check(window != nullptr, "the window comes up at 400 x 800");
    if (!window) {
        TerminateProcess(process.hProcess, 2);
        return 1;
    }
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    check(std::wstring(title) == L"lumivane", "its title is lumivane");

    RECT r{};
    GetWindowRect(window, &r);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT &work = monitor.rcWork;
    // Centred to within the rounding of logical to physical pixels.
    const double scale = scaleOf(window);
    const LONG x = work.left + ((work.right - work.left) - (r.right - r.left)) / 2;
    const LONG y = work.top + ((work.bottom - work.top) - (r.bottom - r.top)) / 2;
    char detail[160];
    std::snprintf(detail, sizeof detail, "at (%ld, %ld), centre (%ld, %ld) of work area %ldx%ld", r.left, r.top, x, y,
                  work.right - work.left, work.bottom - work.top);
    check(std::abs(r.left - std::max(x, work.left)) <= LONG(scale + 1) && std::abs(r.top - std::max(y, work.top)) <= LONG(scale + 1),
          "it is centred in the work area", detail);

    // The splash draws more than a background.
    int width = 0;
    int height = 0;
    std::vector<DWORD> pixels;
    const DWORD begin = GetTickCount();
    do {
        Sleep(250);
        pixels = capture(window, picture, &width, &height);
    } while (distinctColours(pixels) < 8 && GetTickCount() - begin < kPatienceMs);
    check(distinctColours(pixels) >= 8, "the splash is drawn");

    PostMessageW(window, WM_CLOSE, 0, 0);
    const DWORD code = waitForExit(process);
    check(code == 0, "closing the window ends the program with exit code 0", std::to_string(code));
    if (code == STILL_ACTIVE)
        TerminateProcess(process.hProcess, 2);
    return failed ? 1 : 0;
}

BOOL CALLBACK collectText(HWND child, LPARAM parameter)
{
    wchar_t text[1024] = {};
    GetWindowTextW(child, text, 1024);
    *reinterpret_cast<std::wstring *>(parameter) += text;
    *reinterpret_cast<std::wstring *>(parameter) += L"\n";
    return TRUE;
}

int expectMissing(const std::wstring &program, const std::wstring &what)
{
    const PROCESS_INFORMATION process = start(program);
    if (!process.hProcess)
        return 1;
    const HWND box = waitForWindow(process, L"#32770");
    check(box != nullptr, "a message box comes up");
    if (box) {
        std::wstring text;
        EnumChildWindows(box, &collectText, reinterpret_cast<LPARAM>(&text));
        check(text.find(what) != std::wstring::npos, "it names what is missing",
              std::string(text.begin(), text.end()));
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    const DWORD code = waitForExit(process);
    check(code == 1, "the program ends with exit code 1", std::to_string(code));
    if (code == STILL_ACTIVE)
        TerminateProcess(process.hProcess, 2);
    return failed ? 1 : 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (argc == 4 && std::wstring(argv[1]) == L"run")
        return runAndLook(argv[2], argv[3]);
    if (argc == 4 && std::wstring(argv[1]) == L"missing")
        return expectMissing(argv[2], argv[3]);
    std::fputs("usage: window_probe run <lumivane.exe> <picture.bmp, a Unix path> | missing <lumivane.exe> <what>\n", stderr);
    return 2;
}
