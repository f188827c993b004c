#!/usr/bin/python3
"""What a screen reader finds in the running client, read over AT-SPI.

  atspi_check.py tree APP
      The shown screen, or the dialog or menu open over it: every control a user can act on (it
      takes the focus or has an action) must have a role and a name, and no two of them may share
      a name. Prints one JSON object: the controls found and the problems; exit 1 on problems.
  atspi_check.py watch APP NAME SECONDS
      Waits for an object of APP to be renamed NAME (the event a screen reader speaks) and says
      whether the keyboard focus was elsewhere then. Prints "ready" once it listens; exit 0 when
      the event came while the focus was on another object, 1 when it came with the focus on the
      object itself, 2 when it did not come.
"""
import json
import sys

import pyatspi
from gi.repository import GLib

ACTING_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_LINK, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SCROLL_BAR,
}
# Panes that stand over the screen and take the keyboard while they are open.
OVERLAY_ROLES = {pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT, pyatspi.ROLE_POPUP_MENU, pyatspi.ROLE_WINDOW}


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def children(node):
    try:
        return [child for child in node if child is not None]
    except Exception:
        return []


def shown(node):
    try:
        states = node.getState()
    except Exception:
        return False
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def actions(node):
    try:
        action = node.queryAction()
        return [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        return []
    except Exception:
        return []


def walk(node, found):
    found.append(node)
    for child in children(node):
        if shown(child):
            walk(child, found)


# What a user can do to a node, as the toolkit names its actions (moving the focus is not one).
DOING = {"press", "click", "toggle", "activate", "jump", "increase", "decrease", "showmenu"}
PLAIN_TEXT_ROLES = {pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC}


def acts(node):
    if node.getRole() in ACTING_ROLES:
        return True
    if any(name.lower().replace(" ", "") in DOING for name in actions(node)):
        return True
    # Texts on the page are read, not worked: the toolkit may still call them focusable.
    if node.getRole() in PLAIN_TEXT_ROLES:
        return False
    return node.getState().contains(pyatspi.STATE_FOCUSABLE)


def tree(app_name):
    app = application(app_name)
    if app is None:
        print(json.dumps({"problems": ["no application named %s on the accessibility bus" % app_name]}))
        return 1
    everything = []
    for window in children(app):
        walk(window, everything)
    # Over a screen, the open dialog or menu is what the user works in; the last one opened is on top.
    overlays = [n for n in everything if n.getRole() in OVERLAY_ROLES and shown(n) and n.getRole() != pyatspi.ROLE_ALERT]
    if overlays:
        scope = []
        walk(overlays[-1], scope)
        where = "%s %r" % (overlays[-1].getRoleName(), overlays[-1].name)
    else:
        pages = [n for n in everything if n.getRole() == pyatspi.ROLE_PAGE_TAB]
        scope = []
        if pages:
            walk(pages[-1], scope)
        where = "%s %r" % (pages[-1].getRoleName(), pages[-1].name) if pages else "window"
        if not pages:
            scope = everything
    problems = []
    controls = []
    by_name = {}
    for node in scope:
        if node.getRole() in (pyatspi.ROLE_PAGE_TAB,) or not acts(node):
            continue
        role = node.getRoleName()
        name = (node.name or "").strip()
        if node.getRole() in (pyatspi.ROLE_INVALID, pyatspi.ROLE_UNKNOWN):
            problems.append("a control without a role, named %r" % name)
        # Qt 6.4 publishes no name for a field in password mode, only its description (the hint):
        # that is what a screen reader reads out there, so it has to say what the field is for.
        if not name and node.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
            name = (node.description or "").strip()
        controls.append({"role": role, "name": name})
        if not name:
            problems.append("a %s without a name" % role)
        else:
            by_name.setdefault(name, []).append(role)
    for name, roles in by_name.items():
        if len(roles) > 1:
            problems.append("%d controls named %r (%s)" % (len(roles), name, ", ".join(roles)))
    print(json.dumps({"scope": where, "controls": controls, "problems": problems}))
    return 1 if problems else 0


def focused_in(app):
    everything = []
    for window in children(app):
        walk(window, everything)
    # The focus scopes around the focused control say they are focused too: the deepest one is it.
    focused = None
    for node in everything:
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                focused = node
        except Exception:
            pass
    return focused


def watch(app_name, name, seconds):
    outcome = {"code": 2, "report": {"event": None}}

    def renamed(event):
        try:
            source = event.source
            if source is None or source.name != name:
                return
            app = source.getApplication()
            if app is None or app.name != app_name:
                return
            focus = focused_in(app)
            same = focus is not None and focus == source
            outcome["report"] = {"event": event.type, "role": source.getRoleName(), "name": source.name,
                                 "focus": None if focus is None else {"role": focus.getRoleName(), "name": focus.name}}
            outcome["code"] = 1 if same else 0
        except Exception as error:  # a node gone in between: keep listening
            outcome["report"]["error"] = str(error)
            return
        pyatspi.Registry.stop()

    def give_up():
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(renamed, "object:property-change:accessible-name")
    GLib.timeout_add(int(seconds * 1000), give_up)
    GLib.idle_add(lambda: (print("ready", flush=True), False)[1])
    pyatspi.Registry.start()
    print(json.dumps(outcome["report"]), flush=True)
    return outcome["code"]


def main(argv):
    if len(argv) == 3 and argv[1] == "tree":
        return tree(argv[2])
    if len(argv) == 5 and argv[1] == "watch":
        return watch(argv[2], argv[3], float(argv[4]))
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
