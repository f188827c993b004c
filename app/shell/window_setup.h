#pragma once

#include <QCoroTask>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace uiengine {
class Messenger;
}

namespace lumivane {

inline constexpr QSize kMainWindowSize{400, 800};

// Where a window of `size` stands when centred in `area`. A window larger than the area keeps its
// top-left corner inside it, so the title bar stays reachable.
QPoint centredPosition(QSize size, QRect area);

// Brings the main window to its fixed size and place through the window-management and
// display-information services, then shows and focuses it. A service call that fails is logged
// and the next step still runs: the window must come up whatever a service says.
QCoro::Task<void> prepareMainWindow(uiengine::Messenger *messenger);

} // namespace lumivane
