// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "ErrorBox.h"

#include <QFileInfo>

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

bool ErrorBox::show(const QString &message)
{
    if (m_open)
        return false;
    m_open = true;
    m_text = boxText(message);
    emit shown(m_text);
    return true;
}

void ErrorBox::dismiss()
{
    if (!std::exchange(m_open, false))
        return;
    m_text.clear();
    emit closed();
}

} // namespace keypad
