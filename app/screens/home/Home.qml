import QtQuick
import QtQuick.Controls
import Lumivane

// The main screen: the connect button with the connection status and time, the chosen location,
// and while a connection is up the public IP and the speed figures. The side menu leads to the
// account, the privacy policy, account deletion and sign-out.
Page {
    id: screen
    objectName: "homeScreen"
    Accessible.name: "Home"

    readonly property bool isActive: StackView.status === StackView.Active || !StackView.view

    HomeViewModel {
        id: home
        objectName: "homeViewModel"
        status: MainProvider.connectionStatus
    }
    AccountDeletionFlow {
        id: deletion
        objectName: "accountDeletionFlow"
        onAccountDeleted: {
            menu.closeAtOnce()
            home.getLoginStatus()
        }
    }
    Component.onCompleted: home.start()

    // The keyboard focus goes back where it was once the deletion dialogs have all closed (the
    // menu entry, or the menu button when that entry is gone).
    property Item focusBeforeDeletion
    Connections {
        target: deletion
        function onDialogChanged() {
            if (deletion.dialog !== AccountDeletionFlow.None && !screen.focusBeforeDeletion)
                screen.focusBeforeDeletion = screen.Window.activeFocusItem
            if (deletion.dialog !== AccountDeletionFlow.None)
                screen.deletionDialogsMade = true // after the focus is noted: the first one opens at once
        }
    }
    function deletionDialogClosed() {
        if (deletion.dialog !== AccountDeletionFlow.None)
            return
        const back = focusBeforeDeletion && focusBeforeDeletion.visible ? focusBeforeDeletion : menuArea
        focusBeforeDeletion = null
        if (isActive)
            back.forceActiveFocus(Qt.PopupFocusReason)
    }

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#ffffff" }
            GradientStop { position: 1.0; color: Theme.paleGreenGround }
        }
    }

    // Large faint circles behind the button, tinted by the status; they breathe while a
    // connection is being made or ended.
    Item {
        id: halo
        objectName: "statusHalo"
        anchors.horizontalCenter: parent.horizontalCenter
        y: button.y + button.height / 2 - height / 2
        width: 560
        height: 560
        Repeater {
            model: [
                { size: 560, opacity: 0.30 },
                { size: 430, opacity: 0.50 },
                { size: 310, opacity: 0.85 },
            ]
            Disc {
                required property var modelData
                anchors.centerIn: parent
                width: modelData.size
                height: width
                color: home.circleTint
                opacity: modelData.opacity
                Behavior on color { ColorAnimation { duration: 300 } }
            }
        }
        SequentialAnimation on scale {
            running: home.isBusy && screen.isActive
            loops: Animation.Infinite
            alwaysRunToEnd: true
            NumberAnimation { from: 1.0; to: 1.05; duration: 900; easing.type: Easing.InOutSine }
            NumberAnimation { from: 1.05; to: 1.0; duration: 900; easing.type: Easing.InOutSine }
        }
    }

    Image {
        objectName: "homeBackdrop"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: home.showsBackdrop
        source: "qrc:/assets/image 1 (3).svg"
        sourceSize.width: width
        fillMode: Image.PreserveAspectFit
    }

    // Top row: the menu button.
    Rectangle {
        id: menuButton
        objectName: "menuButton"
        x: 16
        y: 16
        width: 48
        height: 48
        radius: 16
        color: menuArea.down ? "#e9f2ec" : "#ffffff"
        border.width: 1
        border.color: "#e1e8e3"
        Image {
            anchors.centerIn: parent
            source: "qrc:/assets/SVGRepo_iconCarrier (35).svg"
            sourceSize: Qt.size(40, 40)
        }
        TapTarget {
            id: menuArea
            objectName: "menuButtonTap"
            text: "Open menu"
            ringRadius: 19
            onClicked: menu.open()
        }
    }

    Image {
        id: logo
        objectName: "homeLogo"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 22
        source: "qrc:/assets/Orvel 2.svg"
        sourceSize: Qt.size(72, 72)
    }

    // The connection time: the running timer while connected, otherwise zero in the same face.
    Item {
        id: time
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: logo.bottom
        anchors.topMargin: 10
        width: parent.width
        height: 52
        Loader {
            anchors.centerIn: parent
            active: home.showsTimer
            sourceComponent: ConnectionTimer {}
        }
        Label {
            objectName: "idleTime"
            anchors.centerIn: parent
            visible: !home.showsTimer
            text: "00:00:00"
            font.family: Theme.displayFont
            font.pixelSize: 40
            color: Theme.contentOnSurface
        }
    }

    MainButton {
        id: button
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: time.bottom
        anchors.topMargin: 26
        label: home.buttonLabel
        labelColor: home.buttonLabelColor
        ringColor: home.buttonRingColor
        accessibleName: home.buttonAccessibleName
        onTapped: home.mainButtonAction()
    }

    // A screen reader hears the status change wherever the focus is: the label's name follows the
    // connection status, and a change of name is sent to it as an event.
    Text {
        id: statusLabel
        objectName: "statusLabel"
        Accessible.role: Accessible.StaticText
        Accessible.name: MainProvider.connectionStatus
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: button.bottom
        anchors.topMargin: 22
        text: home.statusLabel
        color: home.statusLabelColor
        font.family: Theme.displayFont
        font.pixelSize: 22
    }

    // Why the last connect or disconnect failed, until the next tap.
    Item {
        id: failureBox
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: statusLabel.bottom
        anchors.topMargin: failureLine.visible ? 8 : 0
        width: parent.width - 64
        height: failureLine.visible ? failureLine.implicitHeight : 0

        Text {
            id: failureLine
            objectName: "failureLine"
            width: parent.width
            visible: text !== ""
            text: home.failureLine
            color: home.statusLabelColor
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            font.family: Theme.bodyFont
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    LocationSelector {
        id: selector
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: failureBox.bottom
        anchors.topMargin: 26
        width: parent.width - 48
        enabled: screen.isActive
        hasSelection: home.hasSelection
        locationText: home.locationText
        flagUrl: home.flagUrl
        onTapped: home.openServerList()
    }

    // A network that wants a sign-in page seen first, while the kill switch holds the traffic:
    // the offer of a sign-in window, then the window counting down.
    Rectangle {
        id: portalCard
        objectName: "portalCard"
        visible: home.portalState !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: selector.bottom
        anchors.topMargin: 18
        width: parent.width - 48
        height: portalColumn.implicitHeight + 28
        radius: 16
        color: "#fff4e8"
        border.color: "#ffc58f"
        border.width: 1

        Column {
            id: portalColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 10

            Row {
                spacing: 8
                Text {
                    text: "wifi_lock"
                    font.family: Theme.iconFont
                    font.pixelSize: 22
                    color: "#c25700"
                    Accessible.ignored: true
                }
                Text {
                    objectName: "portalCountdown"
                    anchors.verticalCenter: parent.verticalCenter
                    text: home.portalState === "window" ? "Sign-in open: " + home.portalCountdown : "Sign-in needed"
                    color: "#8a3d00"
                    font.family: Theme.bodyFont
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Text {
                objectName: "portalText"
                width: parent.width
                text: home.portalText
                color: Theme.contentOnSurface
                wrapMode: Text.Wrap
                font.family: Theme.bodyFont
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            DialogButton {
                objectName: "signInButton"
                visible: home.portalState === "notice"
                width: parent.width
                implicitHeight: 42
                ground: "#c25700"
                text: "Sign in to this network"
                onClicked: home.signInToNetwork()
            }
            Row {
                visible: home.portalState === "window"
                width: parent.width
                spacing: 10
                DialogButton {
                    objectName: "moreTimeButton"
                    width: (parent.width - parent.spacing) / 2
                    implicitHeight: 42
                    outlined: true
                    text: "More time"
                    onClicked: home.signInToNetwork()
                }
                DialogButton {
                    objectName: "doneSigningInButton"
                    width: (parent.width - parent.spacing) / 2
                    implicitHeight: 42
                    ground: "#c25700"
                    text: "Done"
                    onClicked: home.endSignIn()
                }
            }
        }
    }

    // The public IP and the speed figures, while connected and while disconnecting. The figures
    // come from a feed that re-reads them every 300 ms; it exists only while they are shown.
    Loader {
        objectName: "telemetry"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: selector.bottom
        anchors.topMargin: 22
        width: parent.width
        active: home.showsTelemetry
        sourceComponent: Column {
            id: telemetry
            property QtObject feed
            Component.onCompleted: feed = MainProvider.pleaseChatStream(telemetry)
            spacing: 18

            Text {
                objectName: "ipLine"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "IP: " + MainProvider.publicIp
                color: Theme.contentOnSurface
                font.family: Theme.bodyFont
                font.pixelSize: 16
                font.weight: Font.Medium
            }
            DisplaySpeedWidget {
                anchors.horizontalCenter: parent.horizontalCenter
                download: telemetry.feed && telemetry.feed.hasYielded ? telemetry.feed.latest.download : MainProvider.downloadSpeed
                upload: telemetry.feed && telemetry.feed.hasYielded ? telemetry.feed.latest.upload : MainProvider.uploadSpeed
            }
            // While connected: how many applications go around the tunnel; a tap lists them.
            ItemDelegate {
                id: excludedLine
                objectName: "excludedAppsLine"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: home.status === "Connected" && ExcludedApps.homeLine !== ""
                enabled: screen.isActive
                text: ExcludedApps.homeLine
                focusPolicy: Qt.StrongFocus
                topPadding: 6
                bottomPadding: 6
                leftPadding: 14
                rightPadding: 10
                onClicked: Navigator.pushScreen("ExcludedAppsScreen")
                background: Rectangle {
                    radius: height / 2
                    color: excludedLine.down ? "#dcebe0" : "#eaf4ec"
                    border.width: excludedLine.activeFocus ? 2 : 0
                    border.color: Theme.brandGreen
                }
                contentItem: Row {
                    spacing: 8
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "call_split"
                        size: 18
                        color: Theme.brandGreen
                    }
                    Text {
                        objectName: "excludedAppsLineText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: excludedLine.text
                        color: Theme.brandGreen
                        font.family: Theme.bodyFont
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron_right"
                        size: 18
                        color: Theme.brandGreen
                    }
                }
            }
        }
    }

    SideMenu {
        id: menu
        returnFocusTo: menuArea
        screenIsActive: screen.isActive
        height: screen.height
        showsDeleteAccount: home.isLoggedIn
        onMyAccount: {
            close()
            Navigator.pushScreen("Profile")
        }
        onSettings: {
            close()
            Navigator.pushScreen("SettingsScreen")
        }
        onPrivacyPolicy: {
            close()
            Navigator.pushScreen("PrivacyPolicyScreen")
        }
        onReportProblem: {
            closeAtOnce()
            problemReport.make()
            if (reportDialogLoader.item)
                reportDialogLoader.item.open()
            else
                reportDialogLoader.active = true
        }
        onDeleteAccount: deletion.askToDelete()
        onSignOut: home.signOut()
    }

    // The deletion dialogs serve nothing on the home screen until a deletion is asked for: they are
    // made then, all five, and kept while the screen lives.
    property bool deletionDialogsMade: false
    Loader {
        active: screen.deletionDialogsMade
        sourceComponent: Item {
            DeleteAccountDialog { flow: deletion; onClosed: Qt.callLater(screen.deletionDialogClosed) }
            FinalDeleteDialog { flow: deletion; onClosed: Qt.callLater(screen.deletionDialogClosed) }
            DeletionProgressDialog { flow: deletion; onClosed: Qt.callLater(screen.deletionDialogClosed) }
            DeletionErrorDialog { flow: deletion; onClosed: Qt.callLater(screen.deletionDialogClosed) }
            DeletionSuccessDialog { flow: deletion; onClosed: Qt.callLater(screen.deletionDialogClosed) }
        }
    }
    // "Report a problem", made the first time it is asked for, as the deletion dialogs are.
    ProblemReportModel { id: problemReport }
    Loader {
        id: reportDialogLoader
        active: false
        sourceComponent: ReportDialog {
            model: problemReport
            Component.onCompleted: open()
            // After the popup's own focus handling, as for the deletion dialogs: back to the menu button.
            onClosed: Qt.callLater(() => {
                if (screen.isActive)
                    menuArea.forceActiveFocus(Qt.PopupFocusReason)
            })
        }
    }
}
