// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ErrorBox.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace keypad {

QString ErrorBox::boxText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

QString ErrorBox::applicationTitle(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
    return name.left(1) + name.mid(1).toLower();
}

bool ErrorBox::show(QWidget *parent, const QString &message)
{
    if (isOpen())
        return false;
    auto *box = new QMessageBox(QMessageBox::Critical, applicationTitle(QCoreApplication::applicationFilePath()),
                                boxText(message), QMessageBox::Ok, parent);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QDialog::finished, this, [this, box] {
        m_box.clear();
        box->deleteLater();
        emit closed();
    });
    m_box = box;
    box->open();
    emit shown(box->text());
    return true;
}

QString ErrorBox::text() const { return m_box ? m_box->text() : QString(); }

void ErrorBox::dismiss()
{
    if (m_box)
        m_box->button(QMessageBox::Ok)->click();
}

} // namespace keypad
