#include "network_card_dialog.h"

#include "config/convert.h"
#include "config/ini_file.h"
#include "core/console_actions.h"
#include "core/server.h"
#include "core/settings_check.h"
#include "ui/settings/settings_login.h"
#include "ui/messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace marlin {

frmSetNic::frmSetNic(Server &server, QWidget *parent) : QWidget(parent), server(server)
{
    setObjectName(QStringLiteral("frmSetNic"));
    setWindowTitle(QStringLiteral("Network Settings"));
    new SettingsLogin(this, server, SettingsKind::Administration);
    setAttribute(Qt::WA_DeleteOnClose);

    auto *frame = new QGroupBox(QStringLiteral("Local Network Card IP Addresses"));
    auto *form = new QFormLayout(frame);
    for (int k = 1; k <= kCardCount; ++k) {
        txtIP[k] = new QLineEdit(server.currentSettings().Cards[k].CardIPAddress);
        txtIP[k]->setObjectName(QStringLiteral("txtIP%1").arg(k));
        form->addRow(QStringLiteral("Network Card %1").arg(k), txtIP[k]);
    }

    auto *web = new QGroupBox(QStringLiteral("Web"));
    web->setObjectName(QStringLiteral("fraWeb"));
    auto *webForm = new QFormLayout(web);
    const WebSettings &current = server.currentSettings().Web;
    chkWebEnabled = new QCheckBox(QStringLiteral("Enabled"));
    chkWebEnabled->setObjectName(QStringLiteral("chkWebEnabled"));
    chkWebEnabled->setAccessibleName(QStringLiteral("Enabled"));
    chkWebEnabled->setChecked(current.WebEnabled);
    txtWebIP = new QLineEdit(current.WebIPAddress);
    txtWebIP->setObjectName(QStringLiteral("txtWebIP"));
    txtWebIP->setAccessibleName(QStringLiteral("IP Address"));
    txtWebPort = new QSpinBox;
    txtWebPort->setObjectName(QStringLiteral("txtWebPort"));
    txtWebPort->setAccessibleName(QStringLiteral("TCP Port"));
    txtWebPort->setRange(0, 65535);
    txtWebPort->setSpecialValueText(QStringLiteral("0 (any free port)"));
    txtWebPort->setValue(std::clamp(int(current.WebTCPPort), 0, 65535));
    webForm->addRow(chkWebEnabled);
    webForm->addRow(QStringLiteral("IP Address"), txtWebIP);
    webForm->addRow(QStringLiteral("TCP Port"), txtWebPort);

    auto *videohub = new QGroupBox(QStringLiteral("Videohub Faces"));
    videohub->setObjectName(QStringLiteral("fraVideohub"));
    auto *vhForm = new QFormLayout(videohub);
    vhEdits = server.currentSettings().VideohubFaces;
    cboVhFace = new QComboBox;
    cboVhFace->setObjectName(QStringLiteral("cboVhFace"));
    cboVhFace->setAccessibleName(QStringLiteral("Videohub face"));
    for (int k = 1; k <= kVideohubFaceCount; ++k)
        cboVhFace->addItem(QStringLiteral("Face %1").arg(k));
    chkVhEnabled = new QCheckBox(QStringLiteral("Enabled"));
    chkVhEnabled->setObjectName(QStringLiteral("chkVhEnabled"));
    chkVhEnabled->setAccessibleName(QStringLiteral("Videohub face enabled"));
    txtVhIP = new QLineEdit;
    txtVhIP->setObjectName(QStringLiteral("txtVhIP"));
    txtVhIP->setAccessibleName(QStringLiteral("Videohub IP Address"));
    txtVhPort = new QSpinBox;
    txtVhPort->setObjectName(QStringLiteral("txtVhPort"));
    txtVhPort->setAccessibleName(QStringLiteral("Videohub TCP Port"));
    txtVhPort->setRange(0, 65535);
    txtVhPort->setSpecialValueText(QStringLiteral("0 (any free port)"));
    txtVhRouter = new QSpinBox;
    txtVhRouter->setObjectName(QStringLiteral("txtVhRouter"));
    txtVhRouter->setAccessibleName(QStringLiteral("Videohub Router"));
    txtVhRouter->setRange(1, kRouterCount);
    txtVhUser = new QLineEdit;
    txtVhUser->setObjectName(QStringLiteral("txtVhUser"));
    txtVhUser->setAccessibleName(QStringLiteral("Videohub User"));
    txtVhUser->setPlaceholderText(QStringLiteral("none: takes as a panel's, no locks"));
    txtVhNetworks = new QLineEdit;
    txtVhNetworks->setObjectName(QStringLiteral("txtVhNetworks"));
    txtVhNetworks->setAccessibleName(QStringLiteral("Videohub Allowed Networks"));
    txtVhNetworks->setPlaceholderText(QStringLiteral("every address"));
    vhForm->addRow(QStringLiteral("Face"), cboVhFace);
    vhForm->addRow(chkVhEnabled);
    vhForm->addRow(QStringLiteral("IP Address"), txtVhIP);
    vhForm->addRow(QStringLiteral("TCP Port"), txtVhPort);
    vhForm->addRow(QStringLiteral("Router"), txtVhRouter);
    vhForm->addRow(QStringLiteral("User"), txtVhUser);
    vhForm->addRow(QStringLiteral("Allowed Networks"), txtVhNetworks);
    showVideohubFace(1);
    connect(cboVhFace, &QComboBox::currentIndexChanged, this, [this](int index) {
        keepVideohubFields();
        showVideohubFace(index + 1);
    });

    auto *swp08 = new QGroupBox(QStringLiteral("SW-P-08 Faces"));
    swp08->setObjectName(QStringLiteral("fraSwp08"));
    auto *swForm = new QFormLayout(swp08);
    swEdits = server.currentSettings().Swp08Faces;
    cboSwFace = new QComboBox;
    cboSwFace->setObjectName(QStringLiteral("cboSwFace"));
    cboSwFace->setAccessibleName(QStringLiteral("SW-P-08 face"));
    for (int k = 1; k <= kSwp08FaceCount; ++k)
        cboSwFace->addItem(QStringLiteral("Face %1").arg(k));
    chkSwEnabled = new QCheckBox(QStringLiteral("Enabled"));
    chkSwEnabled->setObjectName(QStringLiteral("chkSwEnabled"));
    chkSwEnabled->setAccessibleName(QStringLiteral("SW-P-08 face enabled"));
    txtSwIP = new QLineEdit;
    txtSwIP->setObjectName(QStringLiteral("txtSwIP"));
    txtSwIP->setAccessibleName(QStringLiteral("SW-P-08 IP Address"));
    txtSwPort = new QSpinBox;
    txtSwPort->setObjectName(QStringLiteral("txtSwPort"));
    txtSwPort->setAccessibleName(QStringLiteral("SW-P-08 TCP Port"));
    txtSwPort->setRange(0, 65535);
    txtSwPort->setSpecialValueText(QStringLiteral("0 (any free port)"));
    cboSwMatrix = new QComboBox;
    cboSwMatrix->setObjectName(QStringLiteral("cboSwMatrix"));
    cboSwMatrix->setAccessibleName(QStringLiteral("SW-P-08 matrix"));
    for (int m = 0; m < kSwp08MatrixCount; ++m)
        cboSwMatrix->addItem(QStringLiteral("Matrix %1").arg(m));
    txtSwRouter = new QSpinBox;
    txtSwRouter->setObjectName(QStringLiteral("txtSwRouter"));
    txtSwRouter->setAccessibleName(QStringLiteral("SW-P-08 matrix router"));
    txtSwRouter->setRange(0, kRouterCount);
    txtSwRouter->setSpecialValueText(QStringLiteral("none"));
    txtSwUser = new QLineEdit;
    txtSwUser->setObjectName(QStringLiteral("txtSwUser"));
    txtSwUser->setAccessibleName(QStringLiteral("SW-P-08 User"));
    txtSwUser->setPlaceholderText(QStringLiteral("none: takes as a panel's, no protects"));
    txtSwNetworks = new QLineEdit;
    txtSwNetworks->setObjectName(QStringLiteral("txtSwNetworks"));
    txtSwNetworks->setAccessibleName(QStringLiteral("SW-P-08 Allowed Networks"));
    txtSwNetworks->setPlaceholderText(QStringLiteral("every address"));
    auto *matrixRow = new QHBoxLayout;
    matrixRow->addWidget(cboSwMatrix);
    matrixRow->addWidget(txtSwRouter);
    swForm->addRow(QStringLiteral("Face"), cboSwFace);
    swForm->addRow(chkSwEnabled);
    swForm->addRow(QStringLiteral("IP Address"), txtSwIP);
    swForm->addRow(QStringLiteral("TCP Port"), txtSwPort);
    swForm->addRow(QStringLiteral("Router of"), matrixRow);
    swForm->addRow(QStringLiteral("User"), txtSwUser);
    swForm->addRow(QStringLiteral("Allowed Networks"), txtSwNetworks);
    showSwp08Face(1);
    connect(cboSwFace, &QComboBox::currentIndexChanged, this, [this](int index) {
        keepSwp08Fields();
        showSwp08Face(index + 1);
    });
    connect(cboSwMatrix, &QComboBox::currentIndexChanged, this, [this](int index) {
        keepSwp08Fields();
        swMatrixShown = std::clamp(index, 0, kSwp08MatrixCount - 1);
        txtSwRouter->setValue(
            std::clamp(int(swEdits[std::size_t(swShown)].SwMatrixRouter[std::size_t(swMatrixShown)]), 0, kRouterCount));
    });

    cmdOK = new QPushButton(QStringLiteral("Save"));
    cmdCancel = new QPushButton(QStringLiteral("Cancel"));
    connect(cmdOK, &QPushButton::clicked, this, &frmSetNic::save);
    connect(cmdCancel, &QPushButton::clicked, this, &QWidget::close);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(web);
    layout->addWidget(videohub);
    layout->addWidget(swp08);
    layout->addLayout(buttons);
}

