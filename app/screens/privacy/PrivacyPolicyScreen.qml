import QtQuick
import QtQuick.Controls
import Lumivane

// The privacy policy: one long read-only page of cards under a title bar that collapses as the
// page scrolls, with a button back to the top once the page is well down.
Page {
    id: root
    objectName: "privacyScreen"
    Accessible.name: "Privacy Policy"

    PrivacyPolicyModel {
        id: policy
        offset: scroller.contentY
    }

    background: Rectangle { color: "#f7f5fa" }

    component Bullet: Row {
        property alias text: line.text
        width: parent ? parent.width : 0
        spacing: 8
        Rectangle {
            y: 8
            width: 6
            height: 6
            radius: 3
            color: Theme.accent
        }
        Text {
            id: line
            width: parent.width - 14
            wrapMode: Text.Wrap
            color: Theme.contentOnSurfaceVariant
            font.family: Theme.bodyFont
            font.pixelSize: 13
            lineHeight: 1.15
        }
    }

    component Body: Text {
        width: parent ? parent.width : 0
        wrapMode: Text.Wrap
        color: Theme.contentOnSurfaceVariant
        font.family: Theme.bodyFont
        font.pixelSize: 13
        lineHeight: 1.2
    }

    // A small icon in a tinted square, the heading, then the card's own lines.
    component PolicyCard: ShadowCard {
        id: card
        property string heading
        property string iconName
        default property alias lines: body.data
        width: parent ? parent.width : 0
        height: cardColumn.implicitHeight + 36
        radius: 18

        Column {
            id: cardColumn
            x: 18
            y: 18
            width: card.width - 36
            spacing: 10
            Row {
                width: parent.width
                spacing: 12
                Rectangle {
                    id: badge
                    width: 40
                    height: 40
                    radius: 11
                    color: Theme.primaryContainer
                    Icon {
                        anchors.centerIn: parent
                        name: card.iconName
                        size: 22
                        color: Theme.accent
                    }
                }
                Text {
                    objectName: card.objectName + "Heading"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - badge.width - 12
                    wrapMode: Text.Wrap
                    text: card.heading
                    color: Theme.contentOnSurface
                    font.family: Theme.displayFont
                    font.pixelSize: 16
                }
            }
            Column {
                id: body
                width: parent.width
                spacing: 8
            }
        }
    }

    // The page scrolls by keyboard too: arrows a line, Page Up / Page Down a screen, Home and End.
    Keys.onPressed: event => {
        const line = 48
        const page = scroller.height - 80
        const last = Math.max(0, scroller.contentHeight - scroller.height)
        let to = -1
        if (event.key === Qt.Key_Down) to = scroller.contentY + line
        else if (event.key === Qt.Key_Up) to = scroller.contentY - line
        else if (event.key === Qt.Key_PageDown) to = scroller.contentY + page
        else if (event.key === Qt.Key_PageUp) to = scroller.contentY - page
        else if (event.key === Qt.Key_Home) to = 0
        else if (event.key === Qt.Key_End) to = last
        if (to < 0 && event.key !== Qt.Key_Up && event.key !== Qt.Key_PageUp)
            return
        scroller.contentY = Math.max(0, Math.min(last, to))
        event.accepted = true
    }

    Flickable {
        id: scroller
        objectName: "privacyScroller"
        anchors.fill: parent
        contentHeight: column.y + column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        NumberAnimation {
            id: toTop
            target: scroller
            property: "contentY"
            to: 0
            duration: 500
            easing.type: Easing.InOutQuad
        }

        Column {
            id: column
            x: 18
            // The title bar stands over the first 120 pixels.
            y: policy.expandedTitleBarHeight + 8
            width: scroller.width - 36
            spacing: 16

            Rectangle {
                objectName: "privacyHeaderCard"
                width: parent.width
                height: headerColumn.implicitHeight + 48
                radius: 22
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: "#7b4fd0" }
                    GradientStop { position: 1.0; color: "#4a2496" }
                }
                Column {
                    id: headerColumn
                    x: 22
                    y: 24
                    width: parent.width - 44
                    spacing: 12
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 72
                        height: 72
                        radius: 36
                        color: Qt.rgba(1, 1, 1, 0.18)
                        border.width: 1
                        border.color: Qt.rgba(1, 1, 1, 0.35)
                        Icon {
                            anchors.centerIn: parent
                            name: "privacy_tip"
                            size: 38
                            color: "#ffffff"
                        }
                    }
                    Text {
                        objectName: "privacyHeaderHeading"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Your Privacy is Our Priority"
                        color: "#ffffff"
                        font.family: Theme.displayFont
                        font.pixelSize: 19
                    }
                    Text {
                        objectName: "privacyHeaderText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Lumivane is committed to safeguarding your privacy, protecting your anonymity, and ensuring the highest level of data security."
                        color: Qt.rgba(1, 1, 1, 0.9)
                        font.family: Theme.bodyFont
                        font.pixelSize: 13
                        lineHeight: 1.2
                    }
                }
            }

            ShadowCard {
                objectName: "lastUpdatedCard"
                width: parent.width
                height: 72
                Row {
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 14
                    Rectangle {
                        width: 40
                        height: 40
                        radius: 11
                        color: Theme.secondaryContainer
                        Icon {
                            anchors.centerIn: parent
                            name: "schedule"
                            size: 22
                            color: Theme.accent
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            text: "Last Updated"
                            color: Theme.contentOnSurfaceVariant
                            font.family: Theme.bodyFont
                            font.pixelSize: 12
                        }
                        Text {
                            objectName: "lastUpdatedDate"
                            text: "July 18, 2025"
                            color: Theme.contentOnSurface
                            font.family: Theme.bodyFont
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }

            PolicyCard {
                objectName: "dataProtectionCard"
                heading: "Data Protection & Privacy Assurance"
                iconName: "shield"
                Body {
                    text: "Lumivane adheres to a strict no-logs policy. We do not monitor, record, or share your online activities, browsing history, connection logs, or IP addresses. Your identity remains protected, and your digital freedom is preserved whenever you use our service."
                }
            }

            PolicyCard {
                objectName: "informationCard"
                heading: "Information We Collect"
                iconName: "info"
                Body { text: "We only gather essential data to maintain service quality and performance." }
                Bullet { text: "Email address: for managing your account and answering your support requests." }
                Bullet { text: "Connection metadata: non-identifying, temporary data that helps us keep connections fast and reliable." }
                Bullet { text: "Device information: used to prevent misuse and to keep access fair for everyone." }
                Body { text: "No browsing history or personal data is ever logged or shared." }
            }

            PolicyCard {
                objectName: "retentionCard"
                heading: "Data Retention"
                iconName: "storage"
                Bullet { text: "Guest users: anonymous session data may be kept for a limited time for security and fair-usage monitoring." }
                Bullet { text: "Account deletion: you can delete your account permanently from within the app. When you do, all of your data is erased from our servers." }
            }

            PolicyCard {
                objectName: "useCard"
                heading: "How We Use Your Information"
                iconName: "how_to_reg"
                Body { text: "Collected data is strictly used for:" }
                Bullet { text: "Enhancing VPN performance" }
                Bullet { text: "Providing support when you ask for it" }
                Bullet { text: "Analyzing anonymous usage trends to improve the service" }
                Body { text: "We do not sell or share your data with third parties." }
            }

            PolicyCard {
                objectName: "minorsCard"
                heading: "Protecting Minors"
                iconName: "child_care"
                Body {
                    objectName: "minorsText"
                    text: "Lumivane is not designed for users under 18. If we discover a minor using our service, we will take action to restrict access. Report such cases to: " + policy.supportEmail + "."
                }
            }

            PolicyCard {
                objectName: "legalCard"
                heading: "Legal Notice"
                iconName: "gavel"
                Body {
                    text: "Lumivane prohibits the use of its services for illegal activities, including copyright violations or breaching platform terms. Misuse may lead to account suspension."
                }
            }

            PolicyCard {
                objectName: "updatesCard"
                heading: "Policy Updates"
                iconName: "update"
                Body {
                    text: "This Privacy Policy may be revised to reflect legal, technical, or operational changes. Every update is posted on this page, and we let you know by e-mail when a change affects you."
                }
            }

            PolicyCard {
                objectName: "platformCard"
                heading: "Platform-Specific Terms"
                iconName: "devices"
                Repeater {
                    model: [
                        { name: "Apple Users", terms: "Apple's Terms apply" },
                        { name: "Google Users", terms: "Google's Terms apply" },
                        { name: "Microsoft Users", terms: "Microsoft's License Terms apply" }
                    ]
                    Row {
                        required property var modelData
                        required property int index
                        width: parent ? parent.width : 0
                        spacing: 10
                        Icon {
                            name: "check_circle"
                            size: 20
                            color: "#2e9e5b"
                        }
                        Text {
                            id: platformName
                            objectName: "platformName" + index
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.name + ": "
                            color: Theme.contentOnSurface
                            font.family: Theme.bodyFont
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                        }
                        Text {
                            objectName: "platformTerms" + index
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - platformName.width - 40
                            wrapMode: Text.Wrap
                            text: modelData.terms
                            color: Theme.contentOnSurfaceVariant
                            font.family: Theme.bodyFont
                            font.pixelSize: 13
                        }
                    }
                }
            }

            Rectangle {
                objectName: "contactCard"
                width: parent.width
                height: contactColumn.implicitHeight + 40
                radius: 20
                color: Theme.primaryContainer
                Column {
                    id: contactColumn
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 10
                    Row {
                        spacing: 12
                        Rectangle {
                            width: 40
                            height: 40
                            radius: 11
                            color: Theme.accent
                            Icon {
                                anchors.centerIn: parent
                                name: "contact_mail"
                                size: 22
                                color: "#ffffff"
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Contact & Support"
                            color: Theme.contentOnPrimaryContainer
                            font.family: Theme.displayFont
                            font.pixelSize: 16
                        }
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "For questions, feedback, or support, reach out to us:"
                        color: Theme.contentOnPrimaryContainer
                        font.family: Theme.bodyFont
                        font.pixelSize: 13
                    }
                    Repeater {
                        model: [
                            { icon: "email", text: "Email: " + policy.supportEmail },
                            { icon: "language", text: "Website: " + policy.websiteText }
                        ]
                        Row {
                            required property var modelData
                            required property int index
                            spacing: 10
                            Icon {
                                name: modelData.icon
                                size: 20
                                color: Theme.accent
                            }
                            Text {
                                objectName: "contactRow" + index
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.text
                                color: Theme.contentOnPrimaryContainer
                                font.family: Theme.bodyFont
                                font.pixelSize: 13
                                font.weight: Font.Medium
                            }
                        }
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 10
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.outlineVariant
                }
                Text {
                    objectName: "privacyFooter"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: ""
                    color: Theme.outline
                    font.family: Theme.bodyFont
                    font.pixelSize: 12
                }
            }
        }
    }

    // Stands over the page: full height at the top, then shrinks and stays pinned.
    Rectangle {
        id: titleBar
        objectName: "privacyTitleBar"
        width: parent.width
        height: policy.titleBarHeight
        color: Qt.rgba(0.97, 0.96, 0.98, 0.96)

        Rectangle {
            anchors.top: parent.bottom
            width: parent.width
            height: 6
            opacity: policy.titleBarCollapse
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.08) }
                GradientStop { position: 1.0; color: "transparent" }
            }
        }

        AbstractButton {
            objectName: "privacyBack"
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            text: "Back"
            Accessible.role: Accessible.Button
            Accessible.name: text
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: Navigator.popScreen()
            background: Rectangle {
                radius: 12
                color: parent.down ? "#e6e3ea" : "#ffffff"
                border.width: 1
                border.color: Theme.cardBorder
                FocusRing { target: parent.parent; radius: 15 }
            }
            contentItem: Icon {
                // The glyph's own box leans left; this centres the chevron in its square.
                leftPadding: 6
                name: "arrow_back_ios"
                size: 18
                color: Theme.contentOnSurface
            }
        }

        Text {
            objectName: "privacyTitle"
            anchors.centerIn: parent
            text: "Privacy Policy"
            color: Theme.brandGreen
            font.family: Theme.displayFont
            font.pixelSize: 24 - 4 * policy.titleBarCollapse
        }
    }

    RoundButton {
        id: toTopButton
        objectName: "toTopButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        width: 52
        height: 52
        visible: policy.showToTop
        onClicked: toTop.restart()
        text: "Back to top"
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        background: Rectangle {
            radius: width / 2
            color: toTopButton.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
            FocusRing { target: toTopButton; radius: width / 2 + 3 }
        }
        contentItem: Icon {
            name: "keyboard_arrow_up"
            size: 28
            color: "#ffffff"
        }
    }
}
