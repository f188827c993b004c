#pragma once

// The names under which the host registers its native services; the application module calls
// them by these names. This header is the whole contract between the two sides.
namespace uiengine::services {

inline constexpr char kWindowManager[] = "window_manager";
inline constexpr char kDisplayInformation[] = "screen_retriever";
inline constexpr char kUrlOpener[] = "url_launcher";
inline constexpr char kWireguardTunnel[] = "wireguard_tunnel";
// Stage changes of the tunnel service, as an event stream.
inline constexpr char kWireguardTunnelStages[] = "wireguard_tunnel/stages";
inline constexpr char kTray[] = "tray";
// What the user picks in the tray icon's menu that only the application can carry out.
inline constexpr char kTrayActions[] = "tray/actions";
// Commands from the command line ("lumivane status", ...) that the host took on its single-instance
// socket from a process of the same user.
inline constexpr char kControl[] = "control";
inline constexpr char kControlRequests[] = "control/requests";

// The WireGuard tunnel service. Methods on kWireguardTunnel (arguments a map of texts):
//   "initialize" {"name"}                   prepares the tunnel of that interface name; harmless when
//                                           repeated, never disturbs a running tunnel
//   "start" {"serverAddress", "config", "providerBundleIdentifier", "killSwitch", "allowLan", "apps"}
//                                           completes once the tunnel is being brought up; "config"
//                                           is wg-quick text; "killSwitch" is "auto" or "off" and
//                                           "allowLan" a boolean: the guard while the tunnel is wanted;
//                                           "apps" (optional) the desktop IDs left outside it
//   "setGuard" {"killSwitch", "allowLan"}  changes the guard of the tunnel that is up or coming up
//   "allowProvisioning" {"node", "open"}    while the guard blocks, lets the requests for a
//                                           configuration reach that node (or no longer)
//   "portalWindow" {"open"}                 the sign-in window of a network that wants a page seen
//                                           first: opened or renewed, or closed; answers
//                                           {"secondsLeft"}
//   "checkNetwork" {"url"}                  whether the network wants a sign-in: answers
//                                           {"networkManager", "secondsLeft", "reached", "status"};
//                                           "url" (optional, plain http) is fetched outside the tunnel
//   "stop"                                  completes once the tunnel is down
//   "stage"                                 answers the current stage name as text
//   "setExcludedApps" {"apps"}              the desktop IDs (a list of texts) whose applications stay
//                                           outside the tunnel, now and at every later connect;
//                                           answers the state as "exclusions" does
//   "exclusions"                            answers {"available", "reason", "apps", "scopes",
//                                           "processes"}: whether applications can be left out here
//                                           (why not, when not), and what is outside now
//   "launchOutside" {"command"}             starts the program (a list: the program, then its
//                                           arguments) outside the tunnel, through `lumivane exclude`
// Failures carry a readable text that callers match without regard to case: a start while a
// tunnel is up contains "already running"; a stop with nothing up contains "service is not
// running". When the service behind the channel cannot be reached, the text says where it looked.
// kWireguardTunnelStages: after "listen", every later stage arrives as one event, its name as text.
// Stage names are lower camel case: "connected", "connecting", "disconnecting", "disconnected",
// "waitingConnection", "authenticating", "reconnect", "noConnection", "preparing", "denied",
// "exiting".
namespace wireguard_tunnel {
inline constexpr char kInitialize[] = "initialize";
inline constexpr char kStart[] = "start";
inline constexpr char kStop[] = "stop";
inline constexpr char kStage[] = "stage";
inline constexpr char kSetGuard[] = "setGuard";
// Who handles the machine's DNS and whether the tunnel's goes through it now: answers
// {"manager": "systemd-resolved" | "NetworkManager" | "resolvconf" | "resolv.conf" | "",
// "throughTunnel": bool}. A service that cannot tell answers an empty manager.
inline constexpr char kDns[] = "dns";
inline constexpr char kManagerKey[] = "manager";
inline constexpr char kThroughTunnelKey[] = "throughTunnel";
inline constexpr char kSetExcludedApps[] = "setExcludedApps";
inline constexpr char kExclusions[] = "exclusions";
inline constexpr char kLaunchOutside[] = "launchOutside";
inline constexpr char kAppsArgument[] = "apps";
inline constexpr char kCommandArgument[] = "command";
inline constexpr char kAllowProvisioning[] = "allowProvisioning";
inline constexpr char kNodeArgument[] = "node";
inline constexpr char kPortalWindow[] = "portalWindow";
inline constexpr char kCheckNetwork[] = "checkNetwork";
inline constexpr char kUrlArgument[] = "url";
inline constexpr char kSecondsLeftKey[] = "secondsLeft";
inline constexpr char kNetworkManagerKey[] = "networkManager";
inline constexpr char kReachedKey[] = "reached";
inline constexpr char kStatusKey[] = "status";
inline constexpr char kOpenArgument[] = "open";
inline constexpr char kNameArgument[] = "name";
inline constexpr char kServerAddressArgument[] = "serverAddress";
inline constexpr char kConfigArgument[] = "config";
inline constexpr char kProviderBundleIdentifierArgument[] = "providerBundleIdentifier";
inline constexpr char kKillSwitchArgument[] = "killSwitch";
inline constexpr char kAllowLanArgument[] = "allowLan";
} // namespace wireguard_tunnel

// The tray icon. Methods on kTray:
//   "update" {"status", "toolTip", "toggleLabel", "toggleEnabled"}
//                                           shows the icon (or keeps it) with the connection status
//                                           text, a tooltip and the menu's connect/disconnect entry;
//                                           answers true when a tray shows it, false when the
//                                           desktop has no tray. While the icon is up, closing the
//                                           main window hides it instead of ending the program.
//   "hide"                                  removes the icon; closing the window ends the program again
//   "notify" {"summary", "body"}            while the icon is up and the window hidden, one desktop
//                                           notification (the newest replaces the one before);
//                                           answers true when it was handed to the desktop
// The menu's "show the window" and "quit" entries are the host's own. kTrayActions: after
// "listen", each choice of the connect/disconnect entry arrives as the event "toggleConnection".
namespace tray {
inline constexpr char kUpdate[] = "update";
inline constexpr char kHide[] = "hide";
inline constexpr char kNotify[] = "notify";
inline constexpr char kSummaryArgument[] = "summary";
inline constexpr char kBodyArgument[] = "body";
inline constexpr char kStatusArgument[] = "status";
inline constexpr char kToolTipArgument[] = "toolTip";
inline constexpr char kToggleLabelArgument[] = "toggleLabel";
inline constexpr char kToggleEnabledArgument[] = "toggleEnabled";
inline constexpr char kToggleConnectionEvent[] = "toggleConnection";
} // namespace tray

// The command line. kControlRequests: after "listen", each command arrives as one event
//   {"id": number, "command": text, "arguments": map}, and {"id", "cancel": true} once the process
//   that sent it has gone (a "status --watch" ended with Ctrl-C).
// Methods on kControl:
//   "reply" {"id", "output": text, "exitCode": number, "error": text, "final": boolean}
//                                           one answer to that command; a watch sends several, the
//                                           last with "final" true. "output" is the JSON text of the
//                                           command's output, "error" one line for standard error.
namespace control {
inline constexpr char kReply[] = "reply";
inline constexpr char kIdMember[] = "id";
inline constexpr char kCommandMember[] = "command";
inline constexpr char kArgumentsMember[] = "arguments";
inline constexpr char kCancelMember[] = "cancel";
inline constexpr char kOutputMember[] = "output";
inline constexpr char kExitCodeMember[] = "exitCode";
inline constexpr char kErrorMember[] = "error";
inline constexpr char kFinalMember[] = "final";
} // namespace control

} // namespace uiengine::services
