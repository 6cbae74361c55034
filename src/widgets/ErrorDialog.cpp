// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ErrorDialog.h"

#include "platform/ErrorBox.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace keypad {

void openErrorDialog(ErrorBox &box, QWidget *parent)
{
    Q_ASSERT(box.isOpen());
    auto *dialog =
        new QMessageBox(QMessageBox::Critical, ErrorBox::applicationTitle(QCoreApplication::applicationFilePath()),
                        box.text(), QMessageBox::Ok, parent);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Either way round, once: the OK button dismisses the box, and a box
    // dismissed from elsewhere closes the dialog.
    QObject::connect(dialog, &QDialog::finished, &box, &ErrorBox::dismiss);
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    QObject::connect(&box, &ErrorBox::closed, dialog, &QDialog::accept, Qt::SingleShotConnection);
    dialog->open();
}

} // namespace keypad
