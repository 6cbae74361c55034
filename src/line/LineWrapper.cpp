// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
#include "LineWrapper.h"

namespace keypad {

LineWrapper::LineWrapper(std::unique_ptr<Line> inner, QObject *parent) : Line(parent), m_inner(std::move(inner))
{
    m_inner->onReadyRead([this] { innerReadyRead(); });
    connect(m_inner.get(), &Line::lineLost, this, &Line::lineLost);
    connect(m_inner.get(), &Line::statusChanged, this, [this] { innerStatusChanged(); });
    connect(m_inner.get(), &Line::reported, this, &Line::reported);
}

} // namespace keypad
