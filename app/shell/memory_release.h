#pragma once

class QQuickItem;

namespace lumivane {

// Gives back what screens that have closed leave behind, a moment after the screen stack has
// settled on a new screen: their objects once the script heap is collected, compiled components
// that no screen uses any more, the window's render caches that the current scene does not use,
// and the allocator's free pages. `root` is the interface's root. Calls that come while one is
// pending are folded into it.
void releaseMemoryAfterScreenChange(QQuickItem *root);

} // namespace lumivane
