import QtQuick
import QtQuick.Controls
import Lumivane

// The terms of use and the consent check box; accepting leads on to sign-in. No back control:
// the screen ends by replacing itself.
Page {
    id: root
    objectName: "consentScreen"
    Accessible.name: "Welcome to Lumivane"

    UserConsentModel { id: consent }

    // Where a link of a text is drawn: the first line of it, found by asking the text what lies
    // under a grid of points (Text has no call for a link's bounds).
    function linkArea(text, target) {
        let top = -1, bottom = -1, left = text.width, right = 0
        for (let y = 1; y < text.height; y += 2) {
            let hit = false
            for (let x = 0; x < text.width; x += 2) {
                if (text.linkAt(x, y) === target) {
                    hit = true
                    left = Math.min(left, x)
                    right = Math.max(right, x)
                }
            }
            if (hit) {
                if (top < 0)
                    top = y
                bottom = y
            } else if (top >= 0) {
                break
            }
        }
        return top < 0 ? Qt.rect(0, 0, 0, 0) : Qt.rect(left - 2, top - 2, right - left + 6, bottom - top + 5)
    }

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.primaryContainer }
            GradientStop { position: 0.45; color: "#f8f5fd" }
            GradientStop { position: 1.0; color: "#fdfcff" }
        }
    }

    // Everything above the background takes part in the entry animation.
    Item {
        id: content
        objectName: "consentContent"
        anchors.fill: parent
        opacity: consent.contentOpacity
        transform: Translate { y: consent.contentSlide * content.height }

        Column {
            id: header
            objectName: "consentHeader"
            anchors.top: parent.top
            anchors.topMargin: 28
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 40
            spacing: 6
            scale: consent.headerScale

            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 88
                height: 96
                ShadowCard {
                    width: 88
                    height: 88
                    radius: 44
                    depth: 2
                    Image {
                        objectName: "consentLogo"
                        anchors.centerIn: parent
                        source: "qrc:/assets/Orvel 3.svg"
                        sourceSize: Qt.size(60, 60)
                    }
                }
            }
            Text {
                objectName: "consentTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Welcome to Lumivane"
                color: Theme.brandGreen
                font.family: Theme.displayFont
                font.pixelSize: 24
            }
            Text {
                objectName: "consentSubtitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Please review our terms before getting started"
                color: Theme.contentOnSurfaceVariant
                font.family: Theme.bodyFont
                font.pixelSize: 13
            }
        }

        Flickable {
            id: scroller
            objectName: "consentScroller"
            anchors.top: header.bottom
            anchors.topMargin: 16
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            contentHeight: column.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: column
                x: 20
                width: scroller.width - 40
                spacing: 16

                ShadowCard {
                    objectName: "termsCard"
                    width: parent.width
                    height: termsColumn.implicitHeight + 32

                    Column {
                        id: termsColumn
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12

                        Row {
                            spacing: 12
                            Rectangle {
                                width: 36
                                height: 36
                                radius: 10
                                color: Theme.primaryContainer
                                Icon {
                                    anchors.centerIn: parent
                                    name: "description"
                                    size: 20
                                    color: Theme.accent
                                }
                            }
                            Text {
                                objectName: "termsHeading"
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Terms & Conditions"
                                color: Theme.contentOnSurface
                                font.family: Theme.bodyFont
                                font.pixelSize: 17
                                font.weight: Font.DemiBold
                            }
                        }

                        // A box of its own height that scrolls by itself, inside the page's scroll.
                        Rectangle {
                            width: parent.width
                            height: root.height * 0.35
                            radius: 12
                            color: "#faf8fd"
                            border.width: 1
                            border.color: Theme.cardBorder

                            ListView {
                                id: termsList
                                objectName: "termsBox"
                                anchors.fill: parent
                                anchors.margins: 12
                                clip: true
                                spacing: 12
                                boundsBehavior: Flickable.StopAtBounds
                                model: consent.terms
                                ScrollIndicator.vertical: ScrollIndicator {}
                                footer: Item { width: 1; height: 8 }
                                delegate: Row {
                                    id: term
                                    required property int index
                                    required property string modelData
                                    objectName: "term" + (index + 1)
                                    width: termsList.width - 6
                                    spacing: 10
                                    Rectangle {
                                        width: 22
                                        height: 22
                                        radius: 11
                                        color: Theme.accent
                                        Text {
                                            objectName: "termMark" + (term.index + 1)
                                            anchors.centerIn: parent
                                            text: term.index + 1
                                            color: "#ffffff"
                                            font.family: Theme.bodyFont
                                            font.pixelSize: 11
                                            font.bold: true
                                        }
                                    }
                                    Text {
                                        objectName: "termText" + (term.index + 1)
                                        width: term.width - 32
                                        wrapMode: Text.Wrap
                                        text: term.modelData
                                        color: Theme.contentOnSurface
                                        font.family: Theme.bodyFont
                                        font.pixelSize: 13
                                        lineHeight: 1.15
                                    }
                                }
                            }

                            // Tells that more terms wait below, instead of a line cut in half.
                            Rectangle {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                anchors.margins: 1
                                height: 28
                                radius: 12
                                visible: !termsList.atYEnd
                                gradient: Gradient {
                                    GradientStop { position: 0.0; color: Qt.rgba(0.98, 0.973, 0.992, 0) }
                                    GradientStop { position: 1.0; color: "#faf8fd" }
                                }
                            }
                        }
                    }
                }

                ShadowCard {
                    id: consentCard
                    objectName: "consentCard"
                    width: parent.width
                    height: consentRow.implicitHeight + 32
                    radius: 16
                    depth: consent.accepted ? 4 : 1
                    // Opaque, so the shadow beneath does not grey the tint.
                    color: consent.accepted ? Qt.tint("#ffffff", Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08)) : "#ffffff"
                    border.width: consent.accepted ? 2 : 1
                    border.color: consent.accepted ? Theme.accent : Theme.cardBorder
                    Behavior on depth { NumberAnimation { duration: 300 } }
                    Behavior on color { ColorAnimation { duration: 300 } }
                    Behavior on border.width { NumberAnimation { duration: 300 } }
                    Behavior on border.color { ColorAnimation { duration: 300 } }

                    Row {
                        id: consentRow
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12

                        // Only the box flips the consent; the sentence around the links does not.
                        Rectangle {
                            objectName: "consentCheckBox"
                            width: 24
                            height: 24
                            radius: 6
                            color: consent.accepted ? Theme.accent : "#ffffff"
                            Accessible.ignored: true
                            border.width: 2
                            border.color: consent.accepted ? Theme.accent : Theme.outline
                            Behavior on color { ColorAnimation { duration: 250 } }
                            Behavior on border.color { ColorAnimation { duration: 250 } }
                            Icon {
                                objectName: "consentCheckMark"
                                anchors.centerIn: parent
                                name: "check"
                                size: 18
                                color: "#ffffff"
                                opacity: consent.accepted ? 1 : 0
                                Behavior on opacity { NumberAnimation { duration: 250 } }
                            }
                            // A check box without a face of its own: the box above is its picture.
                            CheckBox {
                                id: consentBox
                                objectName: "consentCheckBoxTap"
                                anchors.fill: parent
                                anchors.margins: -8
                                padding: 0
                                indicator: null
                                contentItem: Item {}
                                background: null
                                text: "I agree to the Terms of Service and Privacy Policy of Lumivane"
                                checked: consent.accepted
                                Keys.onReturnPressed: consent.toggle()
                                Keys.onEnterPressed: consent.toggle()
                                onToggled: {
                                    consent.toggle()
                                    checked = Qt.binding(() => consent.accepted)
                                }
                                onDoubleClicked: consent.toggle() // two quick taps are two taps
                                HoverHandler { cursorShape: Qt.PointingHandCursor }
                                FocusRing { spread: -5; radius: 9 }
                            }
                        }

                        Text {
                            id: sentence
                            objectName: "consentSentence"
                            width: parent.width - 36
                            wrapMode: Text.Wrap
                            textFormat: Text.StyledText
                            linkColor: Theme.accent
                            text: "I have carefully read and understand all the terms listed above. I agree to the "
                                  + "<a href=\"terms\">Terms of Service</a> and <a href=\"privacy\">Privacy Policy</a> of Lumivane."
                            color: Theme.contentOnSurface
                            font.family: Theme.bodyFont
                            font.pixelSize: 13
                            lineHeight: 1.15
                            onLinkActivated: link => link === "terms" ? consent.openTermsOfService() : consent.openPrivacyPolicy()
                            HoverHandler {
                                cursorShape: sentence.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor
                            }

                            // The two links as controls of their own for the keyboard and a screen
                            // reader; each covers its words once it has had the focus.
                            TapTarget {
                                id: termsLink
                                objectName: "termsLink"
                                property rect area: Qt.rect(0, 0, 0, 0)
                                anchors.fill: undefined
                                x: area.x
                                y: area.y
                                width: area.width
                                height: area.height
                                ringSpread: 0
                                ringRadius: 4
                                text: "Terms of Service"
                                Accessible.role: Accessible.Link
                                onActiveFocusChanged: if (activeFocus) area = root.linkArea(sentence, "terms")
                                onClicked: sentence.linkActivated("terms")
                            }
                            TapTarget {
                                id: privacyLink
                                objectName: "privacyLink"
                                property rect area: Qt.rect(0, 0, 0, 0)
                                anchors.fill: undefined
                                x: area.x
                                y: area.y
                                width: area.width
                                height: area.height
                                ringSpread: 0
                                ringRadius: 4
                                text: "Privacy Policy"
                                Accessible.role: Accessible.Link
                                onActiveFocusChanged: if (activeFocus) area = root.linkArea(sentence, "privacy")
                                onClicked: sentence.linkActivated("privacy")
                            }
                        }
                    }
                }

                AbstractButton {
                    id: continueButton
                    objectName: "continueButton"
                    width: parent.width
                    height: 56
                    enabled: consent.accepted
                    onClicked: consent.accept()
                    Accessible.role: Accessible.Button
                    Accessible.name: consent.continueLabel
                    Keys.onReturnPressed: if (enabled) clicked()
                    Keys.onEnterPressed: if (enabled) clicked()

                    background: Rectangle {
                        radius: 16
                        color: consent.accepted ? (continueButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent) : Theme.disabledGrey
                        Behavior on color { ColorAnimation { duration: 250 } }
                        FocusRing { target: continueButton; radius: 19 }
                    }
                    contentItem: Item {
                        Row {
                            anchors.centerIn: parent
                            spacing: 10
                            Icon {
                                objectName: "continueIcon"
                                anchors.verticalCenter: parent.verticalCenter
                                name: consent.continueIcon
                                size: 22
                                color: consent.accepted ? "#ffffff" : Theme.disabledText
                            }
                            Text {
                                objectName: "continueLabel"
                                anchors.verticalCenter: parent.verticalCenter
                                text: consent.continueLabel
                                color: consent.accepted ? "#ffffff" : Theme.disabledText
                                Accessible.ignored: true
                                font.family: Theme.bodyFont
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                            }
                        }
                    }
                }
            }
        }
    }
}