void frmSetNic::keepVideohubFields()
{
    VideohubFaceSettings &face = vhEdits[std::size_t(vhShown)];
    face.VhEnabled = chkVhEnabled->isChecked();
    face.VhIPAddress = trimSpaces(txtVhIP->text());
    face.VhTCPPort = txtVhPort->value();
    face.VhRouter = qint16(txtVhRouter->value());
    face.VhUser = trimSpaces(txtVhUser->text());
    face.VhAllowedNetworks = trimSpaces(txtVhNetworks->text());
}

void frmSetNic::showVideohubFace(int k)
{
    vhShown = std::clamp(k, 1, kVideohubFaceCount);
    const VideohubFaceSettings &face = vhEdits[std::size_t(vhShown)];
    chkVhEnabled->setChecked(face.VhEnabled);
    txtVhIP->setText(face.VhIPAddress);
    txtVhPort->setValue(std::clamp(int(face.VhTCPPort), 0, 65535));
    txtVhRouter->setValue(std::clamp(int(face.VhRouter), 1, kRouterCount));
    txtVhUser->setText(face.VhUser);
    txtVhNetworks->setText(face.VhAllowedNetworks);
}

void frmSetNic::keepSwp08Fields()
{
    Swp08FaceSettings &face = swEdits[std::size_t(swShown)];
    face.SwEnabled = chkSwEnabled->isChecked();
    face.SwIPAddress = trimSpaces(txtSwIP->text());
    face.SwTCPPort = txtSwPort->value();
    // A number outside the field's range shows as the nearest it can show
    // and is kept unless the field is changed.
    qint16 &router = face.SwMatrixRouter[std::size_t(swMatrixShown)];
    if (txtSwRouter->value() != std::clamp(int(router), 0, kRouterCount))
        router = qint16(txtSwRouter->value());
    face.SwUser = trimSpaces(txtSwUser->text());
    face.SwAllowedNetworks = trimSpaces(txtSwNetworks->text());
}

