#pragma once

#include "config/settings.h"

#include <QWidget>
#include <array>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace marlin {

class Server;

// "Network Settings": the local addresses of the four network cards the
// panels connect to, where the web face listens, the eight Videohub faces
// and the eight SW-P-08 faces (one set of fields each, for the face the
// selector names; an SW-P-08 face's router for the matrix its selector names). Saved addresses take
// effect at the next start; the cards' port numbers are set in the settings
// file only.
class frmSetNic : public QWidget {
    Q_OBJECT

public:
    explicit frmSetNic(Server &server, QWidget *parent = nullptr);

    std::array<QLineEdit *, kCardCount + 1> txtIP{};
    QCheckBox *chkWebEnabled = nullptr;
    QLineEdit *txtWebIP = nullptr;
    QSpinBox *txtWebPort = nullptr;
    QComboBox *cboVhFace = nullptr;
    QCheckBox *chkVhEnabled = nullptr;
    QLineEdit *txtVhIP = nullptr;
    QSpinBox *txtVhPort = nullptr;
    QSpinBox *txtVhRouter = nullptr;
    QLineEdit *txtVhUser = nullptr;
    QLineEdit *txtVhNetworks = nullptr;
    QComboBox *cboSwFace = nullptr;
    QCheckBox *chkSwEnabled = nullptr;
    QLineEdit *txtSwIP = nullptr;
    QSpinBox *txtSwPort = nullptr;
    QComboBox *cboSwMatrix = nullptr;
    QSpinBox *txtSwRouter = nullptr;   // 0: the matrix presents no router
    QLineEdit *txtSwUser = nullptr;
    QLineEdit *txtSwNetworks = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private:
    void save();
    // The fields to the edits of the face shown, and a face's edits to the
    // fields.
    void keepVideohubFields();
    void showVideohubFace(int k);
    void keepSwp08Fields();
    void showSwp08Face(int k);
    Server &server;
    std::array<VideohubFaceSettings, kVideohubFaceCount + 1> vhEdits;
    int vhShown = 1;
    std::array<Swp08FaceSettings, kSwp08FaceCount + 1> swEdits;
    int swShown = 1;
    int swMatrixShown = 0;
};

} // namespace marlin
