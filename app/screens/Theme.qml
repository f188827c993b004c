pragma Singleton
import QtQuick

// Brand colours and the light scheme derived from the deep-purple seed (103, 58, 183), computed
// once with the Material colour utilities. There is no dark theme: this scheme serves both modes.
// ("contentOnX" is the scheme's "on X": QML reserves the "on" prefix for handlers.)
QtObject {
    readonly property color seed: "#673ab7"

    readonly property color primary: "#6f43c0"
    readonly property color contentOnPrimary: "#ffffff"
    readonly property color primaryContainer: "#ebddff"
    readonly property color contentOnPrimaryContainer: "#250059"
    readonly property color secondary: "#635b70"
    readonly property color contentOnSecondary: "#ffffff"
    readonly property color secondaryContainer: "#e9def8"
    readonly property color contentOnSecondaryContainer: "#1f182b"
    readonly property color tertiary: "#7e525d"
    readonly property color tertiaryContainer: "#ffd9e1"
    readonly property color error: "#ba1a1a"
    readonly property color contentOnError: "#ffffff"
    readonly property color background: "#fffbff"
    readonly property color surface: "#fffbff"
    readonly property color contentOnSurface: "#1d1b1e"
    readonly property color surfaceVariant: "#e7e0eb"
    readonly property color contentOnSurfaceVariant: "#49454e"
    readonly property color outline: "#7a757f"
    readonly property color outlineVariant: "#cbc4cf"
    readonly property color inversePrimary: "#d3bbff"

    // The brand's own green: buttons, captions, titles.
    readonly property color brandGreen: "#0b5a19"

    readonly property string bodyFont: "Poppins"
    readonly property string displayFont: "Days One"
    readonly property string iconFont: "Material Icons"

    // Onboarding, consent, sign-in and privacy screens.
    readonly property color accent: primary
    // A disabled button: grey, with its label still readable (4.5:1).
    readonly property color disabledGrey: "#e2dfe6"
    readonly property color disabledText: "#55515b"
    readonly property color messageError: "#d32f2f"
    readonly property color linkDarkRed: "#8b1a1a"
    readonly property color linkRed: "#d32f2f"
    readonly property color paleCircle: "#eceaef"
    readonly property color fieldTint: "#f6f4f9"
    readonly property color fieldOutline: "#dcd7e3"
    readonly property color cardBorder: "#e6e1ec"

    // Texts whose colours are ours, each readable (4.5:1) on the ground it stands on: the hints of
    // the text fields, the search and the typed confirmation, small captions, the speed figures.
    readonly property color placeholderText: "#6b6770" // on fieldTint
    readonly property color searchHint: "#66706a" // on white
    readonly property color confirmHint: "#5f6660" // on confirmField
    readonly property color confirmField: "#fafafa"
    // The pale green ground of the home screen's lower half and the server list.
    readonly property color paleGreenGround: "#f4f8f5"
    readonly property color captionGrey: "#686d6a" // on white and on paleGreenGround
    // The confirmation's "Confirm Delete" while the word is not typed yet: pale, but legible.
    readonly property color paleRed: "#fbe1de"
    readonly property color paleRedText: "#9b1c1c"
    // "Disconnect" in the question before the VPN goes down.
    readonly property color confirmGreen: "#17804a"

    // The keyboard focus ring (shown only while the keyboard is in use).
    readonly property color focusRing: primary
    readonly property real focusRingWidth: 2
}