void frmSetNic::showSwp08Face(int k)
{
    swShown = std::clamp(k, 1, kSwp08FaceCount);
    const Swp08FaceSettings &face = swEdits[std::size_t(swShown)];
    chkSwEnabled->setChecked(face.SwEnabled);
    txtSwIP->setText(face.SwIPAddress);
    txtSwPort->setValue(std::clamp(int(face.SwTCPPort), 0, 65535));
    const int router = face.SwMatrixRouter[std::size_t(swMatrixShown)];
    txtSwRouter->setValue(std::clamp(router, 0, kRouterCount));
    txtSwUser->setText(face.SwUser);
    txtSwNetworks->setText(face.SwAllowedNetworks);
}

void frmSetNic::save()
{
    if (!SettingsLogin::mayApply(this))
        return;
    // The model takes the addresses only once they are on disk, so it never
    // holds what the next start would not find.
    Settings edited = server.currentSettings();
    for (int k = 1; k <= kCardCount; ++k) {
        edited.Cards[k].CardIPAddress = trimSpaces(txtIP[k]->text());
        const QString refusal =
            ansiRefusal(QStringLiteral("Network Card %1").arg(k), edited.Cards[k].CardIPAddress);
        if (!refusal.isEmpty()) {
            openMessage(this, QMessageBox::Warning, windowTitle(), refusal);
            return;
        }
    }
    const QString webAddress = trimSpaces(txtWebIP->text());
    WebSettings probe = edited.Web;
    probe.WebIPAddress = webAddress;
    probe.WebTCPPort = txtWebPort->value();
    if (!WebEndpointProblem(probe).isEmpty()) {
        openMessage(this, QMessageBox::Warning, QStringLiteral("Web"),
                    QStringLiteral("The web address must be an IP address, such as 127.0.0.1 or 0.0.0.0."));
        return;
    }
    edited.Web.WebEnabled = chkWebEnabled->isChecked();
    edited.Web.WebIPAddress = webAddress;
    edited.Web.WebTCPPort = txtWebPort->value();
    keepVideohubFields();
    edited.VideohubFaces = vhEdits;
    keepSwp08Fields();
    edited.Swp08Faces = swEdits;
    // A face the server could not run as written is not saved.
    QStringList faceProblems;
    for (const SettingsProblem &problem :
         CheckSettingsValues(edited) + CheckFaceUsers(edited, server.users())) {
        if (problem.kind == SettingsProblem::Kind::Refusal
            && (problem.section.startsWith(QLatin1String("Videohub_Face_"))
                || problem.section.startsWith(QLatin1String("SWP08_Face_"))))
            faceProblems.append(problem.message());
    }
    if (!faceProblems.isEmpty()) {
        openMessage(this, QMessageBox::Warning, QStringLiteral("Protocol Faces"), faceProblems.join(QLatin1Char('\n')));
        return;
    }
    QString error;
    if (!server.apply(SettingsEdit{edited}, &error)) {
        openSaveFailure(this, QStringLiteral("settings file"), server.SettingsFile(), error,
                        QStringLiteral("The addresses are"));
        return;
    }
    close();
}

} // namespace marlin
