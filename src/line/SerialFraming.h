// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
// The terminal's line on a QSerialPort: the speed, and kTerminalLine's 8N1
// framing without flow control. The simulator's device line and the demo
// host both set their port up through this, so the two ends of a line
// cannot come to disagree. Header only: a program that uses it links
// Qt SerialPort itself.
#pragma once

#include "link/LineSettings.h"

#include <QSerialPort>

namespace keypad {

inline void setTerminalFraming(QSerialPort &port, int baud = *kTerminalLine.baud)
{
    static_assert(kTerminalLine.parity == Parity::None && kTerminalLine.flow == FlowControl::None,
                  "the framing below is 8N1 without flow control");
    port.setBaudRate(baud);
    port.setDataBits(QSerialPort::DataBits(*kTerminalLine.dataBits));
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::StopBits(*kTerminalLine.stopBits));
    port.setFlowControl(QSerialPort::NoFlowControl);
}

} // namespace keypad
